#pragma once
// Memory blocks handed to the host (output data blocks of kind 4 in the call record).
//
// The plug-in allocates them here and gives up ownership; the host frees them with HostMemFree,
// which libplatform.so exports with C linkage, so host and plug-in use one allocator whatever
// runtime each was built with.

#include <cstddef>
#include <cstdint>

#include "platform/Export.h"

extern "C" {

// Largest block handed out (1 GiB); larger requests fail.
#define PLAT_HOSTMEM_MAX_SIZE 0x40000000u

// Allocates size bytes (zero-filled; size 0 gives a valid, distinct block). Null on failure or
// when size exceeds PLAT_HOSTMEM_MAX_SIZE.
PLAT_API void* HostMemAlloc(uint32_t size);

// Frees a block from HostMemAlloc; null, a block already freed and any pointer that HostMemAlloc did not
// hand out are ignored.
PLAT_API void HostMemFree(void* block);

// Size requested for a live block from HostMemAlloc; 0 for null and for any other pointer.
PLAT_API uint32_t HostMemSize(const void* block);

// 1 when block is a live block from HostMemAlloc (handed out and not yet freed), else 0. Only the
// allocator's own record is consulted: the memory the pointer designates is never read.
PLAT_API int HostMemIsBlock(const void* block);
}
