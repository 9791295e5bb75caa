if !ready then wait() end
