-- Method calls on objects: fields and methods found directly, through one class and through an inherited one.
local Account = {}
Account.__index = Account

function Account.new(balance)
    return setmetatable({balance = balance, count = 0}, Account)
end

function Account:deposit(v)
    self.balance = self.balance + v
    self.count = self.count + 1
end

function Account:withdraw(v)
    if v <= self.balance then
        self.balance = self.balance - v
        self.count = self.count + 1
        return true
    end
    return false
end

function Account:value()
    return self.balance
end

local Savings = setmetatable({}, {__index = Account})
Savings.__index = Savings

function Savings.new(balance, rate)
    local s = Account.new(balance)
    s.rate = rate
    return setmetatable(s, Savings)
end

function Savings:accrue()
    self:deposit(math.floor(self:value() * self.rate))
end

-- a table whose methods are its own fields
local counter = {n = 0}
function counter:step(k)
    self.n = (self.n + k) % 1000003
    return self.n
end

local accounts = {}
for i = 1, 100 do
    accounts[i] = i % 3 == 0 and Savings.new(i * 10, 0.01) or Account.new(i * 10)
end

local total = 0
for round = 1, 200000 do
    for i = 1, #accounts, 7 do
        local a = accounts[i]
        a:deposit(round % 13)
        if not a:withdraw(round % 17) then
            total = total + 1
        end
        if a.rate and round % 100 == 0 then
            a:accrue()
        end
    end
    total = total + counter:step(round)
end
for i = 1, #accounts do
    total = total + accounts[i]:value() + accounts[i].count
end
print(string.format("methods %d", total))
