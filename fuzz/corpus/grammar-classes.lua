class Account
    public owner: string
    public balance
    function deposit(self, amount: number)
        self.balance += amount
    end
    public function __tostring(self)
        return `{self.owner}: {self.balance}`
    end
end
export const rate = 0.05
export function open(owner)
    return Account
end
export local count = 0
