#include "core/run/time_zone.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace kavro {

namespace {

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A zone name: three or more letters, or <...> quoted. Returns the length, 0 if none.
std::size_t zone_name(std::string_view s) {
  if (!s.empty() && s[0] == '<') {
    const std::size_t end = s.find('>');
    return end != std::string_view::npos && end >= 4 ? end + 1 : 0;
  }
  std::size_t n = 0;
  while (n < s.size() && is_alpha(s[n])) ++n;
  return n >= 3 ? n : 0;
}

// An offset [+-]hh[:mm[:ss]]. Returns the length, 0 if none.
std::size_t offset(std::string_view s) {
  std::size_t n = 0;
  if (n < s.size() && (s[n] == '+' || s[n] == '-')) ++n;
  const std::size_t digits = n;
  while (n < s.size() && is_digit(s[n]) && n - digits < 3) ++n;
  if (n == digits) return 0;
  for (int part = 0; part < 2 && n + 1 < s.size() && s[n] == ':' && is_digit(s[n + 1]); ++part) {
    ++n;
    while (n < s.size() && is_digit(s[n])) ++n;
  }
  return n;
}

bool posix_rule(std::string_view s) {
  const std::size_t name = zone_name(s);
  if (name == 0) return false;
  const std::size_t off = offset(s.substr(name));
  if (off == 0) return false;
  const std::string_view rest = s.substr(name + off);
  // A daylight-saving part follows, or nothing.
  return rest.empty() || zone_name(rest) != 0;
}

bool zone_file(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  std::string path;
  if (name[0] == '/') {
    path = name;
  } else {
    const char* dir = std::getenv("TZDIR");
    path = std::string(dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo") + "/" + std::string(name);
  }
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool time_zone_known(const char* tz) {
  if (tz == nullptr || *tz == '\0') return true;
  std::string_view s(tz);
  // The library takes these as UTC with or without the zone files.
  for (const std::string_view utc : {"UTC", "GMT", "UCT"})
    if (s == utc) return true;
  if (s[0] == ':') return zone_file(s.substr(1));
  return zone_file(s) || posix_rule(s);
}

}  // namespace kavro
