/*
 * Runs the constant-folding passes on a piece of source, so a test can compare what an expression
 * folds to with a short string. Constructing an Analysis parses the source and fills the maps of
 * globals, variables and builtin calls; fold() then works from those maps and stores its results
 * in constants and locals. So fold() has to run before valueOf() can find anything, while
 * callIds() and local() need the constructor only. foldReturn() does the whole round for one
 * source and describes the first returned value.
 */
#pragma once

#include "../../compiler/src/BuiltinFolding.h"
#include "../../compiler/src/Builtins.h"
#include "../../compiler/src/ConstantFolding.h"
#include "../../compiler/src/ValueTracking.h"

#include "Vorn/Parser.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <cmath>
#include <string>
#include <vector>

namespace Vorn::FoldingTest
{

using Compile::Constant;

// The analyses that run before code generation, on one parsed module.
struct Analysis
{
    // Members are built in this order and destroyed in reverse. The name table takes the allocator
    // in its initializer, and the parser gets it for the syntax tree that the maps point into, so
    // it has to stay first.
    Allocator allocator;
    AstNameTable names{allocator};
    ParseResult parsed;

    DenseHashMap<AstName, Compile::Global> globals{AstName()};
    DenseHashMap<AstLocal*, Compile::Variable> variables{nullptr};
    DenseHashMap<AstExprCall*, int> builtins{nullptr};
    DenseHashMap<AstLocal*, Compile::TableConstantKind> tableConstants{nullptr};
    Compile::ExprConstants constants;
    DenseHashMap<AstLocal*, Constant> locals{nullptr};

    CompileOptions options;

    explicit Analysis(const std::string& source, const CompileOptions& compileOptions = {})
        : options(compileOptions)
    {
        parsed = Parser::parse(source.data(), source.size(), names, allocator);
        EXPECT_TRUE(parsed.errors.empty()) << source;

        // The passes share maps, so their order matters: trackValues is given the globals
        // assignMutable has worked on, and analyzeBuiltins takes both globals and variables. A
        // parse error only records a failure; these still run.
        Compile::assignMutable(globals, names, options.mutableGlobalNames);
        Compile::trackValues(globals, variables, parsed.root);
        Compile::analyzeBuiltins(builtins, globals, variables, options, parsed.root, names);
    }

    void fold(bool foldLibraryConstants = true)
    {
        Compile::buildTableConstantMap(tableConstants, variables, parsed.root);
        Compile::foldConstants(constants, variables, locals, &builtins, foldLibraryConstants, options.libraryMemberConstantCallback, parsed.root,
            names, tableConstants, nullptr, nullptr);
    }

    // A later pass over one node, as inlining runs them: no builtins, no library constants.
    void refold(AstNode* node, std::vector<Compile::ExprConstantChange>* exprChanges = nullptr)
    {
        Compile::foldConstants(constants, variables, locals, nullptr, false, nullptr, node, names, tableConstants, exprChanges, nullptr);
    }

    // Expressions of the module's last return statement.
    AstArray<AstExpr*> returned() const
    {
        AstStatBlock* root = parsed.root;
        // The size is tested first because size - 1 has no valid element in an empty body. The
        // cast gives null when the last statement isn't a return.
        AstStatReturn* ret = root->body.size ? root->body.data[root->body.size - 1]->as<AstStatReturn>() : nullptr;
        EXPECT_TRUE(ret) << "the module ends with no return";
        return ret ? ret->list : AstArray<AstExpr*>{};
    }

    Constant valueOf(AstExpr* expr) const
    {
        return constants.find(expr).value_or(Constant{});
    }

    AstLocal* local(const char* name) const
    {
        // The first match in the map's order is returned, so the name should belong to one local
        // in the source.
        for (const auto& [local, v] : variables)
            if (local->name == name)
                return local;

        ADD_FAILURE() << "no local " << name;
        return nullptr;
    }

    // Ids of the module's calls in source order, 0 for an ordinary call.
    std::vector<int> callIds()
    {
        struct Calls : AstVisitor
        {
            std::vector<AstExprCall*> list;

            bool visit(AstExprCall* node) override
            {
                list.push_back(node);
                // Going on into the children lists nested calls too, the outer one first: f(g())
                // gives the id of f, then that of g.
                return true;
            }
        } calls;

        parsed.root->visit(&calls);

        std::vector<int> ids;
        for (AstExprCall* call : calls.list)
        {
            const int* id = builtins.find(call);
            ids.push_back(id ? *id : 0);
        }

        return ids;
    }
};

// A readable form of a constant, so expected values stay short: "nil", "true", "n:3", "s:ab", "v:1,2,0,0", "i:5", "table", "?".
inline std::string describe(const Constant& c)
{
    char buffer[128];

    switch (c.type)
    {
    case Constant::Type_Nil:
        return "nil";
    case Constant::Type_Boolean:
        return c.valueBoolean ? "true" : "false";
    case Constant::Type_Number:
        // Seventeen digits tell any two doubles apart: 3 gives n:3, but 0.1 gives
        // n:0.10000000000000001.
        snprintf(buffer, sizeof(buffer), "n:%.17g", c.valueNumber);
        // the sign of a NaN is not what the tests are about
        return std::isnan(c.valueNumber) ? "n:nan" : buffer;
    case Constant::Type_Integer:
        snprintf(buffer, sizeof(buffer), "i:%lld", (long long)c.valueInteger);
        return buffer;
    case Constant::Type_Vector:
        snprintf(buffer, sizeof(buffer), "v:%.9g,%.9g,%.9g,%.9g", c.valueVector[0], c.valueVector[1], c.valueVector[2], c.valueVector[3]);
        return buffer;
    case Constant::Type_String:
        // Built with the length, so zero bytes inside the string are kept.
        return "s:" + std::string(c.valueString, c.stringLength);
    case Constant::Type_Table:
        return "table";
    default:
        return "?";
    }
}

// The value folding gives the first returned expression of the source.
inline std::string foldReturn(const std::string& source, const CompileOptions& options = {})
{
    Analysis analysis(source, options);
    analysis.fold();

    AstArray<AstExpr*> list = analysis.returned();
    return list.size ? describe(analysis.valueOf(list.data[0])) : "no value";
}

} // namespace Vorn::FoldingTest
