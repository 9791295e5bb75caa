// The counting allocator of the VM tests, whose faults fail the running test.
#pragma once

#include "CountedHeap.h"
#include "lstate.h"

#include <gtest/gtest.h>

class CountingAllocator : public CountedHeap
{
public:
    ~CountingAllocator()
    {
        EXPECT_EQ(liveBytes, 0u) << "the state left memory behind";
        for (const std::string& fault : faults)
            ADD_FAILURE() << fault;
    }
};

// The categories' byte counters add up to the state's total.
inline void expectCategoriesSumToTotal(lua_State* L)
{
    size_t sum = 0;
    for (size_t bytes : L->global->memcatbytes)
        sum += bytes;
    EXPECT_EQ(sum, L->global->totalbytes);
}
