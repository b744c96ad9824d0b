#include "core/sql/row_chunks.h"

#include <new>

namespace kavro {

namespace {

// Chunks a window holds per thread, so that threads whose chunks go slower (the
// nodes of scattered addresses) are evened out by the others taking more.
constexpr std::size_t chunks_per_thread = 4;
// The most chunks of a window, whatever the threads: its buffers' bound.
constexpr std::size_t most_window_chunks = 64;

}  // namespace

std::vector<row_chunk> window_chunks(std::size_t rows, unsigned threads, std::size_t per_chunk,
                                     std::size_t row_bytes) noexcept {
  const std::size_t chunks = (rows + per_chunk - 1) / per_chunk;
  const std::size_t n = std::min({chunks, std::size_t{threads} * chunks_per_thread, most_window_chunks});
  std::vector<row_chunk> window;
  try {
    window.resize(n);
    for (row_chunk& c : window) {
      // Not value-initialised: untouched pages take no memory.
      c.text.reset(new char[per_chunk * row_bytes]);
      c.ends.reset(new std::uint32_t[per_chunk]);
    }
  } catch (const std::bad_alloc&) {  // the rows formatted on one thread then, as they always could be
    return {};
  }
  return window;
}

}  // namespace kavro
