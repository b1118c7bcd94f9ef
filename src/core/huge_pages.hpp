#pragma once

#include <cstddef>

namespace tavik {

inline constexpr std::size_t kHugePageSize = 2 * 1024 * 1024;

// A large buffer's pages fault in two MiB at a time rather than four KiB: asks for huge pages
// over the whole two-MiB pages inside [data, data + bytes) (the start rounded up, the end down);
// a buffer that holds no whole one is left alone. Only advice: a refusal changes nothing.
void advise_huge_pages(const void* data, std::size_t bytes) noexcept;

// The same for a whole anonymous mapping (page-aligned, as `mmap` gave it), advised from its
// first byte to its last.
void advise_huge_pages_mapping(void* mapping, std::size_t bytes) noexcept;

}  // namespace tavik
