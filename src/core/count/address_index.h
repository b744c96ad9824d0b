// The address index: which node (a number, in order of arrival) holds the counts
// of a local address. While the addresses are few it is a small hash table, which
// stays in cache however the addresses are spread; past a threshold, once the
// pages the addresses would touch take less memory than the hash table would, it
// moves to a flat form with one entry per local address, in chunks mapped as
// they are first needed: one load per lookup after a small table of chunks that
// stays in cache, memory bounded by the networks and, address space included, by
// what is used. Whenever memory for the flat form cannot be had, the index goes
// back to, or stays in, the hash form: more memory never makes a run fail that
// less allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/count/local_networks.h"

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
    if (!chunks_.empty()) {
      const std::uint32_t s = nets_->slot(ip);
      return chunks_[s >> chunk_bits][s & chunk_mask] - 1;
    }
    std::size_t i = home(ip);
    while (hash_[i].stored != 0 && hash_[i].ip != ip) i = (i + 1) & mask_;
    return hash_[i].stored - 1;
  }
  // Brings the memory that find(ip) reads towards the cache.
  void prefetch(std::uint32_t ip) const {
    if (!chunks_.empty()) {
      const std::uint32_t s = nets_->slot(ip);
      __builtin_prefetch(chunks_[s >> chunk_bits] + (s & chunk_mask));
    } else {
      __builtin_prefetch(hash_.data() + home(ip));
    }
  }
  // Gives a local address that has no node yet the node `number`. False, with
  // nothing changed, when the flat form needs memory it cannot have: leave_flat()
  // then makes room. Throws std::bad_alloc when the hash form cannot grow.
  [[nodiscard]] bool add(std::uint32_t ip, std::uint32_t number);
  // Gives the memory of the flat form back and takes the hash form for good,
  // rebuilt from ip_of(n), the address of node n, for every node; nothing when the
  // index is not flat. Throws std::bad_alloc when the hash form cannot be had.
  template <typename IpOf>
  void leave_flat(IpOf ip_of) {
    if (chunks_.empty()) return;
    release_flat();
    flat_refused_ = true;
    std::size_t size = first_hash_size;
    while (size < 2 * (count_ + 1)) size *= 2;
    rebuild_hash(size);
    for (std::size_t n = 0; n < count_; ++n)
      put(ip_of(static_cast<std::uint32_t>(n)), static_cast<std::uint32_t>(n + 1));
  }

  // Room in the hash form for n addresses in all, where that many keep the index
  // in it: their adds then grow nothing. Throws std::bad_alloc as add() does.
  void expect(std::size_t n) {
    if (!chunks_.empty() || n + 1 > flat_from_) return;
    std::size_t size = first_hash_size;
    while (size < 2 * (n + 1)) size *= 2;
    if (size > hash_.size()) rebuild_hash(size);
  }

  std::size_t size() const { return count_; }
  const local_networks& networks() const { return *nets_; }
  bool is_flat() const { return !chunks_.empty(); }
  // The node numbers in ascending address order, when the form allows listing
  // them in linear time (the flat form); false, and out left alone, otherwise.
  bool in_address_order(std::vector<std::uint32_t>& out) const;

 private:
  struct slot {
    std::uint32_t ip = 0;
    std::uint32_t stored = 0;  // node number + 1; 0: a free slot
  };
  static constexpr std::size_t first_hash_size = 1024;
  // Entries per chunk of the flat form (1 MiB of node numbers).
  static constexpr unsigned chunk_bits = 18;
  static constexpr std::uint32_t chunk_mask = (1u << chunk_bits) - 1;

  // Fibonacci hashing: the top bits of the product spread neighbouring addresses.
  std::size_t home(std::uint32_t ip) const { return static_cast<std::uint32_t>(ip * 0x9E3779B1u) >> shift_; }
  void put(std::uint32_t ip, std::uint32_t stored);
  void rebuild_hash(std::size_t size);
  bool flat_is_smaller() const;
  bool move_to_flat();
  bool put_flat(std::uint32_t ip, std::uint32_t stored);
  void release_flat();

  const local_networks* nets_;
  std::size_t flat_from_;
  std::size_t count_ = 0;
  std::vector<slot> hash_;
  std::size_t mask_ = 0;
  unsigned shift_ = 32;
  // Flat form: chunks_[slot >> chunk_bits] holds node number + 1 per slot; chunks
  // not yet needed are all the one read-only chunk of zeros.
  std::vector<std::uint32_t*> chunks_;
  std::uint32_t* zeros_ = nullptr;
  bool flat_refused_ = false;  // the flat form could not be had: the hash form stays
};

}  // namespace kavro
