/*
 * Declares the syntax tree of one parsed source text and the visitor that walks it. A concrete
 * node class hands its AstRtti number to the AstNode constructor, and is<T>() and as<T>() compare
 * that number to recover the exact class, while the virtual asExpr, asStat, asType and asAttr
 * recover the category. Children are raw pointers and AstArray views into the arena, so a tree is
 * usable until that arena is reset or destroyed. A walk starts with node->visit(visitor), which
 * consults the visitor overload for that class. The overload's default passes the question up
 * through the category to a general answer.
 */
#pragma once

#include "Vorn/Allocator.h"
#include "Vorn/Lexer.h"
#include "Vorn/Location.h"
#include "Vorn/Variant.h"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace Vorn
{

// Class indices of the syntax-tree classes. Each class gets the next value of the
// counter the first time its initialiser runs before main; the initialiser is guarded,
// so a class is numbered once however many translation units instantiate it. The
// counter is constant-initialised, so it is valid before any initialiser runs. The order
// among the initialisers is unspecified, so no static initialiser may build nodes.
extern int gAstRttiIndex;

// A class template so that its static member can be defined in a header: the linker merges the
// copies from different translation units, which a plain variable definition here would not allow.
template<typename T>
struct AstRtti
{
    // Filled by a run-time increment, so it is not a constant expression. It cannot be a case
    // label or a template argument, and code that chooses by class has to compare values or use
    // as<T>().
    static const int value;
};

// The number depends on the order in which the initialisers happen to run and may change from one
// build to the next. Use it for comparison within the running program and do not store it or
// attach a meaning to its size.
template<typename T>
const int AstRtti<T>::value = ++gAstRttiIndex;

// The declarations below refer to one another in cycles, for example AstAttr to AstExpr and
// AstExprFunction to AstStatBlock. Pointers to incomplete classes are enough for that, but inline
// code here must not look inside a class before its definition.
class AstVisitor;
class AstExpr;
class AstStat;
class AstType;
class AstTypePack;
class AstAttr;
class AstStatBlock;
class AstGenericType;
class AstGenericTypePack;

// Nodes live in the arena and are never deleted, so there is no virtual destructor.
class AstNode
{
public:
    // The index has to be that of the most derived class. The category constructors pass on what
    // they receive, and a concrete class that handed over another class's index would make as<T>()
    // cast to the wrong type.
    AstNode(int classIndex, const Location& location)
        : classIndex(classIndex)
        , location(location)
    {
    }

    // Pure here and left undefined by AstExpr, AstStat, AstType and AstTypePack, which keeps those
    // four abstract. The assertion in is<T>() relies on that to reject them.
    virtual void visit(AstVisitor* visitor) = 0;

    // Category casts are virtual calls because the class index says nothing about inheritance. The
    // base answers null, and a category class overrides just its own cast, so a node answers
    // non-null to one of the four at most.
    virtual AstExpr* asExpr()
    {
        return nullptr;
    }
    virtual AstStat* asStat()
    {
        return nullptr;
    }
    virtual AstType* asType()
    {
        return nullptr;
    }
    virtual AstAttr* asAttr()
    {
        return nullptr;
    }

    // Exact-class tests; categories are recognised with asExpr/asStat/asType/asAttr.
    template<typename T>
    bool is() const
    {
        // Without this check is<AstExpr>() would compile and be false for any node, since AstRtti
        // would give the category a number of its own that no node carries. T must also be a
        // complete type at this point.
        static_assert(!std::is_abstract<T>::value, "categories have no class index; use asExpr, asStat, asType or asAttr");
        // One integer comparison, with no search through base classes: a class derived from T
        // would carry another index and fail the test.
        return classIndex == AstRtti<T>::value;
    }

    // The static_cast checks nothing at run time; the equal class index is what makes it valid.
    // The result is null on a mismatch, so test it before use, as in `if (AstExprCall* call =
    // node->as<AstExprCall>())`.
    template<typename T>
    T* as()
    {
        return is<T>() ? static_cast<T*>(this) : nullptr;
    }

    template<typename T>
    const T* as() const
    {
        return is<T>() ? static_cast<const T*>(this) : nullptr;
    }

    int classIndex;
    Location location;
};

// Nodes declare their small members (flags, operators, styles) first: these fill the padding at the
// end of AstExpr and AstStat, so the most frequent nodes take a word less of the arena.
class AstExpr : public AstNode
{
public:
    AstExpr(int classIndex, const Location& location)
        : AstNode(classIndex, location)
    {
    }

    // Overridden once for the whole category. A new expression class gets it by deriving from
    // AstExpr and still has to supply its own index and visit.
    AstExpr* asExpr() override
    {
        return this;
    }
};

class AstStat : public AstNode
{
public:
    // No statement constructor takes the semicolon flag, so it starts false and has to be set on
    // the finished node by whoever finds the semicolon.
    AstStat(int classIndex, const Location& location)
        : AstNode(classIndex, location)
        , hasSemicolon(false)
    {
    }

    AstStat* asStat() override
    {
        return this;
    }

    bool hasSemicolon;
};

class AstType : public AstNode
{
public:
    AstType(int classIndex, const Location& location)
        : AstNode(classIndex, location)
    {
    }

    AstType* asType() override
    {
        return this;
    }
};

// Type packs answer null to every category cast.
class AstTypePack : public AstNode
{
public:
    AstTypePack(int classIndex, const Location& location)
        : AstNode(classIndex, location)
    {
    }
};

// One local binding: a local variable, parameter, loop variable, local function or class name.
struct AstLocal
{
    AstName name;
    Location location;
    // Another binding, or a chain of them, reached by pointer. It lives in the same kind of
    // storage as this one and is not owned.
    AstLocal* shadow;
    size_t functionDepth;
    unsigned int loopDepth;
    bool isConst;
    // Not a constructor parameter: a binding starts unexported and the flag is raised afterwards.
    bool isExported;
    AstType* annotation;

    // A binding is not a node: it has no class index and no visit, so a visitor is not offered it.
    // Whatever must be done once for a binding has to be done at the node that holds the AstLocal
    // pointer.
    AstLocal(const AstName& name, const Location& location, AstLocal* shadow, size_t functionDepth, unsigned int loopDepth, bool isConst,
        AstType* annotation)
        : name(name)
        , location(location)
        , shadow(shadow)
        , functionDepth(functionDepth)
        , loopDepth(loopDepth)
        , isConst(isConst)
        , isExported(false)
        , annotation(annotation)
    {
    }
};

// Exactly one of the two is set.
struct AstTypeOrPack
{
    // Both start null, so a default-made element is not yet valid and one pointer must be filled
    // in before it is handed on. Readers test which one is non-null; there is no separate tag.
    AstType* type = nullptr;
    AstTypePack* typePack = nullptr;
};

// The default value is a valid empty list: no types and no tail. A list written as `number,
// string, ...any` has types.size 2 and a variadic tail, so the tail must be looked at separately
// from the array.
struct AstTypeList
{
    AstArray<AstType*> types;
    // A trailing variadic or generic pack, or null.
    AstTypePack* tailType = nullptr;
};

using AstArgumentName = std::pair<AstName, Location>;

// The values are bits: Read 1 and Write 2 combine to ReadWrite 3. A test for write access can
// therefore mask with 2, which matches both Write and ReadWrite, but a scoped enum has to be cast
// to uint32_t first.
enum class AstTableAccess : uint32_t
{
    Read = 1,
    Write = 2,
    ReadWrite = 3,
};

// Held by value inside AstTypeTable::props and not a node. The type pointer has no default and
// must be set by whoever fills the entry, while access starts as ReadWrite and accessLocation
// starts empty.
struct AstTableProp
{
    AstName name;
    Location location;
    AstType* type;
    AstTableAccess access = AstTableAccess::ReadWrite;
    std::optional<Location> accessLocation;
};

// Referred to by pointer, with null standing for a table or extern type that has no indexer.
// Neither type pointer has a default, so both must be set when one is created.
struct AstTableIndexer
{
    AstType* indexType;
    AstType* resultType;
    Location location;
    AstTableAccess access = AstTableAccess::ReadWrite;
    std::optional<Location> accessLocation;
};

// Attributes derive straight from AstNode, so asExpr, asStat and asType all answer null for them
// and a visitor is offered them through the general AstNode overload by default. The arguments are
// ordinary expression nodes.
class AstAttr : public AstNode
{
public:
    enum Type : uint32_t
    {
        Checked,
        Native,
        Deprecated,
        DebugNoinline,
        Unknown,
    };

    // Each text is optional, so a text that was not given can be told from one that was given
    // empty. A default-made value says not deprecated, with no texts.
    struct DeprecatedInfo
    {
        bool deprecated = false;
        std::optional<std::string> use;
        std::optional<std::string> reason;
    };

    AstAttr(const Location& location, Type type, const AstArray<AstExpr*>& args);
    AstAttr(const Location& location, Type type, const AstArray<AstExpr*>& args, AstName name);

    AstAttr* asAttr() override
    {
        return this;
    }

    void visit(AstVisitor* visitor) override;

    // Returned by value and not kept in the node: it contains std::string, whose destructor is not
    // trivial, and Allocator::alloc refuses to place such a type in the arena. Callers that need
    // it often should hold on to the result.
    DeprecatedInfo deprecatedInfo() const;

    Type type;
    AstArray<AstExpr*> args;
    AstName name;
};

// Declares a type parameter and is not itself an AstType, so asType() gives null for it. For the
// same reason the default visitor answers true here, where it answers false for type annotations.
class AstGenericType : public AstNode
{
public:
    AstGenericType(const Location& location, AstName name, AstType* defaultValue = nullptr);

    void visit(AstVisitor* visitor) override;

    AstName name;
    // Null when the parameter has no default, which is also the constructor's default argument.
    AstType* defaultValue;
};

// The counterpart for pack parameters. It is a separate class because its default is an
// AstTypePack, which is unrelated to AstType in the class hierarchy and could not share the same
// field.
class AstGenericTypePack : public AstNode
{
public:
    AstGenericTypePack(const Location& location, AstName name, AstTypePack* defaultValue = nullptr);

    void visit(AstVisitor* visitor) override;

    AstName name;
    AstTypePack* defaultValue;
};

// ---------------------------------------------------------------------------------------
// Expressions
// ---------------------------------------------------------------------------------------

class AstExprGroup : public AstExpr
{
public:
    // The grouping stays in the tree as a wrapper. For `(x)` the test is<AstExprLocal>() fails on
    // this node even when the inner expression is a local, so code that wants to look through
    // parentheses must step into expr itself, in a loop if they can be nested.
    AstExprGroup(const Location& location, AstExpr* expr);

    void visit(AstVisitor* visitor) override;

    AstExpr* expr;
};

// Carries no data beyond the location: the class index is the whole value.
class AstExprConstantNil : public AstExpr
{
public:
    explicit AstExprConstantNil(const Location& location);

    void visit(AstVisitor* visitor) override;
};

class AstExprConstantBool : public AstExpr
{
public:
    AstExprConstantBool(const Location& location, bool value);

    void visit(AstVisitor* visitor) override;

    bool value;
};

// Travels with the literal's node, so a literal that could not be converted still has a place in
// the tree. Check it before relying on the value. As an example of Imprecise, 9007199254740993 is
// 2^53 + 1, and the nearest double is 9007199254740992.
enum class ConstantNumberParseResult
{
    Ok = 0,
    // The literal's value is not exactly representable as a double.
    Imprecise = 1,
    Malformed = 2,
    BinOverflow = 3,
    HexOverflow = 4,
    IntOverflow = 5,
};

class AstExprConstantNumber : public AstExpr
{
public:
    // The result defaults to Ok, so a caller that knows about a conversion problem must pass it
    // explicitly or it is lost.
    AstExprConstantNumber(const Location& location, double value, ConstantNumberParseResult parseResult = ConstantNumberParseResult::Ok)
        : AstExpr(AstRtti<AstExprConstantNumber>::value, location)
        , parseResult(parseResult)
        , value(value)
    {
    }

    void visit(AstVisitor* visitor) override;

    ConstantNumberParseResult parseResult;
    double value;
};

// A class of its own, so as<AstExprConstantNumber>() gives null for it and code that handles
// numeric literals has to test for both. The value keeps all 64 bits: 2^53 + 1 is held exactly
// here, but would be rounded in a double.
class AstExprConstantInteger : public AstExpr
{
public:
    AstExprConstantInteger(const Location& location, int64_t value, ConstantNumberParseResult parseResult = ConstantNumberParseResult::Ok);

    void visit(AstVisitor* visitor) override;

    ConstantNumberParseResult parseResult;
    int64_t value;
};

// Covers string literals and also the keys of record items: in `{a = 1}` the key is such a node
// with the style Unquoted. Code that looks for literals the user wrote must check the style.
class AstExprConstantString : public AstExpr
{
public:
    // The values are explicit and not contiguous, so they should not be used as indices into a
    // three-element table.
    enum QuoteStyle : uint32_t
    {
        // In single or double quotes.
        QuotedSimple = 0,
        // Long brackets.
        QuotedRaw = 2,
        // A record key the parser made from a name.
        Unquoted = 3,
    };

    // Copying the AstArray copies a pointer and a size, not the characters. The bytes must already
    // be in storage that lives as long as the node, and size, not the terminator, gives the length
    // when the text itself contains a NUL.
    AstExprConstantString(const Location& location, const AstArray<char>& value, QuoteStyle quoteStyle)
        : AstExpr(AstRtti<AstExprConstantString>::value, location)
        , quoteStyle(quoteStyle)
        , value(value)
    {
    }

    void visit(AstVisitor* visitor) override;

    bool isQuoted() const;

    QuoteStyle quoteStyle;
    // The decoded bytes, NUL-terminated beyond size.
    AstArray<char> value;
};

// Refers to the binding and not to its name. Two locals that share a name are different AstLocal
// objects, so compare the pointers to find out whether two expressions mean the same variable.
class AstExprLocal : public AstExpr
{
public:
    // The upvalue flag belongs to this use and not to the binding: the same AstLocal can be named
    // directly in its own function and as an upvalue in a nested one.
    AstExprLocal(const Location& location, AstLocal* local, bool upvalue)
        : AstExpr(AstRtti<AstExprLocal>::value, location)
        , upvalue(upvalue)
        , local(local)
    {
    }

    void visit(AstVisitor* visitor) override;

    // The local belongs to an enclosing function.
    bool upvalue;
    AstLocal* local;
};

// Unlike a local there is no binding object behind it. The name is all there is, so uses of the
// same global are matched by name.
class AstExprGlobal : public AstExpr
{
public:
    AstExprGlobal(const Location& location, const AstName& name)
        : AstExpr(AstRtti<AstExprGlobal>::value, location)
        , name(name)
    {
    }

    void visit(AstVisitor* visitor) override;

    AstName name;
};

// Does not say which function's variable arguments are meant. A walker that needs to know must
// keep track of the enclosing AstExprFunction.
class AstExprVarargs : public AstExpr
{
public:
    explicit AstExprVarargs(const Location& location);

    void visit(AstVisitor* visitor) override;
};

class AstExprCall : public AstExpr
{
public:
    // The parameters do not come in the order of the members. Members are initialised in their
    // declaration order whatever the initialiser list says, so the list follows the declarations;
    // move both together when the layout changes.
    AstExprCall(const Location& location, AstExpr* func, const AstArray<AstExpr*>& args, bool self, const AstArray<AstTypeOrPack>& typeArguments,
        const Location& argLocation)
        : AstExpr(AstRtti<AstExprCall>::value, location)
        , self(self)
        , func(func)
        , typeArguments(typeArguments)
        , args(args)
        , argLocation(argLocation)
    {
    }

    // The type arguments are not visited.
    void visit(AstVisitor* visitor) override;

    // A method call written with ":".
    bool self;
    AstExpr* func;
    // Held by value and absent from the walk, so a pass that needs the types written at a call has
    // to go through this array itself and check which pointer of each element is set.
    AstArray<AstTypeOrPack> typeArguments;
    AstArray<AstExpr*> args;
    Location argLocation;
};

// The key is a name and not an expression, so there is no child node for it and a visitor learns
// of it from this node alone. Its own range is kept in indexLocation, as location describes the
// node as a whole.
class AstExprIndexName : public AstExpr
{
public:
    AstExprIndexName(
        const Location& location, AstExpr* expr, const AstName& index, const Location& indexLocation, const Position& opPosition, char op)
        : AstExpr(AstRtti<AstExprIndexName>::value, location)
        , op(op)
        , expr(expr)
        , index(index)
        , indexLocation(indexLocation)
        , opPosition(opPosition)
    {
    }

    void visit(AstVisitor* visitor) override;

    // '.' or ':'
    char op;
    AstExpr* expr;
    AstName index;
    Location indexLocation;
    // A position and not a range: the operator is a single character, so its start says
    // everything.
    Position opPosition;
};

// Here the key is a full expression node, in contrast to AstExprIndexName. Code that treats both
// forms of access alike has to handle the two classes separately.
class AstExprIndexExpr : public AstExpr
{
public:
    AstExprIndexExpr(const Location& location, AstExpr* expr, AstExpr* index);

    void visit(AstVisitor* visitor) override;

    AstExpr* expr;
    AstExpr* index;
};

// Used for more than function expressions: function statements, local functions, class methods and
// type functions all hold one, and the main chunk is represented as one too. A pass that acts on
// this class therefore acts on all of these.
class AstExprFunction : public AstExpr
{
public:
    // The annotations default to null and argLocation to empty, so readers must allow for a
    // function without them. The arrays are passed as views, and their elements must outlive the
    // call.
    AstExprFunction(const Location& location, const AstArray<AstAttr*>& attributes, const AstArray<AstGenericType*>& generics,
        const AstArray<AstGenericTypePack*>& genericPacks, AstLocal* self, const AstArray<AstLocal*>& args, bool vararg,
        const Location& varargLocation, AstStatBlock* body, size_t functionDepth, const AstName& debugName, AstTypePack* returnAnnotation = nullptr,
        AstTypePack* varargAnnotation = nullptr, const std::optional<Location>& argLocation = std::nullopt);

    // Parameter annotations, vararg annotation, return annotation, body; attributes,
    // generics and self are not visited.
    void visit(AstVisitor* visitor) override;

    bool hasNativeAttribute() const;
    bool hasAttribute(AstAttr::Type attributeType) const;
    AstAttr* getAttribute(AstAttr::Type attributeType) const;

    AstArray<AstAttr*> attributes;
    AstArray<AstGenericType*> generics;
    AstArray<AstGenericTypePack*> genericPacks;
    // The implicit self of a method, or null.
    AstLocal* self;
    AstArray<AstLocal*> args;
    AstTypePack* returnAnnotation;
    // The flag to test for variable arguments. varargLocation is a plain Location with no empty
    // state, so it cannot answer the question by itself.
    bool vararg;
    Location varargLocation;
    AstTypePack* varargAnnotation;
    AstStatBlock* body;
    // 0 for the main chunk.
    size_t functionDepth;
    AstName debugName;
    std::optional<Location> argLocation;
};

class AstExprTable : public AstExpr
{
public:
    // Items lie by value in the items array and are not nodes; a visitor sees the key and value
    // expressions but not which item they belong to. For `{10, x = 20, 30}` there are three items,
    // of kinds List, Record and List, and the middle one alone has a key.
    struct Item
    {
        enum Kind : uint32_t
        {
            // A positional value.
            List = 0,
            // name = value; the key is an unquoted constant string made from the name.
            Record = 1,
            // [key] = value
            General = 2,
        };

        Kind kind;
        // Null for List.
        AstExpr* key;
        AstExpr* value;
    };

    AstExprTable(const Location& location, const AstArray<Item>& items);

    void visit(AstVisitor* visitor) override;

    // The value of the first Record item whose key text is the given one.
    std::optional<AstExpr*> getRecord(const char* key) const;

    AstArray<Item> items;
};

class AstExprUnary : public AstExpr
{
public:
    // The enumerators are scoped by the class name but convert to integers freely. Not here and
    // Add in AstExprBinary are both 0, so an operator stored as a bare number no longer tells
    // which enum it came from.
    enum Op : uint32_t
    {
        Not,
        Minus,
        Len,
    };

    AstExprUnary(const Location& location, Op op, AstExpr* expr);

    void visit(AstVisitor* visitor) override;

    Op op;
    AstExpr* expr;
};

// The enum type selects between this overload and the one for binary operators. An integer does
// not convert to an enum by itself, so an operator kept as a number has to be cast to the right
// enum first.
std::string toString(AstExprUnary::Op op);

// Holds exactly two operands, so a chain needs a node per operator: `a + b + c + d` makes three
// nodes nested in each other. A recursive pass over a long chain uses stack in proportion to its
// length.
class AstExprBinary : public AstExpr
{
public:
    // The order forms groups: arithmetic and concatenation take 0 to 7, comparisons 8 to 13, And
    // and Or 14 and 15. Inserting an operator shifts all that follow it, so any table or range
    // test built on the values has to change along with it.
    enum Op : uint32_t
    {
        Add,
        Sub,
        Mul,
        Div,
        FloorDiv,
        Mod,
        Pow,
        Concat,
        CompareNe,
        CompareEq,
        CompareLt,
        CompareLe,
        CompareGt,
        CompareGe,
        And,
        Or,
    };

    AstExprBinary(const Location& location, Op op, AstExpr* left, AstExpr* right)
        : AstExpr(AstRtti<AstExprBinary>::value, location)
        , op(op)
        , left(left)
        , right(right)
    {
    }

    void visit(AstVisitor* visitor) override;

    Op op;
    AstExpr* left;
    AstExpr* right;
};

std::string toString(AstExprBinary::Op op);

// The annotation is a type, so the default visitor walks the expression but does not enter the
// annotation. A pass that needs the asserted type can read it from this node.
class AstExprTypeAssertion : public AstExpr
{
public:
    AstExprTypeAssertion(const Location& location, AstExpr* expr, AstType* annotation);

    void visit(AstVisitor* visitor) override;

    AstExpr* expr;
    AstType* annotation;
};

// An expression, and so a different class from AstStatIf: its branches are expressions and not
// blocks. The two flags are kept apart from the branch pointers, so do not infer one from the
// other.
class AstExprIfElse : public AstExpr
{
public:
    AstExprIfElse(const Location& location, AstExpr* condition, bool hasThen, AstExpr* trueExpr, bool hasElse, AstExpr* falseExpr);

    void visit(AstVisitor* visitor) override;

    AstExpr* condition;
    bool hasThen;
    AstExpr* trueExpr;
    bool hasElse;
    AstExpr* falseExpr;
};

// Literal pieces and expressions alternate, beginning and ending with a piece. Text a, expression
// x, text b, expression y gives two expressions and three strings: a, b and an empty one. To
// rebuild it, take strings[i] then expressions[i] for each i and finish with the last string.
class AstExprInterpString : public AstExpr
{
public:
    AstExprInterpString(const Location& location, const AstArray<AstArray<char>>& strings, const AstArray<AstExpr*>& expressions);

    // Only the expressions are nodes.
    void visit(AstVisitor* visitor) override;

    // One more literal piece than there are expressions.
    AstArray<AstArray<char>> strings;
    AstArray<AstExpr*> expressions;
};

// Applies type arguments to an expression without calling it. Type arguments that belong to a call
// are found in AstExprCall::typeArguments, so a pass that collects them has to look in both
// classes.
class AstExprInstantiate : public AstExpr
{
public:
    AstExprInstantiate(const Location& location, AstExpr* expr, const AstArray<AstTypeOrPack>& typeArguments);

    void visit(AstVisitor* visitor) override;

    AstExpr* expr;
    AstArray<AstTypeOrPack> typeArguments;
};

// Stands in for an expression that failed to parse.
class AstExprError : public AstExpr
{
public:
    // Because this is an AstExpr, a parent can hold it wherever an expression is expected, and
    // passes need no null child for a failed parse. They do have to expect this class among the
    // operands.
    AstExprError(const Location& location, const AstArray<AstExpr*>& expressions, unsigned messageIndex);

    void visit(AstVisitor* visitor) override;

    // Salvaged from the failed construct.
    AstArray<AstExpr*> expressions;
    // Index of the error in the parse result's error list.
    unsigned messageIndex;
};

// ---------------------------------------------------------------------------------------
// Statements
// ---------------------------------------------------------------------------------------

class AstStatBlock : public AstStat
{
public:
    // The closing keyword counts as found unless the caller says otherwise. An empty block is
    // still a node, with body.size 0.
    AstStatBlock(const Location& location, const AstArray<AstStat*>& body, bool hasEnd = true)
        : AstStat(AstRtti<AstStatBlock>::value, location)
        , hasEnd(hasEnd)
        , body(body)
    {
    }

    void visit(AstVisitor* visitor) override;

    // The closing keyword was found.
    bool hasEnd;
    AstArray<AstStat*> body;
};

// A chain nests through elseBody: for `if a ... elseif b ... else ...` the node for a holds the
// node for b, which holds the final block. The field is typed AstStat because it takes both forms,
// so use as<AstStatIf>() to tell them apart after checking for null.
class AstStatIf : public AstStat
{
public:
    AstStatIf(const Location& location, AstExpr* condition, AstStatBlock* thenBody, AstStat* elseBody, const std::optional<Location>& thenLocation,
        const std::optional<Location>& elseLocation)
        : AstStat(AstRtti<AstStatIf>::value, location)
        , condition(condition)
        , thenBody(thenBody)
        , elseBody(elseBody)
        , thenLocation(thenLocation)
        , elseLocation(elseLocation)
    {
    }

    void visit(AstVisitor* visitor) override;

    AstExpr* condition;
    AstStatBlock* thenBody;
    // A block for "else", a nested AstStatIf for "elseif", or null.
    AstStat* elseBody;
    std::optional<Location> thenLocation;
    std::optional<Location> elseLocation;
};

// hasDo tells whether the keyword is there; doLocation has no empty state and cannot tell by
// itself.
class AstStatWhile : public AstStat
{
public:
    AstStatWhile(const Location& location, AstExpr* condition, AstStatBlock* body, bool hasDo, const Location& doLocation);

    void visit(AstVisitor* visitor) override;

    bool hasDo;
    AstExpr* condition;
    AstStatBlock* body;
    Location doLocation;
};

// The members are declared condition first, but the source has the body first. A pass that depends
// on source order should follow the order of visit and not that of the fields.
class AstStatRepeat : public AstStat
{
public:
    AstStatRepeat(const Location& location, AstExpr* condition, AstStatBlock* body, bool hasUntil);

    // The body comes before the condition.
    void visit(AstVisitor* visitor) override;

    bool hasUntil;
    AstExpr* condition;
    AstStatBlock* body;
};

// Holds no link to the loop it leaves. A pass that needs the target must remember the enclosing
// loops as it descends and forget them when it enters a nested function.
class AstStatBreak : public AstStat
{
public:
    explicit AstStatBreak(const Location& location);

    void visit(AstVisitor* visitor) override;
};

// Like a break, it does not name its loop, which has to be known from the surrounding walk.
class AstStatContinue : public AstStat
{
public:
    explicit AstStatContinue(const Location& location);

    void visit(AstVisitor* visitor) override;
};

// A return without values has an empty list, not a null one, so iterating needs no special case.
class AstStatReturn : public AstStat
{
public:
    AstStatReturn(const Location& location, const AstArray<AstExpr*>& list)
        : AstStat(AstRtti<AstStatReturn>::value, location)
        , list(list)
    {
    }

    void visit(AstVisitor* visitor) override;

    AstArray<AstExpr*> list;
};

// Adapts an expression to a place in a block: AstStatBlock::body holds AstStat pointers and an
// AstExpr is not one.
class AstStatExpr : public AstStat
{
public:
    AstStatExpr(const Location& location, AstExpr* expr)
        : AstStat(AstRtti<AstStatExpr>::value, location)
        , expr(expr)
    {
    }

    void visit(AstVisitor* visitor) override;

    AstExpr* expr;
};

// The two arrays need not have the same size: `local a, b = f()` has two vars and one value, and
// `local a` has no values at all. Check against values.size before using the index of a variable
// in it.
class AstStatLocal : public AstStat
{
public:
    // isExported starts false, and localKeywordLocation starts empty. Neither can be passed here,
    // so both are filled in after the node exists.
    AstStatLocal(const Location& location, const AstArray<AstLocal*>& vars, const AstArray<AstExpr*>& values,
        const std::optional<Location>& equalsSignLocation, bool isConst = false)
        : AstStat(AstRtti<AstStatLocal>::value, location)
        , isConst(isConst)
        , isExported(false)
        , vars(vars)
        , values(values)
        , equalsSignLocation(equalsSignLocation)
    {
    }

    // Variable annotations first, then the values.
    void visit(AstVisitor* visitor) override;

    bool isConst;
    // Set by the export parser.
    bool isExported;
    AstArray<AstLocal*> vars;
    AstArray<AstExpr*> values;
    // The "local" or "const" keyword that followed "export".
    std::optional<Location> localKeywordLocation;
    std::optional<Location> equalsSignLocation;
};

// One loop variable and up to three controlling expressions. The step is an optional child, so
// code that handles from, to and step alike must test it for null.
class AstStatFor : public AstStat
{
public:
    AstStatFor(const Location& location, AstLocal* var, AstExpr* from, AstExpr* to, AstExpr* step, AstStatBlock* body, bool hasDo,
        const Location& doLocation);

    void visit(AstVisitor* visitor) override;

    bool hasDo;
    AstLocal* var;
    AstExpr* from;
    AstExpr* to;
    // Null without a step.
    AstExpr* step;
    AstStatBlock* body;
    Location doLocation;
};

// The number of variables is independent of the number of values: `for k, v in t` has two vars and
// one value. As with the other loops, hasIn and hasDo, and not the locations, tell whether the
// keywords were there.
class AstStatForIn : public AstStat
{
public:
    AstStatForIn(const Location& location, const AstArray<AstLocal*>& vars, const AstArray<AstExpr*>& values, AstStatBlock* body, bool hasIn,
        const Location& inLocation, bool hasDo, const Location& doLocation);

    void visit(AstVisitor* visitor) override;

    bool hasIn;
    bool hasDo;
    AstArray<AstLocal*> vars;
    AstArray<AstExpr*> values;
    AstStatBlock* body;
    Location inLocation;
    Location doLocation;
};

// Targets are typed as plain expressions, so the class does not ensure that they can be assigned
// to; isLValue is the test for that. The arrays can differ in size, as in `a, b = f()`.
class AstStatAssign : public AstStat
{
public:
    AstStatAssign(const Location& location, const AstArray<AstExpr*>& vars, const AstArray<AstExpr*>& values)
        : AstStat(AstRtti<AstStatAssign>::value, location)
        , vars(vars)
        , values(values)
    {
    }

    void visit(AstVisitor* visitor) override;

    AstArray<AstExpr*> vars;
    AstArray<AstExpr*> values;
};

// The operator is taken from the binary enum without a binary node being made. The target stands
// in the tree once although it is both read and written: `t[f()] += 1` contains a single call, so
// rewriting it as a plain assignment must not duplicate that call.
class AstStatCompoundAssign : public AstStat
{
public:
    AstStatCompoundAssign(const Location& location, AstExprBinary::Op op, AstExpr* var, AstExpr* value);

    void visit(AstVisitor* visitor) override;

    AstExprBinary::Op op;
    AstExpr* var;
    AstExpr* value;
};

// Assigns a function to an existing kind of target and creates no binding, which is why its name
// is an expression. Compare AstStatLocalFunction, where the name is an AstLocal.
class AstStatFunction : public AstStat
{
public:
    AstStatFunction(const Location& location, AstExpr* name, AstExprFunction* func);

    void visit(AstVisitor* visitor) override;

    // The target: a global, a local or an index expression.
    AstExpr* name;
    AstExprFunction* func;
};

// Creates the binding that the function is stored in. Uses of the name inside the body can refer
// to this same AstLocal, which is how recursion shows in the tree.
class AstStatLocalFunction : public AstStat
{
public:
    AstStatLocalFunction(const Location& location, AstLocal* name, AstExprFunction* func, bool isConst = false,
        const Position& constKeywordBegin = Position::missing());

    void visit(AstVisitor* visitor) override;

    bool isConst;
    AstLocal* name;
    AstExprFunction* func;
    // Where the keyword of a constant local function begins; the absent position otherwise.
    Position constKeywordBegin;
};

// Type parameters and pack parameters are kept in two arrays, so the arrays alone do not give
// their order relative to one another. The locations of the nodes do.
class AstStatTypeAlias : public AstStat
{
public:
    AstStatTypeAlias(const Location& location, const AstName& name, const Location& nameLocation, const AstArray<AstGenericType*>& generics,
        const AstArray<AstGenericTypePack*>& genericPacks, AstType* type, bool exported);

    void visit(AstVisitor* visitor) override;

    AstName name;
    Location nameLocation;
    AstArray<AstGenericType*> generics;
    AstArray<AstGenericTypePack*> genericPacks;
    AstType* type;
    bool exported;
};

// The body is an ordinary AstExprFunction, so a visitor that acts on functions meets it as well. A
// pass meant for run-time code alone should stop at this statement by returning false.
class AstStatTypeFunction : public AstStat
{
public:
    AstStatTypeFunction(
        const Location& location, const AstName& name, const Location& nameLocation, AstExprFunction* body, bool exported, bool hasErrors);

    void visit(AstVisitor* visitor) override;

    AstName name;
    Location nameLocation;
    AstExprFunction* body;
    bool exported;
    // Parsing the body added errors to the parse result.
    bool hasErrors;
};

// Gives a type to a name without any value, so there is no expression below it. Since types are
// not entered by default, a plain walk finds nothing further here.
class AstStatDeclareGlobal : public AstStat
{
public:
    AstStatDeclareGlobal(const Location& location, const AstName& name, const Location& nameLocation, AstType* type);

    void visit(AstVisitor* visitor) override;

    AstName name;
    Location nameLocation;
    AstType* type;
};

// Describes a signature without a body. That is why the parameters are types and pairs of name and
// location, and not AstLocal objects as in AstExprFunction: there is no code in which they could
// be used.
class AstStatDeclareFunction : public AstStat
{
public:
    AstStatDeclareFunction(const Location& location, const AstName& name, const Location& nameLocation, const AstArray<AstGenericType*>& generics,
        const AstArray<AstGenericTypePack*>& genericPacks, const AstTypeList& params, const AstArray<AstArgumentName>& paramNames, bool vararg,
        const Location& varargLocation, AstTypePack* retTypes);

    // The form for declarations that carry attributes; the other constructor has no parameter for
    // them.
    AstStatDeclareFunction(const Location& location, const AstArray<AstAttr*>& attributes, const AstName& name, const Location& nameLocation,
        const AstArray<AstGenericType*>& generics, const AstArray<AstGenericTypePack*>& genericPacks, const AstTypeList& params,
        const AstArray<AstArgumentName>& paramNames, bool vararg, const Location& varargLocation, AstTypePack* retTypes);

    void visit(AstVisitor* visitor) override;

    bool isCheckedFunction() const;
    bool hasAttribute(AstAttr::Type attributeType) const;
    AstAttr* getAttribute(AstAttr::Type attributeType) const;

    AstArray<AstAttr*> attributes;
    AstName name;
    Location nameLocation;
    AstArray<AstGenericType*> generics;
    AstArray<AstGenericTypePack*> genericPacks;
    AstTypeList params;
    AstArray<AstArgumentName> paramNames;
    bool vararg;
    Location varargLocation;
    AstTypePack* retTypes;
};

// A public property of a class declaration.
struct AstClassProperty
{
    Location publicLocation;
    AstName name;
    Location nameLocation;
    std::optional<Location> colonLocation;
    // Null without an annotation.
    AstType* annotation;
};

// Not a node and held by value in a member variant, so a visitor is offered the method through
// func. The name and the public marker are to be read from the AstStatClass that holds the member.
struct AstClassMethod
{
    // Present when the method was declared public.
    std::optional<Location> publicLocation;
    Location functionLocation;
    AstName name;
    Location nameLocation;
    AstExprFunction* func;
};

using AstClassMember = Variant<AstClassProperty, AstClassMethod>;

// The class name is a binding, so expressions that mention the class can point at the same
// AstLocal. Members keep one array for both kinds, and each element's variant has to be asked
// which kind it holds.
class AstStatClass : public AstStat
{
public:
    AstStatClass(const Location& location, AstLocal* local, const AstArray<AstClassMember>& members, bool exported);

    // Property annotations and method functions, in member order.
    void visit(AstVisitor* visitor) override;

    AstLocal* local;
    AstArray<AstClassMember> members;
    // Declared through the export parser.
    bool exported;
};

struct AstDeclaredExternTypeProperty
{
    AstName name;
    Location nameLocation;
    // An AstTypeFunction for a method.
    AstType* ty = nullptr;
    // Tells a method from a property whose type merely happens to be a function type; in both
    // cases ty can be an AstTypeFunction, so the class of ty does not settle it.
    bool isMethod = false;
    Location location;
    AstTableAccess access = AstTableAccess::ReadWrite;
};

// Without a parent type superName is empty, and without an indexer the pointer is null. A pass
// that needs the indexer's types must read them from this node.
class AstStatDeclareExternType : public AstStat
{
public:
    AstStatDeclareExternType(const Location& location, const AstName& name, std::optional<AstName> superName,
        const AstArray<AstDeclaredExternTypeProperty>& props, AstTableIndexer* indexer = nullptr);

    // Only the property types; the indexer is not visited.
    void visit(AstVisitor* visitor) override;

    AstName name;
    std::optional<AstName> superName;
    AstArray<AstDeclaredExternTypeProperty> props;
    AstTableIndexer* indexer;
};

// Stands in for a statement that failed to parse.
class AstStatError : public AstStat
{
public:
    // The salvaged parts are sorted into two arrays by category, so their order relative to one
    // another is found by comparing locations.
    AstStatError(const Location& location, const AstArray<AstExpr*>& expressions, const AstArray<AstStat*>& statements, unsigned messageIndex);

    void visit(AstVisitor* visitor) override;

    AstArray<AstExpr*> expressions;
    AstArray<AstStat*> statements;
    // Index of the error in the parse result's error list.
    unsigned messageIndex;
};

// ---------------------------------------------------------------------------------------
// Type annotations and type packs
// ---------------------------------------------------------------------------------------

class AstTypeReference : public AstType
{
public:
    // hasParameterList is passed separately because the array cannot express it: `T` and `T<>`
    // both have no parameters, but the second has a list. `M.T<number>` has the prefix M, the name
    // T and one parameter.
    AstTypeReference(const Location& location, std::optional<AstName> prefix, AstName name, std::optional<Location> prefixLocation,
        const Location& nameLocation, bool hasParameterList = false, const AstArray<AstTypeOrPack>& parameters = {}, AstLocal* prefixLocal = nullptr);

    void visit(AstVisitor* visitor) override;

    // A "<" parameter list was written.
    bool hasParameterList;
    std::optional<AstName> prefix;
    std::optional<Location> prefixLocation;
    // The local the prefix names, when it is tracked; null otherwise.
    AstLocal* prefixLocal;
    AstName name;
    Location nameLocation;
    AstArray<AstTypeOrPack> parameters;
};

// Properties are stored by value and are not nodes, so their names and access are seen on this
// node alone. The indexer stands apart from them and is null when there is none.
class AstTypeTable : public AstType
{
public:
    AstTypeTable(const Location& location, const AstArray<AstTableProp>& props, AstTableIndexer* indexer = nullptr);

    void visit(AstVisitor* visitor) override;

    AstArray<AstTableProp> props;
    AstTableIndexer* indexer;
};

// argNames holds optional entries because an argument of a function type may lack a name: in `(x:
// number, string) -> ()` the first has one and the second does not. Test an entry before reading
// it.
class AstTypeFunction : public AstType
{
public:
    AstTypeFunction(const Location& location, const AstArray<AstGenericType*>& generics, const AstArray<AstGenericTypePack*>& genericPacks,
        const AstTypeList& argTypes, const AstArray<std::optional<AstArgumentName>>& argNames, AstTypePack* returnTypes);

    AstTypeFunction(const Location& location, const AstArray<AstAttr*>& attributes, const AstArray<AstGenericType*>& generics,
        const AstArray<AstGenericTypePack*>& genericPacks, const AstTypeList& argTypes, const AstArray<std::optional<AstArgumentName>>& argNames,
        AstTypePack* returnTypes);

    void visit(AstVisitor* visitor) override;

    bool isCheckedFunction() const;
    bool hasAttribute(AstAttr::Type attributeType) const;
    AstAttr* getAttribute(AstAttr::Type attributeType) const;

    AstArray<AstAttr*> attributes;
    AstArray<AstGenericType*> generics;
    AstArray<AstGenericTypePack*> genericPacks;
    AstTypeList argTypes;
    AstArray<std::optional<AstArgumentName>> argNames;
    AstTypePack* returnTypes;
};

// Puts an expression inside a type. As the default visitor does not enter types, a walk that
// counts uses of locals or globals misses this expression unless it overrides the visitor for this
// class.
class AstTypeTypeof : public AstType
{
public:
    AstTypeTypeof(const Location& location, AstExpr* expr);

    void visit(AstVisitor* visitor) override;

    AstExpr* expr;
};

// The "?" of an optional type, kept as a member of an AstTypeUnion.
class AstTypeOptional : public AstType
{
public:
    // Stores no inner type. `T?` is a union of T and this marker, so code that handles a union has
    // to expect a member that stands for nil and not for a type written out by the user.
    explicit AstTypeOptional(const Location& location);

    void visit(AstVisitor* visitor) override;
};

// The members form one flat array, so `A | B | C` fits in a single node with three types and needs
// no nesting in pairs.
class AstTypeUnion : public AstType
{
public:
    AstTypeUnion(const Location& location, const AstArray<AstType*>& types);

    void visit(AstVisitor* visitor) override;

    AstArray<AstType*> types;
};

// The same shape as AstTypeUnion but an unrelated class, so as<AstTypeUnion>() does not match it
// and the two meanings cannot be confused by a cast.
class AstTypeIntersection : public AstType
{
public:
    AstTypeIntersection(const Location& location, const AstArray<AstType*>& types);

    void visit(AstVisitor* visitor) override;

    AstArray<AstType*> types;
};

class AstTypeSingletonBool : public AstType
{
public:
    AstTypeSingletonBool(const Location& location, bool value);

    void visit(AstVisitor* visitor) override;

    bool value;
};

// The text is a view with an explicit length, as in AstExprConstantString. Compare by size and
// bytes so that a NUL within the text does not cut it short.
class AstTypeSingletonString : public AstType
{
public:
    AstTypeSingletonString(const Location& location, const AstArray<char>& value);

    void visit(AstVisitor* visitor) override;

    AstArray<char> value;
};

// Keeps the parentheses of a type in the tree. As with AstExprGroup, class tests see the wrapper,
// so step into type to examine what it encloses.
class AstTypeGroup : public AstType
{
public:
    AstTypeGroup(const Location& location, AstType* type);

    void visit(AstVisitor* visitor) override;

    AstType* type;
};

// Stands in for a type that failed to parse.
class AstTypeError : public AstType
{
public:
    AstTypeError(const Location& location, const AstArray<AstType*>& types, bool isMissing, unsigned messageIndex);

    void visit(AstVisitor* visitor) override;

    AstArray<AstType*> types;
    // The type was absent rather than malformed.
    bool isMissing;
    unsigned messageIndex;
};

// Wraps a list as a node so that it can stand where an AstTypePack pointer is needed, such as a
// return annotation. The list may have a tail of its own: `(number, ...string)` is this class with
// one type and a variadic tail.
class AstTypePackExplicit : public AstTypePack
{
public:
    AstTypePackExplicit(const Location& location, const AstTypeList& typeList);

    void visit(AstVisitor* visitor) override;

    AstTypeList typeList;
};

// ...T
class AstTypePackVariadic : public AstTypePack
{
public:
    AstTypePackVariadic(const Location& location, AstType* variadicType);

    void visit(AstVisitor* visitor) override;

    AstType* variadicType;
};

// T...
class AstTypePackGeneric : public AstTypePack
{
public:
    // Holds the name and no link to the AstGenericTypePack that declares it, so finding the
    // declaration means looking the name up in the scopes around it.
    AstTypePackGeneric(const Location& location, AstName genericName);

    void visit(AstVisitor* visitor) override;

    AstName genericName;
};

// ---------------------------------------------------------------------------------------
// Visitor
// ---------------------------------------------------------------------------------------

// Each overload returns whether the node's children are to be visited. By default every
// expression and statement is descended into, while type annotations and type packs are
// offered but not entered. Walkers that override some overloads should add
// `using AstVisitor::visit;` so the others stay visible.
class AstVisitor
{
public:
    // Visitors, unlike nodes, are ordinary objects that may own resources and be deleted through a
    // base pointer, so they need the virtual destructor that AstNode does without.
    virtual ~AstVisitor()
    {
    }

    // The end of the chain for expressions, statements, attributes and generic parameters.
    // Overriding this overload alone catches all of those, but not types and type packs, whose
    // chains stop earlier.
    virtual bool visit(AstNode*)
    {
        return true;
    }
    virtual bool visit(AstAttr* node)
    {
        // The cast chooses the overload. Without it the call would resolve to this same function
        // and recurse without end; the same holds for the forwarding calls below.
        return visit(static_cast<AstNode*>(node));
    }
    virtual bool visit(AstGenericType* node)
    {
        return visit(static_cast<AstNode*>(node));
    }
    virtual bool visit(AstGenericTypePack* node)
    {
        return visit(static_cast<AstNode*>(node));
    }

    // The shared step for expressions: an override here receives every expression whose own
    // overload still has its default. An override for a specific class is reached first and has to
    // call this one itself if both should run.
    virtual bool visit(AstExpr* node)
    {
        return visit(static_cast<AstNode*>(node));
    }
    virtual bool visit(AstExprGroup* node)
    {
        // A full default trace: this overload calls the one for AstExpr, that one calls the one
        // for AstNode, and the answer is true. All the calls are virtual, so an override at any of
        // the three levels takes effect.
        return visit(static_cast<AstExpr*>(node));
    }
    virtual bool visit(AstExprConstantNil* node)
    {
        return visit(static_cast<AstExpr*>(node));
    }
    virtual bool visit(AstExprConstantBool* node)
    {
        return visit(static_cast<AstExpr*>(node));
    }
    virtual bool visit(AstExprConstantNumber* node)
    {
        return visit(static_cast<AstExpr*>(node));
    }
    virtual bool visit(AstExprConstantInteger* node)
    {
        return visit(static_cast<AstExpr*>(node));
    }
    virtual bool visit(AstExprConstantString* node)
    {
        return visit(static_cast<AstExpr*>(node));
    }
    virtual bool visit(AstExprLocal* node)
    {
        return visit(static_cast<AstExpr*>(node));
    }
    virtual bool visit(AstExprGlobal* node)
    {
        return visit(static_cast<AstExpr*>(node));
    }
    virtual bool visit(AstExprVarargs* node)
    {
        return visit(static_cast<AstExpr*>(node));
    }
    // Called as a question before the children, and there is no matching call after them. A pass
    // that must act once the function and arguments are done has to visit them itself and then
    // return false, so that they are not walked twice.
    virtual bool visit(AstExprCall* node)
    {
        return visit(static_cast<AstExpr*>(node));
    }
    virtual bool visit(AstExprIndexName* node)
    {
        return visit(static_cast<AstExpr*>(node));
    }
    virtual bool visit(AstExprIndexExpr* node)
    {
        return visit(static_cast<AstExpr*>(node));
    }
    // Returning false here keeps a walk within the current function, for example when collecting
    // its return statements. The price is that nested bodies are not seen at all.
    virtual bool visit(AstExprFunction* node)
    {
        return visit(static_cast<AstExpr*>(node));
    }
    virtual bool visit(AstExprTable* node)
    {
        return visit(static_cast<AstExpr*>(node));
    }
    virtual bool visit(AstExprUnary* node)
    {
        return visit(static_cast<AstExpr*>(node));
    }
    virtual bool visit(AstExprBinary* node)
    {
        return visit(static_cast<AstExpr*>(node));
    }
    virtual bool visit(AstExprTypeAssertion* node)
    {
        return visit(static_cast<AstExpr*>(node));
    }
    virtual bool visit(AstExprIfElse* node)
    {
        return visit(static_cast<AstExpr*>(node));
    }
    virtual bool visit(AstExprInterpString* node)
    {
        return visit(static_cast<AstExpr*>(node));
    }
    virtual bool visit(AstExprInstantiate* node)
    {
        return visit(static_cast<AstExpr*>(node));
    }
    virtual bool visit(AstExprError* node)
    {
        return visit(static_cast<AstExpr*>(node));
    }

    // The same middle step for statements. Overriding it does not affect expressions, as the two
    // categories meet again only in the AstNode overload.
    virtual bool visit(AstStat* node)
    {
        return visit(static_cast<AstNode*>(node));
    }
    virtual bool visit(AstStatBlock* node)
    {
        return visit(static_cast<AstStat*>(node));
    }
    virtual bool visit(AstStatIf* node)
    {
        return visit(static_cast<AstStat*>(node));
    }
    virtual bool visit(AstStatWhile* node)
    {
        return visit(static_cast<AstStat*>(node));
    }
    virtual bool visit(AstStatRepeat* node)
    {
        return visit(static_cast<AstStat*>(node));
    }
    virtual bool visit(AstStatBreak* node)
    {
        return visit(static_cast<AstStat*>(node));
    }
    virtual bool visit(AstStatContinue* node)
    {
        return visit(static_cast<AstStat*>(node));
    }
    virtual bool visit(AstStatReturn* node)
    {
        return visit(static_cast<AstStat*>(node));
    }
    virtual bool visit(AstStatExpr* node)
    {
        return visit(static_cast<AstStat*>(node));
    }
    virtual bool visit(AstStatLocal* node)
    {
        return visit(static_cast<AstStat*>(node));
    }
    virtual bool visit(AstStatFor* node)
    {
        return visit(static_cast<AstStat*>(node));
    }
    virtual bool visit(AstStatForIn* node)
    {
        return visit(static_cast<AstStat*>(node));
    }
    virtual bool visit(AstStatAssign* node)
    {
        return visit(static_cast<AstStat*>(node));
    }
    virtual bool visit(AstStatCompoundAssign* node)
    {
        return visit(static_cast<AstStat*>(node));
    }
    virtual bool visit(AstStatFunction* node)
    {
        return visit(static_cast<AstStat*>(node));
    }
    virtual bool visit(AstStatLocalFunction* node)
    {
        return visit(static_cast<AstStat*>(node));
    }
    virtual bool visit(AstStatTypeAlias* node)
    {
        return visit(static_cast<AstStat*>(node));
    }
    virtual bool visit(AstStatTypeFunction* node)
    {
        return visit(static_cast<AstStat*>(node));
    }
    // Declarations take the statement path and answer true by default, yet the types below them
    // are asked about separately and answer false.
    virtual bool visit(AstStatDeclareFunction* node)
    {
        return visit(static_cast<AstStat*>(node));
    }
    virtual bool visit(AstStatDeclareGlobal* node)
    {
        return visit(static_cast<AstStat*>(node));
    }
    virtual bool visit(AstStatClass* node)
    {
        return visit(static_cast<AstStat*>(node));
    }
    virtual bool visit(AstStatDeclareExternType* node)
    {
        return visit(static_cast<AstStat*>(node));
    }
    virtual bool visit(AstStatError* node)
    {
        return visit(static_cast<AstStat*>(node));
    }

    // Answers by itself and does not forward to AstNode, so an override of the general overload
    // does not turn type walking on. Override this one to return true to have types entered, and
    // keep in mind that typeof then leads back into expressions.
    virtual bool visit(AstType*)
    {
        return false;
    }
    virtual bool visit(AstTypeReference* node)
    {
        return visit(static_cast<AstType*>(node));
    }
    virtual bool visit(AstTypeTable* node)
    {
        return visit(static_cast<AstType*>(node));
    }
    virtual bool visit(AstTypeFunction* node)
    {
        return visit(static_cast<AstType*>(node));
    }
    // Override this overload alone to reach the expressions inside typeof while other types stay
    // closed. One nested in another type is still not reached, because the outer type's answer
    // comes first.
    virtual bool visit(AstTypeTypeof* node)
    {
        return visit(static_cast<AstType*>(node));
    }
    virtual bool visit(AstTypeOptional* node)
    {
        return visit(static_cast<AstType*>(node));
    }
    virtual bool visit(AstTypeUnion* node)
    {
        return visit(static_cast<AstType*>(node));
    }
    virtual bool visit(AstTypeIntersection* node)
    {
        return visit(static_cast<AstType*>(node));
    }
    virtual bool visit(AstTypeSingletonBool* node)
    {
        return visit(static_cast<AstType*>(node));
    }
    virtual bool visit(AstTypeSingletonString* node)
    {
        return visit(static_cast<AstType*>(node));
    }
    virtual bool visit(AstTypeGroup* node)
    {
        return visit(static_cast<AstType*>(node));
    }
    virtual bool visit(AstTypeError* node)
    {
        return visit(static_cast<AstType*>(node));
    }

    // A separate switch from the one for types: a visitor that is to see every annotation has to
    // override both. With types opened and packs closed, the return types of a function type,
    // which are a pack, would be skipped.
    virtual bool visit(AstTypePack*)
    {
        return false;
    }
    virtual bool visit(AstTypePackExplicit* node)
    {
        return visit(static_cast<AstTypePack*>(node));
    }
    virtual bool visit(AstTypePackVariadic* node)
    {
        return visit(static_cast<AstTypePack*>(node));
    }
    virtual bool visit(AstTypePackGeneric* node)
    {
        return visit(static_cast<AstTypePack*>(node));
    }
};

// ---------------------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------------------

// A local, a global or an index expression.
bool isLValue(const AstExpr* expr);
// nil, boolean, number and string literals (integer literals are not among them).
bool isConstantLiteral(const AstExpr* expr);
// A table constructor without bracketed keys whose values are constant literals or such tables.
bool isLiteralTable(const AstExpr* expr);
// The name of a global or local; the empty name for anything else, null included.
AstName getIdentifier(AstExpr* expr);
// The range of the listed types and the tail; line 0, column 0 where there is nothing.
Location getLocation(const AstTypeList& typeList);

} // namespace Vorn
