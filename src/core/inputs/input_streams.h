// Opening the run's inputs as streams, and looking at them before the counting is
// planned: what planning needs to know of each input (count_plan.h). Looking keeps
// nothing open: an input is opened when its first piece is taken and closed after
// its last, so that a run holds a descriptor for each file being read, not for
// each file it will read.
//
// A file found below a directory that is gone when it is looked at or opened (a
// collector's expiry removed it) is left out (removed_before_read); a file named
// on the command line that is gone fails the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/unique_fd.h"
#include "core/failure.h"
#include "core/inputs/count_plan.h"
#include "core/inputs/inputs.h"
#include "ftio/reader.h"

namespace kavro {

// Looks at the inputs as far as planning with opts needs: none when they are not
// cut; then the size and kind of each file (of standard_input for standard input);
// and the header of each big regular file, which is opened for that and closed.
// What cannot be learnt is left to the piece that reads the input, to fail in its
// turn. A regular file only is opened here, which takes nothing from a pipe's writer.
std::vector<input_facts> look_at_inputs(const input_list& inputs, const unique_fd& standard_input,
                                        const plan_options& opts);

// An input opened, or nothing when it is a file found below a directory that is no
// longer there (it is left out).
using opened_stream = std::optional<ft::reader>;

// Opens an input to be read whole: its own descriptor, or one made from
// standard_input for standard input; its header read.
result<opened_stream> open_input(const input_file& in, const unique_fd& standard_input, const ft::read_options& ro);

// One input read in ranges by several workers at once: opened, its header read,
// when the first of its ranges is taken; each range reads through its one
// descriptor; closed when the last is done.
class ranged_input {
 public:
  // How many pieces read it; before any is taken.
  void expect(std::size_t ranges) { left_ = ranges; }

  // A reader of records [first, first + records) of the input (to its end for
  // nullopt), through `buffer`; standard_input as for open_input. Safe to call
  // from several threads at once. The reader must be gone before done() is called
  // for it.
  result<opened_stream> open_range(const input_file& in, const unique_fd& standard_input, std::uint64_t first,
                                   std::optional<std::uint64_t> records, ft::read_buffer* buffer);
  // A range is over, whether it was read or not: the last closes the input.
  void done();

 private:
  std::mutex m_;
  // Under m_.
  std::size_t left_ = 0;  // the ranges not yet done
  bool opened_ = false;
  std::optional<ft::reader> stream_;  // the parent of the ranges, while one may still be read
  std::optional<failure> failed_;     // why it could not be opened
};

}  // namespace kavro
