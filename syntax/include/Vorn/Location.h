#pragma once

namespace Vorn
{

// Zero-based; error lines print both numbers one-based.
struct Position
{
    unsigned int line;
    unsigned int column;

    Position()
        : line(0)
        , column(0)
    {
    }

    Position(unsigned int line, unsigned int column)
        : line(line)
        , column(column)
    {
    }

    // Stands in for the position of a token that is missing or not recorded.
    static Position missing()
    {
        return Position(~0u, ~0u);
    }

    bool operator==(const Position& rhs) const
    {
        return line == rhs.line && column == rhs.column;
    }

    bool operator!=(const Position& rhs) const
    {
        return !(*this == rhs);
    }
};

// A half-open source range: end is the position just after the range.
struct Location
{
    Position begin;
    Position end;

    Location() = default;

    Location(const Position& begin, const Position& end)
        : begin(begin)
        , end(end)
    {
    }

    // The range from the start of `first` to the end of `last`.
    Location(const Location& first, const Location& last)
        : begin(first.begin)
        , end(last.end)
    {
    }

    bool operator==(const Location& rhs) const
    {
        return begin == rhs.begin && end == rhs.end;
    }

    bool operator!=(const Location& rhs) const
    {
        return !(*this == rhs);
    }
};

} // namespace Vorn
