#pragma once

#include <string>
#include <vector>

// A value that writes every construction, copy, move and destruction into a shared log,
// so container tests can check which element operations happened and in which order.
struct LifetimeLog
{
    std::vector<std::string> events;

    int live = 0;
};

class Tracked
{
public:
    Tracked(LifetimeLog& log, int id)
        : log(&log)
        , id(id)
    {
        record("make");
    }

    Tracked(const Tracked& other)
        : log(other.log)
        , id(other.id)
    {
        record("copy");
    }

    Tracked(Tracked&& other) noexcept
        : log(other.log)
        , id(other.id)
    {
        other.id = -1;
        record("move");
    }

    Tracked& operator=(const Tracked&) = delete;
    Tracked& operator=(Tracked&&) = delete;

    ~Tracked()
    {
        log->events.push_back("drop " + std::to_string(id));
        --log->live;
    }

    int value() const
    {
        return id;
    }

private:
    void record(const char* what)
    {
        log->events.push_back(std::string(what) + " " + std::to_string(id));
        ++log->live;
    }

    LifetimeLog* log;
    int id;
};
