#include "os/thread_priority.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

namespace tarvix::os {

bool raise_current_thread_priority() {
  // A nice value of -1 for this thread alone; without the privilege the thread stays as it is.
  return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -1) == 0;
}

void name_current_thread(std::string_view name) {
  std::string n(name.substr(0, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

}  // namespace tarvix::os
