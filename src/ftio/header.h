// The stream header: what a stream says about itself before its first record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ft {

enum class byte_order : std::uint8_t { little = 1, big = 2 };
// The byte order of this machine.
byte_order host_byte_order();

// Header flags.
namespace header_flag {
inline constexpr std::uint32_t done = 0x1;        // a finished file: its flow count holds
inline constexpr std::uint32_t compressed = 0x2;  // records are one zlib stream
inline constexpr std::uint32_t multiple_pdu = 0x4;
inline constexpr std::uint32_t streaming = 0x8;  // written to a pipe: no count
inline constexpr std::uint32_t translated = 0x10;
inline constexpr std::uint32_t preloaded = 0x20;
}  // namespace header_flag

// Which header items a stream carried (header::items), one bit per item type.
namespace header_item {
inline constexpr std::uint32_t vendor = 0x1;
inline constexpr std::uint32_t ex_ver = 0x2;
inline constexpr std::uint32_t agg_ver = 0x4;
inline constexpr std::uint32_t agg_method = 0x8;
inline constexpr std::uint32_t exporter_ip = 0x10;
inline constexpr std::uint32_t cap_start = 0x20;
inline constexpr std::uint32_t cap_end = 0x40;
inline constexpr std::uint32_t flags = 0x80;
inline constexpr std::uint32_t rot_schedule = 0x100;
inline constexpr std::uint32_t flow_count = 0x200;
inline constexpr std::uint32_t flow_lost = 0x400;
inline constexpr std::uint32_t flow_misordered = 0x800;
inline constexpr std::uint32_t pkt_corrupt = 0x1000;
inline constexpr std::uint32_t seq_reset = 0x2000;
inline constexpr std::uint32_t cap_hostname = 0x4000;
inline constexpr std::uint32_t comments = 0x8000;
}  // namespace header_item

// Header values in host order.
struct header {
  ft::byte_order byte_order = ft::byte_order::little;
  std::uint8_t s_version = 0;    // stream (header) version: 1 or 3
  std::uint16_t d_version = 0;   // record format: 1, 5, 6, 7, 8, 1005
  std::uint8_t agg_version = 0;  // format 8: 2
  std::uint8_t agg_method = 0;   // format 8: 1-14
  std::uint32_t flags = 0;       // header_flag bits
  std::uint32_t items = 0;       // header_item bits: what the header carried
  std::uint32_t cap_start = 0, cap_end = 0, flows_count = 0, flows_lost = 0, flows_misordered = 0, pkts_corrupt = 0,
                seq_reset = 0, exporter_ip = 0, rotation = 0;
  std::string cap_hostname, comments;
  std::uint32_t size = 0;  // bytes of the header: the first record starts here

  bool compressed() const { return (flags & header_flag::compressed) != 0; }
  // A finished file whose flow count the records must match.
  bool counted() const { return (flags & header_flag::done) != 0 && (items & header_item::flow_count) != 0; }
};

// The largest header this library reads or writes, in bytes.
inline constexpr std::size_t max_header_size = 16384;

}  // namespace ft
