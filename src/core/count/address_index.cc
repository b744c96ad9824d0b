/*
 * Maps each local address to its node number, in a hash table at first and possibly in a flat
 * table of chunks later. Both forms store the number plus one, so a zero entry means no node.
 * Whether chunks_ is empty tells which form lookups use. add() picks the form when the hash table
 * is due to double, and a failed move falls back on that table, which is freed only after every
 * entry is copied.
 */
#include "core/count/address_index.h"

#include <sys/mman.h>

#include <bit>
#include <new>
#include <utility>

namespace kavro {

namespace {

constexpr std::size_t chunk_bytes = (std::size_t{1} << 18) * sizeof(std::uint32_t);

// Anonymous pages read as zeros, so a new chunk starts out with no nodes and needs no clearing.
std::uint32_t* map_chunk(int prot) {
  // Reserved, not committed: only the pages of addresses seen are ever touched.
  void* p = mmap(nullptr, chunk_bytes, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint32_t*>(p);
}

}  // namespace

address_index::address_index(const local_networks& nets, std::size_t flat_from) : nets_(&nets), flat_from_(flat_from) {
  rebuild_hash(first_hash_size);
  // The hash table is built first even here: the move copies from it and leaves it in use on
  // failure.
  if (flat_from_ == 0) move_to_flat();
}

address_index::address_index(address_index&& o) noexcept
    : nets_(o.nets_),
      flat_from_(o.flat_from_),
      count_(std::exchange(o.count_, 0)),
      hash_(std::move(o.hash_)),
      mask_(o.mask_),
      shift_(o.shift_),
      chunks_(std::move(o.chunks_)),
      zeros_(std::exchange(o.zeros_, nullptr)),
      flat_refused_(o.flat_refused_) {
  // The source keeps neither form, so it must be assigned to before it is used again.
  o.chunks_.clear();
}

address_index& address_index::operator=(address_index&& o) noexcept {
  if (this != &o) {
    release_flat();
    nets_ = o.nets_;
    flat_from_ = o.flat_from_;
    count_ = std::exchange(o.count_, 0);
    hash_ = std::move(o.hash_);
    mask_ = o.mask_;
    shift_ = o.shift_;
    chunks_ = std::move(o.chunks_);
    o.chunks_.clear();
    zeros_ = std::exchange(o.zeros_, nullptr);
    flat_refused_ = o.flat_refused_;
  }
  return *this;
}

address_index::~address_index() { release_flat(); }

void address_index::release_flat() {
  // Many entries can share zeros_, so it is skipped here and unmapped once below.
  for (std::uint32_t* c : chunks_)
    if (c != zeros_) munmap(c, chunk_bytes);
  if (zeros_ != nullptr) munmap(zeros_, chunk_bytes);
  chunks_.clear();
  chunks_.shrink_to_fit();
  zeros_ = nullptr;
}

void address_index::rebuild_hash(std::size_t size) {
  std::vector<slot> old = std::move(hash_);
  hash_.clear();
  try {
    hash_.assign(size, slot{});
  } catch (...) {
    hash_ = std::move(old);  // as it was
    throw;
  }
  // Set only once the table exists, to match its power-of-two size: 1024 slots give mask 1023 and
  // shift 22.
  mask_ = size - 1;
  shift_ = 32u - static_cast<unsigned>(std::countr_zero(size));
  for (const slot& s : old)
    if (s.stored != 0) put(s.ip, s.stored);
}

void address_index::put(std::uint32_t ip, std::uint32_t stored) {
  std::size_t i = home(ip);
  while (hash_[i].stored != 0) i = (i + 1) & mask_;
  hash_[i] = slot{ip, stored};
}

bool address_index::put_flat(std::uint32_t ip, std::uint32_t stored) {
  const std::uint32_t s = nets_->slot(ip);
  std::uint32_t*& c = chunks_[s >> chunk_bits];
  // The shared chunk is read-only, so the first address in a chunk swaps in a writable one. Slot
  // 300000 lies in chunk 1 at entry 37856.
  if (c == zeros_) {
    std::uint32_t* fresh = map_chunk(PROT_READ | PROT_WRITE);
    if (fresh == nullptr) return false;
    c = fresh;
  }
  c[s & chunk_mask] = stored;
  return true;
}

bool address_index::flat_is_smaller() const {
  // Pages of 1024 entries that the flat form would touch, against the hash table
  // doubled: a sweep touches few pages, addresses scattered over a /8 all of them.
  constexpr unsigned page_bits = 10;
  std::vector<bool> page(static_cast<std::size_t>((nets_->size() >> page_bits) + 1));
  std::size_t pages = 0;
  for (const slot& s : hash_) {
    if (s.stored == 0) continue;
    const std::size_t p = nets_->slot(s.ip) >> page_bits;
    if (!page[p]) {
      page[p] = true;
      ++pages;
    }
  }
  // With 2^19 slots of 8 bytes, the doubled table takes 8 MiB, so up to 2048 touched pages of 4
  // KiB favour the flat form.
  return pages * (std::size_t{4} << page_bits) <= 2 * hash_.size() * sizeof(slot);
}

bool address_index::move_to_flat() {
  const std::size_t n = static_cast<std::size_t>((nets_->size() + chunk_mask) >> chunk_bits);
  try {
    zeros_ = map_chunk(PROT_READ);
    if (zeros_ == nullptr) throw std::bad_alloc();
    chunks_.assign(n, zeros_);
    for (const slot& s : hash_)
      if (s.stored != 0 && !put_flat(s.ip, s.stored)) throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
    release_flat();
    flat_refused_ = true;
    return false;
  }
  std::vector<slot>().swap(hash_);  // its memory goes back now
  return true;
}

bool address_index::add(std::uint32_t ip, std::uint32_t number) {
  // At most half full, the table always has a free slot to end a probe: with 1024 slots, the 513th
  // address triggers growth.
  if (chunks_.empty() && (count_ + 1) * 2 > hash_.size()) {
    if (count_ + 1 <= flat_from_ || flat_refused_ || !flat_is_smaller() || !move_to_flat())
      rebuild_hash(hash_.size() * 2);  // bad_alloc leaves the index as it was
  }
  if (!chunks_.empty()) {
    if (!put_flat(ip, number + 1)) return false;
  } else {
    put(ip, number + 1);
  }
  // Counted last, so a failure leaves the count unchanged. leave_flat() renumbers nodes from 0 to
  // count_ - 1, so numbers must be given out in that sequence.
  ++count_;
  return true;
}

bool address_index::in_address_order(std::vector<std::uint32_t>& out) const {
  if (chunks_.empty()) return false;
  out.clear();
  out.reserve(count_);
  for (const std::uint32_t* c : chunks_) {
    // An untouched chunk has no nodes, so its 2^18 entries are skipped at once.
    if (c == zeros_) continue;
    for (std::uint32_t i = 0; i <= chunk_mask; ++i)
      if (c[i] != 0) out.push_back(c[i] - 1);
  }
  return true;
}

}  // namespace kavro
