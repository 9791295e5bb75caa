if x ) then y() end
z()