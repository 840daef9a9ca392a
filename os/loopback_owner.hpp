// Who is at the other end of a loopback TCP connection. A program that hands something
// private to a local listener first makes sure the listener belongs to its own user: any user
// may listen on a loopback port that a stale file still names.
#pragma once

namespace tarvix::os {

// For a connected TCP socket to 127.0.0.1: whether the socket that accepted it (or will)
// belongs to this process's effective user, from the kernel's table of sockets. False when
// that cannot be told.
bool loopback_peer_is_own_user(int connected_fd);

}  // namespace tarvix::os
