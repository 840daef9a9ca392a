// The user whose rights the file worker takes on: the signed-in user of an installed computer,
// or the process's own user elsewhere.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tarvix::os {

struct UserFolders {
  std::optional<std::filesystem::path> downloads;  // the user's Downloads with "Tarvix" appended
  std::optional<std::filesystem::path> profile;    // the user's profile folder
};

class UserContext {
 public:
  virtual ~UserContext() = default;
  // None when nobody is signed in, the console is locked, or the thread cannot act as the
  // user; otherwise the calling thread acts as the user until leave().
  virtual std::optional<UserFolders> enter() = 0;
  // Called only after an enter() that found a user.
  virtual void leave() = 0;
};

// The process's own user: always present, folders from its home.
std::shared_ptr<UserContext> process_user_context();

// The user's profile folder as the environment names it (absent when unset or empty).
std::optional<std::filesystem::path> profile_folder_from_environment();

// The roots of the local disks, in order ("C:\" … "Z:\" on Windows, "/" here).
std::vector<std::filesystem::path> drive_roots();

// A path on a local disk, absolute and not a network share or a device namespace; anything
// else is never opened or listed for a peer.
bool is_local_path(std::string_view path);

}  // namespace tarvix::os
