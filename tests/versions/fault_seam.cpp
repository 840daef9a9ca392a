// The test builds' way to fail chosen steps of the install, the uninstall and the update:
// TARVIX_PRUEBA_FALLO names the step. Linked only into test builds (the program's test versions
// and the test executables); the shipped program has no such switch.
#include <cstdlib>
#include <string_view>

#include "desktop/service/install.hpp"

namespace {

bool asked_in_environment(std::string_view step) {
  const char* asked = std::getenv("TARVIX_PRUEBA_FALLO");
  return asked != nullptr && step == asked;
}

// Set during static start-up, before main, so every step of the run sees it.
[[maybe_unused]] const bool seam_set =
    (tarvix::desktop::service::set_fault_seam(&asked_in_environment), true);

}  // namespace
