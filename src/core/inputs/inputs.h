// The inputs of a run: the operands as stream files in the order they are read.
// A directory stands for the files below it, in byte order of their paths; inside
// directories, files whose names begin with "tmp" or "." (a collector's file still
// being written) are left out unless asked for, before anything else is looked
// at. No operand: standard input. Each file is read once: a file reached twice
// below one directory (through a link) is left out the second time, with a line;
// a file named twice among the operands (or named and also below a directory
// named) is refused.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/failure.h"

namespace kavro {

struct input_file {
  std::string path;  // as named or as found below a directory; "-" for standard input
  bool standard_input = false;
  bool listed = false;  // found below a directory, not named
  // Standard input named beside other operands: its messages say so. Read alone,
  // they keep the words they had before files could be named.
  bool with_others = false;
  // Where its path below the directory named starts, for a file found below one:
  // the path it keeps when it is moved (moves.h).
  std::size_t below_at = 0;
  // Named, and no regular file (a FIFO, a device): it can be read once only.
  bool once_only = false;
};

// A folder of the run's own (where files are moved): an operand that is it, or a
// directory that has it below it, fails the listing, for what is moved there
// would be read again. `what` names it in the line.
struct own_folder {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string what;
};

struct input_list {
  std::vector<input_file> files;
  // The first operand that could not be listed: it stands after `files`, whose
  // reading still decides whether an earlier failure is the one to report.
  std::optional<failure> error;
  std::vector<std::string> warnings;  // lines to report; the run goes on
};

// The inputs of the operands, or a usage failure naming the two operands that
// reach the same file. in_fd is standard input, looked at when "-" is named.
result<input_list> list_inputs(std::span<const std::string> operands, bool include_all, int in_fd,
                               std::span<const own_folder> own = {});

// A message about an input: "PATH: WHAT"; for standard input "standard input:
// WHAT" beside other operands, WHAT alone when it is read alone.
std::string named(const input_file& in, const std::string& what);

// The line said of a file found below a directory that is gone by the time it is
// looked at or opened (a collector's expiry removed it): it is left out.
std::string removed_before_read(const std::string& path);

}  // namespace kavro
