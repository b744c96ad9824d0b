// The address index: which node (a number, in order of arrival) holds the counts
// of a local address. While the addresses are few it is a small hash table, which
// stays in cache however the addresses are spread; past a threshold it moves,
// once, to a flat array with one entry per local address, whose pages the kernel
// supplies on first touch: one load per lookup, memory bounded by the networks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/local_networks.h"

namespace kavro {

class address_index {
 public:
  static constexpr std::uint32_t absent = 0xFFFFFFFFu;
  // Distinct addresses past which the flat form is taken, when it can be had.
  static constexpr std::size_t default_flat_from = std::size_t{1} << 18;

  // An empty index over the local addresses of nets, which must outlive it.
  explicit address_index(const local_networks& nets, std::size_t flat_from = default_flat_from);
  address_index(address_index&& o) noexcept;
  address_index& operator=(address_index&& o) noexcept;
  address_index(const address_index&) = delete;
  address_index& operator=(const address_index&) = delete;
  ~address_index();

  // The node number of a local address, or absent.
  std::uint32_t find(std::uint32_t ip) const {
    if (flat_ != nullptr) return flat_[nets_->slot(ip)] - 1;
    std::size_t i = home(ip);
    while (hash_[i].stored != 0 && hash_[i].ip != ip) i = (i + 1) & mask_;
    return hash_[i].stored - 1;
  }
  // Brings the memory that find(ip) reads towards the cache.
  void prefetch(std::uint32_t ip) const {
    if (flat_ != nullptr) __builtin_prefetch(flat_ + nets_->slot(ip));
    else __builtin_prefetch(hash_.data() + home(ip));
  }
  // Gives a local address that has no node yet the node `number`. Throws
  // std::bad_alloc when the index cannot grow.
  void add(std::uint32_t ip, std::uint32_t number);

  std::size_t size() const { return count_; }
  bool is_flat() const { return flat_ != nullptr; }
  // The node numbers in ascending address order, when the form allows listing
  // them in linear time (the flat form); false, and out left alone, otherwise.
  bool in_address_order(std::vector<std::uint32_t>& out) const;

 private:
  struct slot {
    std::uint32_t ip = 0;
    std::uint32_t stored = 0;  // node number + 1; 0: a free slot
  };

  // Fibonacci hashing: the top bits of the product spread neighbouring addresses.
  std::size_t home(std::uint32_t ip) const { return static_cast<std::uint32_t>(ip * 0x9E3779B1u) >> shift_; }
  void put(std::uint32_t ip, std::uint32_t stored);
  bool move_to_flat();
  void release_flat();

  const local_networks* nets_;
  std::size_t flat_from_;
  std::size_t count_ = 0;
  std::vector<slot> hash_;
  std::size_t mask_ = 0;
  unsigned shift_ = 32;
  std::uint32_t* flat_ = nullptr;  // mapped: nets_->size() entries of node number + 1
  std::size_t flat_bytes_ = 0;
  bool flat_refused_ = false;  // the flat form could not be had: the hash form stays
};

}  // namespace kavro
