// A hint for big buffers that are filled all over at once (the subscriber table's
// text, entries and index): huge pages make that a few page faults instead of one
// per 4 KiB, which is much of the cost of loading a table of a million lines.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace kavro {

// Asks for huge pages over the whole 2 MiB pages inside [p, p + bytes). Only a hint:
// nothing changes but speed, and nothing is done for less than 4 MiB.
inline void advise_huge_pages(void* p, std::size_t bytes) {
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  if (bytes < 2 * huge) return;
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t from = (a + huge - 1) & ~(huge - 1), to = (a + bytes) & ~(huge - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace kavro
