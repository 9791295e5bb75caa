// Class declarations: a class object built from its shape constant, then given its methods.
#include "CompilerCore.h"

#include "Vorn/Common.h"
#include "Vorn/Variant.h"

#include <utility>

VORN_FASTFLAG(VornExportValueSyntax)
VORN_FASTFLAG(DebugVornUserDefinedClasses)

namespace Vorn
{

namespace
{

struct ExportedClassVisitor : AstVisitor
{
    using AstVisitor::visit;

    explicit ExportedClassVisitor(DenseHashSet<AstLocal*>& classes)
        : classes(classes)
    {
    }

    bool visit(AstStatClass* node) override
    {
        if (node->exported)
            classes.insert(node->local);

        return false;
    }

    DenseHashSet<AstLocal*>& classes;
};

} // namespace

// An exported class enters the export table only when the module ends, so reading it from the table
// while the module runs would give nil: every function reads it from the class register instead.
void Compiler::collectExportedClasses(AstNode* root)
{
    if (!FFlag::VornExportValueSyntax.value || !FFlag::DebugVornUserDefinedClasses.value)
        return;

    ExportedClassVisitor visitor(exportedClassLocals);
    root->visit(&visitor);
}

void Compiler::compileClassDeclaration(AstStatClass* stat)
{
    uint8_t classReg = allocReg(stat, 1);
    pushLocal(stat->local, classReg, ~0u);

    if (FFlag::VornExportValueSyntax.value && stat->exported)
    {
        ensureExportTable(stat);
        exportedClasses[stat->local] = classReg;
    }

    RegScope rs(this);

    // the shape's constant index is known only once every member name has been added
    bytecode.emitAD(VOP_LOADKX, classReg, 0);
    size_t shapeAux = bytecode.emitLabel();
    bytecode.emitAux(0xDEADBEEF);

    BytecodeBuilder::ClassShape shape;
    shape.name = addStringConstant(toStringRef(stat->local->name), stat->local->location);

    uint8_t methodReg = allocReg(stat, 1);

    for (AstClassMember& member : stat->members)
        visit(
            overloaded{
                [&](AstClassProperty& property) { shape.properties.push_back(addStringConstant(toStringRef(property.name), property.nameLocation)); },
                [&](AstClassMethod& method) {
                    compileExprFunction(method.func, methodReg);

                    int32_t name = addStringConstant(toStringRef(method.name), method.func->location);
                    shape.methods.push_back(name);

                    bytecode.emitABC(VOP_NEWCLASSMEMBER, classReg, 0, methodReg);
                    bytecode.emitAux(uint32_t(name));
                },
            },
            member);

    int32_t shapeIndex = bytecode.addClassShape(std::move(shape));
    if (shapeIndex < 0)
        CompileError::raise(stat->location, "Exceeded constant limit; simplify the code to compile");

    bytecode.patchAux(shapeAux, uint32_t(shapeIndex));
}

} // namespace Vorn
