/*
 * Maps local addresses to node numbers, first in an open-addressed hash table, later in a mapped
 * array indexed by nets_->slot(ip). Both forms store number + 1, so zero marks a free entry and
 * the subtraction in find turns it into absent. add makes room before it stores.
 */
#include "core/address_index.h"

#include <sys/mman.h>

#include <bit>
#include <new>
#include <utility>

namespace kavro {

namespace {
constexpr std::size_t first_hash_size = 1024;
}  // namespace

address_index::address_index(const local_networks& nets, std::size_t flat_from)
    : nets_(&nets), flat_from_(flat_from) {
  hash_.assign(first_hash_size, slot{});
  mask_ = first_hash_size - 1;
  // 1024 is 2^10, so shift_ starts at 22 and home() gives the product's top 10 bits, 0 to 1023.
  // The size stays a power of two so that mask_ can wrap a probe.
  shift_ = 32u - static_cast<unsigned>(std::countr_zero(first_hash_size));
  if (flat_from_ == 0) move_to_flat();
}

address_index::address_index(address_index&& o) noexcept
    : nets_(o.nets_),
      flat_from_(o.flat_from_),
      count_(std::exchange(o.count_, 0)),
      hash_(std::move(o.hash_)),
      mask_(o.mask_),
      shift_(o.shift_),
      flat_(std::exchange(o.flat_, nullptr)),
      flat_bytes_(std::exchange(o.flat_bytes_, 0)),
      flat_refused_(o.flat_refused_) {}

address_index& address_index::operator=(address_index&& o) noexcept {
  if (this != &o) {
    release_flat();
    nets_ = o.nets_;
    flat_from_ = o.flat_from_;
    count_ = std::exchange(o.count_, 0);
    hash_ = std::move(o.hash_);
    mask_ = o.mask_;
    shift_ = o.shift_;
    flat_ = std::exchange(o.flat_, nullptr);
    flat_bytes_ = std::exchange(o.flat_bytes_, 0);
    flat_refused_ = o.flat_refused_;
  }
  return *this;
}

address_index::~address_index() { release_flat(); }

void address_index::release_flat() {
  if (flat_ != nullptr) munmap(flat_, flat_bytes_);
  flat_ = nullptr;
  flat_bytes_ = 0;
}

// Probing stops only at a free slot, which add ensures by keeping the table at most half full; ip
// must not be in it yet.
void address_index::put(std::uint32_t ip, std::uint32_t stored) {
  std::size_t i = home(ip);
  while (hash_[i].stored != 0) i = (i + 1) & mask_;
  hash_[i] = slot{ip, stored};
}

bool address_index::move_to_flat() {
  const std::size_t bytes = static_cast<std::size_t>(nets_->size()) * sizeof(std::uint32_t);
  // Reserved, not committed: only the pages of addresses seen are ever touched.
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    flat_refused_ = true;
    return false;
  }
  // Anonymous pages read as zero, so addresses not copied below are already absent.
  flat_ = static_cast<std::uint32_t*>(p);
  flat_bytes_ = bytes;
  for (const slot& s : hash_)
    if (s.stored != 0) flat_[nets_->slot(s.ip)] = s.stored;
  std::vector<slot>().swap(hash_);  // its memory goes back now
  return true;
}

void address_index::add(std::uint32_t ip, std::uint32_t number) {
  // With 1024 slots, the 513th address grows the table, as 513 * 2 > 1024. flat_from_ is tested
  // only at such a point: by default the 262145th address, at 524288 slots, makes the move.
  if (flat_ == nullptr && (count_ + 1) * 2 > hash_.size()) {
    if (count_ + 1 > flat_from_ && !flat_refused_ && move_to_flat()) {
      // moved: fall through to the flat store
    } else {
      // Doubled and rebuilt; when that cannot be had either, bad_alloc leaves the
      // index as it was.
      std::vector<slot> bigger(hash_.size() * 2);
      std::swap(bigger, hash_);
      mask_ = hash_.size() - 1;
      --shift_;
      for (const slot& s : bigger)
        if (s.stored != 0) put(s.ip, s.stored);
    }
  }
  if (flat_ != nullptr) flat_[nets_->slot(ip)] = number + 1;
  else put(ip, number + 1);
  ++count_;
}

bool address_index::in_address_order(std::vector<std::uint32_t>& out) const {
  if (flat_ == nullptr) return false;
  out.clear();
  out.reserve(count_);
  const std::size_t n = flat_bytes_ / sizeof(std::uint32_t);
  // Stopping once count_ numbers are found avoids reading the pages after the last one.
  for (std::size_t i = 0; i < n && out.size() < count_; ++i)
    if (flat_[i] != 0) out.push_back(flat_[i] - 1);
  return true;
}

}  // namespace kavro
