function h() end
