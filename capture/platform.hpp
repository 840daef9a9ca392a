// The system's capture platform: desktop duplication, the injector with the pointer, the text
// clipboard, and a sound source that the caller plugs in.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "core/capture_platform.hpp"

namespace tarvix::capture {

// Builds the platform on the display named by DISPLAY, after releasing the keys and buttons
// that the service's note still records. `sound` becomes the platform's sound source (none
// leaves the platform without sound). Fails with the text of the display that cannot be used.
std::expected<core::CapturePlatform, std::string> open_platform(
    std::shared_ptr<const core::SoundSource> sound);

}  // namespace tarvix::capture
