// Rows formatted on several threads and put out in their order: the order is cut
// into chunks, a window of chunks is formatted at once (task_crew), each into
// a buffer of its own, and the caller's thread then puts them out one after the
// other. The window's buffers serve every window in turn, so that a run's rows
// take the memory of one window, however many they are.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/count/threads.h"

namespace kavro {

// Fewer rows than this are formatted on the caller's thread alone: the threads'
// start would cost about what they save.
inline constexpr std::size_t parallel_rows_from = 16384;

// Rows of one chunk at most: one task's, large enough that taking it costs
// nothing next to its formatting.
inline constexpr std::size_t chunk_rows = 8192;
// Rows of one chunk at least.
inline constexpr std::size_t least_chunk_rows = 1024;

// Rows of each chunk for `rows` rows on `threads` threads: four chunks a thread,
// so that every thread has some where the rows are a few tens of thousands, within
// the bounds above.
inline std::size_t rows_per_chunk(std::size_t rows, unsigned threads) {
  const std::size_t chunks = std::size_t{4} * std::max(threads, 1u);
  return std::clamp((rows + chunks - 1) / chunks, least_chunk_rows, chunk_rows);
}

// A chunk's buffers: its rows' text, and where each row ends in it.
struct row_chunk {
  std::unique_ptr<char[]> text;
  std::unique_ptr<std::uint32_t[]> ends;
  std::size_t size = 0;  // of the text formatted
};

// The chunks of a window for `rows` rows on `threads` threads (four a thread, at
// most 64, no more than the rows fill), each for `per_chunk` rows of at most
// row_bytes bytes; none when memory cannot be had, and the caller formats the
// rows alone. Their pages are touched only by what is formatted into them.
std::vector<row_chunk> window_chunks(std::size_t rows, unsigned threads, std::size_t per_chunk,
                                     std::size_t row_bytes) noexcept;

// The rows of `order` formatted on the threads of `crew`, the caller's among
// them, put out in order on the calling thread: format(part, p, ends), which must not throw, formats the
// rows of `part` (a piece of `order`) back to back at p, at most row_bytes each
// (chunk_rows of them under 4 GiB: the ends are 32-bit), sets ends[i] to where
// row i ends (from p) if put needs it, and returns the text's end; put(text,
// ends) takes a chunk's text, the chunks in order. False, and nothing formatted,
// without a crew of two threads or more, for fewer than parallel_rows_from rows,
// or when the buffers cannot be had: the caller formats the rows itself then.
template <typename Format, typename Put>
bool put_in_chunks(std::span<const std::uint32_t> order, task_crew* crew, std::size_t row_bytes, const Format& format,
                   const Put& put) {
  if (crew == nullptr || crew->size() < 2 || order.size() < parallel_rows_from) return false;
  const std::size_t per_chunk = rows_per_chunk(order.size(), crew->size());
  std::vector<row_chunk> window = window_chunks(order.size(), crew->size(), per_chunk, row_bytes);
  if (window.empty()) return false;
  const std::size_t chunks = (order.size() + per_chunk - 1) / per_chunk;
  const auto part = [&](std::size_t c) {
    const std::size_t from = c * per_chunk;
    return order.subspan(from, std::min(per_chunk, order.size() - from));
  };
  for (std::size_t first = 0; first < chunks; first += window.size()) {
    const std::size_t n = std::min(window.size(), chunks - first);
    const auto format_one = [&](std::size_t k) {
      row_chunk& c = window[k];
      c.size = static_cast<std::size_t>(format(part(first + k), c.text.get(), c.ends.get()) - c.text.get());
    };
    // One pointer: held in the std::function itself, so that nothing is allocated.
    crew->run(n, [f = &format_one](std::size_t k) { (*f)(k); });
    for (std::size_t k = 0; k < n; ++k)
      put(std::string_view(window[k].text.get(), window[k].size),
          std::span<const std::uint32_t>(window[k].ends.get(), part(first + k).size()));
  }
  return true;
}

}  // namespace kavro
