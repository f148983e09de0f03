#include "platform/HostMemory.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace {
// Each block is preceded by a header holding its size, padded so the block stays aligned for any
// scalar type.
struct alignas(16) BlockHeader {
    uint32_t size;
    uint32_t magic;
};
constexpr uint32_t kMagic = 0x484D454Du;  // "HMEM"

// The allocator's mark: the set of blocks handed out and not yet freed. A pointer is looked up here
// before anything reads the header in front of it, so a host's own buffer or a block already freed is
// never read or freed as one of ours.
struct LiveBlocks {
    std::mutex mutex;
    std::unordered_set<const void*> blocks;
};
LiveBlocks& Live() {
    static LiveBlocks* live = new LiveBlocks;  // never destroyed: the host may free blocks at exit
    return *live;
}

bool IsLiveLocked(LiveBlocks& live, const void* block) { return live.blocks.count(block) != 0; }

}  // namespace

extern "C" {

void* HostMemAlloc(uint32_t size) {
    if (size > PLAT_HOSTMEM_MAX_SIZE) return nullptr;
    void* raw = std::calloc(1, sizeof(BlockHeader) + size);
    if (!raw) return nullptr;
    auto* header = static_cast<BlockHeader*>(raw);
    header->size = size;
    header->magic = kMagic;
    void* block = header + 1;
    LiveBlocks& live = Live();
    try {
        std::lock_guard<std::mutex> lock(live.mutex);
        live.blocks.insert(block);
    } catch (...) {
        std::free(raw);
        return nullptr;
    }
    return block;
}

void HostMemFree(void* block) {
    if (!block) return;
    LiveBlocks& live = Live();
    {
        std::lock_guard<std::mutex> lock(live.mutex);
        if (live.blocks.erase(block) == 0) return;  // not ours, or freed already
    }
    auto* header = static_cast<BlockHeader*>(block) - 1;
    header->magic = 0;
    std::free(header);
}

uint32_t HostMemSize(const void* block) {
    if (!block) return 0;
    LiveBlocks& live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    if (!IsLiveLocked(live, block)) return 0;
    return (static_cast<const BlockHeader*>(block) - 1)->size;
}

int HostMemIsBlock(const void* block) {
    if (!block) return 0;
    LiveBlocks& live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    return IsLiveLocked(live, block) ? 1 : 0;
}
}
