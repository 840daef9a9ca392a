#include "os/time_zone.hpp"

#include <time.h>

#include <chrono>

namespace tarvix::os {

std::int64_t utc_offset_secs_at(std::int64_t unix_secs) {
  // TZ may have changed since the last call: localtime_r alone does not read it again.
  ::tzset();
  time_t t = static_cast<time_t>(unix_secs);
  tm local{};
  if (::localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

std::int64_t utc_offset_secs_now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return utc_offset_secs_at(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace tarvix::os
