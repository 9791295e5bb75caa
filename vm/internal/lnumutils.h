// Number to text: the shortest decimal that reads back as the same double, and 64-bit integers.
#pragma once

#include <cstdint>

// The room, in bytes, that callers give luai_num2str and luai_int2str.
#define LUAI_MAXNUM2STR 48

// Writes the shortest text that reads back as n, without a NUL, and returns its end.
char* luai_num2str(char* buf, double n);

// Writes n in decimal with a terminating NUL and returns the NUL's position.
char* luai_int2str(char* buf, long long n);

// The 128-bit scale of the digit search for decimal exponent k (-324 to 292): the ceiling of
// 10^-k * 2^r with r putting it in [2^127, 2^128), as its high and low halves.
void luai_pow10(int k, uint64_t* hi, uint64_t* lo);
