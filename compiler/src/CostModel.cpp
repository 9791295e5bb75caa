/*
 * Estimates what a syntax tree costs to run, and how much of that goes away when particular
 * arguments are constants. modelCost gives each modelled argument a lane mask and walks the tree:
 * statement visits add to one running result, while model prices expressions recursively and
 * returns a cost with a constancy mask. Masks of locals sit in a shared map that declarations and
 * assignments update, so statements must be visited in source order. Loop bodies are priced apart,
 * then scaled by an iteration count. computeCost finally turns the packed word into a plain number
 * for a given set of constant arguments.
 */
#include "CostModel.h"

#include "CompilerCore.h"

#include <math.h>

#include <limits>

namespace Vorn
{
namespace Compile
{

static constexpr uint64_t kAllConstant = Cost::kAllConstant;

// Adds lane by lane, each lane saturating at 127; lanes never carry into each other.
uint64_t Cost::add(uint64_t x, uint64_t y)
{
    // Both inputs need the top bit of every byte clear: two lanes then sum to at most 254, which
    // stays inside the byte and leaves that bit as the overflow flag.
    uint64_t sum = x + y;
    uint64_t overflow = sum & 0x8080808080808080ull;

    // An overflowed lane's 0x80 becomes 0x80 - 0x01 = 0x7f, which fills the lane. 100 + 50 = 150
    // (0x96) keeps 0x16, and 0x16 | 0x7f gives 127.
    return (sum & 0x7f7f7f7f7f7f7f7full) | (overflow - (overflow >> 7));
}

// Scales the savings lanes along with the estimate, so a saving inside a loop body counts once per
// assumed iteration.
uint64_t Cost::multiply(uint64_t x, unsigned int n)
{
    uint64_t result = 0;

    for (int lane = 0; lane < 8; ++lane)
    {
        uint64_t value = ((x >> (lane * 8)) & 0x7f) * n;
        result |= std::min(value, uint64_t(127)) << (lane * 8);
    }

    return result;
}

Cost Cost::fold(const Cost& x, const Cost& y)
{
    // The masks are ANDed, so a result is constant only under an argument that makes both operands
    // constant. For argument 0 plus a literal the mask is 0xff00 and the model grows by 0x0101:
    // cost 1, saving 1. A sum of two different arguments has mask 0 and saves nothing in either
    // lane.
    Cost result{add(x.model, y.model), x.constant & y.constant};

    // the operation disappears when both operands are constant, or when argument k-1 is
    if (result.constant != kAllConstant)
        result.model = add(result.model, (result.constant & 0x0101010101010101ull) | 1);

    return result;
}

struct CostVisitor : AstVisitor
{
    const DenseHashMap<AstExprCall*, int>& builtins;
    const ExprConstants& constants;

    // Constancy mask per local, in the format of Cost::constant. A local with no entry reads as
    // never constant.
    DenseHashMap<AstLocal*, uint64_t> vars{nullptr};
    Cost result;

    CostVisitor(const DenseHashMap<AstExprCall*, int>& builtins, const ExprConstants& constants)
        : builtins(builtins)
        , constants(constants)
    {
    }

    void add(uint64_t model)
    {
        result.model = Cost::add(result.model, model);
        result.constant = 0;
    }

    // every argument and assignment costs at least one instruction
    static uint64_t atLeastOne(uint64_t model)
    {
        return model <= 1 ? 1 : model;
    }

    Cost modelCall(AstExprCall* expr)
    {
        const int* bfid = builtins.find(expr);
        bool builtin = bfid && *bfid != 0;

        if (builtin && expr->args.size == 0)
            return Cost{2, 0};

        uint64_t model = 0;

        // Arguments are added at their bare cost here, so locals and constants passed to such a
        // builtin are free, unlike in the general case below.
        if (builtin && expr->args.size <= 3)
        {
            model = 2;

            for (AstExpr* arg : expr->args)
                model = Cost::add(model, this->model(arg).model);

            return Cost{model, 0};
        }

        // A call f(a, 1) through a local f costs 0 + 3 + 1 + 1 = 5.
        model = builtin ? 2 : Cost::add(this->model(expr->func).model, 3);

        for (AstExpr* arg : expr->args)
            model = Cost::add(model, atLeastOne(this->model(arg).model));

        // The mask is 0 because the call remains even with constant arguments; savings inside the
        // arguments are still carried in the model's lanes.
        return Cost{model, 0};
    }

    Cost model(AstExpr* node)
    {
        // an entry counts even when an undone pass left it unknown; literals have none and are told apart below,
        // folded or not
        if (constants.findFolded(node))
            return Cost{0, kAllConstant};

        if (AstExprGroup* expr = node->as<AstExprGroup>())
            return model(expr->expr);
        if (AstExprTypeAssertion* expr = node->as<AstExprTypeAssertion>())
            return model(expr->expr);
        if (AstExprInstantiate* expr = node->as<AstExprInstantiate>())
            return model(expr->expr);

        if (node->is<AstExprConstantNil>() || node->is<AstExprConstantBool>() || node->is<AstExprConstantNumber>() ||
            node->is<AstExprConstantInteger>() || node->is<AstExprConstantString>())
            return Cost{0, kAllConstant};

        if (AstExprLocal* expr = node->as<AstExprLocal>())
        {
            // Reading a local costs nothing itself; its mask is what lets an enclosing operation
            // record a saving.
            const uint64_t* mask = vars.find(expr->local);
            return Cost{0, mask ? *mask : 0};
        }

        if (node->is<AstExprGlobal>())
            return Cost{1, 0};
        if (node->is<AstExprVarargs>())
            return Cost{3, 0};
        if (node->is<AstExprFunction>())
            return Cost{10, 0};

        if (AstExprCall* expr = node->as<AstExprCall>())
            return modelCall(expr);

        if (AstExprIndexName* expr = node->as<AstExprIndexName>())
            return Cost{Cost::add(model(expr->expr).model, 1), 0};

        if (AstExprIndexExpr* expr = node->as<AstExprIndexExpr>())
            return Cost{Cost::add(Cost::add(model(expr->expr).model, model(expr->index).model), 1), 0};

        if (AstExprTable* expr = node->as<AstExprTable>())
        {
            uint64_t sum = 10;

            for (const AstExprTable::Item& item : expr->items)
            {
                if (item.key)
                    sum = Cost::add(sum, model(item.key).model);

                sum = Cost::add(sum, Cost::add(model(item.value).model, 1));
            }

            return Cost{sum, 0};
        }

        // The all-constant second operand is neutral in the AND, so the result is constant exactly
        // when the operand is.
        if (AstExprUnary* expr = node->as<AstExprUnary>())
            return Cost::fold(model(expr->expr), Cost{0, kAllConstant});

        if (AstExprBinary* expr = node->as<AstExprBinary>())
            return Cost::fold(model(expr->left), model(expr->right));

        if (AstExprIfElse* expr = node->as<AstExprIfElse>())
        {
            uint64_t sum = Cost::add(model(expr->condition).model, model(expr->trueExpr).model);
            return Cost{Cost::add(Cost::add(sum, model(expr->falseExpr).model), 2), 0};
        }

        if (AstExprInterpString* expr = node->as<AstExprInterpString>())
        {
            uint64_t sum = 3;

            for (AstExpr* item : expr->expressions)
                sum = Cost::add(sum, model(item).model);

            return Cost{sum, 0};
        }

        return Cost{};
    }

    // the cost of a body walked on its own, starting from 0
    uint64_t modelBody(AstStat* body)
    {
        // Only the running result is set aside; changes the body makes to vars remain in force
        // after it.
        Cost saved = result;
        result = Cost{};

        body->visit(this);

        uint64_t model = result.model;
        result = saved;

        return model;
    }

    // a number constant, or NaN, which no trip count accepts
    double getNumber(AstExpr* node, double absent)
    {
        if (!node)
            return absent;

        std::optional<Constant> cv = constants.find(node);
        return cv && cv->type == Constant::Type_Number ? cv->valueNumber : std::numeric_limits<double>::quiet_NaN();
    }

    // loops with unknown bounds are assumed to run a few times
    int getLoopTripCount(AstStatFor* node)
    {
        int tripCount = getTripCount(getNumber(node->from, 0), getNumber(node->to, 0), getNumber(node->step, 1));
        return tripCount < 0 ? 3 : tripCount;
    }

    bool visit(AstExpr* node) override
    {
        // model has already priced the subexpressions, so descending into them would count them
        // twice.
        add(model(node).model);
        return false;
    }

    bool visit(AstStatBlock* node) override
    {
        for (AstStat* stat : node->body)
        {
            stat->visit(this);

            // Statements after one that always terminates cannot run and are left out of the cost.
            if (alwaysTerminates(constants, stat))
                break;
        }

        return false;
    }

    bool visit(AstStatIf* node) override
    {
        // With a known condition only the branch taken is priced, and neither the test nor a jump
        // is charged.
        if (std::optional<Constant> cv = constants.find(node->condition))
        {
            if (!cv->isTruthful())
            {
                if (node->elseBody)
                    node->elseBody->visit(this);
            }
            else
            {
                node->thenBody->visit(this);
            }

            return false;
        }

        // An else-if is charged 1 here and adds its own cost when walked, so if, else-if, else
        // comes to 1 + 2 = 3 before conditions and bodies.
        add(node->elseBody && !node->elseBody->is<AstStatIf>() ? 2 : 1);
        return true;
    }

    void addLoop(AstExpr* condition, AstStat* body)
    {
        uint64_t c = model(condition).model;
        uint64_t b = modelBody(body);

        add(Cost::multiply(Cost::add(c, b), 3));
    }

    bool visit(AstStatWhile* node) override
    {
        addLoop(node->condition, node->body);
        return false;
    }

    bool visit(AstStatRepeat* node) override
    {
        addLoop(node->condition, node->body);
        return false;
    }

    bool visit(AstStatBreak*) override
    {
        add(1);
        return false;
    }

    bool visit(AstStatContinue*) override
    {
        add(1);
        return false;
    }

    bool visit(AstStatLocal* node) override
    {
        // Surplus values are still evaluated and so still priced, though no local takes their
        // mask. After local y = x + 1, with x as argument 0, y has mask 0xff00 and y * 2 later
        // saves 1 in the same lane.
        for (size_t i = 0; i < node->values.size; ++i)
        {
            Cost value = model(node->values.data[i]);

            // the local stays constant with respect to the same arguments
            if (value.constant && i < node->vars.size)
                vars[node->vars.data[i]] = value.constant;

            add(value.model);
        }

        return false;
    }

    bool visit(AstStatFor* node) override
    {
        add(model(node->from).model);
        add(model(node->to).model);

        if (node->step)
            add(model(node->step).model);

        int tripCount = getLoopTripCount(node);
        uint64_t b = modelBody(node->body);

        // The extra 1 is per-iteration overhead: a body of 4 run 10 times costs 50. Capping the
        // count at 127 changes nothing, since any nonzero lane saturates by then.
        add(Cost::multiply(Cost::add(b, 1), unsigned(std::min(tripCount, 127))));
        return false;
    }

    bool visit(AstStatForIn* node) override
    {
        for (AstExpr* value : node->values)
            add(model(value).model);

        uint64_t b = modelBody(node->body);

        add(Cost::multiply(Cost::add(b, 1), 3));
        return false;
    }

    void forgetLocal(AstExpr* target)
    {
        if (AstExprLocal* expr = target->as<AstExprLocal>())
            if (uint64_t* mask = vars.find(expr->local))
                *mask = 0;
    }

    bool visit(AstStatAssign* node) override
    {
        // Masks are cleared before any value is priced, so in x = x + 1 the x on the right already
        // counts as not constant.
        for (AstExpr* var : node->vars)
            forgetLocal(var);

        // Runs to the longer list, so a target without its own value still costs 1: a, b = f()
        // with a local f is 3 + 1 = 4.
        for (size_t i = 0; i < std::max(node->vars.size, node->values.size); ++i)
        {
            uint64_t c = 0;

            if (i < node->vars.size)
                c = Cost::add(c, model(node->vars.data[i]).model);

            if (i < node->values.size)
                c = Cost::add(c, model(node->values.data[i]).model);

            add(atLeastOne(c));
        }

        return false;
    }

    bool visit(AstStatCompoundAssign* node) override
    {
        forgetLocal(node->var);

        add(node->var->is<AstExprLocal>() ? 1 : 2);
        // Returning true lets the walk add the cost of the target and the value on top.
        return true;
    }
};

uint64_t modelCost(
    AstNode* root, AstLocal* const* vars, size_t varCount, const DenseHashMap<AstExprCall*, int>& builtins, const ExprConstants& constants)
{
    CostVisitor visitor{builtins, constants};

    // Argument i owns lane i + 1, since lane 0 holds the total. An eighth argument would need a
    // shift by 64 bits, which is undefined.
    for (size_t i = 0; i < varCount && i < 7; ++i)
        visitor.vars[vars[i]] = 0xffull << (i * 8 + 8);

    root->visit(&visitor);

    return visitor.result.model;
}

uint64_t modelCost(AstNode* root, AstLocal* const* vars, size_t varCount)
{
    // With foldingRan still false, find reports no values: both branches of an if are priced and
    // numeric loops count as 3 iterations even with literal bounds. Literals remain free because
    // model recognises their node types.
    DenseHashMap<AstExprCall*, int> builtins{nullptr};
    ExprConstants constants;

    return modelCost(root, vars, varCount, builtins, constants);
}

int computeCost(uint64_t model, const bool* varsConst, size_t varCount)
{
    int cost = int(model & 0x7f);

    // Once saturated, the true total is lost and subtracting savings from 127 would give a
    // meaningless figure.
    if (cost == 127)
        return cost;

    // A model of 0x0305 is an estimate of 5 with 3 saved by argument 0, so it gives 2 when that
    // argument is constant.
    for (size_t i = 0; i < varCount && i < 7; ++i)
        if (varsConst[i])
            cost -= int((model >> (i * 8 + 8)) & 0x7f);

    return cost;
}

// Only small integers qualify, so the trip count and every loop value are exact.
static bool isSmallInteger(double value)
{
    // The range test must come first: converting NaN or an out-of-range double to int is
    // undefined, and NaN fails the comparison.
    return std::fabs(value) <= 32767 && double(int(value)) == value;
}

int getTripCount(double from, double to, double step)
{
    if (!isSmallInteger(from) || !isSmallInteger(to) || !isSmallInteger(step) || step == 0)
        return -1;

    int ifrom = int(from);
    int ito = int(to);
    int istep = int(step);

    if ((istep < 0 && ifrom < ito) || (istep > 0 && ito < ifrom))
        return 0;

    // Here the quotient cannot be negative, so truncation rounds down: 1 to 10 by 2 gives 9 / 2 +
    // 1 = 5, and 10 to 1 by -3 gives -9 / -3 + 1 = 4.
    return (ito - ifrom) / istep + 1;
}

} // namespace Compile
} // namespace Vorn
