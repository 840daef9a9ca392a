// The known folders: where this system keeps each kind of folder for the user and for the
// computer. Every role asks here, so that one role's files are found where another looks.
//
// The Windows names of these folders in the environment (LOCALAPPDATA, USERPROFILE,
// ProgramData, ProgramW6432 and ProgramFiles) win when set and not empty, so that a role or a
// test can move them; otherwise each folder follows the conventions of the platform (here the
// XDG base and user directories). Nothing is created; callers add "Tarvix" themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tarvix::os {

// The user's profile (home) folder: USERPROFILE, else HOME; none when neither names one.
std::optional<std::filesystem::path> user_profile();
// The home folder of an account, as the password database gives it.
std::optional<std::filesystem::path> account_home(std::uint32_t uid);

// Per-user application data: LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share; the
// current folder when no home is known.
std::filesystem::path local_app_data();

// The user's Downloads and Videos folders as the desktop names them ("Descargas" and
// "Vídeos" on a Spanish desktop): XDG_DOWNLOAD_DIR / XDG_VIDEOS_DIR in the environment, else
// in the user-dirs.dirs file of $XDG_CONFIG_HOME (~/.config), else "Downloads" / "Videos" in
// the profile; none without a profile.
std::optional<std::filesystem::path> downloads_folder();
std::optional<std::filesystem::path> videos_folder();

// Another user's Downloads folder, from that user's home alone (not from this process's
// environment): as their ~/.config/user-dirs.dirs names it, else "Downloads" there.
std::filesystem::path downloads_folder_of(const std::filesystem::path& home);

// Data shared by every user of the computer: ProgramData, else /var/lib.
std::filesystem::path program_data();

// Where programs are installed: ProgramW6432, else ProgramFiles, else /opt.
std::filesystem::path program_files();

// Temporary files: TMPDIR, else TMP, else TEMP, else /tmp.
std::filesystem::path temp_folder();

}  // namespace tarvix::os
