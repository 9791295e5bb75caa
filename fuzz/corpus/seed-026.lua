@checked @checked function f() end
@unknown function g() end
@[] function h() end
@[native(x)] function k() end
@checked local v = 1
