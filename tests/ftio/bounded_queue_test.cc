// The bounded queue between threads: order, waiting for room and for items, and
// what close() does to waiters on either side.
#include "ftio/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

TEST(BoundedQueue, FirstInFirstOut) {
  ft::bounded_queue<int> q(3);
  EXPECT_EQ(q.capacity(), 3u);
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(q.push(round * 10 + i));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(q.pop(), round * 10 + i);
  }
}

TEST(BoundedQueue, CarriesMoveOnlyItems) {
  ft::bounded_queue<std::unique_ptr<int>> q(1);
  EXPECT_TRUE(q.push(std::make_unique<int>(7)));
  const std::optional<std::unique_ptr<int>> v = q.pop();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 7);
}

// A producer far ahead of its consumer waits for room; every item arrives once,
// in order.
TEST(BoundedQueue, AProducerAheadWaitsAndEveryItemArrivesOnceInOrder) {
  ft::bounded_queue<int> q(2);
  constexpr int n = 100000;
  std::thread producer([&] {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(q.push(i));
    q.close();
  });
  int expected = 0;
  while (const std::optional<int> v = q.pop()) {
    ASSERT_EQ(*v, expected);
    ++expected;
  }
  producer.join();
  EXPECT_EQ(expected, n);
}

// close(): pops hand out what is queued, then nothing; pushes fail; a producer
// waiting for room and a consumer waiting for an item are both woken.
TEST(BoundedQueue, CloseWakesBothSides) {
  ft::bounded_queue<int> q(1);
  ASSERT_TRUE(q.push(1));
  std::atomic<int> pushed{-1};
  std::thread blocked_producer([&] { pushed = q.push(2) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(pushed, -1) << "push must wait for room";
  q.close();
  blocked_producer.join();
  EXPECT_EQ(pushed, 0);
  EXPECT_EQ(q.pop(), 1);
  EXPECT_EQ(q.pop(), std::nullopt);
  EXPECT_FALSE(q.push(3));

  ft::bounded_queue<int> empty(4);
  std::atomic<bool> woke{false};
  std::thread blocked_consumer([&] {
    EXPECT_EQ(empty.pop(), std::nullopt);
    woke = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(woke) << "pop must wait for an item";
  empty.close();
  blocked_consumer.join();
  EXPECT_TRUE(woke);
}

}  // namespace
