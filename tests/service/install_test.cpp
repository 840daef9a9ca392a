// The parts of the install that need no service manager: the words it takes, the hand-over of
// the computer's key, the Ctrl+Alt+Del policy value, the machine folder's rights, and the
// signature and licences modes of the program. The install itself runs in a booted systemd
// (tests/systemd/install_test.cpp).
#include "desktop/service/install.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <fmt/format.h>

#include "core/data/device_key.hpp"
#include "os/folder_access.hpp"
#include "os/process.hpp"
#include "os/program_signature.hpp"
#include "tests/support/child.hpp"
#include "tests/support/console_run.hpp"
#include "tests/support/env_scope.hpp"

namespace tarvix::desktop::service {
namespace {

namespace fs = std::filesystem;
using os::RegistryHive;
using testing::read_file;

constexpr std::uint32_t kNobody = 65534;

// Every file below a folder (relative paths), to see that nothing was made.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
    out.insert(fs::relative(it->path(), root).string());
  return out;
}

// The words after --instalar are read before anything is asked or changed, by the whole
// program: every one that would reach the agent must be an option that an installed agent
// reads, with a valid value, or the agent would fail at every start.
TEST(InstallWords, AreCheckedBeforeAnythingChanges) {
  testing::TempDir dir;
  testing::ConsoleRunOptions options;
  options.env = {{"ProgramData", (dir / "datos").string()},
                 {"ProgramW6432", (dir / "programas").string()}};
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"--alta"}, "falta el código de alta tras --alta"},
      {{"--sin-firma", "--alta", "12345"},
       "«12345» no es un código de alta: son 12 letras y cifras"},
      {{"--nada"}, "opción desconocida: --nada"},
      {{"equipo"}, "opción desconocida: equipo"},
      {{"--aceptar"}, "--aceptar no vale para un equipo instalado: es una opción de pruebas"},
      {{"--servidor", "wss://x", "--equipo-inventado"},
       "--equipo-inventado no vale para un equipo instalado: es una opción de pruebas"},
      {{"--red-lenta", "100"},
       "--red-lenta no vale para un equipo instalado: es una opción de pruebas"},
      {{"--relay", "TLS"}, "relay desconocido: TLS"},
      {{"--servidor"}, "falta el valor de --servidor"},
      {{"--clave-servidor", "2"}, "la clave del servidor se escribe N:CLAVE"},
      {{"--clave-servidor", "2:corta"}, "la clave 2 del servidor no es válida"},
      {{"--sin-firma", "--clave-de"}, "falta el valor de --clave-de"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--instalar"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = testing::run_tarvix(args, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarvix: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(tree(dir.path()).empty());

  std::vector<std::string> good = {
      "--sin-firma", "--alta", "abcd efgh jkmn", "--servidor", "wss://127.0.0.1:9/",
      "--relay",     "tls",    "--sin-directa",  "--clave-de", "/x/equipo.traspaso"};
  auto code = parse_install_options(good);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, "ABCDEFGHJKMN");
  good.resize(good.size() - 2);
  EXPECT_TRUE(check_agent_words(good));
}

class HandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the hand-over is taken by root";
    env_.set("LOCALAPPDATA", (dir_ / "local").string());
    env_.set("PKEXEC_UID", nullptr);
  }
  // The window's key, sealed as the window hands it over.
  fs::path sealed(const fs::path& at) {
    fs::create_directories(at.parent_path());
    auto key = core::load_device_key(dir_ / "ventana");
    EXPECT_TRUE(key);
    seed_ = std::string(key->seed().begin(), key->seed().end());
    auto blob = core::dpapi_wrap(seed_, core::Direction::Protect);
    EXPECT_TRUE(blob);
    std::ofstream(at, std::ios::binary)
        .write(reinterpret_cast<const char*>(blob->data()),
               static_cast<std::streamsize>(blob->size()));
    return at;
  }
  testing::TempDir dir_;
  testing::EnvScope env_;
  std::string seed_;
};

TEST_F(HandOver, TheWindowsKeyIsOpenedAndTheFileWipedAndGone) {
  auto file = sealed(dir_ / "ventana" / "equipo.traspaso");
  auto seed = take_key_hand_over(file);
  ASSERT_TRUE(seed) << seed.error();
  EXPECT_EQ(std::string(seed->begin(), seed->end()), seed_);
  EXPECT_FALSE(fs::exists(file));
}

// --clave-de is no way to destroy a file: only a small regular "equipo.traspaso" of the user
// who asked for the install is taken, and anything else is left as it was.
TEST_F(HandOver, AnyOtherFileIsLeftAlone) {
  const std::string precious = "contenido que nadie debe perder\n";
  auto make = [&](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << precious;
    return p;
  };
  fs::path other = make(dir_ / "otro" / "importante.txt");
  fs::create_directories(dir_ / "enlace");
  fs::create_symlink(other, dir_ / "enlace" / "equipo.traspaso");
  fs::create_directories(dir_ / "carpeta" / "equipo.traspaso");
  fs::path big = dir_ / "grande" / "equipo.traspaso";
  fs::create_directories(big.parent_path());
  std::ofstream(big) << std::string(5000, 'x');
  fs::path foreign = make(dir_ / "ajeno" / "equipo.traspaso");
  ASSERT_EQ(::chown(foreign.c_str(), kNobody, kNobody), 0);
  fs::path linked = dir_ / "doble" / "equipo.traspaso";
  fs::create_directories(linked.parent_path());
  fs::create_hard_link(make(dir_ / "doble" / "otro"), linked);

  struct Case {
    fs::path path;
    std::string why;
  } cases[] = {
      {other, "no es un archivo «equipo.traspaso»"},
      {dir_ / "enlace" / "equipo.traspaso", "Too many levels of symbolic links"},
      {dir_ / "carpeta" / "equipo.traspaso", "Is a directory"},
      {big, "es demasiado grande para ser una clave"},
      {foreign, "no es de quien pide la instalación"},
      {linked, "no es un archivo corriente"},
  };
  for (const auto& c : cases) {
    auto taken = take_key_hand_over(c.path);
    ASSERT_FALSE(taken) << c.path;
    EXPECT_TRUE(taken.error().starts_with(c.path.string() + ": ")) << taken.error();
    EXPECT_NE(taken.error().find(c.why), std::string::npos) << taken.error();
  }
  EXPECT_EQ(read_file(other), precious);
  EXPECT_EQ(read_file(big), std::string(5000, 'x'));
  EXPECT_EQ(read_file(foreign), precious);
  EXPECT_EQ(read_file(linked), precious);

  // Asked by another user through the elevation: a root file in its place stays root's.
  fs::path roots = make(dir_ / "raiz" / "equipo.traspaso");
  ASSERT_EQ(::chmod(roots.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir_ / "raiz").c_str(), 0777), 0);
  env_.set("PKEXEC_UID", std::to_string(kNobody));
  auto taken = take_key_hand_over(roots);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().find("no es de quien pide la instalación"), std::string::npos)
      << taken.error();
  EXPECT_EQ(read_file(roots), precious);
}

class SasPolicy : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("ProgramData", (dir_ / "datos").string()); }
  static std::string policy() {
    auto v = os::registry_read(RegistryHive::Machine, kPolicyKey, kSasValue);
    if (!v) return v.error().not_found() ? "-" : "fallo";
    if (auto* n = std::get_if<std::uint32_t>(&*v)) return std::to_string(*n);
    return "texto " + std::get<std::string>(*v);
  }
  static std::string saved() {
    auto v = os::registry_read(RegistryHive::Machine, kTarvixKey, kSasBeforeValue);
    if (!v) return v.error().not_found() ? "-" : "fallo";
    if (auto* n = std::get_if<std::uint32_t>(&*v)) return "número " + std::to_string(*n);
    return std::get<std::string>(*v);
  }
  testing::TempDir dir_;
  testing::EnvScope env_;
};

// The value from before the first install is saved once and put back by the uninstall, however
// often the computer was installed; what the registry cannot read is never overwritten.
TEST_F(SasPolicy, TheValueFromBeforeTheFirstInstallComesBack) {
  struct Case {
    std::optional<os::RegistryValue> before;        // the policy value before the first install
    std::optional<os::RegistryValue> saved_before;  // a saved value already there
    std::string installed, saved_after, restored;
  } cases[] = {
      {std::nullopt, std::nullopt, "1", "ninguno", "-"},
      {std::uint32_t{2}, std::nullopt, "3", "2", "2"},
      {std::uint32_t{1}, std::nullopt, "1", "1", "1"},
      // Saved by an earlier install: kept, and it is what comes back.
      {std::uint32_t{3}, std::string("ninguno"), "3", "ninguno", "-"},
      // A saved value of the wrong kind cannot be read: it stays, and so does the policy.
      {std::uint32_t{2}, std::uint32_t{0}, "3", "número 0", "3"},
      // A policy value of the wrong kind: nothing is saved and it is not replaced.
      {std::string("x"), std::nullopt, "texto x", "-", "texto x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed + " " + c.saved_after);
    fs::remove_all(dir_ / "datos");
    if (c.before) {
      ASSERT_TRUE(os::registry_write(RegistryHive::Machine, kPolicyKey, kSasValue, *c.before));
    }
    if (c.saved_before) {
      ASSERT_TRUE(
          os::registry_write(RegistryHive::Machine, kTarvixKey, kSasBeforeValue, *c.saved_before));
    }
    allow_secure_attention_from_services();
    allow_secure_attention_from_services();  // a second install
    EXPECT_EQ(policy(), c.installed);
    EXPECT_EQ(saved(), c.saved_after);
    restore_secure_attention_policy();
    EXPECT_EQ(policy(), c.restored);
  }
}

TEST(MachineFolder, IsClosedToEverybodyButRootWithoutFollowingLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives files to root";
  testing::TempDir dir;
  const fs::path data = dir / "Tarvix";
  fs::create_directories(data / "sub");
  std::ofstream(data / "sub" / "alta-codigo.txt") << "ABCD-EFGH-JKMN";
  std::ofstream(data / "agente.log") << "x";
  std::ofstream(dir / "fuera.txt") << "fuera";
  fs::create_symlink(dir / "fuera.txt", data / "enlace");
  for (auto p : {data, data / "sub", data / "sub" / "alta-codigo.txt", data / "agente.log",
                 dir / "fuera.txt"}) {
    ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(p.c_str(), fs::is_directory(p) ? 0777 : 0666), 0);
  }
  ASSERT_TRUE(os::close_to_administrators(data));
  for (auto p : {data, data / "sub", data / "sub" / "alta-codigo.txt", data / "agente.log"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << p;
    EXPECT_EQ(st.st_gid, 0u) << p;
    EXPECT_EQ(st.st_mode & 077, 0u) << p;
  }
  struct stat outside {};
  ASSERT_EQ(::stat((dir / "fuera.txt").c_str(), &outside), 0);
  EXPECT_EQ(outside.st_uid, kNobody);
  EXPECT_EQ(outside.st_mode & 0777, 0666u);

  // Made by anyone first, the folder of the pending code is root's alone once an installed
  // command uses it.
  const fs::path fresh = dir / "nueva" / "Tarvix";
  ASSERT_TRUE(os::make_administrators_folder(fresh));
  ASSERT_EQ(::chmod(fresh.c_str(), 0755), 0);
  ASSERT_TRUE(os::make_administrators_folder(fresh));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(os::make_administrators_folder(data / "enlace"));
}

// On a computer where no service manager answers, and for a user who is not root, each command
// says so, with a failure status; the status question answers on its one line, with status 0.
TEST(CommandsWithoutTheService, SayWhyWithAFailureStatus) {
  if (fs::exists("/run/systemd/system")) GTEST_SKIP() << "this machine runs systemd";
  testing::TempDir dir;
  testing::ConsoleRunOptions options;
  options.env = {{"ProgramData", (dir / "datos").string()},
                 {"ProgramW6432", (dir / "programas").string()}};
  auto status = testing::run_tarvix({"--estado-servicio"}, options);
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "no se puede preguntar por el servicio\n");
  EXPECT_EQ(status.err, "");
  const std::string no_manager = "tarvix: no se puede abrir el gestor de servicios: ";
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool whole;  // the whole text, or how it begins
  } cases[] = {
      {{"--alta", "ABCD-EFGH-JKMN"},
       "tarvix: Tarvix no está instalado en este equipo: tarvix --instalar --alta CÓDIGO\n",
       true},
      {{"--instalar", "--servidor", "wss://x"}, no_manager, false},
      {{"--desinstalar"}, no_manager, false},
      {{"--quitar-alta"}, no_manager, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = testing::run_tarvix(c.args, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (c.whole)
      EXPECT_EQ(r.err, c.err);
    else
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  EXPECT_TRUE(tree(dir.path()).empty());

  // Without root the command asks for the rights, and here nobody can give them.
  if (::geteuid() != 0 || !fs::exists("/usr/bin/pkexec")) return;
  // The program in a folder of that user's, since the build's may be closed to others.
  testing::TempDir theirs;
  const fs::path program = theirs / "nadie" / "tarvix";
  fs::create_directories(program.parent_path());
  fs::copy_file(testing::tarvix_program(), program);
  for (const fs::path& p : {theirs.path(), program.parent_path(), program}) {
    ASSERT_EQ(::chmod(p.c_str(), fs::is_directory(p) ? 0755 : 0555), 0);
    if (p != theirs.path()) {
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
  }
  for (std::vector<std::string> args : {std::vector<std::string>{"--instalar"},
                                        {"--instalar", "--sin-firma"},
                                        {"--desinstalar"},
                                        {"--quitar-alta"}}) {
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = os::run_program("/usr/bin/env", argv);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 1) << ::testing::PrintToString(args);
    EXPECT_EQ(r->err, "tarvix: hace falta permiso de administrador y no se ha concedido\n");
  }
}

// --firma FILE: the signed program names its publisher, an unsigned one and one changed after
// signing get their own texts.
TEST(SignatureMode, SignedUnsignedAndChangedFiles) {
  testing::TempDir dir;
  const fs::path copy = dir / "tarvix";
  fs::copy_file(testing::tarvix_program(), copy);
  auto signed_run = testing::run_tarvix({"--firma", copy.string()});
  if (signed_run.err == "tarvix: no está firmado\n") GTEST_SKIP() << "this build does not sign";
  EXPECT_EQ(signed_run.status, 0);
  EXPECT_EQ(signed_run.out, copy.string() + ": firmado por «" + publisher_display_name() + "»\n");
  {
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1000);
    f.put('\x7f');
  }
  auto changed = testing::run_tarvix({"--firma", copy.string()});
  EXPECT_EQ(changed.status, 1);
  EXPECT_EQ(changed.err, "tarvix: su firma no vale (0x80096010)\n");
  auto unsigned_run = testing::run_tarvix({"--firma", "/bin/true"});
  EXPECT_EQ(unsigned_run.status, 1);
  EXPECT_EQ(unsigned_run.err, "tarvix: no está firmado\n");
  // A stranger's key that calls itself the publisher is not named as the publisher.
  const fs::path stranger = dir / "ajeno";
  fs::copy_file("/bin/true", stranger);
  auto key = os::make_signing_key(dir / "ajena.pem");
  ASSERT_TRUE(key);
  ASSERT_TRUE(os::sign_program(stranger, publisher_display_name(), dir / "ajena.pem"));
  auto stranger_run = testing::run_tarvix({"--firma", stranger.string()});
  EXPECT_EQ(stranger_run.status, 0);
  EXPECT_EQ(stranger_run.out, fmt::format("{}: firmado por un editor desconocido (clave "
                                          "{:02x}{:02x}{:02x}{:02x})\n",
                                          stranger.string(), (*key)[0], (*key)[1], (*key)[2],
                                          (*key)[3]));
}

// Failing chosen install and update steps on purpose is a switch of the test builds only: the
// shipped program does not even hold the variable's name, the test build of it does.
TEST(FaultSwitch, OnlyTheTestBuildsHoldIt) {
  const std::string name = "TARVIX_PRUEBA_FALLO";
  EXPECT_EQ(read_file(testing::tarvix_program()).find(name), std::string::npos);
  EXPECT_NE(read_file(testing::test_program("tarvix_prueba")).find(name), std::string::npos);
  EXPECT_NE(read_file(testing::test_program("tarvix_v0.1.15")).find(name), std::string::npos);
  // This test itself runs with the seam: a step it names fails, another does not.
  testing::EnvScope env;
  env.set(name.c_str(), "copiar");
  EXPECT_TRUE(injected_fault("copiar"));
  EXPECT_FALSE(injected_fault("borrar"));
}

// --licencias FILE writes the copyright files of exactly the packages the program links: the
// shared libraries it needs, the archives and header-only libraries built into it, its font;
// nothing that only the tests or the benchmarks link.
TEST(LicencesMode, HoldsTheCopyrightOfEveryLinkedLibrary) {
  testing::TempDir dir;
  const fs::path file = dir / "LICENCIAS.txt";
  auto r = testing::run_tarvix({"--licencias", file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = read_file(file);
  EXPECT_EQ(r.out, file.string() + ": " + std::to_string(text.size()) + " bytes de licencias\n");
  EXPECT_TRUE(text.starts_with("Tarvix: licencias de terceros\n\nTarvix es un programa de " +
                              publisher_display_name() + ". Lleva dentro"))
      << text.substr(0, 100);
  for (const char* package :
       {"libvpx7", "libopus0", "libssl3", "libc6", "libstdc++6", "libimgui-dev", "libboost1.81-dev",
        "nlohmann-json3-dev", "fonts-inter-variable", "libsystemd0"}) {
    SCOPED_TRACE(package);
    auto copyright = read_file(fs::path("/usr/share/doc") / package / "copyright");
    ASSERT_FALSE(copyright.empty());
    EXPECT_NE(text.find("(" + std::string(package)), std::string::npos);
    EXPECT_NE(text.find(copyright), std::string::npos);
  }
  for (const char* not_linked : {"googletest", "libyuv", "benchmark"})
    EXPECT_EQ(text.find("==== " + std::string(not_linked) + " "), std::string::npos) << not_linked;
}

}  // namespace
}  // namespace tarvix::desktop::service
