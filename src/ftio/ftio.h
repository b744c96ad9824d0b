// Reading and writing flow-tools streams.
//
// A stream is a header (never compressed) followed by fixed-size records, stored
// plainly or as one zlib stream. This library reads stream versions 1 and 3, both
// byte orders, plain and compressed, record formats 1, 5, 6, 7, 8.1-8.14 and 1005,
// and writes stream version 3. The routine names and contracts follow the flow-tools
// library (libft); where libft ends silently on damaged input this reader says why
// it stopped (ftio_end_reason).
//
// Nothing here knows about subscribers, addresses of interest or SQL.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace ft {

// ftio_init flags.
inline constexpr int FT_IO_FLAG_ZINIT = 0x1;    // write: compress
inline constexpr int FT_IO_FLAG_NO_SWAP = 0x2;  // write: records are already in stream order
inline constexpr int FT_IO_FLAG_READ = 0x4;
inline constexpr int FT_IO_FLAG_WRITE = 0x8;

inline constexpr std::uint8_t FT_HEADER_MAGIC1 = 0xCF;
inline constexpr std::uint8_t FT_HEADER_MAGIC2 = 0x10;
inline constexpr std::uint8_t FT_HEADER_LITTLE_ENDIAN = 1;
inline constexpr std::uint8_t FT_HEADER_BIG_ENDIAN = 2;
inline constexpr std::uint8_t FT_IO_SVERSION = 3;
inline constexpr std::uint16_t FT_HEADER_D_VERSION_UNKNOWN = 0xFFFF;

inline constexpr std::uint32_t FT_HEADER_FLAG_DONE = 0x1;
inline constexpr std::uint32_t FT_HEADER_FLAG_COMPRESS = 0x2;
inline constexpr std::uint32_t FT_HEADER_FLAG_MULT_PDU = 0x4;
inline constexpr std::uint32_t FT_HEADER_FLAG_STREAMING = 0x8;
inline constexpr std::uint32_t FT_HEADER_FLAG_XLATE = 0x10;
inline constexpr std::uint32_t FT_HEADER_FLAG_PRELOADED = 0x20;

inline constexpr std::size_t FT_IO_MAXREC = 512;
inline constexpr std::size_t FT_IO_MAXHEADER = 16384;

// Record fields a stream's records may carry.
inline constexpr std::uint64_t FT_XFIELD_UNIX_SECS = 0x0000000000000001ULL;
inline constexpr std::uint64_t FT_XFIELD_UNIX_NSECS = 0x0000000000000002ULL;
inline constexpr std::uint64_t FT_XFIELD_SYSUPTIME = 0x0000000000000004ULL;
inline constexpr std::uint64_t FT_XFIELD_EXADDR = 0x0000000000000008ULL;
inline constexpr std::uint64_t FT_XFIELD_DFLOWS = 0x0000000000000010ULL;
inline constexpr std::uint64_t FT_XFIELD_DPKTS = 0x0000000000000020ULL;
inline constexpr std::uint64_t FT_XFIELD_DOCTETS = 0x0000000000000040ULL;
inline constexpr std::uint64_t FT_XFIELD_FIRST = 0x0000000000000080ULL;
inline constexpr std::uint64_t FT_XFIELD_LAST = 0x0000000000000100ULL;
inline constexpr std::uint64_t FT_XFIELD_ENGINE_TYPE = 0x0000000000000200ULL;
inline constexpr std::uint64_t FT_XFIELD_ENGINE_ID = 0x0000000000000400ULL;
inline constexpr std::uint64_t FT_XFIELD_SRCADDR = 0x0000000000001000ULL;
inline constexpr std::uint64_t FT_XFIELD_DSTADDR = 0x0000000000002000ULL;
inline constexpr std::uint64_t FT_XFIELD_NEXTHOP = 0x0000000000010000ULL;
inline constexpr std::uint64_t FT_XFIELD_INPUT = 0x0000000000020000ULL;
inline constexpr std::uint64_t FT_XFIELD_OUTPUT = 0x0000000000040000ULL;
inline constexpr std::uint64_t FT_XFIELD_SRCPORT = 0x0000000000080000ULL;
inline constexpr std::uint64_t FT_XFIELD_DSTPORT = 0x0000000000100000ULL;
inline constexpr std::uint64_t FT_XFIELD_PROT = 0x0000000000200000ULL;
inline constexpr std::uint64_t FT_XFIELD_TOS = 0x0000000000400000ULL;
inline constexpr std::uint64_t FT_XFIELD_TCP_FLAGS = 0x0000000000800000ULL;
inline constexpr std::uint64_t FT_XFIELD_SRC_MASK = 0x0000000001000000ULL;
inline constexpr std::uint64_t FT_XFIELD_DST_MASK = 0x0000000002000000ULL;
inline constexpr std::uint64_t FT_XFIELD_SRC_AS = 0x0000000004000000ULL;
inline constexpr std::uint64_t FT_XFIELD_DST_AS = 0x0000000008000000ULL;
inline constexpr std::uint64_t FT_XFIELD_IN_ENCAPS = 0x0000000010000000ULL;
inline constexpr std::uint64_t FT_XFIELD_OUT_ENCAPS = 0x0000000020000000ULL;
inline constexpr std::uint64_t FT_XFIELD_PEER_NEXTHOP = 0x0000000040000000ULL;
inline constexpr std::uint64_t FT_XFIELD_ROUTER_SC = 0x0000000080000000ULL;
inline constexpr std::uint64_t FT_XFIELD_EXTRA_PKTS = 0x0000000100000000ULL;
inline constexpr std::uint64_t FT_XFIELD_MARKED_TOS = 0x0000000200000000ULL;
inline constexpr std::uint64_t FT_XFIELD_SRC_TAG = 0x0000000400000000ULL;
inline constexpr std::uint64_t FT_XFIELD_DST_TAG = 0x0000000800000000ULL;

inline constexpr std::uint64_t FT_XFIELD_V1_MASK = 0xFF31EFULL;
inline constexpr std::uint64_t FT_XFIELD_V5_MASK = 0xFFF37EFULL;
inline constexpr std::uint64_t FT_XFIELD_V6_MASK = 0x7FFF37EFULL;
inline constexpr std::uint64_t FT_XFIELD_V7_MASK = 0x8FFF37EFULL;
inline constexpr std::uint64_t FT_XFIELD_V8_1_MASK = 0xC0607FFULL;
inline constexpr std::uint64_t FT_XFIELD_V8_2_MASK = 0x3807FFULL;
inline constexpr std::uint64_t FT_XFIELD_V8_3_MASK = 0x50217FFULL;
inline constexpr std::uint64_t FT_XFIELD_V8_4_MASK = 0xA0427FFULL;
inline constexpr std::uint64_t FT_XFIELD_V8_5_MASK = 0xF0637FFULL;
inline constexpr std::uint64_t FT_XFIELD_V8_6_MASK = 0x3804427EFULL;
inline constexpr std::uint64_t FT_XFIELD_V8_7_MASK = 0x3804637EFULL;
inline constexpr std::uint64_t FT_XFIELD_V8_8_MASK = 0x3807E37EFULL;
inline constexpr std::uint64_t FT_XFIELD_V8_9_MASK = 0xC4607FFULL;
inline constexpr std::uint64_t FT_XFIELD_V8_10_MASK = 0x7807FFULL;
inline constexpr std::uint64_t FT_XFIELD_V8_11_MASK = 0x54217FFULL;
inline constexpr std::uint64_t FT_XFIELD_V8_12_MASK = 0xA4427FFULL;
inline constexpr std::uint64_t FT_XFIELD_V8_13_MASK = 0xF4637FFULL;
inline constexpr std::uint64_t FT_XFIELD_V8_14_MASK = 0x37E37FFULL;
inline constexpr std::uint64_t FT_XFIELD_V1005_MASK = 0xC0FFF37EFULL;
inline constexpr std::uint64_t FT_XFIELD_TAGGING_MASK = 0xFFF37EFULL;

// Stream and record format version.
struct ftver {
  std::uint8_t s_version = 0;    // stream (header) version: 1 or 3
  std::uint8_t agg_version = 0;  // v8 aggregation version (2)
  std::uint8_t agg_method = 0;   // v8 aggregation method, 1-14
  std::uint8_t set = 0;
  std::uint16_t d_version = 0;   // record format: 1, 5, 6, 7, 8, 1005
};

// Byte offset of each record field for one record format. Members the format lacks
// are left untouched by fts3rec_compute_offsets: test ftio_check_xfield first.
struct fts3rec_offsets {
  ftver ftv;
  std::uint64_t xfields = 0;
  std::uint16_t unix_secs = 0, unix_nsecs = 0, sysUpTime = 0, exaddr = 0, srcaddr = 0,
                dstaddr = 0, nexthop = 0, input = 0, output = 0, dFlows = 0, dPkts = 0,
                dOctets = 0, First = 0, Last = 0, srcport = 0, dstport = 0, prot = 0,
                tos = 0, tcp_flags = 0, pad = 0, engine_type = 0, engine_id = 0,
                src_mask = 0, dst_mask = 0, src_as = 0, dst_as = 0, in_encaps = 0,
                out_encaps = 0, peer_nexthop = 0, router_sc = 0, src_tag = 0, dst_tag = 0,
                extra_pkts = 0, marked_tos = 0;
};

// One record field: its name (as flow-tools' exporter names it), xfield bit, width in
// bytes (1, 2 or 4) and offset member. Lets tools and tests address fields by name.
struct ft_field_desc {
  const char* name;
  std::uint64_t xfield;
  int width;
  std::uint16_t fts3rec_offsets::*member;
};
std::span<const ft_field_desc> ft_fields();

// Why reading stopped. ftio_read returns none for every reason; this tells them apart.
enum class ftio_end {
  reading,           // not stopped yet
  eof,               // clean end of the stream
  truncated_record,  // input ended inside a record
  zlib_corrupt,      // compressed data failed to inflate (bad data or checksum)
  zlib_truncated,    // input ended before the end of the compressed data
  trailing_data,     // bytes after the end of the compressed data
  read_error,        // read() failed
  count_mismatch,    // a finished header's flow count differs from the records read
};
// One-line description of an end reason, for error messages.
const char* ftio_end_message(ftio_end reason);

// Which header items were present (ftio_header::fields), one bit per header item type.
inline constexpr std::uint32_t FT_FIELD_VENDOR = 0x00000001;
inline constexpr std::uint32_t FT_FIELD_EX_VER = 0x00000002;
inline constexpr std::uint32_t FT_FIELD_AGG_VER = 0x00000004;
inline constexpr std::uint32_t FT_FIELD_AGG_METHOD = 0x00000008;
inline constexpr std::uint32_t FT_FIELD_EXPORTER_IP = 0x00000010;
inline constexpr std::uint32_t FT_FIELD_CAP_START = 0x00000020;
inline constexpr std::uint32_t FT_FIELD_CAP_END = 0x00000040;
inline constexpr std::uint32_t FT_FIELD_HEADER_FLAGS = 0x00000080;
inline constexpr std::uint32_t FT_FIELD_ROT_SCHEDULE = 0x00000100;
inline constexpr std::uint32_t FT_FIELD_FLOW_COUNT = 0x00000200;
inline constexpr std::uint32_t FT_FIELD_FLOW_LOST = 0x00000400;
inline constexpr std::uint32_t FT_FIELD_FLOW_MISORDERED = 0x00000800;
inline constexpr std::uint32_t FT_FIELD_PKT_CORRUPT = 0x00001000;
inline constexpr std::uint32_t FT_FIELD_SEQ_RESET = 0x00002000;
inline constexpr std::uint32_t FT_FIELD_CAP_HOSTNAME = 0x00004000;
inline constexpr std::uint32_t FT_FIELD_COMMENTS = 0x00008000;

// Header values, host order.
struct ftio_header {
  std::uint8_t byte_order = 0;
  std::uint8_t s_version = 0;
  std::uint16_t d_version = 0;
  std::uint8_t agg_version = 0;
  std::uint8_t agg_method = 0;
  std::uint32_t flags = 0;       // FT_HEADER_FLAG_*
  std::uint32_t fields = 0;      // which header items were present (FT_FIELD_* bits)
  std::uint32_t cap_start = 0, cap_end = 0, flows_count = 0, flows_lost = 0,
                flows_misordered = 0, pkts_corrupt = 0, seq_reset = 0, exporter_ip = 0,
                rotation = 0;
  std::string cap_hostname, comments;
  std::uint32_t header_size = 0;  // D: offset of the first record byte
};

struct ftio_state;  // defined by the implementation

// An open stream, for reading or writing. Keep it in the caller's storage;
// ftio_close (or destruction) releases it.
struct ftio {
  std::unique_ptr<ftio_state> st;
  ftio();
  ~ftio();
  ftio(ftio&&) noexcept;
  ftio& operator=(ftio&&) noexcept;
};

// Opens fd for reading (flag FT_IO_FLAG_READ): reads and checks the header, leaving
// the descriptor at the first record byte. Returns 0, or a negative value after one
// line on standard error saying why. Never reads past the header.
int ftio_init(ftio* io, int fd, int flag);

// Copies the stream's version into *ver (ver->set is left alone). Returns 0.
int ftio_get_ver(ftio* io, ftver* ver);

// Fills the offsets of the fields that ver's record format has and o->xfields.
// Returns 0, or -1 (all xfield bits set) for an unknown format.
int fts3rec_compute_offsets(fts3rec_offsets* o, const ftver* ver);

// 0 when every field in need is carried by the stream's records, else -1.
int ftio_check_xfield(ftio* io, std::uint64_t need);

// Next record in host byte order, valid until the next call; nullptr at the end of
// the stream or on failure (see ftio_end_reason).
const void* ftio_read(ftio* io);

// The next records at once, as ftio_read would hand them out one by one: fills
// recs[0..n) with n <= max and returns n, valid until the next call; 0 at the end
// of the stream or on failure (see ftio_end_reason). Saves a call per record where
// the records lie in the buffer as they are (else it hands out one at a time).
std::size_t ftio_read_batch(ftio* io, const void** recs, std::size_t max);

// Why the last ftio_read (or ftio_read_batch) returned none (ftio_end::reading
// before that).
ftio_end ftio_end_reason(const ftio* io);

// Records handed out so far.
std::uint64_t ftio_get_rec_total(const ftio* io);

// The header as read (or as it will be written).
const ftio_header* ftio_get_header(const ftio* io);

// Record size in bytes of ver's format (as ftio_read hands them out), 0 if unknown.
std::size_t ftio_rec_size(const ftver* ver);

// Releases the stream and closes the descriptor. For a writer, finishes the data
// and the header first. Returns 0, or -1 (after a line on standard error).
int ftio_close(ftio* io);

// Writing.
struct ftio_write_options {
  std::uint16_t d_version = 5;
  std::uint8_t agg_method = 0;                        // for d_version 8: 1-14
  std::uint8_t byte_order = FT_HEADER_LITTLE_ENDIAN;  // or FT_HEADER_BIG_ENDIAN
  int z_level = 0;                                    // 0 = plain, 1-9 = zlib level
  std::string cap_hostname, comments;                 // optional header strings
  bool cap_times = true;  // write CAP_START/CAP_END (off: a header of EX_VER, flags, count)
};

// Opens fd for writing. The header is finished at ftio_close: DONE, the final flow
// count and the capture start and end (smallest and largest unix_secs written).
// A seekable descriptor gets its header rewritten in place; on a pipe the stream is
// held in memory and written whole at close. Returns 0, or -1 after a line on stderr.
int ftio_init_write(ftio* io, int fd, const ftio_write_options& opts);

// Appends one record (ftio_rec_size bytes, host byte order). Returns 0 or -1.
int ftio_write(ftio* io, const void* rec);

// Error routines: one line "kavro_flow: <message>" on standard error.
[[noreturn]] void fterr_errx(int code, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
void fterr_warnx(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ft
