#pragma once

#include "Vorn/Location.h"
#include "Vorn/ParseOptions.h"
#include "Vorn/ParseResult.h"

#include <stddef.h>
#include <stdint.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace Vorn
{

class AstNameTable;
class AstStat;
class BytecodeBuilder;
class BytecodeEncoder;

// Handle of a compile-time constant filled by a host's library member callback.
using CompileConstant = void*;

using LibraryMemberTypeCallback = int (*)(const char* library, const char* member);
using LibraryMemberConstantCallback = void (*)(const char* library, const char* member, CompileConstant* constant);

struct CompileOptions
{
    // 0: no optimization; 1: baseline optimization; 2: also optimizations that hurt debuggability
    int optimizationLevel = 1;

    // 0: no debug information; 1: line information; 2: also local and upvalue names
    int debugLevel = 1;

    // 0: no type information; 1: type information of typed locals and functions
    int typeInfoLevel = 0;

    // 0: no coverage; 1: per statement; 2: also per expression
    int coverageLevel = 0;

    // library whose vectorCtor member builds vectors, and the constructor's name
    const char* vectorLib = nullptr;
    const char* vectorCtor = nullptr;

    // name of the vector type in annotations
    const char* vectorType = nullptr;

    // null-terminated list of globals that may change from outside the module
    const char* const* mutableGlobalNames = nullptr;

    // null-terminated list of userdata type names, at most 32
    const char* const* userdataTypeNames = nullptr;

    // null-terminated list of libraries whose members the two callbacks know
    const char* const* knownMemberLibraries = nullptr;
    LibraryMemberTypeCallback libraryMemberTypeCallback = nullptr;
    LibraryMemberConstantCallback libraryMemberConstantCallback = nullptr;

    // null-terminated list of builtins ("name" or "library.member") never compiled as builtins
    const char* const* disabledBuiltinNames = nullptr;
};

class CompileError : public std::exception
{
public:
    CompileError(const Location& location, std::string message);

    virtual ~CompileError() throw();

    virtual const char* what() const throw();

    const Location& getLocation() const;

    [[noreturn]] static void raise(const Location& location, const char* format, ...)
#ifdef __GNUC__
        __attribute__((format(printf, 2, 3)))
#endif
        ;

private:
    Location location;
    std::string message;
};

// The compilation of one module in two steps, so that the module walk can keep pace with the parser, reading each
// top-level statement while it is still in the caches: `walk` takes the statements in order, as
// ParseOptions::onTopLevelStatement hands them over, and `finish` compiles the parsed module, walking first whatever
// statements were not handed over. The result is the same however many were. The builder holds the finished blob;
// `finish` throws CompileError.
class ModuleCompilation
{
public:
    // expectedLines: about how long the module is, to size the module-wide maps
    ModuleCompilation(BytecodeBuilder& bytecode, AstNameTable& names, const CompileOptions& options, size_t expectedLines);
    ~ModuleCompilation();

    ModuleCompilation(const ModuleCompilation&) = delete;
    ModuleCompilation& operator=(const ModuleCompilation&) = delete;

    // hotcomments: those read so far, every header comment among them
    void walk(AstStat* stat, const std::vector<HotComment>& hotcomments);
    void finish(const ParseResult& parseResult);

private:
    struct Walk;

    void begin(const std::vector<HotComment>& hotcomments);

    BytecodeBuilder& bytecode;
    AstNameTable& names;
    CompileOptions options;
    size_t expectedLines;
    std::unique_ptr<Walk> state;
};

// the builder holds the finished blob; throws CompileError
void compileOrThrow(BytecodeBuilder& bytecode, const ParseResult& parseResult, AstNameTable& names, const CompileOptions& options = {});

// throws ParseErrors or CompileError
void compileOrThrow(BytecodeBuilder& bytecode, const std::string& source, const CompileOptions& options = {}, const ParseOptions& parseOptions = {});

// returns the blob, or an error blob for the first syntax error or the compile error
std::string compile(
    const std::string& source, const CompileOptions& options = {}, const ParseOptions& parseOptions = {}, BytecodeEncoder* encoder = nullptr);

void setCompileConstantNil(CompileConstant* constant);
void setCompileConstantBoolean(CompileConstant* constant, bool b);
void setCompileConstantNumber(CompileConstant* constant, double n);
void setCompileConstantInteger64(CompileConstant* constant, int64_t l);
void setCompileConstantVector(CompileConstant* constant, float x, float y, float z, float w);
void setCompileConstantString(CompileConstant* constant, const char* s, size_t l);

// appends the text with every "%" doubled, so that it can serve as a printf format
void escapeAndAppend(std::string& buffer, const char* text, size_t length);

} // namespace Vorn
