/*
 * Exercises setVornFlagsDefault, setVornFlags and setVornFlag against the flags registered below.
 * Flag values are process-wide and reachable through FValue<bool>::list, so the fixture snapshots
 * the boolean ones before a test body and writes them back after it. Where a test applies a list,
 * it goes through applyList, which returns what was printed to standard error; the effect is then
 * read from the flag objects themselves.
 */
#include "Flags.h"

#include "Vorn/Common.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

VORN_FASTFLAGVARIABLE(VornCliTestAlpha)
VORN_FASTFLAGVARIABLE(VornCliTestBeta)
VORN_FASTFLAGVARIABLE(VornCliTestVersioned)
VORN_FASTFLAGVARIABLE(DebugVornCliTestDebug)
VORN_DYNAMIC_FASTFLAGVARIABLE(VornCliTestDynamic, false)
VORN_FASTINTVARIABLE(VornCliTestLimit, 5)

// Registered by the parser; naming them here links it into the test.
VORN_FASTFLAG(VornSolverV2)
VORN_FASTFLAG(VornExportValueSyntax)

namespace
{

// Walks the registration list and compares names by content, case included; nullptr means that no
// boolean flag has that name.
Vorn::FValue<bool>* findBoolFlag(std::string_view name)
{
    for (Vorn::FValue<bool>* flag = Vorn::FValue<bool>::list; flag; flag = flag->next)
        if (name == flag->name)
            return flag;
    return nullptr;
}

// Every test starts from the registered values and leaves them as it found them.
class FlagsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (Vorn::FValue<bool>* flag = Vorn::FValue<bool>::list; flag; flag = flag->next)
            saved.push_back({flag, flag->value});

        // The version is not part of the saved values, so it is set here and reset by hand in
        // TearDown. With 7, the flag also answers to VornCliTestVersioned7.
        FFlag::VornCliTestVersioned.version = 7;
    }

    void TearDown() override
    {
        // Only boolean values come back. A test that changes VornCliTestLimit would have to
        // restore it itself.
        for (const auto& [flag, value] : saved)
            flag->value = value;

        FFlag::VornCliTestVersioned.version = 0;
    }

    // The warnings printed while applying list
    static std::string applyList(const char* list)
    {
        testing::internal::CaptureStderr();
        // Nothing is reset between calls, so the lists applied within one test build on each
        // other.
        setVornFlags(list);
        return testing::internal::GetCapturedStderr();
    }

    std::vector<std::pair<Vorn::FValue<bool>*, bool>> saved;
};

} // namespace

TEST_F(FlagsTest, DefaultsSwitchOnProductFlagsOnly)
{
    setVornFlagsDefault();

    EXPECT_TRUE(FFlag::VornCliTestAlpha.value);
    EXPECT_TRUE(DFFlag::VornCliTestDynamic.value);
    EXPECT_FALSE(FFlag::DebugVornCliTestDebug.value);
    EXPECT_EQ(FInt::VornCliTestLimit.value, 5);
}

TEST_F(FlagsTest, DefaultsKeepTypeSolverFlagsOff)
{
    setVornFlagsDefault();

    Vorn::FValue<bool>* solver = findBoolFlag("VornSolverV2");
    // Comparing addresses shows that the registered flag is the very object declared above, and
    // the ASSERT stops a null pointer from being dereferenced below.
    ASSERT_EQ(solver, &FFlag::VornSolverV2);
    EXPECT_FALSE(solver->value);

    Vorn::FValue<bool>* exportValue = findBoolFlag("VornExportValueSyntax");
    ASSERT_EQ(exportValue, &FFlag::VornExportValueSyntax);
    // The contrast to the solver flag: defaults that left both parser flags off would pass the
    // check above and fail here.
    EXPECT_TRUE(exportValue->value);

    // The bare item turns on every product flag, the exceptions included
    EXPECT_EQ(applyList("true"), "");
    EXPECT_TRUE(solver->value);
}

TEST_F(FlagsTest, NamedItems)
{
    struct Case
    {
        const char* list;
        bool alpha;
        bool beta;
        const char* warnings;
    };

    // Items apply from left to right, so the last of two settings for one flag wins, and a bad
    // item does not stop those after it. Only the first '=' splits, so 'a=b' is reported whole as
    // the value. A trailing comma adds no item, while a leading or doubled one yields an item with
    // an empty name.
    const Case cases[] = {
        {"VornCliTestAlpha", true, false, ""},
        {"VornCliTestAlpha=true,VornCliTestBeta=True", true, true, ""},
        {"VornCliTestAlpha=true,VornCliTestAlpha=false", false, false, ""},
        {"VornCliTestAlpha=False,VornCliTestBeta", false, true, ""},
        {"VornCliTestAlpha,", true, false, ""},
        {"VornCliTestAlpha=yes", false, false, "Warning: unrecognized value 'yes' for flag 'VornCliTestAlpha'.\n"},
        {"VornCliTestAlpha=TRUE,VornCliTestBeta", false, true, "Warning: unrecognized value 'TRUE' for flag 'VornCliTestAlpha'.\n"},
        {"VornCliTestAlpha=", false, false, "Warning: unrecognized value '' for flag 'VornCliTestAlpha'.\n"},
        {"VornCliTestAlpha=a=b", false, false, "Warning: unrecognized value 'a=b' for flag 'VornCliTestAlpha'.\n"},
        {"vorncliTestAlpha", false, false, "Warning: unrecognized flag 'vorncliTestAlpha'.\n"},
        {"VornCliTestLimit=true", false, false, "Warning: unrecognized flag 'VornCliTestLimit'.\n"},
        {",VornCliTestBeta", false, true, "Warning: unrecognized flag ''.\n"},
        {"VornCliTestAlpha,,VornCliTestBeta", true, true, "Warning: unrecognized flag ''.\n"},
        {"=true", false, false, "Warning: unrecognized flag ''.\n"},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.list);
        // Values survive from row to row: without this reset, the row with a trailing comma would
        // leave Alpha on for the '=yes' row, which expects false.
        FFlag::VornCliTestAlpha.value = false;
        FFlag::VornCliTestBeta.value = false;

        EXPECT_EQ(applyList(c.list), c.warnings);
        EXPECT_EQ(FFlag::VornCliTestAlpha.value, c.alpha);
        EXPECT_EQ(FFlag::VornCliTestBeta.value, c.beta);
    }
}

TEST_F(FlagsTest, BareTrueAndFalseSetEveryProductFlag)
{
    FFlag::DebugVornCliTestDebug.value = false;

    EXPECT_EQ(applyList("true"), "");
    EXPECT_TRUE(FFlag::VornCliTestAlpha.value);
    EXPECT_TRUE(DFFlag::VornCliTestDynamic.value);
    EXPECT_FALSE(FFlag::DebugVornCliTestDebug.value);

    EXPECT_EQ(applyList("True,False"), "");
    EXPECT_FALSE(FFlag::VornCliTestAlpha.value);
    EXPECT_FALSE(DFFlag::VornCliTestDynamic.value);

    // The blanket item switches everything off first, then the named item brings Beta back.
    EXPECT_EQ(applyList("false,VornCliTestBeta"), "");
    EXPECT_FALSE(FFlag::VornCliTestAlpha.value);
    EXPECT_TRUE(FFlag::VornCliTestBeta.value);

    EXPECT_EQ(applyList("DebugVornCliTestDebug"), "");
    EXPECT_TRUE(FFlag::DebugVornCliTestDebug.value);
}

TEST_F(FlagsTest, VersionedNames)
{
    EXPECT_EQ(applyList("VornCliTestVersioned7"), "");
    EXPECT_TRUE(FFlag::VornCliTestVersioned.value);

    EXPECT_EQ(applyList("VornCliTestVersioned=false"), "");
    EXPECT_FALSE(FFlag::VornCliTestVersioned.value);

    // The suffix has to match the version as text: 8 is another number, and 07 is not 7. The flag
    // was switched off just before, so it would show if either name were accepted.
    EXPECT_EQ(applyList("VornCliTestVersioned8,VornCliTestVersioned07"),
        "Warning: unrecognized flag 'VornCliTestVersioned8'.\nWarning: unrecognized flag 'VornCliTestVersioned07'.\n");
    EXPECT_FALSE(FFlag::VornCliTestVersioned.value);

    // Only a non-zero version adds a second name
    FFlag::VornCliTestVersioned.version = 0;
    EXPECT_EQ(applyList("VornCliTestVersioned0"), "Warning: unrecognized flag 'VornCliTestVersioned0'.\n");
}

TEST_F(FlagsTest, SetFlagDirectly)
{
    setVornFlag("DebugVornCliTestDebug", true);
    EXPECT_TRUE(FFlag::DebugVornCliTestDebug.value);

    setVornFlag("VornCliTestDynamic", true);
    EXPECT_TRUE(DFFlag::VornCliTestDynamic.value);

    // The view's length counts, not a terminator
    setVornFlag(std::string_view("VornCliTestAlphaXYZ", 16), true);
    // 16 is the length of VornCliTestAlpha, so the view ends just before XYZ.
    EXPECT_TRUE(FFlag::VornCliTestAlpha.value);
}
