/*
 * Follows native modules through a store that shares them by id and counts the references to them.
 * Inserting takes function data and code bytes and gives a NativeModuleRef; copies of it raise the
 * count, resets lower it, and the last one to go removes the module and gives its executable
 * memory back. The tests watch this through getRefcount, lookups by id and the allocator's
 * liveAllocations. Modules without an id, a full allocator, the lookup of functions in a module
 * and two competing threads are covered as well.
 */
#include "Vorn/SharedCodeAllocator.h"

#include <gtest/gtest.h>

#include <string.h>

#include <thread>
#include <vector>

using namespace Vorn::CodeGen;

namespace
{

const size_t kBlockSize = 1 << 20;

// These bytes are placed in executable memory and compared there; the tests do not run them.
const uint8_t kCode[] = {0x90, 0x90, 0x90, 0xc3};

const ModuleId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Execution data of functions with these bytecode ids, each entering its code at twice its id.
std::vector<NativeProtoExecDataPtr> functions(std::initializer_list<uint32_t> bytecodeIds)
{
    std::vector<NativeProtoExecDataPtr> result;
    for (uint32_t bytecodeId : bytecodeIds)
    {
        NativeProtoExecDataPtr data = createNativeProtoExecData(1, 0);
        NativeProtoExecDataHeader& header = getNativeProtoExecDataHeader(data.get());
        header.bytecodeId = bytecodeId;
        // An offset from the start of the code at this point. Inserting the module turns it into
        // an address.
        header.entryOffsetOrAddress = 2 * bytecodeId;
        result.push_back(std::move(data));
    }
    return result;
}

// Members are destroyed in reverse order, so the store goes before the allocator it points to.
// Keep this order. The allocator may take up to 128 blocks of 1 MiB.
struct Store
{
    CodeAllocator codeAllocator{kBlockSize, 128 * kBlockSize};
    SharedCodeAllocator store{&codeAllocator};
};

} // namespace

TEST(SharedCodeAllocator, AnIdInsertedTwiceHasOneModule)
{
    // Declared before the references, so that they are released before the store is destroyed.
    Store s;
    auto [first, inserted] = s.store.getOrInsertNativeModule(kId, functions({0}), nullptr, 0, kCode, sizeof(kCode));
    ASSERT_TRUE(first);
    EXPECT_TRUE(inserted);
    EXPECT_EQ(first->getRefcount(), 1u);
    EXPECT_EQ(memcmp(first->getModuleBaseAddress(), kCode, sizeof(kCode)), 0);

    // Functions and code both differ from the first call's, which makes it visible which of the
    // two was kept.
    const uint8_t otherCode[] = {0xcc};
    auto [second, insertedAgain] = s.store.getOrInsertNativeModule(kId, functions({0, 1}), nullptr, 0, otherCode, sizeof(otherCode));
    EXPECT_FALSE(insertedAgain);
    EXPECT_EQ(second.get(), first.get());
    EXPECT_EQ(first->getRefcount(), 2u);
    EXPECT_EQ(first->getNativeProtos().size(), 1u) << "the second call's functions are not taken";
    EXPECT_EQ(s.codeAllocator.liveAllocations, 1u) << "nor is its code placed";

    // The reference made by this lookup is a temporary and is dropped at the end of the statement.
    EXPECT_EQ(s.store.tryGetNativeModule(kId).get(), first.get());
}

TEST(SharedCodeAllocator, TheLastReleaseFreesTheModule)
{
    Store s;
    NativeModuleRef ref = s.store.getOrInsertNativeModule(kId, functions({0}), nullptr, 0, kCode, sizeof(kCode)).first;
    NativeModuleRef copy = ref;
    EXPECT_EQ(ref->getRefcount(), 2u);

    copy.reset();
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(ref->getRefcount(), 1u) << "a copy reset leaves the count as it was";

    // A move hands the reference over without changing the count: it stays at 1 and the source
    // becomes empty.
    NativeModuleRef moved = std::move(ref);
    EXPECT_TRUE(ref.empty());
    EXPECT_EQ(moved->getRefcount(), 1u);

    // This was the last reference, so the id must vanish from the store and the code allocation
    // with it.
    moved.reset();
    EXPECT_FALSE(s.store.tryGetNativeModule(kId));
    EXPECT_EQ(s.codeAllocator.liveAllocations, 0u);

    // The id is free for a new module
    EXPECT_TRUE(s.store.getOrInsertNativeModule(kId, functions({0}), nullptr, 0, kCode, sizeof(kCode)).second);
}

TEST(SharedCodeAllocator, AnonymousModulesAreFreedWhenUnreferenced)
{
    Store s;
    NativeModuleRef first = s.store.insertAnonymousNativeModule(functions({0}), nullptr, 0, kCode, sizeof(kCode));
    // The input equals that of the first call, yet a second module is made, since without an id
    // there is nothing to match by.
    NativeModuleRef second = s.store.insertAnonymousNativeModule(functions({0}), nullptr, 0, kCode, sizeof(kCode));
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_FALSE(first->getModuleId().has_value());
    EXPECT_EQ(s.codeAllocator.liveAllocations, 2u);

    first.reset();
    second.reset();
    EXPECT_EQ(s.codeAllocator.liveAllocations, 0u);
}

TEST(SharedCodeAllocator, NoExecutableMemoryGivesNoModule)
{
    // The block size is also the limit for the total, so there is a single block to draw on, and
    // code as long as that whole block finds no room.
    CodeAllocator codeAllocator(kBlockSize, kBlockSize);
    SharedCodeAllocator store(&codeAllocator);
    std::vector<uint8_t> tooLarge(kBlockSize, 0x90);

    auto [ref, inserted] = store.getOrInsertNativeModule(kId, functions({0}), nullptr, 0, tooLarge.data(), tooLarge.size());
    EXPECT_FALSE(ref);
    EXPECT_FALSE(inserted);
    // The failed insertion must not leave an entry for the id behind.
    EXPECT_FALSE(store.tryGetNativeModule(kId));
    EXPECT_FALSE(store.insertAnonymousNativeModule(functions({0}), nullptr, 0, tooLarge.data(), tooLarge.size()));
}

TEST(SharedCodeAllocator, FunctionsAreFoundByBytecodeIdAtTheirEntries)
{
    Store s;
    // The ids are given out of order on purpose; the module keeps its functions sorted by id, as
    // the end of the test checks.
    NativeModuleRef ref = s.store.insertAnonymousNativeModule(functions({7, 2, 5}), nullptr, 0, kCode, sizeof(kCode));
    ASSERT_TRUE(ref);

    const uint8_t* base = ref->getModuleBaseAddress();
    EXPECT_EQ(base, ref->getCodeAllocationData().codeStart);
    for (uint32_t bytecodeId : {2u, 5u, 7u})
    {
        const uint32_t* data = ref->tryGetNativeProto(bytecodeId);
        ASSERT_NE(data, nullptr) << bytecodeId;
        const NativeProtoExecDataHeader& header = getNativeProtoExecDataHeader(data);
        EXPECT_EQ(header.bytecodeId, bytecodeId);
        // The offset set by functions() has become an address: id 5 enters at base + 10.
        EXPECT_EQ(header.entryOffsetOrAddress, uintptr_t(base) + 2 * bytecodeId);
        EXPECT_EQ(header.nativeModule, ref.get());
    }
    // One id below the smallest, one in a gap and one above the largest, so a search is tried at
    // both ends and in between.
    for (uint32_t absent : {0u, 3u, 8u})
        EXPECT_EQ(ref->tryGetNativeProto(absent), nullptr) << absent;

    const std::vector<NativeProtoExecDataPtr>& protos = ref->getNativeProtos();
    ASSERT_EQ(protos.size(), 3u);
    EXPECT_EQ(getNativeProtoExecDataHeader(protos[0].get()).bytecodeId, 2u);
    EXPECT_EQ(getNativeProtoExecDataHeader(protos[2].get()).bytecodeId, 7u);
}

// A lookup racing the last release must not revive the dying module, and each module is freed once
// by the thread that released it last, whatever module of the id the map holds by then.
TEST(SharedCodeAllocator, TwoThreadsLookUpInsertAndReleaseOneId)
{
    Store s;
    auto work = [&s]
    {
        for (int i = 0; i < 3000; i++)
        {
            // The reference dies at the end of each round, which lets the count drop to zero again
            // and again while the other thread is looking the id up.
            NativeModuleRef ref = s.store.tryGetNativeModule(kId);
            // The other thread may insert the id between the failed lookup and this call. The call
            // then returns that module, so the result is valid whichever thread was first.
            if (!ref)
                ref = s.store.getOrInsertNativeModule(kId, functions({0, 1}), nullptr, 0, kCode, sizeof(kCode)).first;

            ASSERT_TRUE(ref);
            ASSERT_EQ(ref->getModuleId(), kId);
            ASSERT_NE(ref->getRefcount(), 0u);
            ASSERT_NE(ref->tryGetNativeProto(1), nullptr);
        }
    };

    std::thread other(work);
    work();
    other.join();

    // Both threads have dropped their references by now, so a module or allocation still present
    // would be a leak.
    EXPECT_FALSE(s.store.tryGetNativeModule(kId));
    EXPECT_EQ(s.codeAllocator.liveAllocations, 0u);
}
