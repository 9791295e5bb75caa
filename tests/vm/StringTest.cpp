#include "RunProtected.h"
#include "StateFixture.h"

#include "lmem.h"
#include "lstring.h"

#include "Vorn/BytecodeBuilder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{

class Strings : public OpenState
{
protected:
    TString* intern(const std::string& bytes)
    {
        return luaS_newlstr(L, bytes.data(), bytes.size());
    }

    TString* finish(const std::string& bytes)
    {
        TString* buffer = luaS_bufstart(L, bytes.size());
        memcpy(buffer->data, bytes.data(), bytes.size());
        return luaS_buffinish(L, buffer);
    }

    // Every string sits in the chain of its hash and the chains hold exactly `used` strings.
    void expectTableConsistent()
    {
        uint32_t count = 0;
        for (int i = 0; i < g->strings.slotcount; i++)
        {
            for (TString* ts = g->strings.slots[i]; ts; ts = ts->next, count++)
                EXPECT_EQ(int(ts->hash & unsigned(g->strings.slotcount - 1)), i);
        }
        EXPECT_EQ(count, g->strings.used);
    }
};

std::string bytesOf(const char* literal, size_t size)
{
    return std::string(literal, size);
}

// Strings from empty to past the 32-byte threshold where 12-byte blocks start to be mixed.
std::vector<std::string> sampleStrings()
{
    std::vector<std::string> result = {"", "a", "print", "__index", bytesOf("a\0b", 3), bytesOf("\0\0", 2)};
    std::string ramp;
    for (int i = 0; i < 80; i++)
    {
        ramp += char('!' + i);
        result.push_back(ramp);
    }
    return result;
}

TEST(StringHash, MatchesReferenceValues)
{
    // The values of an independent implementation of the hash, on both sides of 32 bytes.
    struct Case
    {
        std::string bytes;
        uint32_t hash;
    };
    std::string all;
    for (int i = 0; i < 256; i++)
        all += char(i);
    const Case cases[] = {
        {"", 0},
        {"a", 1 ^ (32 + 0 + 'a')},
        {bytesOf("\0", 1), 0x21},
        {bytesOf("a\0b", 3), 0x30034},
        {"0123456789abcdefghijklmnopqrstu", 0xb557fdec},
        {"0123456789abcdefghijklmnopqrstuv", 0xd7e12cd8},
        {"0123456789abcdefghijklmnopqrstuvw", 0x0867e1d7},
        {"The quick brown fox jumps over the lazy dog", 0x047a5834},
        {all, 0x08b64599},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.bytes.size());
        EXPECT_EQ(luaS_hash(c.bytes.data(), c.bytes.size()), c.hash);
    }
}

TEST(StringHash, ReadsWordsAtAnyAlignment)
{
    std::string text = "the same bytes at every offset give the same hash, whatever the alignment";
    uint32_t expected = luaS_hash(text.data(), text.size());
    for (size_t offset = 1; offset < 8; offset++)
    {
        std::string shifted = std::string(offset, 'x') + text;
        EXPECT_EQ(luaS_hash(shifted.data() + offset, text.size()), expected) << offset;
    }
}

TEST(StringHash, AgreesWithTheCompilersSlotHintBelow32Bytes)
{
    for (const std::string& s : sampleStrings())
    {
        SCOPED_TRACE(s);
        uint32_t vm = luaS_hash(s.data(), s.size());
        uint32_t compiler = Vorn::BytecodeBuilder::getStringHash({s.data(), s.size()});
        // From 32 bytes on the VM mixes blocks the compiler's hint leaves out.
        if (s.size() < 32)
            EXPECT_EQ(vm, compiler);
        else
            EXPECT_NE(vm, compiler);
    }
}

TEST_F(Strings, EqualBytesGiveOneObjectAndNulBytesCount)
{
    const std::vector<std::string> distinct = {"", "a", bytesOf("\0", 1), bytesOf("a\0", 2), bytesOf("a\0b", 3), bytesOf("a\0c", 3),
        std::string(100, 'z'), std::string(100, 'z') + bytesOf("\0", 1)};
    std::vector<TString*> interned;
    for (const std::string& bytes : distinct)
    {
        TString* ts = intern(bytes);
        ASSERT_EQ(ts->len, bytes.size());
        EXPECT_EQ(std::string(getstr(ts), ts->len), bytes);
        EXPECT_EQ(getstr(ts)[ts->len], '\0');
        EXPECT_EQ(ts->hash, luaS_hash(bytes.data(), bytes.size()));
        EXPECT_EQ(ts->atom, ATOM_UNDEF);
        for (TString* other : interned)
            EXPECT_NE(ts, other) << "distinct bytes share a string";
        interned.push_back(ts);
    }

    uint32_t used = g->strings.used;
    for (size_t i = 0; i < distinct.size(); i++)
        EXPECT_EQ(intern(distinct[i]), interned[i]);
    EXPECT_EQ(g->strings.used, used);
    EXPECT_EQ(luaS_new(L, "__index"), g->tmname[0]);
    expectTableConsistent();
}

TEST_F(Strings, ADeadStringIsRevivedInsteadOfDuplicated)
{
    TString* ts = intern("doomed");
    // The collector's flip of the current white makes everything not marked since dead.
    g->currentwhite = uint8_t(otherwhite(g));
    ASSERT_TRUE(isdead(g, obj2gco(ts)));

    EXPECT_EQ(intern("doomed"), ts);
    EXPECT_FALSE(isdead(g, obj2gco(ts)));

    TString* again = luaS_bufstart(L, 6);
    memcpy(again->data, "doomed", 6);
    g->currentwhite = uint8_t(otherwhite(g));
    ASSERT_TRUE(isdead(g, obj2gco(ts)));
    EXPECT_EQ(luaS_buffinish(L, again), ts);
    EXPECT_FALSE(isdead(g, obj2gco(ts)));
}

TEST_F(Strings, TableDoublesWhenItHoldsMoreStringsThanSlots)
{
    // Opening leaves 36 strings in 64 slots.
    ASSERT_EQ(g->strings.slotcount, 64);
    std::vector<TString*> made;
    for (int i = 0; g->strings.used < 300; i++)
    {
        // Buffers grow the table as interning does.
        std::string name = "s" + std::to_string(i);
        made.push_back(i % 2 ? intern(name) : finish(name));
        int expected = 64;
        while (unsigned(expected) < g->strings.used)
            expected *= 2;
        ASSERT_EQ(g->strings.slotcount, expected) << g->strings.used << " strings";
    }
    expectTableConsistent();
    for (size_t i = 0; i < made.size(); i++)
        EXPECT_EQ(intern("s" + std::to_string(i)), made[i]);
}

TEST_F(Strings, ResizingKeepsEveryStringFindable)
{
    std::vector<TString*> made;
    for (int i = 0; i < 100; i++)
        made.push_back(intern("k" + std::to_string(i)));
    uint32_t used = g->strings.used;

    // Halving as the collector does for a sparse table, down past the string count, and back.
    for (int size : {1024, 512, 32, 1, 256})
    {
        SCOPED_TRACE(size);
        luaS_resize(L, size);
        EXPECT_EQ(g->strings.slotcount, size);
        EXPECT_EQ(g->strings.used, used);
        expectTableConsistent();
        for (size_t i = 0; i < made.size(); i++)
            EXPECT_EQ(intern("k" + std::to_string(i)), made[i]);
    }
}

TEST_F(Strings, SizesBeyondTheLimitsAreRefused)
{
    uint32_t used = g->strings.used;
    // Only the length is looked at, so a short text stands for a huge one.
    char text[4] = "abc";
    const std::function<void(lua_State*)> cases[] = {
        [&](lua_State* L) { luaS_newlstr(L, text, size_t(MAXSSIZE) + 1); },
        [](lua_State* L) { luaS_bufstart(L, size_t(MAXSSIZE) + 1); },
        [](lua_State* L) { luaS_resize(L, -1); },
    };
    for (const auto& f : cases)
    {
        ASSERT_EQ(runProtected(L, f), LUA_ERRRUN);
        EXPECT_STREQ(getstr(tsvalue(L->top - 1)), "memory allocation error: block too big");
        L->top--;
    }
    EXPECT_EQ(g->strings.used, used + 1) << "only the error message was interned";
    EXPECT_LT(allocator.lastRequest, size_t(MAXSSIZE)) << "a block of the refused size was asked for";
}

// Blocks above 1024 bytes come straight from the host, so its failures can be aimed at them.
const std::string kLarge(2000, 'L');

TEST_F(Strings, AFailedAllocationLeavesNoStringBehind)
{
    uint32_t used = g->strings.used;
    allocator.failAllocation(allocator.allocations + 1);
    EXPECT_EQ(runProtected(L, [this](lua_State*) { intern(kLarge); }), LUA_ERRMEM);
    EXPECT_EQ(g->strings.used, used);
    expectTableConsistent();

    EXPECT_EQ(intern(kLarge)->len, kLarge.size());
    EXPECT_EQ(g->strings.used, used + 1);
}

TEST_F(Strings, AFailedDoublingKeepsTheNewStringAndTheOldTable)
{
    // Filled to 128 strings, so that the doubled slot array is a host block too.
    for (int i = 0; g->strings.slotcount < 128 || g->strings.used < 128; i++)
        intern("fill" + std::to_string(i));
    ASSERT_EQ(g->strings.slotcount, 128);

    // The string's block is the first allocation, the bigger slot array the second.
    allocator.failAllocation(allocator.allocations + 2);
    EXPECT_EQ(runProtected(L, [this](lua_State*) { intern(kLarge); }), LUA_ERRMEM);
    EXPECT_EQ(g->strings.slotcount, 128);
    EXPECT_EQ(g->strings.used, 129u);
    expectTableConsistent();

    TString* ts = intern(kLarge);
    EXPECT_EQ(ts->len, kLarge.size());
    EXPECT_EQ(g->strings.used, 129u);
    intern("and one more");
    EXPECT_EQ(g->strings.slotcount, 256);
    expectTableConsistent();
}

TEST_F(Strings, FinishedBuffersAreInternedOrGiveWayToAnEqualString)
{
    uint32_t used = g->strings.used;
    TString* buffer = luaS_bufstart(L, 5);
    EXPECT_EQ(buffer->len, 5u);
    EXPECT_EQ(buffer->next, nullptr);
    EXPECT_EQ(g->strings.used, used) << "a buffer is in no chain";
    memcpy(buffer->data, "b\0u\0f", 5);

    TString* finished = luaS_buffinish(L, buffer);
    EXPECT_EQ(finished, buffer);
    EXPECT_EQ(finished->hash, luaS_hash("b\0u\0f", 5));
    EXPECT_EQ(finished->data[5], '\0');
    EXPECT_EQ(g->strings.used, used + 1);
    EXPECT_EQ(luaS_newlstr(L, "b\0u\0f", 5), finished);

    // The same bytes again, and bytes equal to a string opening made: the existing one wins.
    EXPECT_EQ(finish(bytesOf("b\0u\0f", 5)), finished);
    EXPECT_EQ(finish("__index"), g->tmname[0]);
    EXPECT_EQ(finish(""), luaS_new(L, ""));
    EXPECT_EQ(g->strings.used, used + 2);
    expectTableConsistent();
    // The buffers that lost stay for the collector; closing frees them with the rest.
}

// Frees one string as the collector's sweep does, which knows the page of every object.
void freeAsTheSweepDoes(lua_State* L, TString* target)
{
    struct Context
    {
        lua_State* L;
        TString* target;
    } context = {L, target};
    luaM_visitgco(L, &context, [](void* ud, lua_Page* page, GCObject* gco) {
        Context* c = static_cast<Context*>(ud);
        if (gco != obj2gco(c->target))
            return false;
        luaS_free(c->L, c->target, page);
        return true;
    });
}

TEST_F(Strings, FreeingUnlinksInternedStringsAndLeavesBuffersOutOfTheTable)
{
    uint32_t used = g->strings.used;
    size_t total = g->totalbytes;
    TString* buffer = luaS_bufstart(L, 40);
    TString* lost = luaS_bufstart(L, 7);
    memcpy(lost->data, "__index", 7);
    ASSERT_EQ(luaS_buffinish(L, lost), g->tmname[0]);
    TString* interned = intern("short-lived");

    freeAsTheSweepDoes(L, buffer);
    freeAsTheSweepDoes(L, lost);
    EXPECT_EQ(g->strings.used, used + 1);
    freeAsTheSweepDoes(L, interned);
    EXPECT_EQ(g->strings.used, used);
    EXPECT_EQ(g->totalbytes, total);
    expectTableConsistent();
    EXPECT_STREQ(getstr(intern("__index")), "__index");
}

int16_t atomOfLength(lua_State*, const char*, size_t l)
{
    return int16_t(100 + l);
}

TEST_F(Strings, AnAtomIsAskedOnceAndKept)
{
    TString* ts = intern("field");
    EXPECT_EQ(luaS_atom(L, ts), -1) << "no hook";
    lua_callbacks(L)->atomhook = atomOfLength;
    EXPECT_EQ(luaS_atom(L, ts), -1) << "the answer without a hook is kept";

    TString* other = intern("method");
    EXPECT_EQ(luaS_atom(L, other), 106);
    lua_callbacks(L)->atomhook = nullptr;
    EXPECT_EQ(luaS_atom(L, other), 106);
    EXPECT_EQ(other->atom, 106);
}

} // namespace
