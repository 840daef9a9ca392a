// The program's entry: the command line becomes one mode, and the mode runs to success or to
// one Spanish failure text that main prints as "tarvix: {}" with exit status 1.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/options.hpp"
#include "proto/signed.hpp"

namespace tarvix::desktop {

// The deployment's signing key of server records, key number 1; --clave-servidor replaces it.
inline constexpr std::string_view kBuiltInServerKey = "VtL2FHZXRFrnlXFP779IM2Iv7ZpMQn_NQm6uC4IFRbA";

// Exactly the given keys in order, or the built-in one; the first text that does not read
// fails the list with "la clave {} del servidor no es válida".
std::expected<std::vector<proto::TrustedKey>, std::string> server_keys(
    const std::vector<std::pair<std::uint32_t, std::string>>& key_texts);

// The invitation code in the running program's file name, if it holds one.
std::optional<std::string> invitation_from_exe_name();

// The folder the modes work in: --datos, else the user's data folder.
std::filesystem::path chosen_data_folder(const Options& options);

// Runs the parsed mode with the chosen data folder.
std::expected<void, std::string> run_mode(const Options& options,
                                          const std::filesystem::path& data_folder);

// The whole start (arguments without the program's name): parse, log copy, data folder,
// dispatch. Gives the exit status after printing a failure.
int program_main(const std::vector<std::string>& args);

// Ends the process with the status once its output is out, without the destructors of
// process-wide objects: threads that nobody joins (the host, the pipe's, the updater's) may
// still be using them.
[[noreturn]] void end_process(int status);

// The text printed for a failure ("tarvix: {}\n"), its control characters other than line
// breaks shown: a failure may carry the other side's words.
std::string failure_line(std::string_view text);
// One line on standard output, its control characters shown, so that a text from elsewhere
// (a server's names, a file's signer) cannot move the terminal's cursor or write its clipboard.
void print_line(std::string_view text);

}  // namespace tarvix::desktop
