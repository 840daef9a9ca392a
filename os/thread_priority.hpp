// Thread priority and name of the calling thread.
#pragma once

#include <string_view>

namespace tarvix::os {

// Raises the calling thread a step above normal; false when the system refuses.
bool raise_current_thread_priority();
// Names the calling thread (at most 15 bytes are kept).
void name_current_thread(std::string_view name);

}  // namespace tarvix::os
