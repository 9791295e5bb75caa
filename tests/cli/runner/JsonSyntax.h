#pragma once

#include <string_view>

// True when text is exactly one JSON value (RFC 8259), with optional surrounding whitespace.
bool isValidJson(std::string_view text);
