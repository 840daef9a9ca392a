// Ctrl+C and the system's stop request (SIGINT, SIGTERM) as an orderly stop of a console
// program, instead of an end that tells nobody.
#pragma once

#include <functional>
#include <string_view>

namespace tarvix::os {

// From now on the first of these signals runs `on_stop` once, on a thread of its own, with the
// signal's name; a second one, a second or more later, ends the process at once, as it would
// have without this (one within the second is the same request again). Called
// at most once per process; false when the signals cannot be caught.
bool on_stop_signals(std::function<void(std::string_view signal)> on_stop);

}  // namespace tarvix::os
