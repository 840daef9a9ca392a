// The system's time zone (stands in for GetTimeZoneInformation): how far local time is from
// UTC. Here the zone is the process's TZ, else the system's own setting (/etc/localtime).
#pragma once

#include <cstdint>

namespace tarvix::os {

// Seconds to add to UTC to get the local time in force at that moment (daylight time
// included); 0 when the zone cannot be read.
std::int64_t utc_offset_secs_at(std::int64_t unix_secs);
// The same for now.
std::int64_t utc_offset_secs_now();

}  // namespace tarvix::os
