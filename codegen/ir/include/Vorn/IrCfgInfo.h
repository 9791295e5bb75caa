// The control-flow facts of one function's IR: edges, dominators, walk orderings and the VM
// registers live at block borders. The analyses that fill them are in IrAnalysis.h.
#pragma once

#include <stdint.h>

#include <bitset>
#include <vector>

namespace Vorn
{
namespace CodeGen
{

// VM registers of one frame: the registers in regs and, with a tail, every register from
// varargTailStart up (a sequence whose length is only known at run time).
struct RegisterSet
{
    std::bitset<256> regs;
    bool hasVarargTail = false;
    uint8_t varargTailStart = 0;
};

// A block's numbering in one depth-first walk from block 0.
struct BlockOrdering
{
    uint32_t depth = 0;
    uint32_t preOrder = 0;
    uint32_t postOrder = 0;
    bool visited = false;
};

// Each list holds the lists of all blocks one after another; the starts vectors give, per block,
// where its slice begins (the next block's start, or the end of the list, ends it).
struct CfgInfo
{
    std::vector<uint32_t> predecessors;
    std::vector<uint32_t> predecessorStarts;
    std::vector<uint32_t> successors;
    std::vector<uint32_t> successorStarts;

    // ~0 for block 0 and for blocks block 0 does not reach.
    std::vector<uint32_t> immediateDominators;

    std::vector<uint32_t> domChildren;
    std::vector<uint32_t> domChildrenStarts;
    std::vector<BlockOrdering> domOrdering;

    // Per block: the VM registers live on entry, written, and live on exit.
    std::vector<RegisterSet> in;
    std::vector<RegisterSet> def;
    std::vector<RegisterSet> out;

    // Registers that closures capture by reference.
    RegisterSet captured;
};

} // namespace CodeGen
} // namespace Vorn
