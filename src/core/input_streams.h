// Opening the run's inputs as streams, and looking at them before the counting is
// planned: what planning needs to know of each input (count_plan.h), and the
// streams opened to learn it, kept for the pieces that read them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/unique_fd.h"
#include "core/count_plan.h"
#include "core/failure.h"
#include "core/inputs.h"
#include "ftio/reader.h"

namespace kavro {

// What looking left open of one input.
struct looked_input {
  std::optional<failure> failed;  // why it could not be opened or its header read
  // A stream opened while looking: read whole by the piece that stands for the
  // input (which takes it), or the parent of the ranges that read it.
  std::optional<ft::reader> stream;
  unique_fd parts_fd;  // the stream's file again, from which each range's own descriptor is made
};

struct looked_inputs {
  std::vector<input_facts> facts;   // one per input, for planning
  std::vector<looked_input> found;  // one per input
};

// Looks at the inputs as far as planning with opts needs: none when they are not
// cut; then the size and kind of each file (of standard_input for standard input);
// and the header of each big regular file. A regular file only is opened here,
// which takes nothing from a pipe's writer.
looked_inputs look_at_inputs(const input_list& inputs, const unique_fd& standard_input, const plan_options& opts);

// Opens an input to be read whole: its own descriptor, or one made from
// standard_input for standard input; its header read.
result<ft::reader> open_input(const input_file& in, const unique_fd& standard_input, const ft::read_options& ro);

// A reader of a range of records of an input looked at (a stream in `looked`,
// through a descriptor of its own made from looked.parts_fd). Safe to call from
// several threads at once on the same input.
result<ft::reader> open_range(const input_file& in, const looked_input& looked, std::uint64_t first,
                              std::optional<std::uint64_t> records, ft::read_buffer* buffer);

}  // namespace kavro
