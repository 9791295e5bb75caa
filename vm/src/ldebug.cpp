/*
 * Answers questions about running functions and changes them for debugging: it maps instructions
 * to lines, reads and writes frame slots, sets breakpoints, reports coverage and counters, and
 * raises the runtime's error messages. A query turns a call level into a frame, the frame into a
 * prototype, and its saved pc into a line. A breakpoint overwrites an opcode in the prototype's
 * own code and keeps the original in debuginsn, so walks over the code take their opcodes through
 * that copy. Errors are formatted into a fixed buffer, prefixed with chunk and line, pushed on the
 * stack and thrown.
 */
#include "ldebug.h"

#include "lapi.h"
#include "ldo.h"
#include "lfunc.h"
#include "lgc.h"
#include "lmem.h"
#include "lstring.h"

#include "Vorn/Bytecode.h"
#include "Vorn/Common.h"

#include <stdarg.h>
#include <stdio.h>

VORN_FASTFLAG(VornCIProto)

int luaG_getline(const Proto* p, int pc)
{
    if (p->lineinfo == nullptr)
        return 0;
    // Line numbers are stored in two parts: a base line for each run of 2^linegaplog2 instructions
    // and an offset for each instruction. With linegaplog2 = 4, pc 35 adds lineinfo[35] to
    // abslineinfo[2].
    return p->abslineinfo[pc >> p->linegaplog2] + p->lineinfo[pc];
}

// The saved pc points one past the running instruction.
static int currentpc(const CallInfo* ci, const Proto* p)
{
    // A frame that has not started yet has no previous instruction, so it counts as standing at 0
    // instead of -1.
    if (ci->savedpc == nullptr || ci->savedpc == p->code)
        return 0;
    return int(ci->savedpc - p->code) - 1;
}

static bool runsluafunction(const CallInfo* ci)
{
    return ttisfunction(ci->func) && !clvalue(ci->func)->isC;
}

// The prototype frame ci runs; null for a C function.
static Proto* frameproto(const CallInfo* ci)
{
    if (FFlag::VornCIProto.value)
        return ci->proto;
    return runsluafunction(ci) ? clvalue(ci->func)->l.p : nullptr;
}

int luaG_currentline(const CallInfo* ci)
{
    const Proto* p = frameproto(ci);
    return p ? luaG_getline(p, currentpc(ci, p)) : -1;
}

// Call levels.

int lua_stackdepth(lua_State* L)
{
    // The base frame is not a call level, so a thread with nothing but that frame has depth 0.
    return int(L->ci - L->base_ci);
}

// The frame at `level`, or null when there is none; a negative level is as invalid as a deep one.
static CallInfo* levelframe(lua_State* L, int level)
{
    // The unsigned comparison checks both ends at once. At depth 3 the levels 0 to 2 pass, while
    // -1 turns into a huge number and fails; level 3 would be the base frame.
    if (unsigned(level) >= unsigned(lua_stackdepth(L)))
        return nullptr;
    return L->ci - level;
}

// A frame whose registers can be read: native code keeps its own.
static CallInfo* interpretedframe(lua_State* L, int level)
{
    CallInfo* ci = levelframe(L, level);
    return ci && !(ci->flags & LUA_CALLINFO_NATIVE) ? ci : nullptr;
}

static void describesource(lua_Debug* ar, const Proto* p)
{
    if (!p)
    {
        ar->kind = "C";
        ar->source = "=[C]";
        ar->linedefined = -1;
        ar->shortsource = "[C]";
        return;
    }
    ar->kind = "Lua";
    ar->source = getstr(p->source);
    ar->linedefined = p->linedefined;
    ar->shortsource = luaO_chunkid(ar->shortsourcebuf, sizeof(ar->shortsourcebuf), getstr(p->source), p->source->len);
}

static const char* functionname(const Closure* cl)
{
    if (cl->isC)
        return cl->c.debugname;
    return cl->l.p->debugname ? getstr(cl->l.p->debugname) : nullptr;
}

// Pushes a copy of o: growing the stack moves the slot o may point at.
static void pushstackvalue(lua_State* L, StkId o)
{
    ptrdiff_t offset = savestack(L, o);
    luaC_threadbarrier(L);
    luaD_checkstack(L, 1);
    setobj(L->top, restorestack(L, offset));
    L->top++;
}

int lua_getinfo(lua_State* L, int level, const char* what, lua_Debug* ar)
{
    CallInfo* ci = nullptr;
    StkId func;
    // Level 0 is the running function and higher levels are its callers. A negative level is a
    // stack index instead: -1 names the value on the top, which need not be running, so ci stays
    // null.
    if (level >= 0)
    {
        ci = levelframe(L, level);
        if (!ci)
            return 0;
        func = ci->func;
    }
    else
    {
        // Widening before the negation keeps the smallest int from overflowing.
        if (-ptrdiff_t(level) > L->top - L->base)
            return 0;
        func = L->top + level;
    }
    if (!ttisfunction(func))
        return 0;

    Closure* cl = clvalue(func);
    // A frame names the prototype it runs; a bare function its own.
    Proto* p = ci ? frameproto(ci) : cl->isC ? nullptr : cl->l.p;
    bool pushfunction = false;
    for (const char* option = what; *option; option++)
    {
        // Unknown letters are skipped here without an error. The debug library relies on this and
        // rejects them itself while it pushes the results.
        switch (*option)
        {
        case 'a':
            ar->paramcount = p ? p->numparams : 0;
            // A C function declares no parameters, so it is reported as taking 0 and being
            // variadic.
            ar->isvararg = p ? p->is_vararg : 1;
            break;
        case 'f':
            pushfunction = true;
            break;
        case 'l':
            // A function that is not running has no current line and reports the line it was
            // defined on; C functions give -1.
            ar->currentline = ci ? luaG_currentline(ci) : cl->isC ? -1 : cl->l.p->linedefined;
            break;
        case 'n':
            ar->name = functionname(cl);
            break;
        case 's':
            describesource(ar, p);
            break;
        case 'u':
            ar->upvaluecount = cl->nupvalues;
            break;
        default:
            break;
        }
    }
    // The push waits until the options are read because it can move the stack and leave func
    // dangling. It also happens once however often 'f' occurs, so a caller finds exactly one extra
    // value on this thread's stack.
    if (pushfunction)
        pushstackvalue(L, func);
    return 1;
}

// Arguments and locals.

int lua_getargument(lua_State* L, int level, int n)
{
    CallInfo* ci = interpretedframe(L, level);
    Proto* p = ci ? frameproto(ci) : nullptr;
    // n counts from 1. With two parameters and base five slots above func in a vararg call, n = 2
    // reads base + 1, n = 3 and 4 read func + 3 and func + 4, and n = 5 finds nothing.
    if (!p || n < 1)
        return 0;
    // Extra arguments of a vararg call stay above the function slot, below the frame's base.
    StkId arg = n <= p->numparams ? ci->base + (n - 1) : p->is_vararg && n < ci->base - ci->func ? ci->func + n : nullptr;
    if (!arg)
        return 0;
    pushstackvalue(L, arg);
    return 1;
}

// Local variable n live at the frame's current instruction.
static const LocVar* framelocal(CallInfo* ci, int n)
{
    const Proto* p = frameproto(ci);
    return p ? luaF_getlocal(p, n, currentpc(ci, p)) : nullptr;
}

// Pushes the value and returns the local's name; on null nothing was pushed, so the caller must
// not pop.
const char* lua_getlocal(lua_State* L, int level, int n)
{
    CallInfo* ci = interpretedframe(L, level);
    const LocVar* var = ci ? framelocal(ci, n) : nullptr;
    if (!var)
        return nullptr;
    pushstackvalue(L, ci->base + var->reg);
    return getstr(var->varname);
}

const char* lua_setlocal(lua_State* L, int level, int n)
{
    CallInfo* ci = interpretedframe(L, level);
    if (!ci)
        return nullptr;
    const LocVar* var = framelocal(ci, n);
    // From here on the new value is consumed, even if no local n is live. When the frame was
    // missing or native, the return above left it on the stack.
    L->top--;
    if (!var)
        return nullptr;
    luaC_threadbarrier(L);
    // Lowering top did not clear the slot, so L->top still addresses the popped value.
    setobj(ci->base + var->reg, L->top);
    return getstr(var->varname);
}

// Frame state.

bool luaG_onbreak(lua_State* L)
{
    CallInfo* ci = L->ci;
    if (ci == L->base_ci || !runsluafunction(ci) || !ci->savedpc)
        return false;
    // Looks at the instruction savedpc points to, not the one before it as currentpc does: a
    // thread stopped at a breakpoint has yet to run that instruction.
    return INSN_OP(*ci->savedpc) == VOP_BREAK;
}

int luaG_isnative(lua_State* L, int level)
{
    CallInfo* ci = levelframe(L, level);
    return ci && (ci->flags & LUA_CALLINFO_NATIVE) ? 1 : 0;
}

int luaG_hasnative(lua_State* L, int level)
{
    CallInfo* ci = levelframe(L, level);
    Proto* p = ci ? frameproto(ci) : nullptr;
    // Tells whether the prototype has native code at all; this frame may still be interpreted,
    // which is what luaG_isnative answers.
    return p && p->execdata ? 1 : 0;
}

void lua_singlestep(lua_State* L, int enabled)
{
    L->singlestep = enabled != 0;
}

// Code walks. They step over AUX words, whose low byte is data and no opcode.

uint32_t luaG_originalinsn(const Proto* p, int pc)
{
    uint32_t insn = p->code[pc];
    // A patch replaces only the low byte, so the operands still come from the code and just the
    // opcode from the copy.
    return p->debuginsn ? (insn & ~0xFFu) | p->debuginsn[pc] : insn;
}

static uint8_t originalop(const Proto* p, int pc)
{
    return uint8_t(INSN_OP(luaG_originalinsn(p, pc)));
}

static int nextinstruction(const Proto* p, int pc)
{
    // The length must come from the original opcode. Measured by the break opcode, a patched
    // instruction that carries an AUX word could send the walk into that word.
    return pc + Vorn::getOpLength(VornOpcode(originalop(p, pc)));
}

// An instruction a breakpoint may stop at: never the vararg prologue, which must run first.
static bool breakable(const Proto* p, int pc)
{
    return originalop(p, pc) != VOP_PREPVARARGS;
}

// Folds a candidate line into the smallest line above `line` seen so far (-1 for none).
static int nearerline(int best, int candidate, int line)
{
    return candidate != -1 && candidate > line && (best == -1 || candidate < best) ? candidate : best;
}

// `line` when some instruction of p or of a nested prototype lies on it, else the nearest line
// with code after it, else -1.
static int getnextline(const Proto* p, int line)
{
    int best = -1;
    if (p->lineinfo)
    {
        for (int pc = 0; pc < p->sizecode; pc = nextinstruction(p, pc))
        {
            if (!breakable(p, pc))
                continue;
            int candidate = luaG_getline(p, pc);
            if (candidate == line)
                return line;
            best = nearerline(best, candidate, line);
        }
    }
    for (int i = 0; i < p->sizep; i++)
    {
        int candidate = getnextline(p->p[i], line);
        if (candidate == line)
            return line;
        best = nearerline(best, candidate, line);
    }
    return best;
}

static int firstinstructionon(const Proto* p, int line)
{
    for (int pc = 0; pc < p->sizecode; pc = nextinstruction(p, pc))
        if (breakable(p, pc) && luaG_getline(p, pc) == line)
            return pc;
    return -1;
}

static void patchinstruction(lua_State* L, Proto* p, int pc, bool enable)
{
    // The copy is made at the first patch, while the code still holds its own opcodes; made any
    // later it would record a break as the original. It has one entry per code word, AUX words
    // included, so pc indexes both arrays.
    if (!p->debuginsn)
    {
        p->debuginsn = luaM_newarray(L, p->sizecode, uint8_t, p->memcat);
        for (int i = 0; i < p->sizecode; i++)
            p->debuginsn[i] = uint8_t(INSN_OP(p->code[i]));
    }
    uint8_t op = enable ? uint8_t(VOP_BREAK) : p->debuginsn[pc];
    p->code[pc] = (p->code[pc] & ~0xFFu) | op;

    void (*disable)(lua_State*, Proto*) = L->global->ecb.disable;
    // Native code would run past the patched instruction, so it is switched off when a break is
    // set. Clearing the break does not switch it on again.
    if (enable && disable && p->execdata)
        disable(L, p);
}

void luaG_breakpoint(lua_State* L, Proto* p, int line, bool enable)
{
    // Native code without a way back to the interpreter cannot stop at a line.
    bool stoppable = p->lineinfo && (!p->execdata || L->global->ecb.disable);
    int pc = stoppable ? firstinstructionon(p, line) : -1;
    if (pc >= 0)
        patchinstruction(L, p, pc, enable);
    // Nested functions are patched too, so a line shared by a function and one defined inside it
    // gets a break in each.
    for (int i = 0; i < p->sizep; i++)
        luaG_breakpoint(L, p->p[i], line, enable);
}

static Proto* luaclosureproto(lua_State* L, int funcindex)
{
    const lua_TValue* func = luaA_toobject(L, funcindex);
    // Callers must pass a Lua function; a C function has no prototype, and only this assertion
    // checks it.
    VORN_ASSERT(func && ttisfunction(func) && !clvalue(func)->isC);
    return clvalue(func)->l.p;
}

int lua_breakpoint(lua_State* L, int funcindex, int line, int enabled)
{
    Proto* p = luaclosureproto(L, funcindex);
    // Moves the request to a line that has code and returns that line, or -1 if none follows. The
    // search sees original opcodes, so clearing with the same line finds the same place as setting
    // did.
    int target = getnextline(p, line);
    if (target != -1)
        luaG_breakpoint(L, p, target, enabled != 0);
    return target;
}

// Coverage.

static const char* protoname(const Proto* p)
{
    return p->debugname ? getstr(p->debugname) : nullptr;
}

static int getmaxline(const Proto* p)
{
    int result = -1;
    for (int pc = 0; pc < p->sizecode; pc = nextinstruction(p, pc))
    {
        int line = luaG_getline(p, pc);
        result = line > result ? line : result;
    }
    for (int i = 0; i < p->sizep; i++)
    {
        int line = getmaxline(p->p[i]);
        result = line > result ? line : result;
    }
    return result;
}

static void getcoverage(const Proto* p, int depth, int* hits, size_t size, void* context, lua_Coverage callback)
{
    // One buffer serves the whole recursion and is refilled for each prototype, so a callback must
    // use or copy the hits before it returns. -1 marks lines without a coverage instruction, which
    // differs from a count of 0.
    for (size_t line = 0; line < size; line++)
        hits[line] = -1;
    for (int pc = 0; pc < p->sizecode; pc = nextinstruction(p, pc))
    {
        if (originalop(p, pc) != VOP_COVERAGE)
            continue;
        int line = luaG_getline(p, pc);
        int count = INSN_E(p->code[pc]);
        // Several coverage instructions may share a line; the largest count stands for it.
        if (count > hits[line])
            hits[line] = count;
    }
    callback(context, protoname(p), p->linedefined, depth, hits, size);
    for (int i = 0; i < p->sizep; i++)
        getcoverage(p->p[i], depth + 1, hits, size, context, callback);
}

// The hit buffer of one lua_getcoverage call, freed even when a callback raises.
struct CoverageBuffer
{
    lua_State* L;
    int* hits;
    size_t size;

    // luaD_throw raises a C++ exception, so unwinding runs this destructor.
    ~CoverageBuffer()
    {
        luaM_freearray(L, hits, size, int, 0);
    }
};

void lua_getcoverage(lua_State* L, int funcindex, void* context, lua_Coverage callback)
{
    const Proto* p = luaclosureproto(L, funcindex);
    int maxline = getmaxline(p);
    if (maxline == -1)
        return;
    // One more than the largest line in the whole tree, so that line itself is a valid index for
    // every nested prototype.
    size_t size = size_t(maxline) + 1;
    CoverageBuffer buffer{L, luaM_newarray(L, size, int, 0), size};
    getcoverage(p, 0, buffer.hits, size, context, callback);
}

// Counters.

// One counter as native code records it.
struct CounterRecord
{
    int32_t kind;
    int32_t pc; // -1 for the function as a whole
    uint64_t value;
};

static void getcounters(lua_State* L, Proto* p, void* context, lua_CounterFunction functionvisit, lua_CounterValue countervisit)
{
    if (p->execdata)
    {
        size_t count = 0;
        // The hook returns untyped memory, so CounterRecord must keep the layout that the native
        // code generator writes.
        const CounterRecord* records = static_cast<const CounterRecord*>(L->global->ecb.getcounterdata(L, p, &count));
        if (records && count > 0)
        {
            functionvisit(context, protoname(p), p->linedefined);
            for (size_t i = 0; i < count; i++)
            {
                const CounterRecord& record = records[i];
                int line = record.pc == -1 ? p->linedefined : luaG_getline(p, record.pc);
                countervisit(context, record.kind, line, record.value);
            }
        }
    }
    // Nested functions are visited even if this one has no native code or no records.
    for (int i = 0; i < p->sizep; i++)
        getcounters(L, p->p[i], context, functionvisit, countervisit);
}

void lua_getcounters(lua_State* L, int funcindex, void* context, lua_CounterFunction functionvisit, lua_CounterValue countervisit)
{
    // Checked once here, because the recursion calls the hook without testing it.
    if (!L->global->ecb.getcounterdata)
        return;
    getcounters(L, luaclosureproto(L, funcindex), context, functionvisit, countervisit);
}

// Stack trace.

#define LUA_TRACEBUFFER 4096
#define LUA_TRACEHEAD 10 // levels written before and after a cut
#define LUA_TRACECUT (2 * LUA_TRACEHEAD) // deeper stacks lose their middle

// Appends as much of the formatted text as fits below the buffer's last byte.
static void appendtrace(char* buf, size_t* used, const char* fmt, ...)
{
    va_list argp;
    va_start(argp, fmt);
    int written = vsnprintf(buf + *used, LUA_TRACEBUFFER - *used, fmt, argp);
    va_end(argp);
    // vsnprintf returns the length the full text would have had. With 4090 bytes used and 10
    // wanted, only 5 fit before the terminator, so used stops at 4095; later calls then have room
    // for the terminator alone.
    if (written > 0)
        *used += size_t(written) < LUA_TRACEBUFFER - *used ? size_t(written) : LUA_TRACEBUFFER - 1 - *used;
}

const char* lua_debugtrace(lua_State* L)
{
    // The buffer is shared by all calls, so a returned trace lasts only until the next one.
    static char buf[LUA_TRACEBUFFER];
    size_t used = 0;
    buf[0] = '\0';

    int depth = lua_stackdepth(L);
    lua_Debug ar;
    for (int level = 0; lua_getinfo(L, level, "sln", &ar); level++)
    {
        if (ar.source)
            appendtrace(buf, &used, "%s", ar.shortsource);
        if (ar.currentline > 0)
            appendtrace(buf, &used, ":%d", ar.currentline);
        if (ar.name)
            appendtrace(buf, &used, " function %s", ar.name);
        appendtrace(buf, &used, "\n");

        // At depth 25, levels 0 to 9 are written, then "(+5 frames)". Level becomes 14, the loop's
        // increment makes it 15, and levels 15 to 24 follow. A depth of 20 is written whole.
        if (depth > LUA_TRACECUT && level == LUA_TRACEHEAD - 1)
        {
            appendtrace(buf, &used, "... (+%d frames)\n", depth - LUA_TRACECUT);
            level = depth - LUA_TRACEHEAD - 1;
        }
    }
    return buf;
}

// Runtime error messages.

void luaG_pusherror(lua_State* L, const char* message)
{
    luaD_checkstack(L, 1);

    CallInfo* ci = L->ci;
    const Proto* p = frameproto(ci);
    // A C function has no source line to name, so its message goes out without a prefix.
    if (!p)
    {
        setsvalue(L->top, luaS_new(L, message));
        L->top++;
        return;
    }

    char chunkbuf[LUA_IDSIZE];
    const char* chunk = luaO_chunkid(chunkbuf, sizeof(chunkbuf), getstr(p->source), p->source->len);

    // Room for the whole prefix: the message was cut before it, the prefixed text is not.
    char result[LUA_IDSIZE + 16 + LUA_ERRORBUFFER];
    int len = snprintf(result, sizeof(result), "%s:%d: %s", chunk, luaG_getline(p, currentpc(ci, p)), message);
    // snprintf returns the untruncated length. Host exception texts also arrive here and can
    // exceed the buffer, so the length is cut to what was really written.
    setsvalue(L->top, luaS_newlstr(L, result, size_t(len) < sizeof(result) ? size_t(len) : sizeof(result) - 1));
    L->top++;
}

void luaG_runerrorL(lua_State* L, const char* fmt, ...)
{
    char message[LUA_ERRORBUFFER];
    va_list argp;
    va_start(argp, fmt);
    // Longer messages are cut to fit, which bounds the names and keys the callers below insert.
    vsnprintf(message, sizeof(message), fmt, argp);
    va_end(argp);

    luaG_pusherror(L, message);
    luaD_throw(L, LUA_ERRRUN);
}

void luaG_typeerrorL(lua_State* L, const lua_TValue* o, const char* operation)
{
    luaG_runerrorL(L, "attempt to %s a %s value", operation, luaT_objtypename(L, o));
}

void luaG_forerrorL(lua_State* L, const lua_TValue* o, const char* what)
{
    luaG_runerrorL(L, "invalid 'for' %s (number expected, got %s)", what, luaT_objtypename(L, o));
}

void luaG_concaterror(lua_State* L, const lua_TValue* p1, const lua_TValue* p2)
{
    luaG_runerrorL(L, "attempt to concatenate %s with %s", luaT_objtypename(L, p1), luaT_objtypename(L, p2));
}

void luaG_aritherror(lua_State* L, const lua_TValue* p1, const lua_TValue* p2, TMS op)
{
    const TString* t1 = luaT_objtypenamestr(L, p1);
    const TString* t2 = luaT_objtypenamestr(L, p2);
    const char* opname = luaT_eventname[op] + 2; // past the "__"

    // The names are compared by pointer. Two tables give "on table"; a table and nil give "on
    // table and nil".
    if (t1 == t2)
        luaG_runerrorL(L, "attempt to perform arithmetic (%s) on %s", opname, getstr(t1));
    else
        luaG_runerrorL(L, "attempt to perform arithmetic (%s) on %s and %s", opname, getstr(t1), getstr(t2));
}

void luaG_ordererror(lua_State* L, const lua_TValue* p1, const lua_TValue* p2, TMS op)
{
    const char* opname = op == TM_LT ? "<" : op == TM_LE ? "<=" : "==";
    luaG_runerrorL(L, "attempt to compare %s %s %s", luaT_objtypename(L, p1), opname, luaT_objtypename(L, p2));
}

void luaG_indexerror(lua_State* L, const lua_TValue* p1, const lua_TValue* p2)
{
    // Longer string keys are left out and reported by their type, like keys that are not strings.
    if (ttisstring(p2) && tsvalue(p2)->len <= LUA_MAXKEYINMESSAGE)
        luaG_runerrorL(L, "attempt to index %s with '%s'", luaT_objtypename(L, p1), getstr(tsvalue(p2)));
    else
        luaG_runerrorL(L, "attempt to index %s with %s", luaT_objtypename(L, p1), luaT_objtypename(L, p2));
}

void luaG_missingmembererror(lua_State* L, const lua_TValue* p1, const lua_TValue* p2)
{
    if (ttisstring(p2))
        luaG_runerrorL(L, "this %s does not have a key named '%s'", luaT_objtypename(L, p1), getstr(tsvalue(p2)));
    else
        luaG_runerrorL(L, "cannot index %s with a %s", luaT_objtypename(L, p1), luaT_objtypename(L, p2));
}

void luaG_methoderror(lua_State* L, const lua_TValue* p1, const TString* p2)
{
    luaG_runerrorL(L, "attempt to call missing method '%s' of %s", getstr(p2), luaT_objtypename(L, p1));
}

void luaG_readonlyerror(lua_State* L)
{
    luaG_runerrorL(L, "attempt to modify a readonly table");
}
