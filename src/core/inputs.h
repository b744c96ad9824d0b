// The inputs of a run: the operands as stream files in the order they are read.
// A directory stands for the files below it, in byte order of their paths; inside
// directories, files whose names begin with "tmp" (a collector's file still being
// written) are left out unless asked for. No operand: standard input.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/failure.h"

namespace kavro {

struct input_file {
  std::string path;  // as named or as found below a directory; "-" for standard input
  bool standard_input = false;
};

struct input_list {
  std::vector<input_file> files;
  // The first operand that could not be listed: it stands after `files`, whose
  // reading still decides whether an earlier failure is the one to report.
  std::optional<failure> error;
  std::vector<std::string> warnings;  // lines to report; the run goes on
};

input_list list_inputs(std::span<const std::string> operands, bool include_tmp);

// A message about an input: "PATH: WHAT", and for standard input WHAT alone, the
// words its messages had before files could be named.
std::string named(const input_file& in, const std::string& what);

}  // namespace kavro
