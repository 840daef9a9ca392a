// Whether a program file comes from the expected publisher: the install checks the program that
// installs itself, the service its own program before it starts the agent, the updater a
// downloaded version before it is put in place.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "os/program_signature.hpp"

namespace tarvix::desktop::service {

// A publisher: the name people read and the key that alone says it is them.
struct Publisher {
  std::string name;
  os::PublisherKey key{};
};

// The publisher that this build trusts (build settings: its name and public key).
const Publisher& expected_publisher();

// The verified signer of a file, or "no está firmado", "su firma no vale (0x{})" or
// "la firma es buena, pero no se puede leer de quién es".
std::expected<os::ProgramSigner, std::string> program_signer(const std::filesystem::path& file);

// Success when the file is signed with the publisher's key; otherwise "{}: {}" (path and the
// signer's failure) or "{} está firmado por «{}», no por {}". A signer who only borrows the
// publisher's name is named with its key, so the two are told apart.
std::expected<void, std::string> check_publisher(const std::filesystem::path& file,
                                                 const Publisher& expected);
std::expected<void, std::string> check_publisher(const std::filesystem::path& file);

// The line of the signature mode: "{}: firmado por «{}»" only for the publisher's key; a name
// is whatever its signer chose, so any other key gets "{}: firmado por un editor desconocido
// (clave {})" with the short form of its key.
std::string signer_line(const std::filesystem::path& file, const os::ProgramSigner& signer,
                        const Publisher& expected);
std::string signer_line(const std::filesystem::path& file, const os::ProgramSigner& signer);

}  // namespace tarvix::desktop::service
