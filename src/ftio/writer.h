// Writing a stream (stream version 3): a chosen record format and byte order,
// plain or compressed, finished the way flow-tools leaves a finished file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/unique_fd.h"
#include "ftio/fields.h"
#include "ftio/header.h"
#include "ftio/result.h"

namespace ft {

struct write_options {
  std::uint16_t d_version = 5;
  std::uint8_t agg_method = 0;  // format 8: 1-14
  ft::byte_order byte_order = ft::byte_order::little;
  int z_level = 0;                     // 0: plain; 1-9: zlib level
  std::string cap_hostname, comments;  // header strings, left out when empty
  bool cap_times = true;               // write the capture start and end (off: only the format, flags, count)
};

class writer {
 public:
  // Takes fd (closed by close() or the destructor, or here on failure). The
  // header is finished at close(): DONE, the flow count and
  // the capture start and end (the smallest and largest unix_secs written). On a
  // seekable descriptor the header is rewritten in place; on any other the stream
  // is held in memory and written whole at close().
  static result<writer> open(kavro::unique_fd fd, const write_options& opts);

  writer(writer&&) noexcept;
  writer& operator=(writer&&) noexcept;
  ~writer();  // an unclosed writer is closed; its error, if any, is lost

  const record_layout& layout() const;
  // Appends one record of layout().size bytes, in host byte order. After a failed
  // write every later call fails too.
  result<void> write(const void* record);
  // Finishes the stream and closes the descriptor.
  result<void> close();

  struct state;

 private:
  explicit writer(std::unique_ptr<state> s);
  std::unique_ptr<state> s_;
};

}  // namespace ft
