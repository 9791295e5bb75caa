/*
 * Checks how type information is laid out in the finished bytecode, by compiling small sources and
 * reading the blob back. compileTyped is the shared path: it sets the levels, compiles, optionally
 * hands out the text listing, and parses the bytes with BlobReader. The tests then compare
 * signature bytes, userdata names and the types of upvalues and locals.
 */
#include "CompilerTestHelpers.h"

#include "Vorn/Bytecode.h"

using namespace Vorn;
using namespace Vorn::CompilerTest;

namespace
{

struct TypeLevels
{
    int optimization = 1;
    int typeInfo = 1;
};

// The listing is written only when the caller passes a string for it. The userdata names are an
// array ended by a null pointer.
BlobReader::Blob compileTyped(
    const std::string& source, TypeLevels levels, const char* const* userdataTypeNames = nullptr, std::string* listing = nullptr)
{
    BytecodeBuilder bcb;
    bcb.setDumpFlags(BytecodeBuilder::DumpCode | BytecodeBuilder::DumpTypes);

    CompileOptions options;
    options.optimizationLevel = levels.optimization;
    options.debugLevel = 0;
    options.typeInfoLevel = levels.typeInfo;
    options.userdataTypeNames = userdataTypeNames;

    compileOrThrow(bcb, source, options);

    if (listing)
        *listing = bcb.dumpEverything();

    BlobReader::Blob blob;
    // The blob is declared outside the macro so that it outlives the wrapped statement. If reading
    // throws, the test is marked failed and an empty blob is returned.
    EXPECT_NO_THROW(blob = BlobReader::read(bcb.getBytecode()));
    return blob;
}

} // namespace

TEST(TypeMapBlob, SignatureBytesInTheFunctionRecord)
{
    BlobReader::Blob blob = compileTyped("local function f(a: number, b: string?) end", {});
    // The nested function f comes first and main second. This is an ASSERT because the next lines
    // index the list.
    ASSERT_EQ(blob.functions.size(), 2u);

    // after the five header bytes: block size 7, signature length 4, no typed upvalues or locals,
    // then function, two parameters, number, optional string
    std::string_view record = blob.functions[0].raw;
    ASSERT_GE(record.size(), 13u);
    // The length is passed explicitly since the literal holds zero bytes and would otherwise end
    // at the first one. The block size 7 is three count bytes plus four signature bytes, and 0x83
    // is the string type 3 with the optional bit 0x80.
    EXPECT_EQ(record.substr(5, 8), std::string("\x07\x04\x00\x00\x05\x02\x02\x83", 8));
}

TEST(TypeMapBlob, UserdataTypesAreListedOnlyWhenUsed)
{
    // Foo occurs in the source only as a variable, so it takes the first index but is not written.
    // Bar is the second name.
    const char* const userdataTypes[] = {"Foo", "Bar", nullptr};

    std::string listing;
    BlobReader::Blob blob = compileTyped("local Foo = 1\nlocal function f(a: Bar?) end", {}, userdataTypes, &listing);

    EXPECT_EQ(blob.functions[0].signature, std::string("\x05\x01\xc1", 3)); // 64 + 1 with the optional bit
    ASSERT_EQ(blob.userdataTypes.size(), 1u);
    EXPECT_EQ(blob.userdataTypes[0].index, 2);
    // String references in the blob start at 1, so one is subtracted to index the list.
    EXPECT_EQ(blob.strings.at(blob.userdataTypes[0].name - 1), "Bar");
    EXPECT_NE(listing.find("R0: Bar? [argument]\n"), std::string::npos) << listing;
}

// Signatures are built whenever the type map is; upvalue and local types only at type-info level 1.
TEST(TypeMapBlob, WhatEachLevelEmits)
{
    // f reads x from the enclosing function, which gives f one upvalue and makes the type of x
    // worth recording.
    const char* source = "local x: number = ...\nlocal function f(a: number) return x + a end\nreturn f";

    struct Case
    {
        TypeLevels levels;
        bool signature;
        bool slotTypes;
    };

    // Optimization level 2 or type-info level 1 is each enough to get signatures. With neither, as
    // in the first case, the function record carries no types.
    const Case cases[] = {
        {{1, 0}, false, false},
        {{2, 0}, true, false},
        {{0, 1}, true, true},
        {{1, 1}, true, true},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE("O" + std::to_string(c.levels.optimization) + " t" + std::to_string(c.levels.typeInfo));

        BlobReader::Blob blob = compileTyped(source, c.levels);
        const BlobReader::Function& f = blob.functions.at(0);
        const BlobReader::Function& main = blob.functions.at(blob.mainFunction);

        EXPECT_EQ(f.signature, c.signature ? std::string("\x05\x01\x02", 3) : "");
        EXPECT_EQ(f.upvalueTypes, c.slotTypes ? std::string(1, char(VBT_NUMBER)) : std::string());

        // main's locals x (read in f, so typed) and f (untyped)
        ASSERT_EQ(main.typedLocals.size(), c.slotTypes ? 2u : 0u);
        // The count was asserted just above, so both entries exist here.
        if (c.slotTypes)
        {
            EXPECT_EQ(main.typedLocals[0].type, VBT_NUMBER);
            EXPECT_EQ(main.typedLocals[0].reg, 0);
            EXPECT_EQ(main.typedLocals[1].type, VBT_ANY);
            EXPECT_EQ(main.typedLocals[1].reg, 1);
        }
    }
}
