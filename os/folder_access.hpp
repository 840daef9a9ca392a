// Folders that only the administrators may enter (stands in for the folder permissions that the
// system's access-control tool sets): the folder and everything in it belong to root, and
// nobody else may read, write or enter them.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tarvix::os {

// Makes the folder (its missing parents as usual) closed from the start, or closes the folder
// itself when it is there already. A symbolic link in its place is refused.
std::expected<void, std::string> make_administrators_folder(const std::filesystem::path& folder);

// Closes the folder and everything below it: owner root, group root, no rights for group or
// others. Symbolic links inside are not followed (only the link itself changes owner), so
// nothing outside the folder is touched.
std::expected<void, std::string> close_to_administrators(const std::filesystem::path& folder);

}  // namespace tarvix::os
