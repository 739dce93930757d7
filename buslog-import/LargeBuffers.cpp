/*
 * Passes a huge-page hint to madvise for the 2 MiB-aligned middle of a buffer; without
 * MADV_HUGEPAGE it does nothing.
 */
#include "buslog-import/LargeBuffers.h"

#include <sys/mman.h>

#include <cstdint>

namespace karv::canlog {

void adviseHugePages(const void* data, size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<uintptr_t>(data);
    if (data == nullptr || bytes < 2 * kHugePage) return;
    // Start rounds up and end rounds down: begin 0x1FF000 with 5 MiB gives 0x200000 to 0x600000.
    const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
    if (last <= first) return;
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace karv::canlog
