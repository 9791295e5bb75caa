/*
 * Checks the cost estimate that the compiler packs into one 64-bit number, eight lanes of one
 * byte. Lane 0 holds the estimated cost, and lanes 1 to 7 hold what is saved when the matching
 * argument is constant. The first tests feed hand-packed numbers to the lane arithmetic,
 * computeCost and getTripCount. The later ones parse a small function with ModelledFunction,
 * optionally mark literals as folded or a call as builtin, and then read lanes of the model. Those
 * settings have to be made before model() is called.
 */
#include "../../compiler/src/CostModel.h"

#include "Vorn/Parser.h"

#include <gtest/gtest.h>

#include <math.h>

#include <string>

using namespace Vorn;
using namespace Vorn::Compile;

namespace
{

// Lane 0 is the lowest byte, so for 0x00020305 lane 0 is 5, lane 1 is 3 and lane 2 is 2. Argument
// n, counted from zero, is found in lane n + 1.
int lane(uint64_t model, int index)
{
    return int((model >> (index * 8)) & 0xff);
}

// Parses `local function f(...) body end` and models the body with the parameters as arguments.
struct ModelledFunction
{
    // Has to stay ahead of names, which is constructed from it. Members are destroyed in reverse
    // order, so the allocator also outlives the table.
    Allocator allocator;
    AstNameTable names{allocator};
    ParseResult result;
    AstExprFunction* func = nullptr;

    // Starts empty, so a call is priced as an ordinary one until a test adds an entry for it.
    DenseHashMap<AstExprCall*, int> builtins{nullptr};
    ExprConstants constants;

    // The source has to begin with a local function. Its first statement is the one that gets
    // modelled, and later statements are ignored.
    explicit ModelledFunction(const std::string& source)
    {
        result = Parser::parse(source.data(), source.size(), names, allocator);
        EXPECT_TRUE(result.errors.empty()) << source;

        AstStatLocalFunction* stat = result.root->body.data[0]->as<AstStatLocalFunction>();
        EXPECT_NE(stat, nullptr) << source;
        func = stat->func;
    }

    // Computes the model afresh on each call, so a test can change builtins or constants and
    // compare the results before and after.
    uint64_t model()
    {
        return modelCost(func->body, func->args.data, func->args.size, builtins, constants);
    }

    // literals are constants once the folding pass has run
    void foldLiterals()
    {
        constants.foldingRan = true;
    }

    // Returns the outermost call of the first call expression met, or null when the body has none.
    AstExprCall* firstCall()
    {
        struct CallVisitor : AstVisitor
        {
            AstExprCall* call = nullptr;

            bool visit(AstExprCall* node) override
            {
                if (!call)
                    call = node;
                // Visiting goes on into the arguments, but the null check above keeps the first
                // call from being replaced.
                return true;
            }
        } visitor;

        func->body->visit(&visitor);
        return visitor.call;
    }
};

} // namespace

// A lane stops at 127, and no carry may reach its neighbour. In 0x3f7f + 0x0101 the low lane stays
// at 0x7f while the next one goes from 0x3f to 0x40. In 0x0a05 times 30 the lanes would be 150 and
// 300, so both end at 0x7f.
TEST(CostModel, LaneArithmeticSaturatesEveryLaneOnItsOwn)
{
    EXPECT_EQ(Cost::add(0x0102, 0x0203), 0x0305u);
    EXPECT_EQ(Cost::add(0x7f, 0x7f), 0x7fu);
    EXPECT_EQ(Cost::add(0x3f7f, 0x0101), 0x407fu);
    EXPECT_EQ(Cost::add(0x7f00000000000000ull, 0x0100000000000001ull), 0x7f00000000000001ull);

    EXPECT_EQ(Cost::multiply(0x0302, 4), 0x0c08u);
    EXPECT_EQ(Cost::multiply(0x0a05, 30), 0x7f7fu);
    EXPECT_EQ(Cost::multiply(0x0a05, 0), 0u);
}

// The second field of Cost is a mask of the arguments whose constancy makes the value constant;
// 0xff00 selects lane 1, which is argument 0. Folding intersects the masks of both operands. The
// mixed case therefore ends with mask 0 and costs 3 + 2 + 1 = 6, with no lane saving anything.
TEST(CostModel, FoldChargesTheOperationUnlessItFoldsAway)
{
    // argument 0 with a literal: the operation vanishes when argument 0 is constant
    Cost byArgument = Cost::fold(Cost{0, 0xff00}, Cost{0, Cost::kAllConstant});
    EXPECT_EQ(byArgument.model, 0x0101u);
    EXPECT_EQ(byArgument.constant, 0xff00u);

    // two constants fold at compile time
    Cost folded = Cost::fold(Cost{0, Cost::kAllConstant}, Cost{0, Cost::kAllConstant});
    EXPECT_EQ(folded.model, 0u);
    EXPECT_EQ(folded.constant, Cost::kAllConstant);

    // operands depending on different arguments save nothing together
    Cost mixed = Cost::fold(Cost{3, 0xff00}, Cost{2, 0xff0000});
    EXPECT_EQ(mixed.model, 6u);
    EXPECT_EQ(mixed.constant, 0u);
}

TEST(CostModel, ComputeCostSubtractsTheSavingsOfConstantArguments)
{
    bool first[] = {true, false};
    bool second[] = {false, true};
    bool both[] = {true, true};

    uint64_t model = 0x00020305; // estimate 5, argument 0 saves 3, argument 1 saves 2

    EXPECT_EQ(computeCost(model, nullptr, 0), 5);
    EXPECT_EQ(computeCost(model, first, 2), 2);
    EXPECT_EQ(computeCost(model, second, 2), 3);
    EXPECT_EQ(computeCost(model, both, 2), 0);

    // only seven arguments have lanes; an eighth flag is ignored
    bool eight[8] = {false, false, false, false, false, false, false, true};
    // The top lane holds 1 and belongs to argument 6, so the flag of argument 7 leaves the 9
    // alone, and setting flag 6 gives 8.
    EXPECT_EQ(computeCost(0x0100000000000009ull, eight, 8), 9);
    eight[6] = true;
    EXPECT_EQ(computeCost(0x0100000000000009ull, eight, 8), 8);

    // a saturated estimate is not lowered by any savings
    EXPECT_EQ(computeCost(0x7f7f, both, 2), 127);
}

// The count is the number of values the loop variable takes, both bounds included: 1 to 10 by 2
// visits 1, 3, 5, 7 and 9, so it is 5.
TEST(CostModel, TripCount)
{
    struct Case
    {
        double from, to, step;
        // 0 is a known count, for a loop that does not run. -1 means that no count is given: a
        // zero step, a fraction, NaN, infinity, or a bound or step as large as 40000.
        int expected;
    } cases[] = {
        {1, 10, 1, 10},
        {10, 1, -1, 10},
        {1, 10, 2, 5},
        {-5, 5, 1, 11},
        {1, 1, 1, 1},
        {1, 0, 1, 0},
        {1, 10, -1, 0},
        {32767, -32767, -1, 65535},
        {1, 10, 0, -1},
        {0.5, 10, 1, -1},
        {1, 10.5, 1, -1},
        {1, 10, 0.5, -1},
        {1, 40000, 1, -1},
        {-40000, 1, 1, -1},
        {1, 10, 40000, -1},
        {NAN, 10, 1, -1},
        {1, INFINITY, 1, -1},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.from) + ", " + std::to_string(c.to) + ", " + std::to_string(c.step));
        EXPECT_EQ(getTripCount(c.from, c.to, c.step), c.expected);
    }
}

// Costs add up from small parts: reading a global costs 1 and g() costs 4, so one round of `while
// g do g() end` is 5, and the assumed three rounds make 15. Statements after a return cost
// nothing.
TEST(CostModel, ExpressionAndStatementCosts)
{
    struct Case
    {
        const char* source;
        int estimate;
        // Savings pass through locals that are not reassigned. With x = a * 2, a constant a also
        // removes x + 1, which saves 2; once x is assigned again, just the multiplication is
        // saved.
        int savedByFirst;
    } cases[] = {
        {"local function f(a) return a + 1 end", 1, 1},
        {"local function f(a) return 2 * 3 end", 0, 0},
        {"local function f(a) return -a end", 1, 1},
        {"local function f(a) return g end", 1, 0},
        {"local function f(a) return g(a, 1) end", 6, 0},
        {"local function f(a) return g.x end", 2, 0},
        {"local function f(a) return g[a] end", 2, 0},
        {"local function f(a) return {1, x = a} end", 12, 0},
        {"local function f(a) return function() end end", 10, 0},
        {"local function f(a) return if a then 1 else 2 end", 2, 0},
        {"local function f(a) return `{a}{g}` end", 4, 0},
        {"local function f(a) local x = a * 2 return x + 1 end", 2, 2},
        {"local function f(a) local x = a * 2 x = g return x + 1 end", 3, 1},
        {"local function f(a) local x = a x += 1 end", 1, 0},
        {"local function f(a) g.x += a end", 4, 0},
        {"local function f(a) while g do g() end end", 15, 0},
        {"local function f(a) repeat g() until g end", 15, 0},
        {"local function f(a) for k in g do g() end end", 16, 0},
        {"local function f(a) if g then g() else g() end end", 11, 0},
        {"local function f(a) if g then g() elseif g then g() end end", 12, 0},
        {"local function f(a) g = 1 end", 1, 0},
        {"local function f(a) g, a = 1 end", 2, 0},
        {"local function f(a) do return end g() end", 0, 0},
        {"local function f(a) while g do break end end", 6, 0},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.source);
        // Neither folding nor builtins are set up here, so loops count as three rounds. Arithmetic
        // on two literals such as 2 * 3 costs 0 even so.
        ModelledFunction f(c.source);

        uint64_t model = f.model();
        EXPECT_EQ(lane(model, 0), c.estimate);
        EXPECT_EQ(lane(model, 1), c.savedByFirst);
    }
}

TEST(CostModel, VarargsAndSecondArgument)
{
    ModelledFunction varargs("local function f(...) return ... end");
    EXPECT_EQ(lane(varargs.model(), 0), 3);

    // a local computed from the second argument saves in lane 2
    ModelledFunction second("local function f(a, b) local x = b + 1 return x * 2 end");
    // b + 1 and x * 2 cost 1 each, and both vanish when b is constant, while the unused a saves
    // nothing.
    uint64_t model = second.model();
    EXPECT_EQ(lane(model, 0), 2);
    EXPECT_EQ(lane(model, 1), 0);
    EXPECT_EQ(lane(model, 2), 2);
}

// One round costs 5, the call and the loop step together. That gives 15 for the assumed three
// rounds, 20 for the four known ones, and 20 again for 1, 4, 7 and 10.
TEST(CostModel, NumericLoopsMultiplyTheirBodyByTheTripCount)
{
    // without known bounds a loop counts as three iterations
    ModelledFunction unknown("local function f(a) for i = 1, 4 do g() end end");
    EXPECT_EQ(lane(unknown.model(), 0), 15);

    ModelledFunction known("local function f(a) for i = 1, 4 do g() end end");
    known.foldLiterals();
    EXPECT_EQ(lane(known.model(), 0), 20);

    ModelledFunction empty("local function f(a) for i = 4, 1 do g() end end");
    empty.foldLiterals();
    EXPECT_EQ(lane(empty.model(), 0), 0);

    ModelledFunction stepped("local function f(a) for i = 1, 10, 3 do g() end end");
    stepped.foldLiterals();
    EXPECT_EQ(lane(stepped.model(), 0), 20);
}

// A constant a saves 1 per round, and 100 rounds still fit into lane 1, while the estimate hits
// the limit of 127. Subtracting would give 27 and make a very costly body look cheap, so
// computeCost keeps 127.
TEST(CostModel, SaturatedEstimateStaysSaturated)
{
    ModelledFunction f("local function f(a) for i = 1, 100 do g(a + 1) end end");
    f.foldLiterals();

    uint64_t model = f.model();
    EXPECT_EQ(lane(model, 0), 127);
    EXPECT_EQ(lane(model, 1), 100);

    bool constant = true;
    EXPECT_EQ(computeCost(model, &constant, 1), 127);
    EXPECT_EQ(computeCost(model, nullptr, 0), 127);
}

TEST(CostModel, KnownBuiltinsAndConstants)
{
    ModelledFunction f("local function f(a) return math.abs(a) end");
    EXPECT_EQ(lane(f.model(), 0), 6);

    // With an entry in the map the same call drops from 6 to 2.
    f.builtins[f.firstCall()] = 1;
    EXPECT_EQ(lane(f.model(), 0), 2);

    // a folded condition keeps only the branch it selects
    ModelledFunction branch("local function f(a) if 1 then g() else g() g() end end");
    branch.foldLiterals();
    EXPECT_EQ(lane(branch.model(), 0), 4);
}

// Seven lanes are left beside the estimate, so a7 uses the topmost one. a8 + 1 still adds its 1 to
// the estimate but must not add a saving to the lane of a7.
TEST(CostModel, ArgumentsFromTheEighthOnAreNotModelled)
{
    ModelledFunction f("local function f(a1, a2, a3, a4, a5, a6, a7, a8) return a7 + 1, a8 + 1 end");

    uint64_t model = f.model();
    EXPECT_EQ(lane(model, 0), 2);
    EXPECT_EQ(lane(model, 7), 1);

    // the eighth argument is an ordinary local, and no lane is left for it
    EXPECT_EQ(model >> 56, 1u);
}
