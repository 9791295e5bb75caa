// Every encoder form and the REX and VEX corners: the bytes it places and the listing it writes.
// The bytes came from llvm-mc over the syntax of each row, which the last test re-checks.
#include "../x64-disassembly/DisassemblyX64.h"

#include "../codegen-a64/ListingText.h"

#include "Vorn/AssemblyBuilderX64.h"
#include "Vorn/StringUtils.h"

#include <gtest/gtest.h>

using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::X64;

namespace
{

using C = ConditionX64;
using R = RoundingModeX64;

// Holds the x64 encoder to fixed bytes and a fixed listing, row by row. The first test replays
// each row's calls on a new builder, finalizes it and compares code and text with the row, going
// through both tables in turn. The last test joins the syntax of the first table into one source
// through tableSource, assembles it with llvm-mc and walks the result in table order, so the
// expected bytes are themselves checked. Source and walk must therefore follow the same row order.
struct WordRow
{
    // Read by llvm-mc, so it names the encoding as well as the instruction. {vex3} asks for the
    // three-byte VEX prefix where a two-byte one would do: vaddpd ymm0, ymm1, ymm2 is C4 E1 75 58
    // C2 here and would otherwise be C5 F5 58 C2. {disp8} and {disp32} hold a displacement at that
    // width even when it is zero or the target is near, mov.s picks the load direction of a
    // register move, and rex64 adds the prefix push and pop don't need.
    const char* syntax; // Intel syntax, instructions separated by ';', labels .L1 and up
    // The code bytes alone; a constant the row asks for goes to the data, which lies before the
    // code. In the cmp with a.i32(3) the constant sits 4 bytes before the start and the
    // instruction is 6 bytes long. The displacement counts from the end of the instruction, so it
    // is -4 - 6 = -10, stored as F6 FF FF FF. The vsubsd with a.f64(1.5) works the same way: 8
    // bytes before the start and 9 bytes of instruction give -17, stored as EF FF FF FF.
    std::vector<uint8_t> bytes;
    // Makes the calls that should produce the row. Most rows make one, while the label rows also
    // bind a label before or after the branch to cover both directions: a forward jge would hold a
    // displacement of 0, and the backward one holds -6, the length of the jump itself. The lambdas
    // capture nothing, so they fit a plain function pointer.
    void (*emit)(AssemblyBuilderX64& build);
    // Written in the builder's own style, which differs from the syntax column. Immediates of 10
    // and more are in hex with an h, so 1000 is 3E8h and 10 is Ah, and a negative one shows its
    // low 32 bits even for a qword operand, so -1 is FFFFFFFFh. Displacements of 10 and more take
    // a leading zero as well, as in +010h for 16. A constant is named by its distance from the
    // start of the code, as in .start-4, not by the displacement in the bytes.
    const char* listing; // lines separated by '|'
};

// clang-format off
const WordRow kWordRows[] = {
    // binary group: immediates (byte, sign-extended byte, 32-bit, word), register or memory with a register
    {"add cl, 5", {0x80, 0xC1, 0x05}, [](AssemblyBuilderX64& a) { a.add(cl, 5); }, "add cl,5"},
    {"add rcx, 8", {0x48, 0x83, 0xC1, 0x08}, [](AssemblyBuilderX64& a) { a.add(rcx, 8); }, "add rcx,8"},
    {"add ecx, 1000", {0x81, 0xC1, 0xE8, 0x03, 0x00, 0x00}, [](AssemblyBuilderX64& a) { a.add(ecx, 1000); }, "add ecx,3E8h"},
    {"add cx, 1000", {0x66, 0x81, 0xC1, 0xE8, 0x03}, [](AssemblyBuilderX64& a) { a.add(cx, 1000); }, "add cx,3E8h"},
    {"add qword ptr [rax + 8], -1", {0x48, 0x83, 0x40, 0x08, 0xFF}, [](AssemblyBuilderX64& a) { a.add(qword[rax + 8], -1); }, "add qword ptr [rax+8],FFFFFFFFh"},
    {"add byte ptr [rsi], 7", {0x80, 0x06, 0x07}, [](AssemblyBuilderX64& a) { a.add(byte[rsi], 7); }, "add byte ptr [rsi],7"},
    {"add rax, qword ptr [rbx + 16]", {0x48, 0x03, 0x43, 0x10}, [](AssemblyBuilderX64& a) { a.add(rax, qword[rbx + 16]); }, "add rax,qword ptr [rbx+010h]"},
    {"add dword ptr [r12], r9d", {0x45, 0x01, 0x0C, 0x24}, [](AssemblyBuilderX64& a) { a.add(dword[r12], r9d); }, "add dword ptr [r12],r9d"},
    {"add sil, byte ptr [rdi]", {0x40, 0x02, 0x37}, [](AssemblyBuilderX64& a) { a.add(sil, byte[rdi]); }, "add sil,byte ptr [rdi]"},
    {"or edx, 16", {0x83, 0xCA, 0x10}, [](AssemblyBuilderX64& a) { a.or_(edx, 16); }, "or edx,10h"},
    {"or byte ptr [rax], sil", {0x40, 0x08, 0x30}, [](AssemblyBuilderX64& a) { a.or_(byte[rax], sil); }, "or byte ptr [rax],sil"},
    {"or r10, qword ptr [rcx]", {0x4C, 0x0B, 0x11}, [](AssemblyBuilderX64& a) { a.or_(r10, qword[rcx]); }, "or r10,qword ptr [rcx]"},
    {"and r8d, 65535", {0x41, 0x81, 0xE0, 0xFF, 0xFF, 0x00, 0x00}, [](AssemblyBuilderX64& a) { a.and_(r8d, 65535); }, "and r8d,FFFFh"},
    {"and qword ptr [rsp + 8], rax", {0x48, 0x21, 0x44, 0x24, 0x08}, [](AssemblyBuilderX64& a) { a.and_(qword[rsp + 8], rax); }, "and qword ptr [rsp+8],rax"},
    {"and eax, dword ptr [rcx + 2*rdx]", {0x23, 0x04, 0x51}, [](AssemblyBuilderX64& a) { a.and_(eax, dword[rcx + rdx * 2]); }, "and eax,dword ptr [rcx+rdx*2]"},
    {"sub rsp, 40", {0x48, 0x83, 0xEC, 0x28}, [](AssemblyBuilderX64& a) { a.sub(rsp, 40); }, "sub rsp,28h"},
    {"sub eax, dword ptr [rbp - 4]", {0x2B, 0x45, 0xFC}, [](AssemblyBuilderX64& a) { a.sub(eax, dword[rbp - 4]); }, "sub eax,dword ptr [rbp-04h]"},
    {"sub word ptr [rax], cx", {0x66, 0x29, 0x08}, [](AssemblyBuilderX64& a) { a.sub(word[rax], cx); }, "sub word ptr [rax],cx"},
    {"xor r15b, 1", {0x41, 0x80, 0xF7, 0x01}, [](AssemblyBuilderX64& a) { a.xor_(r15b, 1); }, "xor r15b,1"},
    {"xor rax, qword ptr [r13 + 8]", {0x49, 0x33, 0x45, 0x08}, [](AssemblyBuilderX64& a) { a.xor_(rax, qword[r13 + 8]); }, "xor rax,qword ptr [r13+8]"},
    {"xor dword ptr [rbx], eax", {0x31, 0x03}, [](AssemblyBuilderX64& a) { a.xor_(dword[rbx], eax); }, "xor dword ptr [rbx],eax"},
    {"cmp rcx, -128", {0x48, 0x83, 0xF9, 0x80}, [](AssemblyBuilderX64& a) { a.cmp(rcx, -128); }, "cmp rcx,FFFFFF80h"},
    {"cmp rcx, 128", {0x48, 0x81, 0xF9, 0x80, 0x00, 0x00, 0x00}, [](AssemblyBuilderX64& a) { a.cmp(rcx, 128); }, "cmp rcx,80h"},
    {"cmp byte ptr [rax + rbx], 10", {0x80, 0x3C, 0x18, 0x0A}, [](AssemblyBuilderX64& a) { a.cmp(byte[rax + rbx], 10); }, "cmp byte ptr [rax+rbx],Ah"},
    {"cmp ecx, dword ptr [rip - 10]", {0x3B, 0x0D, 0xF6, 0xFF, 0xFF, 0xFF}, [](AssemblyBuilderX64& a) { a.cmp(ecx, a.i32(3)); }, "cmp ecx,dword ptr [.start-4]"},
    {"test cl, 1", {0xF6, 0xC1, 0x01}, [](AssemblyBuilderX64& a) { a.test(cl, 1); }, "test cl,1"},
    {"test rcx, -1", {0x48, 0xF7, 0xC1, 0xFF, 0xFF, 0xFF, 0xFF}, [](AssemblyBuilderX64& a) { a.test(rcx, -1); }, "test rcx,FFFFFFFFh"},
    {"test byte ptr [rax], 4", {0xF6, 0x00, 0x04}, [](AssemblyBuilderX64& a) { a.test(byte[rax], 4); }, "test byte ptr [rax],4"},
    {"test edx, ecx", {0x85, 0xCA}, [](AssemblyBuilderX64& a) { a.test(ecx, edx); }, "test ecx,edx"},
    {"test qword ptr [rax], rcx", {0x48, 0x85, 0x08}, [](AssemblyBuilderX64& a) { a.test(qword[rax], rcx); }, "test qword ptr [rax],rcx"},

    // shifts and rotates
    {"shl eax, 1", {0xD1, 0xE0}, [](AssemblyBuilderX64& a) { a.shl(eax, 1); }, "shl eax,1"},
    {"sal eax, 4", {0xC1, 0xE0, 0x04}, [](AssemblyBuilderX64& a) { a.sal(eax, 4); }, "sal eax,4"},
    {"shr rdx, 4", {0x48, 0xC1, 0xEA, 0x04}, [](AssemblyBuilderX64& a) { a.shr(rdx, 4); }, "shr rdx,4"},
    {"shr ax, 2", {0x66, 0xC1, 0xE8, 0x02}, [](AssemblyBuilderX64& a) { a.shr(ax, 2); }, "shr ax,2"},
    {"sar r9d, cl", {0x41, 0xD3, 0xF9}, [](AssemblyBuilderX64& a) { a.sar(r9d, cl); }, "sar r9d,cl"},
    {"rol cl, 3", {0xC0, 0xC1, 0x03}, [](AssemblyBuilderX64& a) { a.rol(cl, 3); }, "rol cl,3"},
    {"ror r12, 1", {0x49, 0xD1, 0xCC}, [](AssemblyBuilderX64& a) { a.ror(r12, 1); }, "ror r12,1"},
    {"shl dword ptr [rax], 1", {0xD1, 0x20}, [](AssemblyBuilderX64& a) { a.shl(dword[rax], 1); }, "shl dword ptr [rax],1"},

    // moves
    {"mov cl, 5", {0xB1, 0x05}, [](AssemblyBuilderX64& a) { a.mov(cl, 5); }, "mov cl,5"},
    {"mov cx, 500", {0x66, 0xB9, 0xF4, 0x01}, [](AssemblyBuilderX64& a) { a.mov(cx, 500); }, "mov cx,1F4h"},
    {"mov ecx, 5", {0xB9, 0x05, 0x00, 0x00, 0x00}, [](AssemblyBuilderX64& a) { a.mov(ecx, 5); }, "mov ecx,5"},
    {"movabs r9, -2", {0x49, 0xB9, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, [](AssemblyBuilderX64& a) { a.mov(r9, -2); }, "mov r9,FFFFFFFEh"},
    {"mov byte ptr [rax], 200", {0xC6, 0x00, 0xC8}, [](AssemblyBuilderX64& a) { a.mov(byte[rax], 200); }, "mov byte ptr [rax],C8h"},
    {"mov word ptr [rax], 5", {0x66, 0xC7, 0x00, 0x05, 0x00}, [](AssemblyBuilderX64& a) { a.mov(word[rax], 5); }, "mov word ptr [rax],5"},
    {"mov dword ptr [rax + 4], -1", {0xC7, 0x40, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}, [](AssemblyBuilderX64& a) { a.mov(dword[rax + 4], -1); }, "mov dword ptr [rax+4],FFFFFFFFh"},
    {"mov qword ptr [rax], 5", {0x48, 0xC7, 0x00, 0x05, 0x00, 0x00, 0x00}, [](AssemblyBuilderX64& a) { a.mov(qword[rax], 5); }, "mov qword ptr [rax],5"},
    {"mov.s ecx, edx", {0x8B, 0xCA}, [](AssemblyBuilderX64& a) { a.mov(ecx, edx); }, "mov ecx,edx"},
    {"mov.s r8b, sil", {0x44, 0x8A, 0xC6}, [](AssemblyBuilderX64& a) { a.mov(r8b, sil); }, "mov r8b,sil"},
    {"mov rax, qword ptr [rbx + 8]", {0x48, 0x8B, 0x43, 0x08}, [](AssemblyBuilderX64& a) { a.mov(rax, qword[rbx + 8]); }, "mov rax,qword ptr [rbx+8]"},
    {"mov qword ptr [rbx + 8], rax", {0x48, 0x89, 0x43, 0x08}, [](AssemblyBuilderX64& a) { a.mov(qword[rbx + 8], rax); }, "mov qword ptr [rbx+8],rax"},
    {"mov byte ptr [rdi], r10b", {0x44, 0x88, 0x17}, [](AssemblyBuilderX64& a) { a.mov(byte[rdi], r10b); }, "mov byte ptr [rdi],r10b"},
    {"mov eax, dword ptr [16]", {0x8B, 0x04, 0x25, 0x10, 0x00, 0x00, 0x00}, [](AssemblyBuilderX64& a) { a.mov(eax, dword[noreg + 16]); }, "mov eax,dword ptr [+010h]"},
    {"mov r11, qword ptr [4*r12 + 1000]", {0x4E, 0x8B, 0x1C, 0xA5, 0xE8, 0x03, 0x00, 0x00}, [](AssemblyBuilderX64& a) { a.mov(r11, qword[r12 * 4 + 1000]); }, "mov r11,qword ptr [r12*4+03E8h]"},
    {"movabs rdx, 0x123456789", {0x48, 0xBA, 0x89, 0x67, 0x45, 0x23, 0x01, 0x00, 0x00, 0x00}, [](AssemblyBuilderX64& a) { a.mov64(rdx, 0x123456789ll); }, "mov rdx,123456789h"},
    {"movsx eax, cl", {0x0F, 0xBE, 0xC1}, [](AssemblyBuilderX64& a) { a.movsx(eax, cl); }, "movsx eax,cl"},
    {"movsx rax, word ptr [rbx]", {0x48, 0x0F, 0xBF, 0x03}, [](AssemblyBuilderX64& a) { a.movsx(rax, word[rbx]); }, "movsx rax,word ptr [rbx]"},
    {"movzx ecx, sil", {0x40, 0x0F, 0xB6, 0xCE}, [](AssemblyBuilderX64& a) { a.movzx(ecx, sil); }, "movzx ecx,sil"},
    {"movzx r8d, word ptr [rax]", {0x44, 0x0F, 0xB7, 0x00}, [](AssemblyBuilderX64& a) { a.movzx(r8d, word[rax]); }, "movzx r8d,word ptr [rax]"},
    {"movzx ax, byte ptr [rcx]", {0x66, 0x0F, 0xB6, 0x01}, [](AssemblyBuilderX64& a) { a.movzx(ax, byte[rcx]); }, "movzx ax,byte ptr [rcx]"},

    // one operand
    {"div rcx", {0x48, 0xF7, 0xF1}, [](AssemblyBuilderX64& a) { a.div(rcx); }, "div rcx"},
    {"idiv dword ptr [rax]", {0xF7, 0x38}, [](AssemblyBuilderX64& a) { a.idiv(dword[rax]); }, "idiv dword ptr [rax]"},
    {"mul cl", {0xF6, 0xE1}, [](AssemblyBuilderX64& a) { a.mul(cl); }, "mul cl"},
    {"imul r8", {0x49, 0xF7, 0xE8}, [](AssemblyBuilderX64& a) { a.imul(r8); }, "imul r8"},
    {"neg eax", {0xF7, 0xD8}, [](AssemblyBuilderX64& a) { a.neg(eax); }, "neg eax"},
    {"not byte ptr [rbx]", {0xF6, 0x13}, [](AssemblyBuilderX64& a) { a.not_(byte[rbx]); }, "not byte ptr [rbx]"},
    {"dec r11w", {0x66, 0x41, 0xFF, 0xCB}, [](AssemblyBuilderX64& a) { a.dec(r11w); }, "dec r11w"},
    {"inc qword ptr [rsp]", {0x48, 0xFF, 0x04, 0x24}, [](AssemblyBuilderX64& a) { a.inc(qword[rsp]); }, "inc qword ptr [rsp]"},
    {"imul ecx, edx", {0x0F, 0xAF, 0xCA}, [](AssemblyBuilderX64& a) { a.imul(ecx, edx); }, "imul ecx,edx"},
    {"imul rax, qword ptr [rbx]", {0x48, 0x0F, 0xAF, 0x03}, [](AssemblyBuilderX64& a) { a.imul(rax, qword[rbx]); }, "imul rax,qword ptr [rbx]"},
    {"imul ecx, edx, 5", {0x6B, 0xCA, 0x05}, [](AssemblyBuilderX64& a) { a.imul(ecx, edx, 5); }, "imul ecx,edx,5"},
    {"imul rax, qword ptr [rcx], 1000", {0x48, 0x69, 0x01, 0xE8, 0x03, 0x00, 0x00}, [](AssemblyBuilderX64& a) { a.imul(rax, qword[rcx], 1000); }, "imul rax,qword ptr [rcx],3E8h"},
    {"imul cx, dx, 300", {0x66, 0x69, 0xCA, 0x2C, 0x01}, [](AssemblyBuilderX64& a) { a.imul(cx, dx, 300); }, "imul cx,dx,12Ch"},
    {"lea rax, [rbx + 2*rcx + 4]", {0x48, 0x8D, 0x44, 0x4B, 0x04}, [](AssemblyBuilderX64& a) { a.lea(rax, unsized[rbx + rcx * 2 + 4]); }, "lea rax,[rbx+rcx*2+4]"},
    {"lea ecx, [rax + 1]", {0x8D, 0x48, 0x01}, [](AssemblyBuilderX64& a) { a.lea(ecx, unsized[rax + 1]); }, "lea ecx,[rax+1]"},
    {"bsr eax, ecx", {0x0F, 0xBD, 0xC1}, [](AssemblyBuilderX64& a) { a.bsr(eax, ecx); }, "bsr eax,ecx"},
    {"bsf rax, qword ptr [rdx]", {0x48, 0x0F, 0xBC, 0x02}, [](AssemblyBuilderX64& a) { a.bsf(rax, qword[rdx]); }, "bsf rax,qword ptr [rdx]"},
    {"bswap eax", {0x0F, 0xC8}, [](AssemblyBuilderX64& a) { a.bswap(eax); }, "bswap eax"},
    {"bswap r10", {0x49, 0x0F, 0xCA}, [](AssemblyBuilderX64& a) { a.bswap(r10); }, "bswap r10"},

    // stack, conditions, branches
    {"rex64 push rbx", {0x48, 0x53}, [](AssemblyBuilderX64& a) { a.push(rbx); }, "push rbx"},
    {"rex64 pop rbp", {0x48, 0x5D}, [](AssemblyBuilderX64& a) { a.pop(rbp); }, "pop rbp"},
    {"ret", {0xC3}, [](AssemblyBuilderX64& a) { a.ret(); }, "ret"},
    {"setne al", {0x0F, 0x95, 0xC0}, [](AssemblyBuilderX64& a) { a.setcc(C::NotEqual, al); }, "setne al"},
    {"setg byte ptr [rbx]", {0x0F, 0x9F, 0x03}, [](AssemblyBuilderX64& a) { a.setcc(C::Greater, byte[rbx]); }, "setg byte ptr [rbx]"},
    {"setb r9b", {0x41, 0x0F, 0x92, 0xC1}, [](AssemblyBuilderX64& a) { a.setcc(C::Below, r9b); }, "setb r9b"},
    {"setnbe dil", {0x40, 0x0F, 0x97, 0xC7}, [](AssemblyBuilderX64& a) { a.setcc(C::NotBelowEqual, dil); }, "setnbe dil"},
    {"cmovl eax, ecx", {0x0F, 0x4C, 0xC1}, [](AssemblyBuilderX64& a) { a.cmov(C::Less, eax, ecx); }, "cmovl eax,ecx"},
    {"cmova r8, qword ptr [rax]", {0x4C, 0x0F, 0x47, 0x00}, [](AssemblyBuilderX64& a) { a.cmov(C::Above, r8, qword[rax]); }, "cmova r8,qword ptr [rax]"},
    {"{disp32} jo .L1; .L1:", {0x0F, 0x80, 0x00, 0x00, 0x00, 0x00}, [](AssemblyBuilderX64& a) { Label l; a.jcc(C::Overflow, l); a.setLabel(l); }, "jo .L1|.L1:"},
    {"{disp32} jp .L1; .L1:", {0x0F, 0x8A, 0x00, 0x00, 0x00, 0x00}, [](AssemblyBuilderX64& a) { Label l; a.jcc(C::Parity, l); a.setLabel(l); }, "jp .L1|.L1:"},
    {".L1:; {disp32} jge .L1", {0x0F, 0x8D, 0xFA, 0xFF, 0xFF, 0xFF}, [](AssemblyBuilderX64& a) { Label l = a.setLabel(); a.jcc(C::GreaterEqual, l); }, ".L1:|jge .L1"},
    {"{disp32} jmp .L1; .L1:", {0xE9, 0x00, 0x00, 0x00, 0x00}, [](AssemblyBuilderX64& a) { Label l; a.jmp(l); a.setLabel(l); }, "jmp .L1|.L1:"},
    {"call .L1; .L1:", {0xE8, 0x00, 0x00, 0x00, 0x00}, [](AssemblyBuilderX64& a) { Label l; a.call(l); a.setLabel(l); }, "call .L1|.L1:"},
    {".L1:; call .L1", {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}, [](AssemblyBuilderX64& a) { Label l = a.setLabel(); a.call(l); }, ".L1:|call .L1"},
    {"lea rax, [rip + .L1]; .L1:", {0x48, 0x8D, 0x05, 0x00, 0x00, 0x00, 0x00}, [](AssemblyBuilderX64& a) { Label l; a.lea(rax, l); a.setLabel(l); }, "lea rax,.L1|.L1:"},
    {".L1:; lea r9, [rip + .L1]", {0x4C, 0x8D, 0x0D, 0xF9, 0xFF, 0xFF, 0xFF}, [](AssemblyBuilderX64& a) { Label l = a.setLabel(); a.lea(r9, l); }, ".L1:|lea r9,.L1"},
    {"jmp qword ptr [rax + 8]", {0xFF, 0x60, 0x08}, [](AssemblyBuilderX64& a) { a.jmp(qword[rax + 8]); }, "jmp qword ptr [rax+8]"},
    {"call r12", {0x41, 0xFF, 0xD4}, [](AssemblyBuilderX64& a) { a.call(r12); }, "call r12"},
    {"call qword ptr [r9 + 8*rax]", {0x41, 0xFF, 0x14, 0xC1}, [](AssemblyBuilderX64& a) { a.call(qword[r9 + rax * 8]); }, "call qword ptr [r9+rax*8]"},
    {"int3", {0xCC}, [](AssemblyBuilderX64& a) { a.int3(); }, "int3"},
    {"ud2", {0x0F, 0x0B}, [](AssemblyBuilderX64& a) { a.ud2(); }, "ud2"},
    {"cqo", {0x48, 0x99}, [](AssemblyBuilderX64& a) { a.cqo(); }, "cqo"},
    {"cdq", {0x99}, [](AssemblyBuilderX64& a) { a.cdq(); }, "cdq"},

    // the no-op of each length
    {"nop", {0x90}, [](AssemblyBuilderX64& a) { a.nop(1); }, "nop"},
    {"xchg ax, ax", {0x66, 0x90}, [](AssemblyBuilderX64& a) { a.nop(2); }, " xchg        ax, ax ; 2-byte nop"},
    {"nop dword ptr [rax]", {0x0F, 0x1F, 0x00}, [](AssemblyBuilderX64& a) { a.nop(3); }, " nop         dword ptr[rax] ; 3-byte nop"},
    {"{disp8} nop dword ptr [rax]", {0x0F, 0x1F, 0x40, 0x00}, [](AssemblyBuilderX64& a) { a.nop(4); }, " nop         dword ptr[rax] ; 4-byte nop"},
    {"{disp8} nop dword ptr [rax + rax]", {0x0F, 0x1F, 0x44, 0x00, 0x00}, [](AssemblyBuilderX64& a) { a.nop(5); }, " nop         dword ptr[rax+rax] ; 5-byte nop"},
    {"{disp8} nop word ptr [rax + rax]", {0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00}, [](AssemblyBuilderX64& a) { a.nop(6); }, " nop         word ptr[rax+rax] ; 6-byte nop"},
    {"{disp32} nop dword ptr [rax]", {0x0F, 0x1F, 0x80, 0x00, 0x00, 0x00, 0x00}, [](AssemblyBuilderX64& a) { a.nop(7); }, " nop         dword ptr[rax] ; 7-byte nop"},
    {"{disp32} nop dword ptr [rax + rax]", {0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00}, [](AssemblyBuilderX64& a) { a.nop(8); }, " nop         dword ptr[rax+rax] ; 8-byte nop"},
    {"{disp32} nop word ptr [rax + rax]", {0x66, 0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00}, [](AssemblyBuilderX64& a) { a.nop(9); }, " nop         word ptr[rax+rax] ; 9-byte nop"},

    // AVX: three operands, packed and scalar, register and memory sources
    {"{vex3} vaddpd ymm0, ymm1, ymm2", {0xC4, 0xE1, 0x75, 0x58, 0xC2}, [](AssemblyBuilderX64& a) { a.vaddpd(ymm0, ymm1, ymm2); }, "vaddpd ymm0,ymm1,ymm2"},
    {"{vex3} vaddps xmm3, xmm4, xmmword ptr [rax]", {0xC4, 0xE1, 0x58, 0x58, 0x18}, [](AssemblyBuilderX64& a) { a.vaddps(xmm3, xmm4, xmmword[rax]); }, "vaddps xmm3,xmm4,xmmword ptr [rax]"},
    {"{vex3} vaddsd xmm0, xmm1, xmm2", {0xC4, 0xE1, 0x73, 0x58, 0xC2}, [](AssemblyBuilderX64& a) { a.vaddsd(xmm0, xmm1, xmm2); }, "vaddsd xmm0,xmm1,xmm2"},
    {"{vex3} vaddss xmm9, xmm10, dword ptr [rsp + 4]", {0xC4, 0x61, 0x2A, 0x58, 0x4C, 0x24, 0x04}, [](AssemblyBuilderX64& a) { a.vaddss(xmm9, xmm10, dword[rsp + 4]); }, "vaddss xmm9,xmm10,dword ptr [rsp+4]"},
    {"{vex3} vsubsd xmm0, xmm1, qword ptr [rip - 17]", {0xC4, 0xE1, 0x73, 0x5C, 0x05, 0xEF, 0xFF, 0xFF, 0xFF}, [](AssemblyBuilderX64& a) { a.vsubsd(xmm0, xmm1, a.f64(1.5)); }, "vsubsd xmm0,xmm1,qword ptr [.start-8]"},
    {"{vex3} vsubss xmm15, xmm14, xmm13", {0xC4, 0x41, 0x0A, 0x5C, 0xFD}, [](AssemblyBuilderX64& a) { a.vsubss(xmm15, xmm14, xmm13); }, "vsubss xmm15,xmm14,xmm13"},
    {"{vex3} vsubps ymm1, ymm2, ymmword ptr [r8 + 4*r9]", {0xC4, 0x81, 0x6C, 0x5C, 0x0C, 0x88}, [](AssemblyBuilderX64& a) { a.vsubps(ymm1, ymm2, ymmword[r8 + r9 * 4]); }, "vsubps ymm1,ymm2,ymmword ptr [r8+r9*4]"},
    {"{vex3} vmulsd xmm0, xmm0, xmm1", {0xC4, 0xE1, 0x7B, 0x59, 0xC1}, [](AssemblyBuilderX64& a) { a.vmulsd(xmm0, xmm0, xmm1); }, "vmulsd xmm0,xmm0,xmm1"},
    {"{vex3} vmulss xmm2, xmm3, xmm4", {0xC4, 0xE1, 0x62, 0x59, 0xD4}, [](AssemblyBuilderX64& a) { a.vmulss(xmm2, xmm3, xmm4); }, "vmulss xmm2,xmm3,xmm4"},
    {"{vex3} vmulps xmm2, xmm3, xmm12", {0xC4, 0xC1, 0x60, 0x59, 0xD4}, [](AssemblyBuilderX64& a) { a.vmulps(xmm2, xmm3, xmm12); }, "vmulps xmm2,xmm3,xmm12"},
    {"{vex3} vdivsd xmm0, xmm1, qword ptr [rbp - 8]", {0xC4, 0xE1, 0x73, 0x5E, 0x45, 0xF8}, [](AssemblyBuilderX64& a) { a.vdivsd(xmm0, xmm1, qword[rbp - 8]); }, "vdivsd xmm0,xmm1,qword ptr [rbp-08h]"},
    {"{vex3} vdivss xmm0, xmm1, xmm2", {0xC4, 0xE1, 0x72, 0x5E, 0xC2}, [](AssemblyBuilderX64& a) { a.vdivss(xmm0, xmm1, xmm2); }, "vdivss xmm0,xmm1,xmm2"},
    {"{vex3} vdivps ymm0, ymm1, ymm2", {0xC4, 0xE1, 0x74, 0x5E, 0xC2}, [](AssemblyBuilderX64& a) { a.vdivps(ymm0, ymm1, ymm2); }, "vdivps ymm0,ymm1,ymm2"},
    {"{vex3} vandps xmm0, xmm1, xmm2", {0xC4, 0xE1, 0x70, 0x54, 0xC2}, [](AssemblyBuilderX64& a) { a.vandps(xmm0, xmm1, xmm2); }, "vandps xmm0,xmm1,xmm2"},
    {"{vex3} vandpd xmm0, xmm1, xmmword ptr [rip - 25]", {0xC4, 0xE1, 0x71, 0x54, 0x05, 0xE7, 0xFF, 0xFF, 0xFF}, [](AssemblyBuilderX64& a) { a.vandpd(xmm0, xmm1, a.f64x2(1.0, 2.0)); }, "vandpd xmm0,xmm1,xmmword ptr [.start-16]"},
    {"{vex3} vandnpd xmm0, xmm1, xmm2", {0xC4, 0xE1, 0x71, 0x55, 0xC2}, [](AssemblyBuilderX64& a) { a.vandnpd(xmm0, xmm1, xmm2); }, "vandnpd xmm0,xmm1,xmm2"},
    {"{vex3} vorps ymm5, ymm6, ymm7", {0xC4, 0xE1, 0x4C, 0x56, 0xEF}, [](AssemblyBuilderX64& a) { a.vorps(ymm5, ymm6, ymm7); }, "vorps ymm5,ymm6,ymm7"},
    {"{vex3} vorpd xmm0, xmm1, xmm2", {0xC4, 0xE1, 0x71, 0x56, 0xC2}, [](AssemblyBuilderX64& a) { a.vorpd(xmm0, xmm1, xmm2); }, "vorpd xmm0,xmm1,xmm2"},
    {"{vex3} vxorps xmm0, xmm0, xmm0", {0xC4, 0xE1, 0x78, 0x57, 0xC0}, [](AssemblyBuilderX64& a) { a.vxorps(xmm0, xmm0, xmm0); }, "vxorps xmm0,xmm0,xmm0"},
    {"{vex3} vxorpd xmm8, xmm8, xmm8", {0xC4, 0x41, 0x39, 0x57, 0xC0}, [](AssemblyBuilderX64& a) { a.vxorpd(xmm8, xmm8, xmm8); }, "vxorpd xmm8,xmm8,xmm8"},
    {"{vex3} vmaxps xmm0, xmm1, xmm2", {0xC4, 0xE1, 0x70, 0x5F, 0xC2}, [](AssemblyBuilderX64& a) { a.vmaxps(xmm0, xmm1, xmm2); }, "vmaxps xmm0,xmm1,xmm2"},
    {"{vex3} vmaxsd xmm0, xmm1, xmm2", {0xC4, 0xE1, 0x73, 0x5F, 0xC2}, [](AssemblyBuilderX64& a) { a.vmaxsd(xmm0, xmm1, xmm2); }, "vmaxsd xmm0,xmm1,xmm2"},
    {"{vex3} vmaxss xmm0, xmm1, dword ptr [rcx]", {0xC4, 0xE1, 0x72, 0x5F, 0x01}, [](AssemblyBuilderX64& a) { a.vmaxss(xmm0, xmm1, dword[rcx]); }, "vmaxss xmm0,xmm1,dword ptr [rcx]"},
    {"{vex3} vminps ymm0, ymm1, ymm2", {0xC4, 0xE1, 0x74, 0x5D, 0xC2}, [](AssemblyBuilderX64& a) { a.vminps(ymm0, ymm1, ymm2); }, "vminps ymm0,ymm1,ymm2"},
    {"{vex3} vminsd xmm0, xmm1, xmm2", {0xC4, 0xE1, 0x73, 0x5D, 0xC2}, [](AssemblyBuilderX64& a) { a.vminsd(xmm0, xmm1, xmm2); }, "vminsd xmm0,xmm1,xmm2"},
    {"{vex3} vminss xmm0, xmm1, xmm2", {0xC4, 0xE1, 0x72, 0x5D, 0xC2}, [](AssemblyBuilderX64& a) { a.vminss(xmm0, xmm1, xmm2); }, "vminss xmm0,xmm1,xmm2"},
    {"{vex3} vsqrtsd xmm0, xmm1, xmm2", {0xC4, 0xE1, 0x73, 0x51, 0xC2}, [](AssemblyBuilderX64& a) { a.vsqrtsd(xmm0, xmm1, xmm2); }, "vsqrtsd xmm0,xmm1,xmm2"},
    {"{vex3} vsqrtss xmm0, xmm1, xmm2", {0xC4, 0xE1, 0x72, 0x51, 0xC2}, [](AssemblyBuilderX64& a) { a.vsqrtss(xmm0, xmm1, xmm2); }, "vsqrtss xmm0,xmm1,xmm2"},
    {"{vex3} vsqrtpd ymm0, ymm1", {0xC4, 0xE1, 0x7D, 0x51, 0xC1}, [](AssemblyBuilderX64& a) { a.vsqrtpd(ymm0, ymm1); }, "vsqrtpd ymm0,ymm1"},
    {"{vex3} vsqrtps xmm0, xmmword ptr [rax]", {0xC4, 0xE1, 0x78, 0x51, 0x00}, [](AssemblyBuilderX64& a) { a.vsqrtps(xmm0, xmmword[rax]); }, "vsqrtps xmm0,xmmword ptr [rax]"},
    {"{vex3} vucomisd xmm0, xmm1", {0xC4, 0xE1, 0x79, 0x2E, 0xC1}, [](AssemblyBuilderX64& a) { a.vucomisd(xmm0, xmm1); }, "vucomisd xmm0,xmm1"},
    {"{vex3} vucomiss xmm2, dword ptr [rax]", {0xC4, 0xE1, 0x78, 0x2E, 0x10}, [](AssemblyBuilderX64& a) { a.vucomiss(xmm2, dword[rax]); }, "vucomiss xmm2,dword ptr [rax]"},

    // conversions and moves
    {"{vex3} vcvttsd2si eax, xmm1", {0xC4, 0xE1, 0x7B, 0x2C, 0xC1}, [](AssemblyBuilderX64& a) { a.vcvttsd2si(eax, xmm1); }, "vcvttsd2si eax,xmm1"},
    {"{vex3} vcvttsd2si r10, qword ptr [rcx]", {0xC4, 0x61, 0xFB, 0x2C, 0x11}, [](AssemblyBuilderX64& a) { a.vcvttsd2si(r10, qword[rcx]); }, "vcvttsd2si r10,qword ptr [rcx]"},
    {"{vex3} vcvtsi2sd xmm0, xmm1, r9d", {0xC4, 0xC1, 0x73, 0x2A, 0xC1}, [](AssemblyBuilderX64& a) { a.vcvtsi2sd(xmm0, xmm1, r9d); }, "vcvtsi2sd xmm0,xmm1,r9d"},
    {"{vex3} vcvtsi2sd xmm0, xmm1, qword ptr [rax]", {0xC4, 0xE1, 0xF3, 0x2A, 0x00}, [](AssemblyBuilderX64& a) { a.vcvtsi2sd(xmm0, xmm1, qword[rax]); }, "vcvtsi2sd xmm0,xmm1,qword ptr [rax]"},
    {"{vex3} vcvtsi2ss xmm2, xmm2, rcx", {0xC4, 0xE1, 0xEA, 0x2A, 0xD1}, [](AssemblyBuilderX64& a) { a.vcvtsi2ss(xmm2, xmm2, rcx); }, "vcvtsi2ss xmm2,xmm2,rcx"},
    {"{vex3} vcvtsd2ss xmm0, xmm1, xmm2", {0xC4, 0xE1, 0x73, 0x5A, 0xC2}, [](AssemblyBuilderX64& a) { a.vcvtsd2ss(xmm0, xmm1, xmm2); }, "vcvtsd2ss xmm0,xmm1,xmm2"},
    {"{vex3} vcvtss2sd xmm0, xmm1, dword ptr [rax]", {0xC4, 0xE1, 0x72, 0x5A, 0x00}, [](AssemblyBuilderX64& a) { a.vcvtss2sd(xmm0, xmm1, dword[rax]); }, "vcvtss2sd xmm0,xmm1,dword ptr [rax]"},
    {"{vex3} vmovsd xmm0, qword ptr [rax]", {0xC4, 0xE1, 0x7B, 0x10, 0x00}, [](AssemblyBuilderX64& a) { a.vmovsd(xmm0, qword[rax]); }, "vmovsd xmm0,qword ptr [rax]"},
    {"{vex3} vmovsd qword ptr [r14 + 16], xmm9", {0xC4, 0x41, 0x7B, 0x11, 0x4E, 0x10}, [](AssemblyBuilderX64& a) { a.vmovsd(qword[r14 + 16], xmm9); }, "vmovsd qword ptr [r14+010h],xmm9"},
    {"{vex3} vmovsd xmm0, xmm1, xmm2", {0xC4, 0xE1, 0x73, 0x10, 0xC2}, [](AssemblyBuilderX64& a) { a.vmovsd(xmm0, xmm1, xmm2); }, "vmovsd xmm0,xmm1,xmm2"},
    {"{vex3} vmovss xmm3, dword ptr [rsp + 4]", {0xC4, 0xE1, 0x7A, 0x10, 0x5C, 0x24, 0x04}, [](AssemblyBuilderX64& a) { a.vmovss(xmm3, dword[rsp + 4]); }, "vmovss xmm3,dword ptr [rsp+4]"},
    {"{vex3} vmovss dword ptr [rax], xmm3", {0xC4, 0xE1, 0x7A, 0x11, 0x18}, [](AssemblyBuilderX64& a) { a.vmovss(dword[rax], xmm3); }, "vmovss dword ptr [rax],xmm3"},
    {"{vex3} vmovss xmm0, xmm1, xmm2", {0xC4, 0xE1, 0x72, 0x10, 0xC2}, [](AssemblyBuilderX64& a) { a.vmovss(xmm0, xmm1, xmm2); }, "vmovss xmm0,xmm1,xmm2"},
    {"{vex3} vmovapd ymm0, ymmword ptr [rax]", {0xC4, 0xE1, 0x7D, 0x28, 0x00}, [](AssemblyBuilderX64& a) { a.vmovapd(ymm0, ymmword[rax]); }, "vmovapd ymm0,ymmword ptr [rax]"},
    {"{vex3} vmovaps xmmword ptr [rax], xmm1", {0xC4, 0xE1, 0x78, 0x29, 0x08}, [](AssemblyBuilderX64& a) { a.vmovaps(xmmword[rax], xmm1); }, "vmovaps xmmword ptr [rax],xmm1"},
    {"{vex3} vmovaps xmm0, xmm1", {0xC4, 0xE1, 0x78, 0x28, 0xC1}, [](AssemblyBuilderX64& a) { a.vmovaps(xmm0, xmm1); }, "vmovaps xmm0,xmm1"},
    {"{vex3} vmovupd xmmword ptr [rdx + 32], xmm7", {0xC4, 0xE1, 0x79, 0x11, 0x7A, 0x20}, [](AssemblyBuilderX64& a) { a.vmovupd(xmmword[rdx + 32], xmm7); }, "vmovupd xmmword ptr [rdx+020h],xmm7"},
    {"{vex3} vmovups xmm8, xmm9", {0xC4, 0x41, 0x78, 0x10, 0xC1}, [](AssemblyBuilderX64& a) { a.vmovups(xmm8, xmm9); }, "vmovups xmm8,xmm9"},
    {"{vex3} vmovups ymmword ptr [rax], ymm2", {0xC4, 0xE1, 0x7C, 0x11, 0x10}, [](AssemblyBuilderX64& a) { a.vmovups(ymmword[rax], ymm2); }, "vmovups ymmword ptr [rax],ymm2"},
    {"{vex3} vmovq rax, xmm0", {0xC4, 0xE1, 0xF9, 0x7E, 0xC0}, [](AssemblyBuilderX64& a) { a.vmovq(rax, xmm0); }, "vmovq xmm0,rax"},
    {"{vex3} vmovq xmm12, r13", {0xC4, 0x41, 0xF9, 0x6E, 0xE5}, [](AssemblyBuilderX64& a) { a.vmovq(xmm12, r13); }, "vmovq xmm12,r13"},

    // fused and immediate forms
    {"{vex3} vfmadd213ps xmm0, xmm1, xmm2", {0xC4, 0xE2, 0x71, 0xA8, 0xC2}, [](AssemblyBuilderX64& a) { a.vfmadd213ps(xmm0, xmm1, xmm2); }, "vfmadd213ps xmm0,xmm1,xmm2"},
    {"{vex3} vfmadd213pd ymm0, ymm1, ymmword ptr [rax]", {0xC4, 0xE2, 0xF5, 0xA8, 0x00}, [](AssemblyBuilderX64& a) { a.vfmadd213pd(ymm0, ymm1, ymmword[rax]); }, "vfmadd213pd ymm0,ymm1,ymmword ptr [rax]"},
    {"{vex3} vroundsd xmm0, xmm1, xmm2, 9", {0xC4, 0xE3, 0x71, 0x0B, 0xC2, 0x09}, [](AssemblyBuilderX64& a) { a.vroundsd(xmm0, xmm1, xmm2, R::RoundToNegativeInfinity); }, "vroundsd xmm0,xmm1,xmm2,9"},
    {"{vex3} vroundss xmm0, xmm1, dword ptr [rax], 10", {0xC4, 0xE3, 0x71, 0x0A, 0x00, 0x0A}, [](AssemblyBuilderX64& a) { a.vroundss(xmm0, xmm1, dword[rax], R::RoundToPositiveInfinity); }, "vroundss xmm0,xmm1,dword ptr [rax],Ah"},
    {"{vex3} vroundps ymm0, ymm1, 8", {0xC4, 0xE3, 0x7D, 0x08, 0xC1, 0x08}, [](AssemblyBuilderX64& a) { a.vroundps(ymm0, ymm1, R::RoundToNearestEven); }, "vroundps ymm0,ymm1,8"},
    {"{vex3} vroundps xmm0, xmmword ptr [rcx], 11", {0xC4, 0xE3, 0x79, 0x08, 0x01, 0x0B}, [](AssemblyBuilderX64& a) { a.vroundps(xmm0, xmmword[rcx], R::RoundToZero); }, "vroundps xmm0,xmmword ptr [rcx],Bh"},
    {"{vex3} vcmpsd xmm0, xmm1, xmm2, 0", {0xC4, 0xE1, 0x73, 0xC2, 0xC2, 0x00}, [](AssemblyBuilderX64& a) { a.vcmpeqsd(xmm0, xmm1, xmm2); }, "vcmpeqsd xmm0,xmm1,xmm2,0"},
    {"{vex3} vcmpsd xmm0, xmm1, qword ptr [rax], 1", {0xC4, 0xE1, 0x73, 0xC2, 0x00, 0x01}, [](AssemblyBuilderX64& a) { a.vcmpltsd(xmm0, xmm1, qword[rax]); }, "vcmpltsd xmm0,xmm1,qword ptr [rax],1"},
    {"{vex3} vcmpss xmm0, xmm1, xmm2, 1", {0xC4, 0xE1, 0x72, 0xC2, 0xC2, 0x01}, [](AssemblyBuilderX64& a) { a.vcmpltss(xmm0, xmm1, xmm2); }, "vcmpltss xmm0,xmm1,xmm2,1"},
    {"{vex3} vcmpps ymm0, ymm1, ymm2, 0", {0xC4, 0xE1, 0x74, 0xC2, 0xC2, 0x00}, [](AssemblyBuilderX64& a) { a.vcmpeqps(ymm0, ymm1, ymm2); }, "vcmpeqps ymm0,ymm1,ymm2,0"},
    {"vblendvps xmm0, xmm1, xmm2, xmm3", {0xC4, 0xE3, 0x71, 0x4A, 0xC2, 0x30}, [](AssemblyBuilderX64& a) { a.vblendvps(xmm0, xmm1, xmm2, xmm3); }, "vblendvps xmm0,xmm1,xmm2,30h"},
    {"vblendvpd ymm0, ymm1, ymmword ptr [rax], ymm12", {0xC4, 0xE3, 0x75, 0x4B, 0x00, 0xC0}, [](AssemblyBuilderX64& a) { a.vblendvpd(ymm0, ymm1, ymmword[rax], ymm12); }, "vblendvpd ymm0,ymm1,ymmword ptr [rax],C0h"},
    {"{vex3} vshufps xmm0, xmm1, xmm2, 27", {0xC4, 0xE1, 0x70, 0xC6, 0xC2, 0x1B}, [](AssemblyBuilderX64& a) { a.vpshufps(xmm0, xmm1, xmm2, 27); }, "vpshufps xmm0,xmm1,xmm2,1Bh"},
    {"vpinsrd xmm0, xmm1, eax, 1", {0xC4, 0xE3, 0x71, 0x22, 0xC0, 0x01}, [](AssemblyBuilderX64& a) { a.vpinsrd(xmm0, xmm1, eax, 1); }, "vpinsrd xmm0,xmm1,eax,1"},
    {"vpinsrd xmm8, xmm1, dword ptr [r10], 3", {0xC4, 0x43, 0x71, 0x22, 0x02, 0x03}, [](AssemblyBuilderX64& a) { a.vpinsrd(xmm8, xmm1, dword[r10], 3); }, "vpinsrd xmm8,xmm1,dword ptr [r10],3"},
    {"vdpps xmm0, xmm1, xmm2, 113", {0xC4, 0xE3, 0x71, 0x40, 0xC2, 0x71}, [](AssemblyBuilderX64& a) { a.vdpps(xmm0, xmm1, xmm2, 0x71); }, "vdpps xmm0,xmm1,xmm2,71h"},
    {"vpextrd r11d, xmm1, 2", {0xC4, 0xC3, 0x79, 0x16, 0xCB, 0x02}, [](AssemblyBuilderX64& a) { a.vpextrd(r11d, xmm1, 2); }, "vpextrd r11d,xmm1,2"},
};
// clang-format on

// Forms with two encodings where llvm-mc picks the other one: the register-to-register binary group
// (llvm-mc the store direction), push and pop of r8-r15 (llvm-mc without W), vmovq from memory and
// a W set where the instruction ignores it. objdump's reading of the cross-check covers them.
struct OwnRow
{
    // A description for the failure trace, not syntax. No assembler reads it, so it can be worded
    // freely, unlike the first column of the other table.
    const char* what;
    // Nothing in the llvm-mc test compares these bytes, so a change here needs a check by hand.
    // For add ecx, edx, 03 is the form that reads its second operand from the ModRM r/m field, and
    // CA names ecx as reg and edx as r/m; the other form would be 01 D1. In push r12 the prefix 49
    // has W and B set where 41, with B alone, would do. In the vcvtsd2ss row F3 has the W bit set,
    // where the register row of the first table has 73.
    std::vector<uint8_t> bytes;
    // Makes a single call per row, and none of these rows uses a label or a constant, so the bytes
    // depend on the operands alone.
    void (*emit)(AssemblyBuilderX64& build);
    // Follows the same style as the listing of the first table. The text can't show which of the
    // two encodings was chosen, so only the bytes tell them apart.
    const char* listing;
};

// clang-format off
const OwnRow kOwnRows[] = {
    {"add of registers", {0x03, 0xCA}, [](AssemblyBuilderX64& a) { a.add(ecx, edx); }, "add ecx,edx"},
    {"or of byte registers", {0x40, 0x0A, 0xCE}, [](AssemblyBuilderX64& a) { a.or_(cl, sil); }, "or cl,sil"},
    {"and of extended registers", {0x4D, 0x23, 0xC1}, [](AssemblyBuilderX64& a) { a.and_(r8, r9); }, "and r8,r9"},
    {"sub of word registers", {0x66, 0x2B, 0xC1}, [](AssemblyBuilderX64& a) { a.sub(ax, cx); }, "sub ax,cx"},
    {"xor of registers", {0x33, 0xC0}, [](AssemblyBuilderX64& a) { a.xor_(eax, eax); }, "xor eax,eax"},
    {"cmp of registers", {0x48, 0x3B, 0xC3}, [](AssemblyBuilderX64& a) { a.cmp(rax, rbx); }, "cmp rax,rbx"},
    {"push r12", {0x49, 0x54}, [](AssemblyBuilderX64& a) { a.push(r12); }, "push r12"},
    {"pop r15", {0x49, 0x5F}, [](AssemblyBuilderX64& a) { a.pop(r15); }, "pop r15"},
    {"vmovq from memory", {0xC4, 0xE1, 0xF9, 0x6E, 0x08}, [](AssemblyBuilderX64& a) { a.vmovq(xmm1, qword[rax]); }, "vmovq xmm1,qword ptr [rax]"},
    {"vcvtsd2ss from a qword", {0xC4, 0xE1, 0xF3, 0x5A, 0x00}, [](AssemblyBuilderX64& a) { a.vcvtsd2ss(xmm0, xmm1, qword[rax]); },
        "vcvtsd2ss xmm0,xmm1,qword ptr [rax]"},
};
// clang-format on

TEST(AssemblyBuilderX64WordTable, EachFormPlacesItsBytesAndListsItsLine)
{
    // Goes through the rows llvm-mc can confirm. This loop needs no outside tool, so the encoder
    // is checked against the table even on a host where the last test skips.
    for (const WordRow& row : kWordRows)
    {
        // The syntax names the row in a failure, since a mismatch of byte vectors alone would not
        // say which instruction it belongs to.
        SCOPED_TRACE(row.syntax);

        // A new builder per row starts the code at offset 0 and the labels at .L1. The rows count
        // on both: the displacements to constants are measured from the start of the code, and
        // every listing with a label calls it .L1. The second argument turns the listing on.
        AssemblyBuilderX64 build(nullptr, true);
        row.emit(build);
        // Comes before the comparisons because they are about the finished code. As an ASSERT it
        // ends the whole test at the first row that fails to finalize, so later rows and the
        // second table are not run, whereas a mismatch below lets the loop go on.
        ASSERT_TRUE(build.finalize());

        // Compares whole vectors, so a byte too many fails as surely as a wrong one. That matters
        // for forms with a shorter and a longer encoding, such as cmp rcx with -128 in 4 bytes and
        // with 128 in 7, since 128 does not fit a signed byte.
        EXPECT_EQ(build.code, row.bytes);
        // The text must match in full, spacing and line ends included. The row holds its lines in
        // one string, as in "jo .L1|.L1:", and listingText builds the expected text from it. The
        // longer no-op rows spell out their own padding and end in a note of their length.
        EXPECT_EQ(build.text, Vorn::Test::listingText(row.listing, '|'));
    }

    // Same steps as above for the second table. It is a separate loop because the rows have
    // another type, with a description in place of the syntax, which also keeps them out of the
    // source handed to llvm-mc.
    for (const OwnRow& row : kOwnRows)
    {
        SCOPED_TRACE(row.what);

        // Again a builder per row, so that neither bytes nor listing carry over from the row
        // before.
        AssemblyBuilderX64 build(nullptr, true);
        row.emit(build);
        ASSERT_TRUE(build.finalize());

        // The check that pins the choice between two valid encodings. Switching to the other one
        // would still run the same on the processor but would fail here, so such a change has to
        // be made in the table as well.
        EXPECT_EQ(build.code, row.bytes);
        EXPECT_EQ(build.text, Vorn::Test::listingText(row.listing, '|'));
    }
}

// Each row's syntax with labels of its own, as one source.
std::string tableSource()
{
    // Gathers the lines of the whole table, so that one run of llvm-mc covers it. Rows can be
    // joined because none depends on where it lands: branches and label addresses are relative to
    // labels of the same row, and the constants are written as fixed displacements such as [rip -
    // 10].
    std::string source;
    // Loops by index because the row number goes into the label names. Adding a row renumbers
    // those after it, which does no harm, as the names are not compared with anything and leave no
    // trace in the bytes.
    for (size_t i = 0; i < std::size(kWordRows); i++)
    {
        // A copy, since the labels are rewritten in place and the table is const.
        std::string syntax = kWordRows[i].syntax;
        // Many rows define .L1, which would clash in one source, so row 7 turns .L1 into .Lrow7_1.
        // The underscore keeps numbers apart: without it label 11 of row 1 and label 1 of row 11
        // would both be .Lrow111. The search goes on at + 2 because the new text starts with .L
        // itself, and looking from the same place again would find it forever. A use and its
        // definition in one row get the same new name.
        for (size_t at = syntax.find(".L"); at != std::string::npos; at = syntax.find(".L", at + 2))
            syntax.replace(at, 2, ".Lrow" + std::to_string(i) + "_");
        // Puts each instruction or label on a line of its own, after the renaming so that the
        // pieces already hold the new names. "{disp32} jo .L1; .L1:" gives two lines, the second
        // with a leading space that the assembler ignores. The view is made into a string because
        // it can't be added to a literal directly.
        for (std::string_view line : Vorn::split(syntax, ';'))
            source += std::string(line) + "\n";
    }
    // Holds the rows' lines in table order and nothing else, so the bytes assembled from it can be
    // matched to the rows by their lengths alone.
    return source;
}

// Tests the table, not the builder: no AssemblyBuilderX64 is made here. Together with the first
// test it closes the loop, as the builder must match the table and the table must match llvm-mc. A
// byte typed wrongly in a row and an encoder with the same mistake would agree with each other
// there, but not here.
TEST(AssemblyBuilderX64WordTable, LlvmMcGivesTheTableBytes)
{
    // Both tools are needed for the encoding step, so a host with just one of them skips as well.
    // A skip leaves the function at once, before any source is built.
    if (!Vorn::Test::hasTool("llvm-mc") || !Vorn::Test::hasTool("llvm-objcopy"))
        GTEST_SKIP() << "llvm-mc or llvm-objcopy is not installed (scripts/install-deps.sh llvm)";

    // One call assembles the whole table and returns a single run of bytes with no marks between
    // rows. An empty optional means there is nothing to compare, so the assertion after it stops
    // the test before the value is read.
    std::optional<std::vector<uint8_t>> encoded = Vorn::Test::encodeWithLlvmMcX64(tableSource());
    ASSERT_TRUE(encoded.has_value());

    // The rows' bytes one after another; a row of the wrong length shows at the first row it moves.
    size_t next = 0;
    // Cuts the run by the lengths in the table. The first row, add cl, 5, takes bytes 0 to 3, the
    // next, add rcx, 8, takes 3 to 7, and add ecx, 1000 takes 7 to 13, each end being the start of
    // the row after it.
    for (const WordRow& row : kWordRows)
    {
        // Clamps the slice to what was encoded, so a run shorter than the table can't push the
        // iterators past its end. With 10 bytes encoded, the third row would get 7 to 10, fail on
        // its length, and leave empty slices for the rows after it. Since next starts at 0 and
        // only takes clamped values, it never passes the size and the slice is never reversed.
        size_t end = std::min(next + row.bytes.size(), encoded->size());
        // An EXPECT, so the walk goes on and lists every row that differs. After a difference in
        // length the later reports may come from the shift alone, so the first one is the one to
        // look at.
        EXPECT_EQ(std::vector<uint8_t>(encoded->begin() + next, encoded->begin() + end), row.bytes) << row.syntax;
        // Moves on by the length in the table, not by what llvm-mc produced, as the run does not
        // show where one instruction ends. There is no way back into step after a row whose length
        // differs.
        next = end;
    }
    // Catches bytes left over after the last row, which no slice would have looked at. If llvm-mc
    // gave one byte more at the end of the final vpextrd, its six bytes would still match and only
    // this check would fail.
    EXPECT_EQ(next, encoded->size());
}

} // namespace
