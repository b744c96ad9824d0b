// What a writer puts out through an out_buffer, as text: written into a
// temporary file through a small buffer, so that the text spans many flushes.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/sql/out_buffer.h"

template <typename Write>
std::string written_text(Write write) {
  std::FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return {};
  {
    kavro::out_buffer out(fileno(f), kavro::out_buffer::min_capacity);
    write(out);
    EXPECT_TRUE(out.flush());
  }
  std::string text;
  std::rewind(f);
  char block[65536];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, f)) != 0;) text.append(block, n);
  std::fclose(f);
  return text;
}
