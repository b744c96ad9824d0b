// Moving a run's files into a folder once the run is done with them: those it
// loaded (--move-to), those it left out as damaged (--quarantine). A file keeps
// its path below the directory it was found in (a collector's
// 2026/2026-12/2026-12-25/ft-... stays that), the folders on the way made as
// needed; a file named on the command line goes to the folder itself. A move is
// a rename, which never replaces a file already there and cannot cross file
// systems: the files are checked to be on the folder's before they are read.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "base/unique_fd.h"
#include "core/failure.h"
#include "core/inputs/inputs.h"

namespace kavro {

class move_folder {
 public:
  // The folder at `path`, opened; `option` names it in lines ("--move-to"). A
  // moving failure when it is not a folder that can be written.
  static result<move_folder> open(const std::string& path, std::string option);

  // Takes the folder's exclusive lock (flock on the folder itself), held while
  // this object lasts and by no process the run starts: busy when another run
  // holds it.
  result<void> lock();

  // The folder, for the listing to refuse an operand that has it below it.
  own_folder own() const;

  // Whether every file of `files` (standard input aside) can be moved here: its
  // folder on this one's file system and mount, and writable. A moving failure
  // naming the first that is not.
  result<void> check_reachable(std::span<const input_file> files) const;

  // The path `f` goes to, as lines name it.
  std::string destination(const input_file& f) const;

  // Moves `f` in; why it could not be, in words, when it is not.
  std::optional<std::string> move(const input_file& f);

  const std::string& path() const { return path_; }

 private:
  move_folder(std::string path, std::string option, unique_fd fd)
      : path_(std::move(path)), option_(std::move(option)), fd_(std::move(fd)) {}

  // The folder `rel` (a path of whole names, "" for the folder itself) below
  // this one, made as needed, each made folder taking the permissions of the one
  // it stands for below `source_top` (the operand's path, up to its slash).
  unique_fd folder_below(const std::string& rel, const std::string& source_top, int& err);

  std::string path_;
  std::string option_;
  unique_fd fd_;
  // The folders the last file moved came from and went to, kept for the next.
  std::string last_source_, last_target_;
  unique_fd source_fd_, target_fd_;
};

}  // namespace kavro
