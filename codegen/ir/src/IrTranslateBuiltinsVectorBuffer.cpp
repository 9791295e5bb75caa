// Inline IR of the vector builtins and the buffer accessors.
#include "IrBuiltinCall.h"

namespace Vorn
{
namespace CodeGen
{

namespace
{

// Component offsets of x, y and z in a vector value.
constexpr int kComponentOffsets[3] = {0, 4, 8};

// Emits a tag test that leaves through the call's exit for anything but a vector. The loads below
// take the payload as it is, so this has to come first.
void guardVector(const BuiltinCall& call, IrOp op)
{
    call.build.loadAndCheckTag(op, LUA_TVECTOR, call.exit());
}

void guardVectors(const BuiltinCall& call, int count)
{
    for (int n = 0; n < count; n++)
        guardVector(call, call.argument(n));
}

IrOp loadComponent(const BuiltinCall& call, IrOp vector, int component)
{
    return call.build.inst(IrCmd::LOAD_FLOAT, vector, call.build.constInt(kComponentOffsets[component]));
}

IrOp loadWhole(const BuiltinCall& call, IrOp vector)
{
    return call.build.inst(IrCmd::LOAD_TVALUE, vector, call.build.constInt(0));
}

// Arithmetic on a whole value need not leave a valid tag, so TAG_VECTOR sets it before a single
// store writes payload and tag together.
void storeWholeVector(const BuiltinCall& call, IrOp value)
{
    call.build.inst(IrCmd::STORE_TVALUE, call.result(), call.build.inst(IrCmd::TAG_VECTOR, value));
}

// STORE_VECTOR writes just the three floats, so the tag needs its own store. All loads have to be
// finished before this, because the result register can be the argument register as well.
void storeComponents(const BuiltinCall& call, IrOp x, IrOp y, IrOp z)
{
    call.build.inst(IrCmd::STORE_VECTOR, call.result(), x, y, z);
    call.build.inst(IrCmd::STORE_TAG, call.result(), call.build.constTag(LUA_TVECTOR));
}

// The one vector argument, guarded and read whole.
IrOp loadVectorArgument(const BuiltinCall& call)
{
    guardVectors(call, 1);
    return loadWhole(call, call.argument(0));
}

// The square root of v dot v, still a float: (3, 4, 0) gives 25 and then 5.
IrOp vectorLength(const BuiltinCall& call, IrOp v)
{
    return call.build.inst(IrCmd::SQRT_FLOAT, call.build.inst(IrCmd::DOT_VEC, v, v));
}

// The exact parameter count also turns away an open argument list, which arrives as -1. A result
// count of 0, 1 or -1 (open) passes, since one produced result can serve each of them.
bool countsAre(const BuiltinCall& call, int nparams)
{
    return call.nparams == nparams && call.nresults <= 1;
}

// A missing z becomes 0, so the arguments 1 and 2 give (1, 2, 0). Arguments past the third are
// ignored, and an open list (nparams of -1) is declined by the lower limit.
BuiltinTranslationResult translateBuiltinVector(const BuiltinCall& call)
{
    if (call.nparams < 2 || call.nresults > 1)
        return notTranslated();

    IrBuilder& build = call.build;
    bool hasZ = call.nparams >= 3;
    guardNumbers(call, hasZ ? 3 : 2);

    IrOp x = loadNumber(call, call.argument(0));
    IrOp y = loadNumber(call, call.args);
    IrOp z = hasZ ? loadNumber(call, call.extraArg) : IrOp();

    IrOp fx = build.inst(IrCmd::NUM_TO_FLOAT, x);
    IrOp fy = build.inst(IrCmd::NUM_TO_FLOAT, y);
    IrOp fz = hasZ ? build.inst(IrCmd::NUM_TO_FLOAT, z) : build.constDouble(0.0);
    storeComponents(call, fx, fy, fz);
    return complete(1);
}

BuiltinTranslationResult translateBuiltinVectorMagnitude(const BuiltinCall& call)
{
    if (!countsAre(call, 1))
        return notTranslated();

    IrBuilder& build = call.build;
    IrOp length = vectorLength(call, loadVectorArgument(call));
    // The length is a float while a Lua number is a double, so it is widened before the store.
    storeTaggedResult(call, IrCmd::STORE_DOUBLE, build.inst(IrCmd::FLOAT_TO_NUM, length), LUA_TNUMBER);
    return complete(1);
}

// Multiplies v by 1 / length, spread over the components: (3, 4, 0) has length 5 and inverse 0.2,
// giving (0.6, 0.8, 0). Length 0 has no branch of its own; the inverse is then infinite, and 0
// times infinity makes the components NaN.
BuiltinTranslationResult translateBuiltinVectorNormalize(const BuiltinCall& call)
{
    if (!countsAre(call, 1))
        return notTranslated();

    IrBuilder& build = call.build;
    IrOp v = loadVectorArgument(call);
    IrOp length = vectorLength(call, v);
    IrOp inverse = build.inst(IrCmd::DIV_FLOAT, build.constDouble(1.0), length);
    storeWholeVector(call, build.inst(IrCmd::MUL_VEC, v, build.inst(IrCmd::FLOAT_TO_VEC, inverse)));
    return complete(1);
}

BuiltinTranslationResult translateBuiltinVectorCross(const BuiltinCall& call)
{
    // A numeric constant in second place arrives as an IR constant. It is no vector and has no
    // register to guard or load from, so the call is left to the generic path.
    if (!countsAre(call, 2) || isIrConstant(call.args))
        return notTranslated();

    IrBuilder& build = call.build;
    guardVectors(call, 2);

    IrOp a[3], b[3];
    for (int c = 0; c < 3; c++)
    {
        a[c] = loadComponent(call, call.argument(0), c);
        b[c] = loadComponent(call, call.args, c);
    }

    // Component c of a x b is a[c + 1] b[c + 2] - a[c + 2] b[c + 1], indices mod 3.
    IrOp r[3];
    // With a = (1, 0, 0) and b = (0, 1, 0), c = 2 gives next = 0 and last = 1, so r[2] = 1 * 1 - 0
    // * 0 = 1 and the result is (0, 0, 1).
    for (int c = 0; c < 3; c++)
    {
        int next = (c + 1) % 3, last = (c + 2) % 3;
        IrOp left = build.inst(IrCmd::MUL_FLOAT, a[next], b[last]);
        IrOp right = build.inst(IrCmd::MUL_FLOAT, a[last], b[next]);
        r[c] = build.inst(IrCmd::SUB_FLOAT, left, right);
    }

    storeComponents(call, r[0], r[1], r[2]);
    return complete(1);
}

BuiltinTranslationResult translateBuiltinVectorDot(const BuiltinCall& call)
{
    if (!countsAre(call, 2) || isIrConstant(call.args))
        return notTranslated();

    IrBuilder& build = call.build;
    guardVectors(call, 2);
    IrOp a = loadWhole(call, call.argument(0));
    IrOp b = loadWhole(call, call.args);
    IrOp dot = build.inst(IrCmd::DOT_VEC, a, b);
    storeTaggedResult(call, IrCmd::STORE_DOUBLE, build.inst(IrCmd::FLOAT_TO_NUM, dot), LUA_TNUMBER);
    return complete(1);
}

// For operations with a command over the whole value: one load, one command, one tagged store. A
// command that takes a single float goes through translateBuiltinVectorMap1 instead.
BuiltinTranslationResult translateBuiltinVectorMap1x4(const BuiltinCall& call, IrCmd cmd)
{
    if (!countsAre(call, 1))
        return notTranslated();

    IrBuilder& build = call.build;
    guardVectors(call, 1);
    storeWholeVector(call, build.inst(cmd, build.inst(IrCmd::LOAD_TVALUE, call.argument(0))));
    return complete(1);
}

BuiltinTranslationResult translateBuiltinVectorMap1(const BuiltinCall& call, IrCmd cmd)
{
    if (!countsAre(call, 1))
        return notTranslated();

    IrBuilder& build = call.build;
    guardVectors(call, 1);

    IrOp components[3];
    for (int c = 0; c < 3; c++)
        components[c] = loadComponent(call, call.argument(0), c);
    for (IrOp& component : components)
        component = build.inst(cmd, component);

    storeComponents(call, components[0], components[1], components[2]);
    return complete(1);
}

// Bounds that are not ordered in some component leave for the ordinary call, which raises the
// library's error.
BuiltinTranslationResult translateBuiltinVectorClamp(const BuiltinCall& call)
{
    if (!countsAre(call, 3) || isIrConstant(call.args) || isIrConstant(call.extraArg))
        return notTranslated();

    IrBuilder& build = call.build;
    guardVectors(call, 3);

    // Each comparison below ends a block, and next[c] is where a passing one continues. After the
    // third, code is emitted into next[2], where all the bounds are known to be ordered.
    IrOp next[3];
    for (IrOp& block : next)
        block = build.block(IrBlockKind::Internal);

    IrOp value[3], low[3], high[3];
    for (int c = 0; c < 3; c++)
    {
        value[c] = loadComponent(call, call.argument(0), c);
        low[c] = loadComponent(call, call.args, c);
        high[c] = loadComponent(call, call.extraArg, c);
        // NotLe also holds when a bound is NaN, so such bounds take the fallback too. Nothing has
        // been stored by then, so the ordinary call finds its registers unchanged.
        build.inst(IrCmd::JUMP_CMP_FLOAT, low[c], high[c], build.cond(IrCondition::NotLe), call.fallback, next[c]);
        build.beginBlock(next[c]);
    }

    IrOp r[3];
    // The lower bound is applied first: value 5 with bounds 0 and 3 gives max(0, 5) = 5, then
    // min(3, 5) = 3.
    for (int c = 0; c < 3; c++)
        r[c] = build.inst(IrCmd::MIN_FLOAT, high[c], build.inst(IrCmd::MAX_FLOAT, low[c], value[c]));

    storeComponents(call, r[0], r[1], r[2]);
    // The comparisons above jump to call.fallback, so that block has to stay live;
    // translateFastCallN marks it dead for a translation that completes without it.
    return withFallback(1);
}

// The second argument is the first operand.
BuiltinTranslationResult translateBuiltinVectorMinMax(const BuiltinCall& call, IrCmd cmd)
{
    if (!countsAre(call, 2) || isIrConstant(call.args))
        return notTranslated();

    IrBuilder& build = call.build;
    guardVectors(call, 2);
    IrOp left = build.inst(IrCmd::LOAD_TVALUE, call.argument(0));
    IrOp right = build.inst(IrCmd::LOAD_TVALUE, call.args);
    storeWholeVector(call, build.inst(cmd, right, left));
    return complete(1);
}

// At t = 1 the result is exactly the end point.
BuiltinTranslationResult translateBuiltinVectorLerp(const BuiltinCall& call)
{
    if (call.nparams < 3 || call.nresults > 1)
        return notTranslated();

    IrBuilder& build = call.build;
    guardVectors(call, 2);
    guardNumber(call, call.extraArg);

    IrOp a = build.inst(IrCmd::LOAD_TVALUE, call.argument(0));
    IrOp b = build.inst(IrCmd::LOAD_TVALUE, call.args);
    IrOp t = build.inst(IrCmd::FLOAT_TO_VEC, build.inst(IrCmd::NUM_TO_FLOAT, loadNumber(call, call.extraArg)));
    IrOp one = build.inst(IrCmd::FLOAT_TO_VEC, build.constDouble(1.0));
    // This is (b - a) * t + a, with t not limited to 0..1. Rounding can miss b at t = 1: for the
    // floats a = 1e8 and b = 1, b - a rounds to -1e8 and the sum is 0, not 1.
    IrOp between = build.inst(IrCmd::MULADD_VEC, build.inst(IrCmd::SUB_VEC, b, a), t, a);
    // Takes b in place of the computed value where t equals 1. The comparison sees t after
    // narrowing to float, so a double that rounds to 1 selects b too.
    storeWholeVector(call, build.inst(IrCmd::SELECT_VEC, between, b, t, one));
    return complete(1);
}

// One row per buffer accessor: the access command, the bytes it touches, the conversion of the
// value (NOP: none), and for reads the store and tag of the result.
struct BufferAccess
{
    int bfid;
    IrCmd access;
    // The bounds check relies on this alone, so it has to match the width of the access command.
    int size;
    // Reads apply it to the loaded value before the store, writes to the Lua value before the
    // access.
    IrCmd conversion;
    IrCmd store; // NOP for writes
    uint8_t tag;
};

// The narrow reads have separate signed and unsigned commands because the widening to int happens
// in the load: byte 0xFF is -1 or 255. The two 32-bit integer reads share BUFFER_READI32 and
// differ in the conversion, where 0xFFFFFFFF becomes -1 or 4294967295.
constexpr BufferAccess kBufferAccesses[] = {
    {VBF_BUFFER_READI8, IrCmd::BUFFER_READI8, 1, IrCmd::INT_TO_NUM, IrCmd::STORE_DOUBLE, LUA_TNUMBER},
    {VBF_BUFFER_READU8, IrCmd::BUFFER_READU8, 1, IrCmd::INT_TO_NUM, IrCmd::STORE_DOUBLE, LUA_TNUMBER},
    {VBF_BUFFER_READI16, IrCmd::BUFFER_READI16, 2, IrCmd::INT_TO_NUM, IrCmd::STORE_DOUBLE, LUA_TNUMBER},
    {VBF_BUFFER_READU16, IrCmd::BUFFER_READU16, 2, IrCmd::INT_TO_NUM, IrCmd::STORE_DOUBLE, LUA_TNUMBER},
    {VBF_BUFFER_READI32, IrCmd::BUFFER_READI32, 4, IrCmd::INT_TO_NUM, IrCmd::STORE_DOUBLE, LUA_TNUMBER},
    {VBF_BUFFER_READU32, IrCmd::BUFFER_READI32, 4, IrCmd::UINT_TO_NUM, IrCmd::STORE_DOUBLE, LUA_TNUMBER},
    {VBF_BUFFER_READF32, IrCmd::BUFFER_READF32, 4, IrCmd::FLOAT_TO_NUM, IrCmd::STORE_DOUBLE, LUA_TNUMBER},
    {VBF_BUFFER_READF64, IrCmd::BUFFER_READF64, 8, IrCmd::NOP, IrCmd::STORE_DOUBLE, LUA_TNUMBER},
    {VBF_BUFFER_READINTEGER, IrCmd::BUFFER_READI64, 8, IrCmd::NOP, IrCmd::STORE_INT64, LUA_TINTEGER},
    {VBF_BUFFER_WRITEU8, IrCmd::BUFFER_WRITEI8, 1, IrCmd::NUM_TO_UINT, IrCmd::NOP, 0},
    {VBF_BUFFER_WRITEU16, IrCmd::BUFFER_WRITEI16, 2, IrCmd::NUM_TO_UINT, IrCmd::NOP, 0},
    {VBF_BUFFER_WRITEU32, IrCmd::BUFFER_WRITEI32, 4, IrCmd::NUM_TO_UINT, IrCmd::NOP, 0},
    {VBF_BUFFER_WRITEF32, IrCmd::BUFFER_WRITEF32, 4, IrCmd::NUM_TO_FLOAT, IrCmd::NOP, 0},
    {VBF_BUFFER_WRITEF64, IrCmd::BUFFER_WRITEF64, 8, IrCmd::NOP, IrCmd::NOP, 0},
    {VBF_BUFFER_WRITEINTEGER, IrCmd::BUFFER_WRITEI64, 8, IrCmd::NOP, IrCmd::NOP, 0},
};

const BufferAccess* findBufferAccess(int bfid)
{
    for (const BufferAccess& row : kBufferAccesses)
    {
        if (row.bfid == bfid)
            return &row;
    }
    return nullptr;
}

IrOp convert(IrBuilder& build, IrCmd conversion, IrOp value)
{
    return conversion == IrCmd::NOP ? value : build.inst(conversion, value);
}

// The buffer and offset guards, and the bounds check of size bytes at the offset. A value to write
// (a third argument) is guarded too: an integer for the integer write, a number otherwise.
void translateBufferArgsAndCheckBounds(const BuiltinCall& call, int size, IrOp& bufferPointer, IrOp& index, bool integerValue)
{
    IrBuilder& build = call.build;
    IrOp buffer = call.argument(0);

    // Tags are tested before the pointer and offset are loaded, and a value to write before memory
    // is touched, so a failed guard leaves with nothing changed.
    build.loadAndCheckTag(buffer, LUA_TBUFFER, call.exit());
    guardNumber(call, call.args);
    if (call.nparams >= 3 && !isIrConstant(call.extraArg))
        build.loadAndCheckTag(call.extraArg, integerValue ? LUA_TINTEGER : LUA_TNUMBER, call.exit());

    bufferPointer = build.inst(IrCmd::LOAD_POINTER, buffer);
    index = build.inst(IrCmd::NUM_TO_INT, loadNumber(call, call.args));
    // The checked range runs from the offset up to offset + size: with size 4 and a buffer of 10
    // bytes, 6 is the last offset that passes.
    build.inst(IrCmd::CHECK_BUFFER_LEN, bufferPointer, index, build.constInt(0), build.constInt(size), build.undef(), call.exit());
}

BuiltinTranslationResult translateBuiltinBufferRead(const BuiltinCall& call, const BufferAccess& row)
{
    if (call.nparams < 2 || call.nresults > 1)
        return notTranslated();

    IrBuilder& build = call.build;
    IrOp pointer, index;
    translateBufferArgsAndCheckBounds(call, row.size, pointer, index, false);

    IrOp value = build.inst(row.access, pointer, index, build.constTag(LUA_TBUFFER));
    storeTaggedResult(call, row.store, convert(build, row.conversion, value), row.tag);
    return complete(1);
}

BuiltinTranslationResult translateBuiltinBufferWrite(const BuiltinCall& call, const BufferAccess& row)
{
    // A write yields nothing, so a call that wants one or more results is declined. An open count
    // (-1) passes, and complete(0) then reports that there are none.
    if (call.nparams < 3 || call.nresults > 0)
        return notTranslated();

    IrBuilder& build = call.build;
    bool integerValue = call.bfid == VBF_BUFFER_WRITEINTEGER;
    IrOp pointer, index;
    translateBufferArgsAndCheckBounds(call, row.size, pointer, index, integerValue);

    IrOp value = call.extraArg;
    if (!isIrConstant(value))
        value = build.inst(integerValue ? IrCmd::LOAD_INT64 : IrCmd::LOAD_DOUBLE, value);

    build.inst(row.access, pointer, index, convert(build, row.conversion, value), build.constTag(LUA_TBUFFER));
    return complete(0);
}

} // namespace

// The id picks the translation and, where several builtins share one, the IR command as well. An
// unlisted id is declined.
BuiltinTranslationResult translateVectorBuiltin(const BuiltinCall& call)
{
    switch (call.bfid)
    {
    case VBF_VECTOR:
        return translateBuiltinVector(call);
    case VBF_VECTOR_MAGNITUDE:
        return translateBuiltinVectorMagnitude(call);
    case VBF_VECTOR_NORMALIZE:
        return translateBuiltinVectorNormalize(call);
    case VBF_VECTOR_CROSS:
        return translateBuiltinVectorCross(call);
    case VBF_VECTOR_DOT:
        return translateBuiltinVectorDot(call);
    case VBF_VECTOR_FLOOR:
        return translateBuiltinVectorMap1x4(call, IrCmd::FLOOR_VEC);
    case VBF_VECTOR_CEIL:
        return translateBuiltinVectorMap1x4(call, IrCmd::CEIL_VEC);
    case VBF_VECTOR_ABS:
        return translateBuiltinVectorMap1x4(call, IrCmd::ABS_VEC);
    case VBF_VECTOR_SIGN:
        return translateBuiltinVectorMap1(call, IrCmd::SIGN_FLOAT);
    case VBF_VECTOR_CLAMP:
        return translateBuiltinVectorClamp(call);
    case VBF_VECTOR_MIN:
        return translateBuiltinVectorMinMax(call, IrCmd::MIN_VEC);
    case VBF_VECTOR_MAX:
        return translateBuiltinVectorMinMax(call, IrCmd::MAX_VEC);
    case VBF_VECTOR_LERP:
        return translateBuiltinVectorLerp(call);
    default:
        return notTranslated();
    }
}

// The row decides the direction: one without a store command is a write. A new read row with store
// left at NOP would therefore be translated as a write.
BuiltinTranslationResult translateBufferBuiltin(const BuiltinCall& call)
{
    const BufferAccess* row = findBufferAccess(call.bfid);
    if (!row)
        return notTranslated();

    return row->store == IrCmd::NOP ? translateBuiltinBufferWrite(call, *row) : translateBuiltinBufferRead(call, *row);
}

} // namespace CodeGen
} // namespace Vorn
