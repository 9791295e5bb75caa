/*
 * Shares placed native code through reference-counted modules. getOrInsertNativeModule finds a
 * module by id or places its code and enters it in the map, while anonymous modules stay out of
 * the map and live by their references alone. When the last reference goes, release calls back
 * into eraseNativeModuleIfUnreferenced, which gives back the code memory and frees the module. One
 * mutex covers the map and the calls to codeAllocator, but the counts are atomic and change
 * outside it, so a lookup can meet a module whose count is already 0 and must treat it as absent.
 */
#include "Vorn/SharedCodeAllocator.h"

#include <algorithm>
#include <string_view>

namespace Vorn
{
namespace CodeGen
{

static bool lessByBytecodeId(const NativeProtoExecDataPtr& lhs, const NativeProtoExecDataPtr& rhs)
{
    return getNativeProtoExecDataHeader(lhs.get()).bytecodeId < getNativeProtoExecDataHeader(rhs.get()).bytecodeId;
}

NativeModule::NativeModule(
    SharedCodeAllocator* owner, const std::optional<ModuleId>& id, CodeAllocationData allocation, std::vector<NativeProtoExecDataPtr> functions) noexcept
    : allocator(owner)
    , moduleId(id)
    , codeAllocationData(allocation)
    , nativeProtos(std::move(functions))
{
    for (const NativeProtoExecDataPtr& nativeProto : nativeProtos)
    {
        NativeProtoExecDataHeader& header = getNativeProtoExecDataHeader(nativeProto.get());
        header.nativeModule = this;
        // The offset into the code becomes an absolute address, so this may run only once per
        // function: offset 0x40 with codeStart 0x10000 gives 0x10040.
        header.entryOffsetOrAddress += uintptr_t(codeAllocationData.codeStart);
    }

    // tryGetNativeProto relies on this order for its binary search. Sorting moves the owning
    // pointers, not the blocks, so addresses of execution data stay valid.
    std::sort(nativeProtos.begin(), nativeProtos.end(), lessByBytecodeId);
}

size_t NativeModule::addRef() noexcept
{
    return addRefs(1);
}

size_t NativeModule::addRefs(size_t count) noexcept
{
    return refcount.fetch_add(count) + count;
}

size_t NativeModule::release() noexcept
{
    size_t count = refcount.fetch_sub(1) - 1;

    // Nothing takes a reference once the count is 0, so this thread alone frees the module
    if (count == 0)
        allocator->eraseNativeModuleIfUnreferenced(*this);

    // The module may have been freed by now, so the result comes from the local copy.
    return count;
}

bool NativeModule::tryAddRefUnlessDead() noexcept
{
    size_t count = refcount.load();
    while (count != 0)
    {
        // A failed exchange, spurious or not, reloads count, so the loop ends with a reference
        // taken or at 0, and a dying module is not revived.
        if (refcount.compare_exchange_weak(count, count + 1))
            return true;
    }
    return false;
}

size_t NativeModule::getRefcount() const noexcept
{
    return refcount.load();
}

const std::optional<ModuleId>& NativeModule::getModuleId() const noexcept
{
    return moduleId;
}

const uint8_t* NativeModule::getModuleBaseAddress() const noexcept
{
    return codeAllocationData.codeStart;
}

const CodeAllocationData& NativeModule::getCodeAllocationData() const noexcept
{
    return codeAllocationData;
}

const std::vector<NativeProtoExecDataPtr>& NativeModule::getNativeProtos() const noexcept
{
    return nativeProtos;
}

const uint32_t* NativeModule::tryGetNativeProto(uint32_t bytecodeId) const noexcept
{
    auto it = std::lower_bound(nativeProtos.begin(), nativeProtos.end(), bytecodeId,
        [](const NativeProtoExecDataPtr& nativeProto, uint32_t id)
        {
            return getNativeProtoExecDataHeader(nativeProto.get()).bytecodeId < id;
        });

    // lower_bound stops at the first id not below the one sought: with ids 2, 5 and 9, a search
    // for 6 lands on 9, which must not be returned.
    if (it == nativeProtos.end() || getNativeProtoExecDataHeader(it->get()).bytecodeId != bytecodeId)
        return nullptr;

    return it->get();
}

NativeModuleRef::NativeModuleRef(NativeModule* referenced) noexcept
    : nativeModule(referenced)
{
    if (nativeModule)
        nativeModule->addRef();
}

// Takes over a count already added, as by tryAddRefUnlessDead; adding another here would keep the
// module from ever reaching 0.
NativeModuleRef::NativeModuleRef(NativeModule* referenced, Adopt) noexcept
    : nativeModule(referenced)
{
}

NativeModuleRef::NativeModuleRef(const NativeModuleRef& other) noexcept
    : NativeModuleRef(other.nativeModule)
{
}

NativeModuleRef::NativeModuleRef(NativeModuleRef&& other) noexcept
    : nativeModule(std::exchange(other.nativeModule, nullptr))
{
}

// The by-value parameter holds its own reference, so after the swap its destructor releases the
// old module, and self-assignment cannot drop the count to 0.
NativeModuleRef& NativeModuleRef::operator=(NativeModuleRef other) noexcept
{
    swap(other);
    return *this;
}

NativeModuleRef::~NativeModuleRef() noexcept
{
    reset();
}

void NativeModuleRef::reset() noexcept
{
    if (nativeModule)
        std::exchange(nativeModule, nullptr)->release();
}

void NativeModuleRef::swap(NativeModuleRef& other) noexcept
{
    std::swap(nativeModule, other.nativeModule);
}

bool NativeModuleRef::empty() const noexcept
{
    return nativeModule == nullptr;
}

NativeModuleRef::operator bool() const noexcept
{
    return nativeModule != nullptr;
}

NativeModule* NativeModuleRef::get() const noexcept
{
    return nativeModule;
}

NativeModule* NativeModuleRef::operator->() const noexcept
{
    return nativeModule;
}

NativeModule& NativeModuleRef::operator*() const noexcept
{
    return *nativeModule;
}

SharedCodeAllocator::SharedCodeAllocator(CodeAllocator* placement) noexcept
    : codeAllocator(placement)
{
    identifiedModules.max_load_factor(1.0f);
}

SharedCodeAllocator::~SharedCodeAllocator() noexcept = default;

NativeModuleRef SharedCodeAllocator::tryGetNativeModule(const ModuleId& moduleId) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return tryGetNativeModuleWithLockHeld(moduleId);
}

// The caller must hold the mutex: freeing a module takes it too, so one found here cannot be
// destroyed before its count is tried.
NativeModuleRef SharedCodeAllocator::tryGetNativeModuleWithLockHeld(const ModuleId& moduleId) const noexcept
{
    auto it = identifiedModules.find(moduleId);
    if (it == identifiedModules.end() || !it->second->tryAddRefUnlessDead())
        return NativeModuleRef();

    return NativeModuleRef(it->second.get(), NativeModuleRef::Adopt());
}

// The bool is true only when this call placed the module; an empty reference with false means the
// allocation failed. The lock spans lookup and insertion, so two threads with the same id cannot
// both place code.
std::pair<NativeModuleRef, bool> SharedCodeAllocator::getOrInsertNativeModule(const ModuleId& moduleId,
    std::vector<NativeProtoExecDataPtr> nativeProtos, const uint8_t* data, size_t dataSize, const uint8_t* code, size_t codeSize)
{
    std::lock_guard<std::mutex> lock(mutex);

    if (NativeModuleRef existing = tryGetNativeModuleWithLockHeld(moduleId))
        return {std::move(existing), false};

    CodeAllocationData codeAllocationData = codeAllocator->allocate(data, dataSize, code, codeSize);
    if (!codeAllocationData.start)
        return {NativeModuleRef(), false};

    auto nativeModule = std::make_unique<NativeModule>(this, moduleId, codeAllocationData, std::move(nativeProtos));
    NativeModuleRef result(nativeModule.get());

    std::unique_ptr<NativeModule>& entry = identifiedModules[moduleId];
    // A dying module still in the map belongs to the thread that released it last, which frees it
    (void)entry.release();
    entry = std::move(nativeModule);

    return {std::move(result), true};
}

NativeModuleRef SharedCodeAllocator::insertAnonymousNativeModule(
    std::vector<NativeProtoExecDataPtr> nativeProtos, const uint8_t* data, size_t dataSize, const uint8_t* code, size_t codeSize)
{
    std::lock_guard<std::mutex> lock(mutex);

    CodeAllocationData codeAllocationData = codeAllocator->allocate(data, dataSize, code, codeSize);
    if (!codeAllocationData.start)
        return NativeModuleRef();

    return NativeModuleRef(new NativeModule(this, std::nullopt, codeAllocationData, std::move(nativeProtos)));
}

void SharedCodeAllocator::eraseNativeModuleIfUnreferenced(const NativeModule& nativeModule)
{
    std::lock_guard<std::mutex> lock(mutex);

    if (nativeModule.getRefcount() != 0)
        return;

    codeAllocator->deallocate(nativeModule.getCodeAllocationData());

    if (const std::optional<ModuleId>& moduleId = nativeModule.getModuleId())
    {
        // The entry may already hold a newer module of the same id
        auto it = identifiedModules.find(*moduleId);
        if (it != identifiedModules.end() && it->second.get() == &nativeModule)
        {
            // Erasing destroys the owning unique_ptr and the module with it, so going on to the
            // delete below would free it twice.
            identifiedModules.erase(it);
            return;
        }
    }

    // Reached by anonymous modules and by those whose map entry was replaced; no unique_ptr owns
    // either kind.
    delete &nativeModule;
}

size_t SharedCodeAllocator::ModuleIdHash::operator()(const ModuleId& moduleId) const noexcept
{
    // The view carries an explicit length, so zero bytes inside the id are hashed too.
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(moduleId.data()), moduleId.size()));
}

} // namespace CodeGen
} // namespace Vorn
