/*
 * Drives table reads, writes and equality on class instances, using a class assembled by hand from
 * its raw structures. A member name is looked up in the class's member table, which gives a
 * position. Positions below the instance field count select a field of the object, and the rest
 * select a static value held by the class. The fixture switches the class flag on for its own
 * lifetime, and one test switches it off again to see instances treated like any other value that
 * cannot be indexed.
 */
#include "SlowPathFixture.h"

#include "../common/ScopedFlag.h"

#include "lgc.h"
#include "lmem.h"

#include <math.h>

VORN_FASTFLAG(DebugVornUserDefinedClassesRuntime)

namespace
{

// A class with the instance fields x and y and the static member count, and one instance
// with x = 1, y = 2; count = 10.
class ClassSlowPath : public SlowPathFixture
{
protected:
    void SetUp() override
    {
        SlowPathFixture::SetUp();
        lua_TValue members = table();
        const char* names[] = {"x", "y", "count"};
        // The object is built field by field here, so every field that the VM may read has to be
        // set by hand.
        VornClass* cls = reinterpret_cast<VornClass*>(luaC_newobject(L, sizeof(VornClass), LUA_TCLASS));
        cls->graynext = nullptr;
        cls->name = luaS_new(L, "Point");
        cls->members = hvalue(&members);
        cls->metatable = nullptr;
        cls->instancemt = nullptr;
        cls->instancecount = 2;
        cls->membercount = 3;
        // One static value, because 3 members - 2 instance fields = 1. The member count has
        // position 2 and therefore lives at values[2 - 2].
        cls->values = luaM_newarray(L, 1, lua_TValue, L->activememcat);
        cls->values[0] = number(10);
        cls->names = luaM_newarray(L, 3, TString*, L->activememcat);
        // The same index goes into names and into the member table: x is 0, y is 1 and count is 2.
        // The two must agree for a lookup by name to land on the right member.
        for (int i = 0; i < 3; i++)
        {
            cls->names[i] = luaS_new(L, names[i]);
            set(members, names[i], number(i));
        }
        setclassvalue(&classValue, cls);
        // A stack slot keeps the class reachable during the later allocations.
        slot(classValue);

        instance = newInstance(cls);
        objvalue(&instance)->fields[0] = number(1);
        objvalue(&instance)->fields[1] = number(2);
    }

    // Allocates an instance sized for the class's field count and leaves it on the stack, so it
    // stays reachable for the rest of the test.
    lua_TValue newInstance(VornClass* cls)
    {
        VornObject* obj = reinterpret_cast<VornObject*>(luaC_newobject(L, sizeobject(cls->instancecount), LUA_TOBJECT));
        obj->graynext = nullptr;
        obj->cls = cls;
        obj->count = cls->instancecount;
        // The fields start as nil so that nothing reads what the new block happened to contain.
        for (int i = 0; i < obj->count; i++)
            setnilvalue(&obj->fields[i]);
        lua_TValue v;
        setobjvalue(&v, obj);
        slot(v);
        return v;
    }

    lua_TValue classValue;
    lua_TValue instance;
    // As a member initialiser this takes effect before SetUp runs.
    Vorn::ScopedFlag<bool> classes{FFlag::DebugVornUserDefinedClassesRuntime, true};
};

TEST_F(ClassSlowPath, MembersReadThroughTheClassLookup)
{
    StkId out = slot(number(0));
    struct Case
    {
        const lua_TValue* object;
        const char* key;
        double expected;
    };
    // The static member is read once through the instance and once through the class; both must
    // give 10.
    const Case cases[] = {{&instance, "x", 1}, {&instance, "y", 2}, {&instance, "count", 10}, {&classValue, "count", 10}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.key);
        lua_TValue key = str(c.key);
        luaV_gettable(L, c.object, &key, out);
        EXPECT_EQ(nvalue(out), c.expected);
    }

    lua_TValue z = str("z");
    lua_TValue x = str("x");
    lua_TValue one = number(1);
    EXPECT_EQ(errorOf([&] { luaV_gettable(L, &instance, &z, out); }), "this object does not have a key named 'z'");
    EXPECT_EQ(errorOf([&] { luaV_gettable(L, &instance, &one, out); }), "cannot index object with a number");
    EXPECT_EQ(errorOf([&] { luaV_gettable(L, &classValue, &x, out); }), "this class does not have a key named 'x'")
        << "instance fields are not members of the class";
}

TEST_F(ClassSlowPath, APositionOutsideTheMembersIsAMissingMember)
{
    // This refers to the class's own member table, so the entries added below change what the
    // class looks up.
    lua_TValue members;
    sethvalue(&members, classvalue(&classValue)->members);
    set(members, "past", number(3));
    set(members, "negative", number(-1));
    set(members, "nan", number(NAN));
    StkId out = slot(number(0));
    // Valid positions are 0 to 2. The entries hold 3, -1 and NaN, and each must be rejected before
    // it is used as an index, for reads and for writes.
    for (const char* name : {"past", "negative", "nan"})
    {
        lua_TValue key = str(name);
        std::string missing = std::string("this object does not have a key named '") + name + "'";
        EXPECT_EQ(errorOf([&] { luaV_gettable(L, &instance, &key, out); }), missing);
        EXPECT_EQ(errorOf([&] { luaV_settable(L, &instance, &key, out); }), missing);
    }
}

TEST_F(ClassSlowPath, OnlyInstanceFieldsCanBeAssigned)
{
    lua_TValue x = str("x");
    lua_TValue count = str("count");
    lua_TValue z = str("z");
    StkId value = slot(number(5));

    luaV_settable(L, &instance, &x, value);
    EXPECT_EQ(nvalue(&objvalue(&instance)->fields[0]), 5);
    // A static member exists but cannot be assigned through an instance, so its message differs
    // from the one for the unknown name z. The check at the end confirms that the stored 10 did
    // not change.
    EXPECT_EQ(errorOf([&] { luaV_settable(L, &instance, &count, value); }), "attempt to index object with 'count'");
    EXPECT_EQ(errorOf([&] { luaV_settable(L, &instance, &z, value); }), "this object does not have a key named 'z'");
    EXPECT_EQ(nvalue(&classvalue(&classValue)->values[0]), 10);
}

TEST_F(ClassSlowPath, WithoutTheFlagInstancesAreIndexedLikeOtherValues)
{
    // Overrides the fixture's flag for this test. The instance was already built, so only the way
    // it is indexed changes.
    Vorn::ScopedFlag<bool> off(FFlag::DebugVornUserDefinedClassesRuntime, false);
    lua_TValue x = str("x");
    StkId out = slot(number(0));
    EXPECT_EQ(errorOf([&] { luaV_gettable(L, &instance, &x, out); }), "attempt to index object with 'x'");
    EXPECT_EQ(errorOf([&] { luaV_settable(L, &instance, &x, out); }), "attempt to index object with 'x'");
}

TEST_F(ClassSlowPath, InstancesOfOneClassAreEqualOnlyToThemselvesWithoutEq)
{
    // The class has no instance metatable and so no __eq to call, which leaves object identity to
    // decide.
    lua_TValue other = newInstance(classvalue(&classValue));
    EXPECT_EQ(luaV_equalval(L, &instance, &instance), 1);
    EXPECT_EQ(luaV_equalval(L, &instance, &other), 0);
}

} // namespace
