#pragma once

#include "Vorn/CodeGen.h"

#include <cstddef>
#include <cstdio>
#include <string>

// Counts and stage times of one file, or summed over files.
struct CompileStats
{
    size_t lines = 0;
    size_t bytecode = 0;
    size_t bytecodeInstructionCount = 0;
    size_t codegen = 0;

    double readTime = 0.0;
    double miscTime = 0.0;
    double parseTime = 0.0;
    double compileTime = 0.0;
    double codegenTime = 0.0;

    Vorn::CodeGen::LoweringStats lowerStats;

    // Adds the counts and times of other; the two maxima keep the larger value, and the
    // function records and flags of other are not taken over.
    void accumulate(const CompileStats& other);
};

// The JSON writers: fixed layout, records nested by indentation, no final line break.
void serializeCompileStats(FILE* file, const CompileStats& stats);
void serializeLoweringStats(FILE* file, const Vorn::CodeGen::LoweringStats& stats);
void serializeBlockLinearizationStats(FILE* file, const Vorn::CodeGen::BlockLinearizationStats& stats);
void serializeFunctionStats(FILE* file, const Vorn::CodeGen::FunctionStats& stats);

// A string usable inside a JSON string literal: '"' and '\\' escaped, control bytes as \u00XX.
std::string escapeJsonString(const std::string& text);

// A path as a JSON key: '"' escaped, '\\' turned into '/', control bytes as \u00XX.
std::string escapeFilename(const std::string& name);
