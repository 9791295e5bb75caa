// Every emitter and operand form: the words it places and the listing it writes. The words came
// from llvm-mc over the standard syntax of each row, which the last test re-checks.
#include "../a64-disassembly/DisassemblyA64.h"

#include "ListingText.h"

#include "Vorn/AssemblyBuilderA64.h"
#include "Vorn/StringUtils.h"

#include <gtest/gtest.h>

using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::A64;

namespace
{

using Mem = AddressA64;
// Pre-indexed form: the base register is moved first and the access uses the new address. In "ldr
// x0, [x1, #-16]!" x1 drops by 16 and the load reads from there. The listing marks it with a
// trailing "!".
constexpr AddressKindA64 kPre = AddressKindA64::pre;
// Post-indexed form: the access uses the old base, which is moved afterwards. "ldr q0, [x3], #16"
// loads from x3 and then adds 16 to it, so the listing puts the offset outside the brackets.
constexpr AddressKindA64 kPost = AddressKindA64::post;

// Data for the adr row that takes a block of bytes. Its length shows in the expected offset: the
// block ends where the code starts, so the instruction at word 0 reaches it at -12, with no
// padding up to 16. Changing the number of elements means changing that row's syntax and word too.
const uint8_t kBytes12[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// One row describes the same code four ways. The words are the link between them: the emitter is
// checked against words and listing in one test, and the syntax is checked against the words in
// the other. Syntax and listing are kept apart because they differ in places, such as "ldur x0,
// [x1, #-8]" being listed as "ldr x0,[x1,#-8]".
struct WordRow
{
    // Says what the word really does, even where the emitter call looks different: and_(x0, x1,
    // 0xFF00) has the syntax "#0xff000000ff00", as the mask stands in both 32-bit halves of an x
    // register. Branch and adr targets are written as byte offsets, "#4" for a label bound right
    // after the instruction and "#0" for one bound at it, so no label names are needed. The number
    // of pieces between ';' must equal the number of words, because the llvm-mc result is cut into
    // rows by that count.
    const char* syntax; // standard syntax, instructions separated by ';'
    // The code words in emission order; constants in the data section are not part of them, so
    // "adr x0, #-8" has one word although a double is stored as well. A word can be worked out by
    // hand: "add x1, x1, #16" is 0x91000000 with 16 shifted left by 10 (0x4000), source register 1
    // shifted left by 5 (0x20) and destination 1, which gives 0x91004021.
    std::vector<uint32_t> words;
    // A plain function pointer, so the lambdas cannot capture and take shared values from
    // namespace scope. A label lives only inside its lambda and must be both used and bound there.
    // The last argument of the shifted forms is signed: 3 gives LSL #3 and -3 gives LSR #3, while
    // a w register added to an x register is extended with UXTW. The rem row places only the msub,
    // w1 - w0 * w2, so w0 must already hold the quotient: with w1 = 17, w2 = 5 and w0 = 3 the
    // result is 2.
    void (*emit)(AssemblyBuilderA64& build);
    // Expanded by listingText before the comparison. Only the first space of a line separates
    // mnemonic from operands, so "add w0,w1,w2 LSL #3" keeps its shift among the operands. The
    // bitfield rows list position and width as one number, position * 100 + width: 3 and 4 give
    // #304, 32 and 16 give #3216. An adr to a constant lists the register alone, and a label line
    // starts with '.', which keeps it unindented.
    const char* listing; // "mnemonic operands" per line, lines separated by ';'
};

// clang-format off
const WordRow kWordRows[] = {
    // three registers, shifted and extended
    {"add x0, x1, x2", {0x8B020020}, [](AssemblyBuilderA64& a) { a.add(x0, x1, x2); }, "add x0,x1,x2"},
    {"add w0, w1, w2, lsl #3", {0x0B020C20}, [](AssemblyBuilderA64& a) { a.add(w0, w1, w2, 3); }, "add w0,w1,w2 LSL #3"},
    {"add x0, x1, x2, lsr #3", {0x8B420C20}, [](AssemblyBuilderA64& a) { a.add(x0, x1, x2, -3); }, "add x0,x1,x2 LSR #3"},
    {"add x0, x1, w2, uxtw #2", {0x8B224820}, [](AssemblyBuilderA64& a) { a.add(x0, x1, w2, 2); }, "add x0,x1,w2 UXTW #2"},
    {"sub x0, x1, w2, uxtw", {0xCB224020}, [](AssemblyBuilderA64& a) { a.sub(x0, x1, w2); }, "sub x0,x1,w2 UXTW #0"},
    {"sub w3, w4, w5", {0x4B050083}, [](AssemblyBuilderA64& a) { a.sub(w3, w4, w5); }, "sub w3,w4,w5"},
    {"and x0, x1, x2, lsl #1", {0x8A020420}, [](AssemblyBuilderA64& a) { a.and_(x0, x1, x2, 1); }, "and x0,x1,x2 LSL #1"},
    {"orr w0, w1, w2", {0x2A020020}, [](AssemblyBuilderA64& a) { a.orr(w0, w1, w2); }, "orr w0,w1,w2"},
    {"eor x0, x1, x2, lsr #63", {0xCA42FC20}, [](AssemblyBuilderA64& a) { a.eor(x0, x1, x2, -63); }, "eor x0,x1,x2 LSR #63"},
    {"bic w0, w1, w2", {0x0A220020}, [](AssemblyBuilderA64& a) { a.bic(w0, w1, w2); }, "bic w0,w1,w2"},
    {"tst x1, x2", {0xEA02003F}, [](AssemblyBuilderA64& a) { a.tst(x1, x2); }, "tst x1,x2"},
    {"tst w1, w2, lsl #4", {0x6A02103F}, [](AssemblyBuilderA64& a) { a.tst(w1, w2, 4); }, "tst w1,w2 LSL #4"},
    {"cmp w2, w3", {0x6B03005F}, [](AssemblyBuilderA64& a) { a.cmp(w2, w3); }, "cmp w2,w3"},
    {"cmp x2, x3", {0xEB03005F}, [](AssemblyBuilderA64& a) { a.cmp(x2, x3); }, "cmp x2,x3"},
    {"mul x0, x1, x2", {0x9B027C20}, [](AssemblyBuilderA64& a) { a.mul(x0, x1, x2); }, "mul x0,x1,x2"},
    {"mul w0, w1, w2", {0x1B027C20}, [](AssemblyBuilderA64& a) { a.mul(w0, w1, w2); }, "mul w0,w1,w2"},
    {"sdiv x0, x1, x2", {0x9AC20C20}, [](AssemblyBuilderA64& a) { a.sdiv(x0, x1, x2); }, "sdiv x0,x1,x2"},
    {"udiv w0, w1, w2", {0x1AC20820}, [](AssemblyBuilderA64& a) { a.udiv(w0, w1, w2); }, "udiv w0,w1,w2"},
    {"lsl x0, x1, x2", {0x9AC22020}, [](AssemblyBuilderA64& a) { a.lsl(x0, x1, x2); }, "lsl x0,x1,x2"},
    {"lsr w0, w1, w2", {0x1AC22420}, [](AssemblyBuilderA64& a) { a.lsr(w0, w1, w2); }, "lsr w0,w1,w2"},
    {"asr x0, x1, x2", {0x9AC22820}, [](AssemblyBuilderA64& a) { a.asr(x0, x1, x2); }, "asr x0,x1,x2"},
    {"ror w0, w1, w2", {0x1AC22C20}, [](AssemblyBuilderA64& a) { a.ror(w0, w1, w2); }, "ror w0,w1,w2"},
    {"msub x0, x1, x2, x3", {0x9B028C20}, [](AssemblyBuilderA64& a) { a.msub(x0, x1, x2, x3); }, "msub x0,x1,x2,x3"},
    {"msub w0, w0, w2, w1", {0x1B028400}, [](AssemblyBuilderA64& a) { a.rem(w0, w1, w2); }, "msub w0,w0,w2,w1"},

    // two registers
    {"mov x0, x1", {0xAA0103E0}, [](AssemblyBuilderA64& a) { a.mov(x0, x1); }, "mov x0,x1"},
    {"mov w0, w1", {0x2A0103E0}, [](AssemblyBuilderA64& a) { a.mov(w0, w1); }, "mov w0,w1"},
    {"mov sp, x0", {0x9100001F}, [](AssemblyBuilderA64& a) { a.mov(sp, x0); }, "mov sp,x0"},
    {"mov x29, sp", {0x910003FD}, [](AssemblyBuilderA64& a) { a.mov(x29, sp); }, "mov x29,sp"},
    {"mov v1.16b, v2.16b", {0x4EA21C41}, [](AssemblyBuilderA64& a) { a.mov(q1, q2); }, "mov q1,q2"},
    {"mvn w0, w1", {0x2A2103E0}, [](AssemblyBuilderA64& a) { a.mvn_(w0, w1); }, "mvn w0,w1"},
    {"neg x0, x1", {0xCB0103E0}, [](AssemblyBuilderA64& a) { a.neg(x0, x1); }, "neg x0,x1"},
    {"clz w0, w1", {0x5AC01020}, [](AssemblyBuilderA64& a) { a.clz(w0, w1); }, "clz w0,w1"},
    {"clz x0, x1", {0xDAC01020}, [](AssemblyBuilderA64& a) { a.clz(x0, x1); }, "clz x0,x1"},
    {"rbit x0, x1", {0xDAC00020}, [](AssemblyBuilderA64& a) { a.rbit(x0, x1); }, "rbit x0,x1"},
    {"rev w0, w1", {0x5AC00820}, [](AssemblyBuilderA64& a) { a.rev(w0, w1); }, "rev w0,w1"},
    {"rev x0, x1", {0xDAC00C20}, [](AssemblyBuilderA64& a) { a.rev(x0, x1); }, "rev x0,x1"},

    // immediates
    {"add x1, x1, #16", {0x91004021}, [](AssemblyBuilderA64& a) { a.add(x1, x1, 16); }, "add x1,x1,#16"},
    {"add w0, w1, #4095", {0x113FFC20}, [](AssemblyBuilderA64& a) { a.add(w0, w1, 4095); }, "add w0,w1,#4095"},
    {"add sp, sp, #32", {0x910083FF}, [](AssemblyBuilderA64& a) { a.add(sp, sp, 32); }, "add sp,sp,#32"},
    {"sub x0, sp, #8", {0xD10023E0}, [](AssemblyBuilderA64& a) { a.sub(x0, sp, 8); }, "sub x0,sp,#8"},
    {"sub w0, w1, #1", {0x51000420}, [](AssemblyBuilderA64& a) { a.sub(w0, w1, 1); }, "sub w0,w1,#1"},
    {"cmp w0, #5", {0x7100141F}, [](AssemblyBuilderA64& a) { a.cmp(w0, 5); }, "cmp w0,#5"},
    {"cmp x0, #4095", {0xF13FFC1F}, [](AssemblyBuilderA64& a) { a.cmp(x0, 4095); }, "cmp x0,#4095"},
    {"cmn w1, #7", {0x31001C3F}, [](AssemblyBuilderA64& a) { a.cmn(w1, 7); }, "cmn w1,#7"},
    {"cmn x1, #0", {0xB100003F}, [](AssemblyBuilderA64& a) { a.cmn(x1, 0); }, "cmn x1,#0"},
    {"movz x0, #1, lsl #16", {0xD2A00020}, [](AssemblyBuilderA64& a) { a.movz(x0, 1, 16); }, "movz x0,#1 LSL #16"},
    {"movz w0, #65535", {0x529FFFE0}, [](AssemblyBuilderA64& a) { a.movz(w0, 65535); }, "movz w0,#65535"},
    {"movk x0, #65534, lsl #48", {0xF2FFFFC0}, [](AssemblyBuilderA64& a) { a.movk(x0, 65534, 48); }, "movk x0,#65534 LSL #48"},
    {"movk w3, #7, lsl #16", {0x72A000E3}, [](AssemblyBuilderA64& a) { a.movk(w3, 7, 16); }, "movk w3,#7 LSL #16"},
    {"movn w0, #0", {0x12800000}, [](AssemblyBuilderA64& a) { a.movn(w0, 0); }, "movn w0,#0"},
    {"movn x0, #5, lsl #32", {0x92C000A0}, [](AssemblyBuilderA64& a) { a.movn(x0, 5, 32); }, "movn x0,#5 LSL #32"},
    {"and w0, w1, #0xff", {0x12001C20}, [](AssemblyBuilderA64& a) { a.and_(w0, w1, 0xFF); }, "and w0,w1,#255"},
    {"and w0, w1, #0xff00", {0x12181C20}, [](AssemblyBuilderA64& a) { a.and_(w0, w1, 0xFF00); }, "and w0,w1,#65280"},
    {"and x0, x1, #0xff000000ff00", {0x92181C20}, [](AssemblyBuilderA64& a) { a.and_(x0, x1, 0xFF00); }, "and x0,x1,#65280"},
    {"orr w0, w1, #0x80000000", {0x32010020}, [](AssemblyBuilderA64& a) { a.orr(w0, w1, 0x80000000); }, "orr w0,w1,#-2147483648"},
    {"eor x0, x1, #0x100000001", {0xD2000020}, [](AssemblyBuilderA64& a) { a.eor(x0, x1, 1); }, "eor x0,x1,#1"},
    {"eor w2, w3, #0x7ffffffe", {0x521F7462}, [](AssemblyBuilderA64& a) { a.eor(w2, w3, 0x7FFFFFFE); }, "eor w2,w3,#2147483646"},
    {"tst w0, #0x1", {0x7200001F}, [](AssemblyBuilderA64& a) { a.tst(w0, 1); }, "tst w0,#1"},
    {"tst x3, #0xf0000000f0", {0xF21C0C7F}, [](AssemblyBuilderA64& a) { a.tst(x3, 0xF0); }, "tst x3,#240"},
    {"lsl w0, w1, #3", {0x531D7020}, [](AssemblyBuilderA64& a) { a.lsl(w0, w1, 3); }, "lsl w0,w1,#3"},
    {"lsl x0, x1, #63", {0xD3410020}, [](AssemblyBuilderA64& a) { a.lsl(x0, x1, 63); }, "lsl x0,x1,#63"},
    {"lsr x0, x1, #32", {0xD360FC20}, [](AssemblyBuilderA64& a) { a.lsr(x0, x1, 32); }, "lsr x0,x1,#32"},
    {"lsr w0, w1, #31", {0x531F7C20}, [](AssemblyBuilderA64& a) { a.lsr(w0, w1, 31); }, "lsr w0,w1,#31"},
    {"asr w0, w1, #1", {0x13017C20}, [](AssemblyBuilderA64& a) { a.asr(w0, w1, 1); }, "asr w0,w1,#1"},
    {"asr x0, x1, #48", {0x9370FC20}, [](AssemblyBuilderA64& a) { a.asr(x0, x1, 48); }, "asr x0,x1,#48"},
    {"ror w0, w1, #8", {0x13812020}, [](AssemblyBuilderA64& a) { a.ror(w0, w1, 8); }, "ror w0,w1,#8"},
    {"ror x0, x1, #60", {0x93C1F020}, [](AssemblyBuilderA64& a) { a.ror(x0, x1, 60); }, "ror x0,x1,#60"},
    {"ubfiz w0, w1, #3, #4", {0x531D0C20}, [](AssemblyBuilderA64& a) { a.ubfiz(w0, w1, 3, 4); }, "ubfiz w0,w1,#304"},
    {"ubfx x0, x1, #3, #4", {0xD3431820}, [](AssemblyBuilderA64& a) { a.ubfx(x0, x1, 3, 4); }, "ubfx x0,x1,#304"},
    {"sbfiz x0, x1, #32, #16", {0x93603C20}, [](AssemblyBuilderA64& a) { a.sbfiz(x0, x1, 32, 16); }, "sbfiz x0,x1,#3216"},
    {"sbfx w0, w1, #8, #8", {0x13083C20}, [](AssemblyBuilderA64& a) { a.sbfx(w0, w1, 8, 8); }, "sbfx w0,w1,#808"},
    {"movz w0, #65535", {0x529FFFE0}, [](AssemblyBuilderA64& a) { a.mov(w0, 65535); }, "movz w0,#65535"},
    {"movz w0, #0; movk w0, #1, lsl #16", {0x52800000, 0x72A00020}, [](AssemblyBuilderA64& a) { a.mov(w0, 65536); },
        "movz w0,#0;movk w0,#1 LSL #16"},
    {"movn x0, #0", {0x92800000}, [](AssemblyBuilderA64& a) { a.mov(x0, -1); }, "movn x0,#0"},
    {"movn x0, #0; movk x0, #65534, lsl #16", {0x92800000, 0xF2BFFFC0}, [](AssemblyBuilderA64& a) { a.mov(x0, -65537); },
        "movn x0,#0;movk x0,#65534 LSL #16"},
    {"movn w1, #65535", {0x129FFFE1}, [](AssemblyBuilderA64& a) { a.mov(w1, -65536); }, "movn w1,#65535"},
    {"movz w0, #0x5678; movk w0, #0x1234, lsl #16", {0x528ACF00, 0x72A24680}, [](AssemblyBuilderA64& a) { a.mov(w0, 0x12345678); },
        "movz w0,#22136;movk w0,#4660 LSL #16"},

    // conditional forms
    {"csel w0, w1, w2, lt", {0x1A82B020}, [](AssemblyBuilderA64& a) { a.csel(w0, w1, w2, ConditionA64::Less); }, "csel w0,w1,w2,lt"},
    {"csel x0, x1, x2, hi", {0x9A828020}, [](AssemblyBuilderA64& a) { a.csel(x0, x1, x2, ConditionA64::UnsignedGreater); },
        "csel x0,x1,x2,hi"},
    {"cset w0, eq", {0x1A9F17E0}, [](AssemblyBuilderA64& a) { a.cset(w0, ConditionA64::Equal); }, "cset w0,eq"},
    {"cset x0, lt", {0x9A9FA7E0}, [](AssemblyBuilderA64& a) { a.cset(x0, ConditionA64::Less); }, "cset x0,lt"},
    {"ccmp x1, x2, #3, eq", {0xFA420023}, [](AssemblyBuilderA64& a) { a.ccmp(x1, x2, ConditionA64::Equal, 3); }, "ccmp x1,x2,#3,eq"},
    {"ccmp w1, w2, #0, ne", {0x7A421020}, [](AssemblyBuilderA64& a) { a.ccmp(w1, w2, ConditionA64::NotEqual, 0); }, "ccmp w1,w2,#0,ne"},
    {"ccmn x1, x2, #15, ge", {0xBA42A02F}, [](AssemblyBuilderA64& a) { a.ccmn(x1, x2, ConditionA64::GreaterEqual, 15); },
        "ccmn x1,x2,#15,ge"},
    {"ccmn x1, #1, #1, eq", {0xBA410821}, [](AssemblyBuilderA64& a) { a.ccmn(x1, 1, ConditionA64::Equal, 1); }, "ccmn x1,#1,#1,eq"},
    {"ccmn w3, #31, #4, le", {0x3A5FD864}, [](AssemblyBuilderA64& a) { a.ccmn(w3, 31, ConditionA64::LessEqual, 4); },
        "ccmn w3,#31,#4,le"},
    {"fcsel d0, d1, d2, eq", {0x1E620C20}, [](AssemblyBuilderA64& a) { a.fcsel(d0, d1, d2, ConditionA64::Equal); }, "fcsel d0,d1,d2,eq"},
    {"fcsel s0, s1, s2, gt", {0x1E22CC20}, [](AssemblyBuilderA64& a) { a.fcsel(s0, s1, s2, ConditionA64::Greater); }, "fcsel s0,s1,s2,gt"},

    // loads and stores
    {"ldr x0, [x19, #32]", {0xF9401260}, [](AssemblyBuilderA64& a) { a.ldr(x0, Mem(x19, 32)); }, "ldr x0,[x19,#32]"},
    {"ldr w0, [x1, #4092]", {0xB94FFC20}, [](AssemblyBuilderA64& a) { a.ldr(w0, Mem(x1, 4092)); }, "ldr w0,[x1,#4092]"},
    {"ldr x0, [x1, #8184]", {0xF94FFC20}, [](AssemblyBuilderA64& a) { a.ldr(x0, Mem(x1, 8184)); }, "ldr x0,[x1,#8184]"},
    {"ldr x0, [x1, #8]", {0xF9400420}, [](AssemblyBuilderA64& a) { a.ldr(x0, Mem(x1, 8)); }, "ldr x0,[x1,#8]"},
    {"ldur x0, [x1, #-8]", {0xF85F8020}, [](AssemblyBuilderA64& a) { a.ldr(x0, Mem(x1, -8)); }, "ldr x0,[x1,#-8]"},
    {"ldur x0, [x1, #4]", {0xF8404020}, [](AssemblyBuilderA64& a) { a.ldr(x0, Mem(x1, 4)); }, "ldr x0,[x1,#4]"},
    {"ldr x0, [x1]", {0xF9400020}, [](AssemblyBuilderA64& a) { a.ldr(x0, Mem(x1)); }, "ldr x0,[x1]"},
    {"ldr x0, [x1, x2]", {0xF8626820}, [](AssemblyBuilderA64& a) { a.ldr(x0, Mem(x1, x2)); }, "ldr x0,[x1,x2]"},
    {"ldr x0, [x1, #-16]!", {0xF85F0C20}, [](AssemblyBuilderA64& a) { a.ldr(x0, Mem(x1, -16, kPre)); }, "ldr x0,[x1,#-16]!"},
    {"ldr s0, [x1, #8]", {0xBD400820}, [](AssemblyBuilderA64& a) { a.ldr(s0, Mem(x1, 8)); }, "ldr s0,[x1,#8]"},
    {"ldr d1, [sp, #16]", {0xFD400BE1}, [](AssemblyBuilderA64& a) { a.ldr(d1, Mem(sp, 16)); }, "ldr d1,[sp,#16]"},
    {"ldr q0, [x3], #16", {0x3CC10460}, [](AssemblyBuilderA64& a) { a.ldr(q0, Mem(x3, 16, kPost)); }, "ldr q0,[x3],#16"},
    {"ldr q2, [x1, #32]", {0x3DC00822}, [](AssemblyBuilderA64& a) { a.ldr(q2, Mem(x1, 32)); }, "ldr q2,[x1,#32]"},
    {"ldrb w0, [x1, #3]", {0x39400C20}, [](AssemblyBuilderA64& a) { a.ldrb(w0, Mem(x1, 3)); }, "ldrb w0,[x1,#3]"},
    {"ldrh w0, [x1, #6]", {0x79400C20}, [](AssemblyBuilderA64& a) { a.ldrh(w0, Mem(x1, 6)); }, "ldrh w0,[x1,#6]"},
    {"ldrsb w0, [x1]", {0x39C00020}, [](AssemblyBuilderA64& a) { a.ldrsb(w0, Mem(x1)); }, "ldrsb w0,[x1]"},
    {"ldrsb x0, [x1, #1]", {0x39800420}, [](AssemblyBuilderA64& a) { a.ldrsb(x0, Mem(x1, 1)); }, "ldrsb x0,[x1,#1]"},
    {"ldrsh w0, [x1, #2]", {0x79C00420}, [](AssemblyBuilderA64& a) { a.ldrsh(w0, Mem(x1, 2)); }, "ldrsh w0,[x1,#2]"},
    {"ldrsh x0, [x1]", {0x79800020}, [](AssemblyBuilderA64& a) { a.ldrsh(x0, Mem(x1)); }, "ldrsh x0,[x1]"},
    {"ldrsw x0, [x1, #4]", {0xB9800420}, [](AssemblyBuilderA64& a) { a.ldrsw(x0, Mem(x1, 4)); }, "ldrsw x0,[x1,#4]"},
    {"str w4, [x1, #12]", {0xB9000C24}, [](AssemblyBuilderA64& a) { a.str(w4, Mem(x1, 12)); }, "str w4,[x1,#12]"},
    {"str x0, [sp, #-16]!", {0xF81F0FE0}, [](AssemblyBuilderA64& a) { a.str(x0, Mem(sp, -16, kPre)); }, "str x0,[sp,#-16]!"},
    {"str x0, [x1], #8", {0xF8008420}, [](AssemblyBuilderA64& a) { a.str(x0, Mem(x1, 8, kPost)); }, "str x0,[x1],#8"},
    {"str s0, [x0]", {0xBD000000}, [](AssemblyBuilderA64& a) { a.str(s0, Mem(x0)); }, "str s0,[x0]"},
    {"str d0, [x0, #8]", {0xFD000400}, [](AssemblyBuilderA64& a) { a.str(d0, Mem(x0, 8)); }, "str d0,[x0,#8]"},
    {"str q0, [x0, #16]", {0x3D800400}, [](AssemblyBuilderA64& a) { a.str(q0, Mem(x0, 16)); }, "str q0,[x0,#16]"},
    {"strb w0, [x1, #1]", {0x39000420}, [](AssemblyBuilderA64& a) { a.strb(w0, Mem(x1, 1)); }, "strb w0,[x1,#1]"},
    {"strh w0, [x1, x2]", {0x78226820}, [](AssemblyBuilderA64& a) { a.strh(w0, Mem(x1, x2)); }, "strh w0,[x1,x2]"},
    {"ldp x22, x24, [x1, #8]", {0xA940E036}, [](AssemblyBuilderA64& a) { a.ldp(x22, x24, Mem(x1, 8)); }, "ldp x22,x24,[x1,#8]"},
    {"ldp w0, w1, [sp, #-256]", {0x296007E0}, [](AssemblyBuilderA64& a) { a.ldp(w0, w1, Mem(sp, -256)); }, "ldp w0,w1,[sp,#-256]"},
    {"stp x29, x30, [sp, #-16]", {0xA93F7BFD}, [](AssemblyBuilderA64& a) { a.stp(x29, x30, Mem(sp, -16)); }, "stp x29,x30,[sp,#-16]"},
    {"stp w2, w3, [x0, #252]", {0x291F8C02}, [](AssemblyBuilderA64& a) { a.stp(w2, w3, Mem(x0, 252)); }, "stp w2,w3,[x0,#252]"},

    // branches and addresses
    {"b #4", {0x14000001}, [](AssemblyBuilderA64& a) { Label l; a.b(l); a.setLabel(l); }, "b .L1;.L1:"},
    {"b #0", {0x14000000}, [](AssemblyBuilderA64& a) { Label l = a.setLabel(); a.b(l); }, ".L1:;b .L1"},
    {"bl #4", {0x94000001}, [](AssemblyBuilderA64& a) { Label l; a.bl(l); a.setLabel(l); }, "bl .L1;.L1:"},
    {"b.ge #4", {0x5400002A}, [](AssemblyBuilderA64& a) { Label l; a.b(ConditionA64::GreaterEqual, l); a.setLabel(l); }, "b.ge .L1;.L1:"},
    {"b.al #0", {0x5400000E}, [](AssemblyBuilderA64& a) { Label l = a.setLabel(); a.b(ConditionA64::Always, l); }, ".L1:;b.al .L1"},
    {"cbz w2, #4", {0x34000022}, [](AssemblyBuilderA64& a) { Label l; a.cbz(w2, l); a.setLabel(l); }, "cbz w2,.L1;.L1:"},
    {"cbnz x3, #4", {0xB5000023}, [](AssemblyBuilderA64& a) { Label l; a.cbnz(x3, l); a.setLabel(l); }, "cbnz x3,.L1;.L1:"},
    {"tbz w4, #2, #4", {0x36100024}, [](AssemblyBuilderA64& a) { Label l; a.tbz(w4, 2, l); a.setLabel(l); }, "tbz w4,#2,.L1;.L1:"},
    {"tbz x0, #40, #4", {0xB6400020}, [](AssemblyBuilderA64& a) { Label l; a.tbz(x0, 40, l); a.setLabel(l); }, "tbz x0,#40,.L1;.L1:"},
    {"tbnz x0, #40, #4", {0xB7400020}, [](AssemblyBuilderA64& a) { Label l; a.tbnz(x0, 40, l); a.setLabel(l); }, "tbnz x0,#40,.L1;.L1:"},
    {"adr x0, #4", {0x10000020}, [](AssemblyBuilderA64& a) { Label l; a.adr(x0, l); a.setLabel(l); }, "adr x0,.L1;.L1:"},
    {"br x0", {0xD61F0000}, [](AssemblyBuilderA64& a) { a.br(x0); }, "br x0"},
    {"blr x1", {0xD63F0020}, [](AssemblyBuilderA64& a) { a.blr(x1); }, "blr x1"},
    {"ret", {0xD65F03C0}, [](AssemblyBuilderA64& a) { a.ret(); }, "ret"},
    {"adr x0, #-8", {0x10FFFFC0}, [](AssemblyBuilderA64& a) { a.adr(x0, 1.0); }, "adr x0"},
    {"adr x1, #-4", {0x10FFFFE1}, [](AssemblyBuilderA64& a) { a.adr(x1, 2.0f); }, "adr x1"},
    {"adr x2, #-8", {0x10FFFFC2}, [](AssemblyBuilderA64& a) { a.adr(x2, 42ull); }, "adr x2"},
    {"adr x3, #-12", {0x10FFFFA3}, [](AssemblyBuilderA64& a) { a.adr(x3, kBytes12, sizeof(kBytes12)); }, "adr x3"},

    // floating point and vectors
    {"fadd d0, d1, d2", {0x1E622820}, [](AssemblyBuilderA64& a) { a.fadd(d0, d1, d2); }, "fadd d0,d1,d2"},
    {"fadd s0, s1, s2", {0x1E222820}, [](AssemblyBuilderA64& a) { a.fadd(s0, s1, s2); }, "fadd s0,s1,s2"},
    {"fadd v0.4s, v1.4s, v2.4s", {0x4E22D420}, [](AssemblyBuilderA64& a) { a.fadd(q0, q1, q2); }, "fadd v0.4s,v1.4s,v2.4s"},
    {"fsub d0, d1, d2", {0x1E623820}, [](AssemblyBuilderA64& a) { a.fsub(d0, d1, d2); }, "fsub d0,d1,d2"},
    {"fsub s0, s1, s2", {0x1E223820}, [](AssemblyBuilderA64& a) { a.fsub(s0, s1, s2); }, "fsub s0,s1,s2"},
    {"fsub v0.4s, v1.4s, v2.4s", {0x4EA2D420}, [](AssemblyBuilderA64& a) { a.fsub(q0, q1, q2); }, "fsub v0.4s,v1.4s,v2.4s"},
    {"fmul d0, d1, d2", {0x1E620820}, [](AssemblyBuilderA64& a) { a.fmul(d0, d1, d2); }, "fmul d0,d1,d2"},
    {"fmul s0, s1, s2", {0x1E220820}, [](AssemblyBuilderA64& a) { a.fmul(s0, s1, s2); }, "fmul s0,s1,s2"},
    {"fmul v0.4s, v1.4s, v2.4s", {0x6E22DC20}, [](AssemblyBuilderA64& a) { a.fmul(q0, q1, q2); }, "fmul v0.4s,v1.4s,v2.4s"},
    {"fdiv d0, d1, d2", {0x1E621820}, [](AssemblyBuilderA64& a) { a.fdiv(d0, d1, d2); }, "fdiv d0,d1,d2"},
    {"fdiv s0, s1, s2", {0x1E221820}, [](AssemblyBuilderA64& a) { a.fdiv(s0, s1, s2); }, "fdiv s0,s1,s2"},
    {"fdiv v0.4s, v1.4s, v2.4s", {0x6E22FC20}, [](AssemblyBuilderA64& a) { a.fdiv(q0, q1, q2); }, "fdiv v0.4s,v1.4s,v2.4s"},
    {"fmla v0.2s, v1.2s, v2.2s", {0x0E22CC20}, [](AssemblyBuilderA64& a) { a.fmla(s0, s1, s2); }, "fmla s0,s1,s2"},
    {"fmla v0.2d, v1.2d, v2.2d", {0x4E62CC20}, [](AssemblyBuilderA64& a) { a.fmla(d0, d1, d2); }, "fmla d0,d1,d2"},
    {"fmla v3.4s, v4.4s, v5.4s", {0x4E25CC83}, [](AssemblyBuilderA64& a) { a.fmla(q3, q4, q5); }, "fmla v3.4s,v4.4s,v5.4s"},
    {"fabs s0, s1", {0x1E20C020}, [](AssemblyBuilderA64& a) { a.fabs(s0, s1); }, "fabs s0,s1"},
    {"fabs d0, d1", {0x1E60C020}, [](AssemblyBuilderA64& a) { a.fabs(d0, d1); }, "fabs d0,d1"},
    {"fabs v0.4s, v1.4s", {0x4EA0F820}, [](AssemblyBuilderA64& a) { a.fabs(q0, q1); }, "fabs q0,q1"},
    {"fneg s0, s1", {0x1E214020}, [](AssemblyBuilderA64& a) { a.fneg(s0, s1); }, "fneg s0,s1"},
    {"fneg d0, d1", {0x1E614020}, [](AssemblyBuilderA64& a) { a.fneg(d0, d1); }, "fneg d0,d1"},
    {"fneg v0.4s, v1.4s", {0x6EA0F820}, [](AssemblyBuilderA64& a) { a.fneg(q0, q1); }, "fneg q0,q1"},
    {"fsqrt s0, s1", {0x1E21C020}, [](AssemblyBuilderA64& a) { a.fsqrt(s0, s1); }, "fsqrt s0,s1"},
    {"fsqrt d0, d1", {0x1E61C020}, [](AssemblyBuilderA64& a) { a.fsqrt(d0, d1); }, "fsqrt d0,d1"},
    {"frinta s0, s1", {0x1E264020}, [](AssemblyBuilderA64& a) { a.frinta(s0, s1); }, "frinta s0,s1"},
    {"frinta d0, d1", {0x1E664020}, [](AssemblyBuilderA64& a) { a.frinta(d0, d1); }, "frinta d0,d1"},
    {"frinta v0.4s, v1.4s", {0x6E218820}, [](AssemblyBuilderA64& a) { a.frinta(q0, q1); }, "frinta q0,q1"},
    {"frintm s0, s1", {0x1E254020}, [](AssemblyBuilderA64& a) { a.frintm(s0, s1); }, "frintm s0,s1"},
    {"frintm d0, d1", {0x1E654020}, [](AssemblyBuilderA64& a) { a.frintm(d0, d1); }, "frintm d0,d1"},
    {"frintm v0.4s, v1.4s", {0x4E219820}, [](AssemblyBuilderA64& a) { a.frintm(q0, q1); }, "frintm q0,q1"},
    {"frintp s0, s1", {0x1E24C020}, [](AssemblyBuilderA64& a) { a.frintp(s0, s1); }, "frintp s0,s1"},
    {"frintp d0, d1", {0x1E64C020}, [](AssemblyBuilderA64& a) { a.frintp(d0, d1); }, "frintp d0,d1"},
    {"frintp v0.4s, v1.4s", {0x4EA18820}, [](AssemblyBuilderA64& a) { a.frintp(q0, q1); }, "frintp q0,q1"},
    {"faddp s0, v1.2s", {0x7E30D820}, [](AssemblyBuilderA64& a) { a.faddp(s0, q1); }, "faddp s0,q1"},
    {"faddp d0, v1.2d", {0x7E70D820}, [](AssemblyBuilderA64& a) { a.faddp(d0, q1); }, "faddp d0,q1"},
    {"fcmp d0, d1", {0x1E612000}, [](AssemblyBuilderA64& a) { a.fcmp(d0, d1); }, "fcmp d0,d1"},
    {"fcmp s2, s3", {0x1E232040}, [](AssemblyBuilderA64& a) { a.fcmp(s2, s3); }, "fcmp s2,s3"},
    {"fcmp d0, #0.0", {0x1E602008}, [](AssemblyBuilderA64& a) { a.fcmpz(d0); }, "fcmp d0,#0"},
    {"fcmp s1, #0.0", {0x1E202028}, [](AssemblyBuilderA64& a) { a.fcmpz(s1); }, "fcmp s1,#0"},
    {"fmov d0, d1", {0x1E604020}, [](AssemblyBuilderA64& a) { a.fmov(d0, d1); }, "fmov d0,d1"},
    {"fmov s0, s1", {0x1E204020}, [](AssemblyBuilderA64& a) { a.fmov(s0, s1); }, "fmov s0,s1"},
    {"fmov s0, w1", {0x1E270020}, [](AssemblyBuilderA64& a) { a.fmov(s0, w1); }, "fmov s0,w1"},
    {"fmov x0, d1", {0x9E660020}, [](AssemblyBuilderA64& a) { a.fmov(x0, d1); }, "fmov x0,d1"},
    {"fmov d0, x1", {0x9E670020}, [](AssemblyBuilderA64& a) { a.fmov(d0, x1); }, "fmov d0,x1"},
    {"fmov d0, #1.0", {0x1E6E1000}, [](AssemblyBuilderA64& a) { a.fmov(d0, 1.0); }, "fmov d0,#1"},
    {"fmov d1, #0.5", {0x1E6C1001}, [](AssemblyBuilderA64& a) { a.fmov(d1, 0.5); }, "fmov d1,#0.5"},
    {"fmov d2, #-2.0", {0x1E701002}, [](AssemblyBuilderA64& a) { a.fmov(d2, -2.0); }, "fmov d2,#-2"},
    {"fmov d3, #31.0", {0x1E67F003}, [](AssemblyBuilderA64& a) { a.fmov(d3, 31.0); }, "fmov d3,#31"},
    {"fmov d4, #0.125", {0x1E681004}, [](AssemblyBuilderA64& a) { a.fmov(d4, 0.125); }, "fmov d4,#0.125"},
    {"movi d0, #0", {0x2F00E400}, [](AssemblyBuilderA64& a) { a.fmov(d0, 0.0); }, "movi d0,#0"},
    {"fmov v0.4s, #1.0", {0x4F03F600}, [](AssemblyBuilderA64& a) { a.fmov(q0, 1.0); }, "fmov.4s q0,#1"},
    {"movi v0.4s, #0", {0x4F000400}, [](AssemblyBuilderA64& a) { a.fmov(q0, 0.0); }, "movi.4s q0,#0"},
    {"fmov s0, #-1.5", {0x1E3F1000}, [](AssemblyBuilderA64& a) { a.fmov(s0, -1.5f); }, "fmov s0,#-1.5"},
    {"movi d1, #0", {0x2F00E401}, [](AssemblyBuilderA64& a) { a.fmov(s1, 0.0f); }, "movi s1,#0"},
    {"fmov v2.4s, #0.25", {0x4F02F602}, [](AssemblyBuilderA64& a) { a.fmov(q2, 0.25f); }, "fmov.4s q2,#0.25"},
    {"fcvt s0, d1", {0x1E624020}, [](AssemblyBuilderA64& a) { a.fcvt(s0, d1); }, "fcvt s0,d1"},
    {"fcvt d0, s1", {0x1E22C020}, [](AssemblyBuilderA64& a) { a.fcvt(d0, s1); }, "fcvt d0,s1"},
    {"fcvtzs w0, d1", {0x1E780020}, [](AssemblyBuilderA64& a) { a.fcvtzs(w0, d1); }, "fcvtzs w0,d1"},
    {"fcvtzs x0, d1", {0x9E780020}, [](AssemblyBuilderA64& a) { a.fcvtzs(x0, d1); }, "fcvtzs x0,d1"},
    {"fcvtzu w0, d1", {0x1E790020}, [](AssemblyBuilderA64& a) { a.fcvtzu(w0, d1); }, "fcvtzu w0,d1"},
    {"fcvtzu x0, d1", {0x9E790020}, [](AssemblyBuilderA64& a) { a.fcvtzu(x0, d1); }, "fcvtzu x0,d1"},
    {"scvtf d0, w1", {0x1E620020}, [](AssemblyBuilderA64& a) { a.scvtf(d0, w1); }, "scvtf d0,w1"},
    {"scvtf d0, x1", {0x9E620020}, [](AssemblyBuilderA64& a) { a.scvtf(d0, x1); }, "scvtf d0,x1"},
    {"ucvtf d0, w1", {0x1E630020}, [](AssemblyBuilderA64& a) { a.ucvtf(d0, w1); }, "ucvtf d0,w1"},
    {"ucvtf d0, x1", {0x9E630020}, [](AssemblyBuilderA64& a) { a.ucvtf(d0, x1); }, "ucvtf d0,x1"},
    {"ucvtf s0, w1", {0x1E230020}, [](AssemblyBuilderA64& a) { a.ucvtf(s0, w1); }, "ucvtf s0,w1"},
    {"ucvtf s0, x1", {0x9E230020}, [](AssemblyBuilderA64& a) { a.ucvtf(s0, x1); }, "ucvtf s0,x1"},
    {"fjcvtzs w0, d1", {0x1E7E0020}, [](AssemblyBuilderA64& a) { a.fjcvtzs(w0, d1); }, "fjcvtzs w0,d1"},
    {"ins v1.s[3], w2", {0x4E1C1C41}, [](AssemblyBuilderA64& a) { a.ins_4s(q1, w2, 3); }, "ins v1.s[3],w2"},
    {"ins v1.s[0], v2.s[3]", {0x6E046441}, [](AssemblyBuilderA64& a) { a.ins_4s(q1, 0, q2, 3); }, "ins v1.s[0],v2.s[3]"},
    {"dup s0, v1.s[2]", {0x5E140420}, [](AssemblyBuilderA64& a) { a.dup_4s(s0, q1, 2); }, "dup s0,v1.s[2]"},
    {"dup v0.4s, v1.s[1]", {0x4E0C0420}, [](AssemblyBuilderA64& a) { a.dup_4s(q0, q1, 1); }, "dup v0.4s,v1.s[1]"},
    {"umov w0, v1.s[2]", {0x0E143C20}, [](AssemblyBuilderA64& a) { a.umov_4s(w0, q1, 2); }, "umov w0,v1.s[2]"},
    {"fcmeq v0.4s, v1.4s, v2.4s", {0x4E22E420}, [](AssemblyBuilderA64& a) { a.fcmeq_4s(q0, q1, q2); }, "fcmeq v0.4s,v1.4s,v2.4s"},
    {"fcmgt v0.4s, v1.4s, v2.4s", {0x6EA2E420}, [](AssemblyBuilderA64& a) { a.fcmgt_4s(q0, q1, q2); }, "fcmgt v0.4s,v1.4s,v2.4s"},
    {"bit v0.16b, v1.16b, v2.16b", {0x6EA21C20}, [](AssemblyBuilderA64& a) { a.bit(q0, q1, q2); }, "bit v0.16b,v1.16b,v2.16b"},
    {"bif v0.16b, v1.16b, v2.16b", {0x6EE21C20}, [](AssemblyBuilderA64& a) { a.bif(q0, q1, q2); }, "bif v0.16b,v1.16b,v2.16b"},
    {"udf #0", {0x00000000}, [](AssemblyBuilderA64& a) { a.udf(); }, "udf"},
    {"nop", {0xD503201F}, [](AssemblyBuilderA64& a) { a.nop(); }, "nop"},
    {"nop; nop", {0xD503201F, 0xD503201F}, [](AssemblyBuilderA64& a) { a.nop(8); }, "nop;nop"},
};
// clang-format on

TEST(AssemblyBuilderA64WordTable, EachEmitterPlacesItsWordsAndListsItsLine)
{
    // Rows are independent of each other, so a new one may go anywhere in the table as long as its
    // four fields agree.
    for (const WordRow& row : kWordRows)
    {
        // Names the row in each failure message below, since the line number of the check is the
        // same for the whole table.
        SCOPED_TRACE(row.syntax);

        // A fresh builder per row matters for the expected values: label numbering starts again,
        // so each label row can say .L1, and the data section is empty, so a float constant is
        // found at -4 and a double at -8. The second argument keeps the listing text, which is
        // compared below.
        AssemblyBuilderA64 build(nullptr, true, 0);
        // One call may place more than one word. mov(w0, 65536) becomes movz #0 and movk #1 LSL
        // #16, while mov(x0, -65537) starts from movn #0, which sets all bits, and then movk puts
        // 65534 (0xFFFE) into the second halfword. mov(w1, -65536) needs just one movn #65535, as
        // the inverse of 0x0000FFFF is 0xFFFF0000.
        row.emit(build);
        // The code is compared only after finalize has succeeded. A failure here leaves the whole
        // test, so later rows are not run, whereas the two checks below record a mismatch and go
        // on to the next row.
        ASSERT_TRUE(build.finalize());

        // Compares length as well as content, so a surplus or lacking word fails too. For example
        // nop(8) takes a size in bytes and must give exactly two words.
        EXPECT_EQ(build.code, row.words);
        // Exact to the blank: "movz w0,#0;movk w0,#1 LSL #16" becomes two lines, each with a
        // leading blank and the mnemonic padded to 12 columns. The row "b .L1;.L1:" becomes one
        // such line and a label line at the left edge.
        EXPECT_EQ(build.text, Vorn::Test::listingText(row.listing));
    }
}

// llvm-mc's encoding of each row's syntax, in row order; one vector per row.
std::vector<std::vector<uint32_t>> encodeWithLlvmMc()
{
    // The whole table goes into one source text, so the assembler helper is called once and not
    // for each row.
    std::string source;
    // Every instruction gets a line of its own. A piece after ';' keeps its leading blank, which
    // the assembler ignores. The string_view is turned into a string first because it has no
    // operator+ with a literal.
    for (const WordRow& row : kWordRows)
        for (std::string_view line : Vorn::split(row.syntax, ';'))
            source += std::string(line) + "\n";

    // The result is one flat run of words without row boundaries, which the loop below puts back.
    // Joining the rows does not change their encodings: branch and adr operands are offsets from
    // the instruction itself, so "b #4" is the same word wherever it stands.
    std::optional<std::vector<uint32_t>> encoded = Vorn::Test::encodeWithLlvmMcA64(source);
    // EXPECT rather than ASSERT, since the fatal form returns without a value and does not compile
    // in a function that returns one.
    EXPECT_TRUE(encoded.has_value());
    // Without a result the run is empty, so the rows below come out empty and no missing optional
    // is read.
    std::vector<uint32_t> words = encoded.value_or(std::vector<uint32_t>());

    // Gets one entry per table row in any event, so the caller can pair entries and rows by index.
    std::vector<std::vector<uint32_t>> rows;
    // Index into words where the current row starts, that is the sum of the counts of the rows
    // before it. It runs ahead of the row index as soon as a row with two instructions has been
    // passed.
    size_t next = 0;
    for (const WordRow& row : kWordRows)
    {
        // Has to split the same way as the loop that built the source. Each A64 instruction is one
        // 32-bit word, so pieces and words count alike: "movz w0, #0; movk w0, #1, lsl #16" takes
        // two.
        size_t count = Vorn::split(row.syntax, ';').size();
        // Both ends are clamped to the size, because an iterator past the end would be undefined
        // behaviour when the assembler returned too few words. With 5 words, next at 4 and a count
        // of 2, the row gets the one word at index 4; the rows after it get empty vectors.
        rows.emplace_back(words.begin() + std::min(next, words.size()), words.begin() + std::min(next + count, words.size()));
        // Advances by the full count even where the slice was clamped, so that the check after the
        // loop can notice a shortfall.
        next += count;
    }
    // Detects a wrong total in both directions: next is larger than the size when words are
    // lacking, and smaller when the assembler gave more than the table asks for.
    EXPECT_EQ(next, words.size());
    return rows;
}

// Checks the table itself and calls no emitter. Together with the test above it closes the chain:
// what the emitters place equals the table, and the table equals what llvm-mc makes of the
// standard syntax. A wrong word in a row therefore shows up here even if the emitter makes the
// same mistake.
TEST(AssemblyBuilderA64WordTable, LlvmMcGivesTheTableWords)
{
    // Comes before the encoding call, which would otherwise report a failure on a machine without
    // the tool. GTEST_SKIP returns from the test, so nothing below runs and the result is shown as
    // skipped rather than passed.
    if (!Vorn::Test::hasTool("llvm-mc"))
        GTEST_SKIP() << "llvm-mc is not installed (scripts/install-deps.sh llvm)";

    // A failed or incomplete run has already been recorded as a failure inside this call; the test
    // still goes on to the comparison, which then shows the rows affected.
    std::vector<std::vector<uint32_t>> encoded = encodeWithLlvmMc();
    // Holds as long as the function adds one entry per row, and protects the indexing of both
    // sequences in the loop.
    ASSERT_EQ(encoded.size(), std::size(kWordRows));

    // When the assembler gives a different number of words for one row, the rows after it are cut
    // at shifted places and fail as well, so the first row reported is the one to look at. The
    // syntax is printed because the index alone says little about the row.
    for (size_t i = 0; i < encoded.size(); i++)
        EXPECT_EQ(encoded[i], kWordRows[i].words) << kWordRows[i].syntax;
}

} // namespace
