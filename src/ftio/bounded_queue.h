// A queue of at most a fixed number of items between threads: push waits for
// room, pop waits for an item. After close(), pushes fail and pops hand out what
// is left, then nothing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ft {

template <typename T>
class bounded_queue {
 public:
  explicit bounded_queue(std::size_t capacity) : ring_(capacity > 0 ? capacity : 1) {}
  bounded_queue(const bounded_queue&) = delete;
  bounded_queue& operator=(const bounded_queue&) = delete;

  // Waits for room, then queues v; false (v not queued) once the queue is closed.
  bool push(T v) {
    std::unique_lock<std::mutex> l(m_);
    not_full_.wait(l, [&] { return closed_ || count_ < ring_.size(); });
    if (closed_) return false;
    ring_[(head_ + count_) % ring_.size()] = std::move(v);
    ++count_;
    l.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Waits for an item and takes it; nullopt once the queue is closed and empty.
  std::optional<T> pop() {
    std::unique_lock<std::mutex> l(m_);
    not_empty_.wait(l, [&] { return closed_ || count_ > 0; });
    if (count_ == 0) return std::nullopt;
    std::optional<T> v = std::move(ring_[head_]);
    ring_[head_].reset();
    head_ = (head_ + 1) % ring_.size();
    --count_;
    l.unlock();
    not_full_.notify_one();
    return v;
  }

  // Wakes every waiter: pushes fail from now on, pops drain what is queued.
  void close() {
    {
      std::lock_guard<std::mutex> l(m_);
      closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  std::size_t capacity() const { return ring_.size(); }

 private:
  std::mutex m_;
  std::condition_variable not_full_, not_empty_;
  std::vector<std::optional<T>> ring_;
  std::size_t head_ = 0, count_ = 0;
  bool closed_ = false;
};

}  // namespace ft
