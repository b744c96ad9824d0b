// What a test does when something it needs is missing (a program, a server, the
// fixture corpus): on a developer's machine it is skipped with a message saying
// what is missing; under CI=true, where the test run has installed everything,
// it fails. And the fixture corpus (tests/fixtures), by path.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "run_cmd.h"

namespace test_support {

// CI=true: the test run has installed everything the tests need, so a test that
// finds something missing fails instead of skipping.
inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

inline bool fixtures_present() { return std::filesystem::is_directory(KAVRO_FIXTURES_DIR); }

// A file or folder of the fixture corpus, by its path inside it. A test that reads
// the corpus says so first with KAVRO_NEED_FIXTURES().
inline std::filesystem::path fixture(const std::string& rel) { return std::filesystem::path(KAVRO_FIXTURES_DIR) / rel; }

}  // namespace test_support

// The test needs `have` to hold (`what` says what is missing and how to get it):
// without it the test is skipped on a developer's machine and fails under CI=true.
// A statement for TEST bodies and SetUp; it returns from them when `have` is false.
#define KAVRO_NEED(have, what)                                                          \
  do {                                                                                  \
    if (!(have)) {                                                                      \
      if (::test_support::in_ci()) GTEST_FAIL() << "missing under CI=true: " << (what); \
      GTEST_SKIP() << "skipped, missing: " << (what);                                   \
    }                                                                                   \
  } while (false)

// The test needs PROGRAM on PATH, from Debian package PACKAGE.
#define KAVRO_NEED_PROGRAM(program, package) \
  KAVRO_NEED(::test_support::on_path(program), program " (apt-get install " package ")")

// The test needs the fixture corpus.
#define KAVRO_NEED_FIXTURES() \
  KAVRO_NEED(::test_support::fixtures_present(), "the fixture streams in " KAVRO_FIXTURES_DIR)
