// The named pipes a --bulk run hands its rows through: the client opens each by
// its name when it reaches the statement that loads it (LOAD DATA LOCAL INFILE),
// and reads what the run writes into it. They live in a fresh directory of mode
// 0700 of the run's own, so no other user can open, replace or watch them; each
// name goes as soon as the client has the pipe open, and whatever is left when the
// run ends is removed then.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/failure.h"
#include "core/run/client.h"
#include "core/sql/out_buffer.h"

namespace kavro {

class bulk_pipes {
 public:
  // `count` pipes in a fresh directory under `base` (TMPDIR, or /tmp when that is
  // unset or empty). A base that is not an absolute path of letters, digits and
  // / . _ + - is refused: the names go into SQL text unquoted.
  static result<bulk_pipes> make(std::size_t count, const char* base);

  bulk_pipes(bulk_pipes&& other) noexcept;
  bulk_pipes& operator=(bulk_pipes&&) = delete;
  bulk_pipes(const bulk_pipes&) = delete;
  bulk_pipes& operator=(const bulk_pipes&) = delete;
  ~bulk_pipes();

  const std::string& directory() const { return dir_; }
  const std::string& path(std::size_t i) const { return paths_[i]; }

  // Opens the pipe of `path` for writing once the client opens it for reading,
  // writes into it the lines rows() puts into a buffer, and closes it. Until the
  // client opens it, `client_input` (the client's standard input) is watched: a
  // client that ends first, as on a refused statement, ends the wait.
  result<void> feed(const std::string& path, int client_input, const std::function<void(out_buffer&)>& rows);

 private:
  bulk_pipes() = default;
  void remove_name(std::size_t i);

  std::string dir_;
  std::vector<std::string> paths_;
  std::vector<bool> named_;  // whether the pipe's name is still there
};

// For a client of the MySQL dialect that failed on a --bulk run: what refused the
// loading of the run's files (the client, the server, or one of them) and how to
// allow it, when its last lines say that loading local files is not allowed.
std::optional<std::string> local_infile_refusal(const client_run& r);

}  // namespace kavro
