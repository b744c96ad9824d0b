// The feeding thread: reads (or inflates) the stream into a small ring of large
// blocks while the caller's thread takes records out of the block before, so that
// getting the bytes in and using them overlap. Records are still handed out in
// place: the few bytes of a record cut by a block end are copied in front of the
// next block, into room kept there for them. Nothing is allocated per record.
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "ftio/ftio_internal.h"

namespace ft {

struct feeder {
  static constexpr int blocks = 4;
  static constexpr std::size_t block_size = std::size_t{1} << 20;
  static constexpr std::size_t room = FT_IO_MAXREC;  // for a cut record, before the data

  ftio_state* s = nullptr;
  feed_fill fill = nullptr;
  std::unique_ptr<std::uint8_t[]> mem[blocks];
  std::size_t len[blocks] = {};
  bool full[blocks] = {};  // filled and not yet given back by the reader
  int head = 0;            // next block the reader takes
  int held = -1;           // block the reader is taking records from
  bool stop = false;
  std::mutex m;
  std::condition_variable cv;
  std::thread th;

  // The thread: fills the blocks in ring order; a block of 0 bytes ends the input.
  // Only this thread touches the descriptor and the inflater until that block.
  void produce() {
    for (int b = 0;; b = (b + 1) % blocks) {
      {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return stop || !full[b]; });
        if (stop) return;
      }
      std::uint8_t* p = mem[b].get() + room;
      std::size_t got = 0;
      while (got < block_size) {
        const std::size_t n = fill(s, p + got, block_size - got);
        if (n == 0) break;
        got += n;
      }
      {
        std::lock_guard<std::mutex> l(m);
        len[b] = got;
        full[b] = true;
      }
      cv.notify_all();
      if (got == 0) return;
    }
  }
};

void feeder_free(feeder* f) {
  if (f == nullptr) return;
  {
    std::lock_guard<std::mutex> l(f->m);
    f->stop = true;
  }
  f->cv.notify_all();
  if (f->th.joinable()) f->th.join();
  delete f;
}

feeder* feeder_start(ftio_state* s, feed_fill fill) {
  try {
    std::unique_ptr<feeder, feeder_deleter> f(new feeder);
    f->s = s;
    f->fill = fill;
    for (auto& b : f->mem) b = std::make_unique_for_overwrite<std::uint8_t[]>(feeder::room + feeder::block_size);
    f->th = std::thread([p = f.get()] { p->produce(); });
    return f.release();
  } catch (const std::bad_alloc&) {
  } catch (const std::system_error&) {
  }
  return nullptr;  // the caller reads in its own thread instead
}

std::size_t feeder_next(feeder* f, const std::uint8_t* tail, std::size_t left, std::uint8_t** data) {
  std::unique_lock<std::mutex> l(f->m);
  f->cv.wait(l, [&] { return f->full[f->head]; });
  const int b = f->head;
  const std::size_t got = f->len[b];
  l.unlock();
  std::uint8_t* d = f->mem[b].get() + feeder::room;
  if (left > 0) std::memcpy(d - left, tail, left);
  l.lock();
  if (f->held >= 0) f->full[f->held] = false;
  f->held = b;
  f->head = (b + 1) % feeder::blocks;
  l.unlock();
  f->cv.notify_all();
  *data = d;
  return got;
}

}  // namespace ft
