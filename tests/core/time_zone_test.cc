/*
 * Checks which time zone settings count as known: unset or empty, a zone's name with or without a
 * leading colon, and a rule written out such as JST-9, but not a misspelt name or a path to no
 * zone.
 */
#include "core/run/time_zone.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(TimeZone, UnknownZonesAreTold) {
  struct tz_case {
    const char* tz;
    bool known;
  };
  const std::vector<tz_case> cases = {
      {nullptr, true},
      {"", true},
      {"UTC", true},
      {"Europe/Moscow", true},
      {":Europe/Moscow", true},
      {"EST5EDT", true},
      {"JST-9", true},
      {"<+03>-3", true},
      {"UTC0", true},
      {"Europe/Moskow", false},
      {":Europe/Moskow", false},
      {"garbage", false},
      {"Moscow", false},
      {"/nonexistent/zone", false},
      {"../../etc/passwd", false},
  };
  for (const tz_case& c : cases) {
    SCOPED_TRACE(c.tz != nullptr ? c.tz : "(unset)");
    EXPECT_EQ(kavro::time_zone_known(c.tz), c.known);
  }
}

}  // namespace
