#include "platform/HostMemory.h"

#include <cstdlib>
#include <cstring>

namespace {
// Each block is preceded by a header holding its size, padded so the block stays aligned for any
// scalar type.
struct alignas(16) BlockHeader {
    uint32_t size;
    uint32_t magic;
};
constexpr uint32_t kMagic = 0x484D454Du;  // "HMEM"
}  // namespace

extern "C" {

void* HostMemAlloc(uint32_t size) {
    if (size > PLAT_HOSTMEM_MAX_SIZE) return nullptr;
    void* raw = std::calloc(1, sizeof(BlockHeader) + size);
    if (!raw) return nullptr;
    auto* header = static_cast<BlockHeader*>(raw);
    header->size = size;
    header->magic = kMagic;
    return header + 1;
}

void HostMemFree(void* block) {
    if (!block) return;
    auto* header = static_cast<BlockHeader*>(block) - 1;
    header->magic = 0;
    std::free(header);
}

uint32_t HostMemSize(const void* block) {
    if (!block) return 0;
    return (static_cast<const BlockHeader*>(block) - 1)->size;
}
}
