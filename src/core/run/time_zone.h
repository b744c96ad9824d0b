// Whether the TZ variable names a time zone the C library can use. An unknown
// zone (a typo such as Europe/Moskow) is silently taken as UTC by the library,
// which would put rows near midnight into the wrong day's table.
#pragma once

namespace kavro {

// True for an unset or empty TZ, a zone file that exists (below TZDIR or
// /usr/share/zoneinfo, or an absolute path), or a POSIX TZ rule such as EST5EDT.
bool time_zone_known(const char* tz);

}  // namespace kavro
