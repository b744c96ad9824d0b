// Records made field by field in one format's layout, one after another as the
// reader hands a batch of them out, for the tests of the record loop's parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ftio/fields.h"
#include "ftio/reader.h"

namespace test_support {

// The fields a test sets; the others are 0.
struct crafted_flow {
  std::uint32_t src = 0, dst = 0;
  std::uint32_t octets = 0, packets = 0;
  std::uint32_t unix_secs = 0;
  std::uint32_t exaddr = 0;
  std::uint16_t input = 0, output = 0;
};

class crafted_records {
 public:
  explicit crafted_records(const ft::record_layout& layout = *ft::find_layout(5)) : layout_(layout) {}

  crafted_records& add(const crafted_flow& f) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + layout_.size);
    put(at, ft::field::srcaddr, f.src);
    put(at, ft::field::dstaddr, f.dst);
    put(at, ft::field::doctets, f.octets);
    put(at, ft::field::dpkts, f.packets);
    put(at, ft::field::unix_secs, f.unix_secs);
    put(at, ft::field::exaddr, f.exaddr);
    put(at, ft::field::input, f.input);
    put(at, ft::field::output, f.output);
    return *this;
  }
  // Field `f` of record `i`.
  void set(std::size_t i, ft::field f, std::uint32_t v) { put(i * layout_.size, f, v); }

  const ft::record_layout& layout() const { return layout_; }
  std::size_t size() const { return bytes_.size() / layout_.size; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  // Records [first, first + count) as one batch.
  ft::batch batch(std::size_t first = 0, std::size_t count = SIZE_MAX) const {
    return {bytes_.data() + first * layout_.size, count == SIZE_MAX ? size() - first : count, layout_.size};
  }

 private:
  // A field the layout holds, at its width (the records are in host order).
  void put(std::size_t at, ft::field f, std::uint32_t v) {
    if (!layout_.holds(f)) return;
    if (ft::all_fields()[static_cast<std::size_t>(f)].width == 2) {
      const auto v16 = static_cast<std::uint16_t>(v);
      std::memcpy(&bytes_[at + layout_.offset(f)], &v16, 2);
    } else {
      std::memcpy(&bytes_[at + layout_.offset(f)], &v, 4);
    }
  }

  const ft::record_layout& layout_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace test_support
