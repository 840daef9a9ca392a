// What the host does with everything one technician's WebRTC session reports: the state of
// the session, the welcome when "control" opens, "files" data, and every control message of
// the technician (input, Ctrl+Alt+Del, restart, key frames, monitors, video wishes, feedback,
// clipboard, join answers, files, strip, recording, sound, bye). host_viewer_session is
// declared with HostPeer.
#pragma once

#include "core/host/host_state.hpp"

namespace tarvix::core::host {

// The per-technician work of a pass: outgoing files and their control messages, and waiting
// control messages (declared with HostPeer: host_viewer_timers). The media inbox messages, the
// once-a-second status and the release of the media threads at shutdown are host_dispatch_media,
// host_once_a_second and host_release_media, also declared there.

}  // namespace tarvix::core::host
