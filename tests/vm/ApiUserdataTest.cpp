/*
 * Follows userdata through the C API: how destructors run, how tags select metatables and names,
 * and what direct-access registration stores in the global state. Destructors log the payload
 * addresses they receive in two shared lists, which tests clear before using. The registration
 * tests compare stored function pointers with the stubs passed in, and call a stored reader by
 * hand, so no script has to run. The last tests check the setters that write a raw lua_TValue and
 * the size of buffers.
 */
#include "ApiFixture.h"

#include "../common/ScopedFlag.h"

#include "lstate.h"

#include <string.h>

VORN_FASTFLAG(VornDirectFieldGet)

namespace
{

using ApiUserdataTest = ApiTest;

std::vector<void*> gInlineFreed;
std::vector<void*> gTagFreed;

void recordInline(void* payload)
{
    gInlineFreed.push_back(payload);
}

void recordTagged(lua_State*, void* payload)
{
    gTagFreed.push_back(payload);
}

TEST(ApiUserdataClose, DestructorsRunOnceWhenTheStateCloses)
{
    gInlineFreed.clear();
    gTagFreed.clear();
    void* inlinePayload = nullptr;
    void* taggedPayload = nullptr;
    {
        // A private state is used because the test has to close it; it closes inside the
        // allocator's scope.
        CountingAllocator allocator;
        lua_State* L = allocator.newState();
        ASSERT_NE(L, nullptr);

        inlinePayload = lua_newuserdatadtor(L, 24, recordInline);
        // the caller's bytes are all usable without touching the destructor behind them
        memset(inlinePayload, 0xab, 24);

        lua_setuserdatadtor(L, 5, recordTagged);
        EXPECT_EQ(lua_getuserdatadtor(L, 5), &recordTagged);
        taggedPayload = lua_newuserdatatagged(L, 8, 5);
        // Tag 6 has no destructor, so this payload must be missing from the log.
        lua_newuserdatatagged(L, 8, 6);

        lua_close(L);
    }
    // The payloads are freed by now; just their addresses are compared. One entry per list proves
    // one call each.
    EXPECT_EQ(gInlineFreed, std::vector<void*>{inlinePayload});
    EXPECT_EQ(gTagFreed, std::vector<void*>{taggedPayload});
}

TEST_P(ApiUserdataTest, AnOverflowingDestructorSizeIsRefused)
{
    gInlineFreed.clear();
    // The destructor pointer is stored behind the payload. Adding its 8 bytes to SIZE_MAX - 4 on a
    // 64-bit platform would wrap round to 3, so the size must be refused before anything is
    // allocated or registered.
    EXPECT_EQ(protectedRun([](lua_State* L) { lua_newuserdatadtor(L, SIZE_MAX - 4, recordInline); }), LUA_ERRRUN);
    EXPECT_EQ(textAt(-1), "memory allocation error: block too big");
    EXPECT_TRUE(gInlineFreed.empty());
}

TEST_P(ApiUserdataTest, TagMetatablesGiveNamesAndNewUserdata)
{
    struct Case
    {
        const char* name;
        void (*setup)(lua_State*);
        const char* expected;
    };
    // Order matters: the first case needs tag 9 without a metatable, and the third replaces the
    // one set by the second. A __type that is not a string is ignored and the name falls back to
    // "userdata".
    const Case cases[] = {
        {"no metatable", [](lua_State*) {}, "userdata"},
        {"string type",
            [](lua_State* L) {
                lua_newtable(L);
                lua_pushstring(L, "Vector3");
                lua_setfield(L, -2, "__type");
                lua_setuserdatametatable(L, 9);
            },
            "Vector3"},
        {"number type",
            [](lua_State* L) {
                lua_newtable(L);
                lua_pushnumber(L, 3);
                lua_setfield(L, -2, "__type");
                lua_setuserdatametatable(L, 9);
            },
            "userdata"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.setup(L);
        EXPECT_STREQ(lua_getuserdataname(L, 9), c.expected);
        EXPECT_EQ(lua_gettop(L), 0);
    }

    lua_getuserdatametatable(L, 9);
    lua_newuserdatataggedwithmetatable(L, 4, 9);
    ASSERT_EQ(lua_getmetatable(L, -1), 1);
    EXPECT_TRUE(lua_rawequal(L, -1, 1));
    lua_settop(L, 0);

    // For a tag without a metatable this pushes nil, whereas lua_getmetatable below returns 0.
    lua_getuserdatametatable(L, 10);
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_newuserdatatagged(L, 4, 10);
    EXPECT_EQ(lua_getmetatable(L, -1), 0);
    lua_setuserdatatag(L, -1, 11);
    EXPECT_EQ(lua_userdatatag(L, -1), 11);
}

TEST_P(ApiUserdataTest, LightUserdataNamesAreSetOnce)
{
    EXPECT_EQ(lua_getlightuserdataname(L, 4), nullptr);
    lua_setlightuserdataname(L, 4, "Instance");
    // A name already set is kept, so this call has no effect.
    lua_setlightuserdataname(L, 4, "Other");
    EXPECT_STREQ(lua_getlightuserdataname(L, 4), "Instance");
    EXPECT_EQ(lua_gettop(L), 0);
}

void indexAccess(lua_State*, void*, int, unsigned short*, int)
{
}
void newindexAccess(lua_State*, void*, int, unsigned short*, int)
{
}
int namecallAccess(lua_State*, void*, int, unsigned short*, int)
{
    return 0;
}

int indexHandler(lua_State*)
{
    return 0;
}

TEST_P(ApiUserdataTest, DirectAccessCapturesOnlyTheEventsTheMetatableHas)
{
    // Registration reads the tag's metatable, so it fails with 0 until one is set.
    EXPECT_EQ(lua_registeruserdatadirectaccess(L, 12, indexAccess, newindexAccess, namecallAccess), 0);

    lua_newtable(L);
    lua_pushcfunction(L, indexHandler, "index");
    lua_setfield(L, -2, "__index");
    lua_setuserdatametatable(L, 12);

    lua_UdataAccess& access = L->global->udataaccess[12];
    EXPECT_EQ(lua_registeruserdatadirectaccess(L, 12, indexAccess, newindexAccess, namecallAccess), 1);
    EXPECT_EQ(access.indexfn, &indexAccess);
    ASSERT_EQ(ttype(&access.index), LUA_TFUNCTION);
    EXPECT_EQ(clvalue(&access.index)->c.f, &indexHandler);
    // The metatable has no __newindex or __namecall, so both callbacks stay null although they
    // were passed in.
    EXPECT_EQ(access.newindexfn, nullptr);
    EXPECT_TRUE(ttisnil(&access.newindex));
    EXPECT_EQ(access.namecallfn, nullptr);
    EXPECT_TRUE(ttisnil(&access.namecall));
}

void readsSeven(void*, lua_TValue* out)
{
    lua_userdatadirectfield_setnumber(out, 7);
}

TEST_P(ApiUserdataTest, DirectFieldReadersAreRegisteredOnlyWithTheFlag)
{
    {
        Vorn::ScopedFlag<bool> off(FFlag::VornDirectFieldGet, false);
        lua_registeruserdatadirectfieldget(L, 13, "x", readsSeven);
        EXPECT_EQ(L->global->udatafieldget[13], nullptr);
    }
    Vorn::ScopedFlag<bool> on(FFlag::VornDirectFieldGet, true);
    lua_registeruserdatadirectfieldget(L, 13, "x", readsSeven);
    LuaTable* fields = L->global->udatafieldget[13];
    ASSERT_NE(fields, nullptr);
    // the table holds the reader itself, which the interpreter calls with the payload
    sethvalue(L->top, fields);
    L->top++;
    lua_rawgetfield(L, -1, "x");
    ASSERT_EQ(lua_type(L, -1), LUA_TLIGHTUSERDATA);
    EXPECT_EQ(lua_lightuserdatatag(L, -1), 0);
    lua_TValue out;
    // The light userdata is cast back to the reader's signature. A null payload is fine here
    // because readsSeven ignores it.
    reinterpret_cast<void (*)(void*, lua_TValue*)>(lua_tolightuserdata(L, -1))(nullptr, &out);
    EXPECT_EQ(nvalue(&out), 7);
}

TEST_P(ApiUserdataTest, FieldSettersWriteOneValue)
{
    // One variable is reused with changing types, so each setter must write the type as well as
    // the value.
    lua_TValue out;
    lua_userdatadirectfield_setboolean(&out, 2);
    EXPECT_EQ(ttype(&out), LUA_TBOOLEAN);
    // The boolean is stored as given, not reduced to 1.
    EXPECT_EQ(out.value.b, 2);
    lua_userdatadirectfield_setnumber(&out, 1.5);
    EXPECT_EQ(ttype(&out), LUA_TNUMBER);
    EXPECT_EQ(nvalue(&out), 1.5);
    lua_userdatadirectfield_setinteger64(&out, -3);
    EXPECT_EQ(ttype(&out), LUA_TINTEGER);
    EXPECT_EQ(out.value.l, -3);
    lua_userdatadirectfield_setvector(&out, 1, 2, 3);
    EXPECT_EQ(ttype(&out), LUA_TVECTOR);
    EXPECT_EQ(out.value.v[1], 2);
    lua_userdatadirectfield_setnil(&out);
    EXPECT_TRUE(ttisnil(&out));
}

TEST_P(ApiUserdataTest, BuffersHaveTheirSize)
{
    char* data = static_cast<char*>(lua_newbuffer(L, 10));
    EXPECT_EQ(lua_type(L, -1), LUA_TBUFFER);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(data[i], 0);
    EXPECT_EQ(lua_objlen(L, -1), 10);
}

API_TEST_MODES(ApiUserdataTest);

} // namespace
