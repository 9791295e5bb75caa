// The store of a context's native modules: each module's code is placed once, found again by its
// 16-byte id, and freed when its last reference goes. A shared context may serve VM states on
// several threads, so the store is guarded by a mutex and reference counts are atomic.
#pragma once

#include "Vorn/CodeAllocator.h"
#include "Vorn/NativeProtoExecData.h"

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Vorn
{
namespace CodeGen
{

using ModuleId = std::array<uint8_t, 16>;

class SharedCodeAllocator;

class NativeModule
{
public:
    // Turns each function's entry offset into its address in the code and sorts the functions by
    // bytecode id. The count starts at 0.
    NativeModule(SharedCodeAllocator* allocator, const std::optional<ModuleId>& moduleId, CodeAllocationData codeAllocationData,
        std::vector<NativeProtoExecDataPtr> nativeProtos) noexcept;

    NativeModule(const NativeModule&) = delete;
    NativeModule& operator=(const NativeModule&) = delete;

    // Each returns the count after the change; the release that takes it to 0 frees the module.
    size_t addRef() noexcept;
    size_t addRefs(size_t count) noexcept;
    size_t release() noexcept;

    size_t getRefcount() const noexcept;
    const std::optional<ModuleId>& getModuleId() const noexcept;
    const uint8_t* getModuleBaseAddress() const noexcept;
    const CodeAllocationData& getCodeAllocationData() const noexcept;
    const std::vector<NativeProtoExecDataPtr>& getNativeProtos() const noexcept;

    // The execution data of the function with that bytecode id; null when the module has none.
    const uint32_t* tryGetNativeProto(uint32_t bytecodeId) const noexcept;

private:
    friend class SharedCodeAllocator;

    // A reference, unless the count already reached 0: a dying module is never revived.
    bool tryAddRefUnlessDead() noexcept;

    std::atomic<size_t> refcount{0};
    SharedCodeAllocator* allocator = nullptr;
    std::optional<ModuleId> moduleId;
    CodeAllocationData codeAllocationData;
    std::vector<NativeProtoExecDataPtr> nativeProtos;
};

// Owns one reference of a module while not empty.
class NativeModuleRef
{
public:
    NativeModuleRef() noexcept = default;
    explicit NativeModuleRef(NativeModule* nativeModule) noexcept;

    NativeModuleRef(const NativeModuleRef& other) noexcept;
    NativeModuleRef(NativeModuleRef&& other) noexcept;
    NativeModuleRef& operator=(NativeModuleRef other) noexcept;

    ~NativeModuleRef() noexcept;

    void reset() noexcept;
    void swap(NativeModuleRef& other) noexcept;

    bool empty() const noexcept;
    explicit operator bool() const noexcept;

    NativeModule* get() const noexcept;
    NativeModule* operator->() const noexcept;
    NativeModule& operator*() const noexcept;

private:
    friend class SharedCodeAllocator;

    // Takes over a reference already counted
    struct Adopt
    {
    };
    NativeModuleRef(NativeModule* nativeModule, Adopt) noexcept;

    NativeModule* nativeModule = nullptr;
};

class SharedCodeAllocator
{
public:
    explicit SharedCodeAllocator(CodeAllocator* codeAllocator) noexcept;
    // Destroys every identified module; the code allocator unmaps their code when it goes.
    ~SharedCodeAllocator() noexcept;

    SharedCodeAllocator(const SharedCodeAllocator&) = delete;
    SharedCodeAllocator& operator=(const SharedCodeAllocator&) = delete;

    // The live module with that id, with a new reference; empty when there is none.
    NativeModuleRef tryGetNativeModule(const ModuleId& moduleId) const;

    // The live module with that id and false (the functions are not taken, no code is placed), or
    // a new module over a copy of the data and code and true; empty and false when no executable
    // memory was given.
    std::pair<NativeModuleRef, bool> getOrInsertNativeModule(const ModuleId& moduleId, std::vector<NativeProtoExecDataPtr> nativeProtos,
        const uint8_t* data, size_t dataSize, const uint8_t* code, size_t codeSize);

    NativeModuleRef insertAnonymousNativeModule(
        std::vector<NativeProtoExecDataPtr> nativeProtos, const uint8_t* data, size_t dataSize, const uint8_t* code, size_t codeSize);

    // Frees a module whose count reached 0: its code goes back to the code allocator and the
    // module is destroyed, once.
    void eraseNativeModuleIfUnreferenced(const NativeModule& nativeModule);

private:
    NativeModuleRef tryGetNativeModuleWithLockHeld(const ModuleId& moduleId) const noexcept;

    struct ModuleIdHash
    {
        size_t operator()(const ModuleId& moduleId) const noexcept;
    };

    mutable std::mutex mutex;

    std::unordered_map<ModuleId, std::unique_ptr<NativeModule>, ModuleIdHash> identifiedModules;

    CodeAllocator* codeAllocator = nullptr;
};

} // namespace CodeGen
} // namespace Vorn
