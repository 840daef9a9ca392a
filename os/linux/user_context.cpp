/*
 * Answers for the user the process already runs as: entering that user's context switches nothing
 * and only gathers the folders, so leaving has nothing to undo, and the path helpers treat the
 * file system as one tree under a single root.
 */
#include "os/user_context.hpp"

#include <string>

#include "os/known_folders.hpp"

namespace tarvix::os {

namespace {

class ProcessUser final : public UserContext {
 public:
  std::optional<UserFolders> enter() override {
    UserFolders folders;
    folders.profile = user_profile();
    if (auto downloads = downloads_folder()) folders.downloads = *downloads / "Tarvix";
    return folders;
  }
  void leave() override {}
};

}  // namespace

std::shared_ptr<UserContext> process_user_context() {
  return std::make_shared<ProcessUser>();
}

std::optional<std::filesystem::path> profile_folder_from_environment() {
  return user_profile();
}

std::vector<std::filesystem::path> drive_roots() {
  return {std::filesystem::path("/")};
}

bool is_local_path(std::string_view path) {
  // A NUL would cut the path short in system calls, which would then see another path than the one
  // checked.
  if (path.find('\0') != std::string_view::npos) return false;
  // Network shares and device namespaces, in either spelling of the separator.
  if (path.starts_with("\\\\") || path.starts_with("//") ||
      path.starts_with("\\?"
                       "?\\") ||
      path.starts_with("/?"
                       "?/") ||
      path.starts_with("\\/") || path.starts_with("/\\"))
    return false;
  if (!path.starts_with('/')) return false;
  // Whole components are compared: /dev and /dev/snd are refused, /devices is not.
  for (std::string_view device : {"/dev", "/proc", "/sys"})
    if (path == device || path.starts_with(std::string(device) + "/")) return false;
  return true;
}

}  // namespace tarvix::os
