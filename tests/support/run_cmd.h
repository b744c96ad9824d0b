// Files, temporary folders, shell quoting and running a command line as a user's
// shell would: what the tests of every layer need, without gtest.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace test_support {

struct cmd_result {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
}

// One shell word for any text: inside single quotes nothing is special but the
// quote itself, which is closed, escaped and reopened.
inline std::string sh_quote(std::string_view s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}
inline std::string sh_quote(const std::filesystem::path& p) { return sh_quote(std::string_view(p.native())); }
inline std::string sh_quote(const char* s) { return sh_quote(std::string_view(s)); }
inline std::string sh_quote(const std::string& s) { return sh_quote(std::string_view(s)); }

// A fresh temporary directory, removed when the object goes away.
struct temp_dir {
  std::filesystem::path path;
  temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavro_test.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  std::filesystem::path operator/(const std::string& name) const { return path / name; }
};

// Runs `command` with /bin/bash (pipefail on), standard input from /dev/null unless
// the command redirects it.
inline cmd_result run_cmd(const std::string& command) {
  temp_dir dir;
  const auto out = dir / "out";
  const auto err = dir / "err";
  const std::string full =
      "/bin/bash -o pipefail -c " + sh_quote(command) + " </dev/null >" + sh_quote(out) + " 2>" + sh_quote(err);
  const int raw = std::system(full.c_str());
  cmd_result r;
  if (raw != -1 && WIFEXITED(raw))
    r.status = WEXITSTATUS(raw);
  else if (raw != -1 && WIFSIGNALED(raw))
    r.status = 128 + WTERMSIG(raw);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

// Whether `program` is found on PATH, as the shell of run_cmd would find it.
inline bool on_path(const std::string& program) { return run_cmd("command -v " + sh_quote(program)).status == 0; }

}  // namespace test_support
