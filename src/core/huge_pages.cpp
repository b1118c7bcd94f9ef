/*
 * Rounds a buffer inward to whole two-MiB pages and asks the kernel to back them with huge pages;
 * a mapping from mmap is advised whole, without rounding.
 */
#include "core/huge_pages.hpp"

#include <cstdint>

#include <sys/mman.h>

namespace tavik {

void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
    constexpr std::uintptr_t kHuge = kHugePageSize;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    // Example: begin 0x201000 and bytes 0x400000 give first 0x400000 and last 0x600000, so one
    // huge page is advised.
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void advise_huge_pages_mapping(void* mapping, std::size_t bytes) noexcept {
    ::madvise(mapping, bytes, MADV_HUGEPAGE);
}

}  // namespace tavik
