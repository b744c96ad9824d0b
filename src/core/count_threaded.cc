#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/record_select.h"

namespace kavro {
namespace {

// A ring of chunks of counts, filled in order by the reading thread and folded in
// order by the counting one.
struct counts_ring {
  static constexpr int chunks = 4;
  static constexpr std::size_t chunk_size = 8192;  // counts: 96 KiB, in L2 on both sides
  struct chunk {
    flow_counts f[chunk_size];
    std::size_t n = 0;
  };
  std::unique_ptr<chunk[]> chunk_of = std::make_unique<chunk[]>(chunks);
  bool full[chunks] = {};
  int last = -1;      // the chunk that ends the stream, once filled
  bool stop = false;  // the counting thread gave up (an exception on its side)
  std::mutex m;
  std::condition_variable cv;
};

void read_counts(counts_ring& ring, ft::ftio* io, const ft::fts3rec_offsets& o) {
  const void* recs[count_batch::size];
  for (int c = 0;; c = (c + 1) % counts_ring::chunks) {
    {
      std::unique_lock<std::mutex> l(ring.m);
      ring.cv.wait(l, [&] { return ring.stop || !ring.full[c]; });
      if (ring.stop) return;
    }
    counts_ring::chunk& ch = ring.chunk_of[c];
    std::size_t n = 0;
    bool end = false;
    while (n + count_batch::size <= counts_ring::chunk_size) {
      const std::size_t got = ft::ftio_read_batch(io, recs, count_batch::size);
      if (got == 0) {
        end = true;
        break;
      }
      n += select_all(ch.f + n, recs, got, o);
    }
    ch.n = n;
    {
      std::lock_guard<std::mutex> l(ring.m);
      ring.full[c] = true;
      if (end) ring.last = c;
    }
    ring.cv.notify_all();
    if (end) return;
  }
}

}  // namespace

void count_stream_threaded(address_tree& tree, ft::ftio* io, const ft::fts3rec_offsets& o) {
  counts_ring ring;
  std::thread reader;
  try {
    reader = std::thread([&] { read_counts(ring, io, o); });
  } catch (const std::system_error&) {
    count_stream(tree, io, o);
    return;
  }
  // The reading thread is stopped and joined however this one leaves, so that the
  // stream is its caller's again (ftio_end_reason, ftio_close) on return.
  struct joiner {
    counts_ring& ring;
    std::thread& th;
    ~joiner() {
      {
        std::lock_guard<std::mutex> l(ring.m);
        ring.stop = true;
      }
      ring.cv.notify_all();
      th.join();
    }
  } join{ring, reader};

  count_batch batches[2];
  count_batch* cur = &batches[0];
  count_batch* prev = &batches[1];
  for (int c = 0;; c = (c + 1) % counts_ring::chunks) {
    bool last = false;
    {
      std::unique_lock<std::mutex> l(ring.m);
      ring.cv.wait(l, [&] { return ring.full[c]; });
      last = ring.last == c;
    }
    const counts_ring::chunk& ch = ring.chunk_of[c];
    for (std::size_t i = 0; i < ch.n; i += count_batch::size) {
      const std::size_t n = std::min(count_batch::size, ch.n - i);
      std::memcpy(cur->f, ch.f + i, n * sizeof(flow_counts));
      cur->n = n;
      count_step(tree, cur, prev);
    }
    {
      std::lock_guard<std::mutex> l(ring.m);
      ring.full[c] = false;
    }
    ring.cv.notify_all();
    if (last) break;
  }
  fold_batch(tree, *prev);
}

}  // namespace kavro
