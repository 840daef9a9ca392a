// The console session is logind's active session of seat0, asked over the system bus (sd-bus):
//   active session        Seat "seat0", property ActiveSession (none when its id is empty)
//   who, display, state   the Session's User, Name, Class, Type, Display, State, Leader
//   locked                the Session's LockedHint, which the session's screen locker sets
//   the user's settings   the account database (home, shell, groups), /run/user/UID and its
//                         bus, and DISPLAY, XAUTHORITY, WAYLAND_DISPLAY, LANG from the
//                         environment of the session's leader (the display manager's child)
//   acting as the user    the calling thread's own file-system identity and groups (raw
//                         setfsuid, setfsgid and setgroups, which the C library would apply to
//                         every thread), put back by leave()
//   the display's rights  the display server's own authority file, its "-auth" argument, found
//                         through its lock file /tmp/.XN-lock; at the sign-in screen that is
//                         the display manager's
//   the sign-in screen    with no active session on a display, the lowest display whose server
//                         the system runs: as root, in a sign-in screen's (greeter) session or
//                         in the display manager's unit
#include "os/console_session.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "os/known_folders.hpp"

namespace tarvix::os {
namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// One D-Bus error record, freed in one place.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
  std::string text(int r) const {
    if (e.message != nullptr) return e.message;
    return std::strerror(-r);
  }
};

std::string ask_failure(const std::string& why) {
  return fmt::format("no se puede preguntar a logind: {}", why);
}

std::expected<std::string, std::string> string_property(sd_bus* bus, const std::string& path,
                                                        const char* name) {
  BusError error;
  char* value = nullptr;
  int r = sd_bus_get_property_string(bus, kLogin, path.c_str(), kSessionInterface, name, &error.e,
                                     &value);
  if (r < 0) return std::unexpected(ask_failure(error.text(r)));
  std::string out = value != nullptr ? value : "";
  std::free(value);
  return out;
}

template <typename T>
std::expected<T, std::string> trivial_property(sd_bus* bus, const std::string& path,
                                               const char* name, char type) {
  BusError error;
  T value{};
  int r = sd_bus_get_property_trivial(bus, kLogin, path.c_str(), kSessionInterface, name, &error.e,
                                      type, &value);
  if (r < 0) return std::unexpected(ask_failure(error.text(r)));
  return value;
}

std::map<std::string, std::string> process_environment(std::uint32_t pid) {
  std::map<std::string, std::string> out;
  if (pid == 0) return out;
  std::ifstream in(fmt::format("/proc/{}/environ", pid), std::ios::binary);
  std::string item;
  while (std::getline(in, item, '\0')) {
    auto eq = item.find('=');
    if (eq != std::string::npos && eq > 0) out.emplace(item.substr(0, eq), item.substr(eq + 1));
  }
  return out;
}

std::vector<std::string> process_arguments(long pid) {
  std::vector<std::string> out;
  std::ifstream in(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
  std::string item;
  while (std::getline(in, item, '\0')) out.push_back(item);
  return out;
}

// ":0", ":0.1" and "unix:0" name the local display 0; anything else is not ours to open.
std::optional<int> local_display_number(const std::string& display) {
  std::string_view d = display;
  if (d.starts_with("unix:")) d.remove_prefix(4);
  if (!d.starts_with(':')) return std::nullopt;
  d.remove_prefix(1);
  int n = 0;
  std::size_t i = 0;
  for (; i < d.size() && d[i] >= '0' && d[i] <= '9' && i < 6; ++i) n = n * 10 + (d[i] - '0');
  if (i == 0 || (i < d.size() && d[i] != '.')) return std::nullopt;
  return n;
}

// The display server of display `n`, as its lock file names it, when the lock file and the
// process belong to one account (nobody else's lock may point us at another server) and the
// process serves that display; with the authority file it was given.
struct DisplayServer {
  long pid = 0;
  uid_t uid = 0;
  std::optional<std::filesystem::path> authority;
};
std::optional<DisplayServer> display_server(int n) {
  auto lock = fmt::format("/tmp/.X{}-lock", n);
  struct stat ls {};
  if (::lstat(lock.c_str(), &ls) != 0 || !S_ISREG(ls.st_mode)) return std::nullopt;
  std::ifstream in(lock);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return std::nullopt;
  struct stat ps {};
  if (::stat(fmt::format("/proc/{}", pid).c_str(), &ps) != 0 || ps.st_uid != ls.st_uid)
    return std::nullopt;
  auto args = process_arguments(pid);
  std::string own = fmt::format(":{}", n);
  if (std::find(args.begin(), args.end(), own) == args.end()) return std::nullopt;
  DisplayServer server{pid, ps.st_uid, std::nullopt};
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-auth" && !args[i + 1].empty()) server.authority = args[i + 1];
  return server;
}

// The unit that the machine's display manager runs as ("display-manager.service" names it).
std::optional<std::string> display_manager_unit() {
  std::error_code ec;
  auto unit = std::filesystem::canonical("/etc/systemd/system/display-manager.service", ec);
  if (ec) return std::nullopt;
  return unit.filename().string();
}

// A display that nobody has signed in to is the console's only when the system runs its
// server: as root, or as the display manager's own (its sign-in screen's session, or its unit).
// Any account can start a display server, and one of an ordinary user's is never the console:
// the agent would work, as root, on a screen that the user controls.
bool system_display_server(const DisplayServer& server) {
  if (server.uid == 0) return true;
  const auto pid = static_cast<std::uint32_t>(server.pid);
  if (auto session = process_session(pid)) {
    char* kind = nullptr;
    bool greeter = sd_session_get_class(session->c_str(), &kind) >= 0 && kind != nullptr &&
                   std::string_view(kind) == "greeter";
    std::free(kind);
    return greeter;
  }
  auto unit = process_unit(pid);
  auto manager = display_manager_unit();
  return unit && manager && *unit == *manager;
}

bool readable_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// The session user's own authority for its display: what the session was given, else the
// usual file in the home folder.
std::optional<std::filesystem::path> user_authority(const ConsoleSession& session,
                                                    const std::filesystem::path& home) {
  auto env = process_environment(session.leader);
  if (auto it = env.find("XAUTHORITY"); it != env.end() && !it->second.empty())
    return std::filesystem::path(it->second);
  auto usual = home / ".Xauthority";
  if (readable_file(usual)) return usual;
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<ConsoleSession>, std::string> console_session() {
  sd_bus* raw = nullptr;
  int r = sd_bus_open_system(&raw);
  if (r < 0) return std::unexpected(ask_failure(std::strerror(-r)));
  Bus bus(raw);

  BusError error;
  sd_bus_message* reply_raw = nullptr;
  r = sd_bus_get_property(bus.get(), kLogin, "/org/freedesktop/login1/seat/seat0",
                          "org.freedesktop.login1.Seat", "ActiveSession", &error.e, &reply_raw,
                          "(so)");
  if (r < 0) return std::unexpected(ask_failure(error.text(r)));
  Message reply(reply_raw);
  const char* id = nullptr;
  const char* object = nullptr;
  r = sd_bus_message_read(reply.get(), "(so)", &id, &object);
  if (r < 0) return std::unexpected(ask_failure(std::strerror(-r)));
  if (id == nullptr || *id == '\0') return std::optional<ConsoleSession>();

  ConsoleSession s;
  s.id = id;
  std::string path = object;

  sd_bus_message* user_raw = nullptr;
  BusError user_error;
  r = sd_bus_get_property(bus.get(), kLogin, path.c_str(), kSessionInterface, "User", &user_error.e,
                          &user_raw, "(uo)");
  if (r < 0) return std::unexpected(ask_failure(user_error.text(r)));
  Message user_reply(user_raw);
  const char* user_object = nullptr;
  r = sd_bus_message_read(user_reply.get(), "(uo)", &s.uid, &user_object);
  if (r < 0) return std::unexpected(ask_failure(std::strerror(-r)));

  for (auto [name, field] : {std::pair{"Name", &s.user},
                             {"Class", &s.session_class},
                             {"Type", &s.type},
                             {"Display", &s.display},
                             {"State", &s.state}}) {
    auto value = string_property(bus.get(), path, name);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  auto locked = trivial_property<int>(bus.get(), path, "LockedHint", 'b');
  if (!locked) return std::unexpected(locked.error());
  s.locked = *locked != 0;
  auto leader = trivial_property<std::uint32_t>(bus.get(), path, "Leader", 'u');
  if (!leader) return std::unexpected(leader.error());
  s.leader = *leader;
  return std::optional<ConsoleSession>(std::move(s));
}

namespace {

// One of logind's texts about a process (its session, its unit); none when it has none.
std::optional<std::string> process_text(int (*get)(pid_t, char**), std::uint32_t pid) {
  char* text = nullptr;
  if (pid == 0 || get(static_cast<pid_t>(pid), &text) < 0 || text == nullptr) return std::nullopt;
  std::string out = text;
  std::free(text);
  return out;
}

}  // namespace

std::optional<std::string> process_session(std::uint32_t pid) {
  return process_text(sd_pid_get_session, pid);
}

std::optional<std::string> process_unit(std::uint32_t pid) {
  return process_text(sd_pid_get_unit, pid);
}

std::expected<SessionUser, std::string> session_user(const ConsoleSession& session) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int r = ::getpwuid_r(session.uid, &pw, buffer.data(), buffer.size(), &found);
  if (found == nullptr)
    return std::unexpected(r != 0 ? system_error_text(r)
                                  : fmt::format("la cuenta {} no existe", session.uid));
  SessionUser user;
  user.identity.uid = pw.pw_uid;
  user.identity.gid = pw.pw_gid;
  user.name = pw.pw_name;
  user.home = pw.pw_dir;
  user.shell = (pw.pw_shell != nullptr && *pw.pw_shell != '\0') ? pw.pw_shell : "/bin/sh";
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0)
      return std::unexpected(fmt::format("no se pueden leer los grupos de {}", user.name));
  }
  groups.resize(static_cast<std::size_t>(count));
  user.identity.groups.assign(groups.begin(), groups.end());
  return user;
}

std::vector<std::string> session_user_environment(const ConsoleSession& session,
                                                  const SessionUser& user) {
  std::vector<std::string> env = {
      "HOME=" + user.home.string(),
      "USER=" + user.name,
      "LOGNAME=" + user.name,
      "SHELL=" + user.shell,
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "XDG_SESSION_ID=" + session.id,
      "XDG_SESSION_TYPE=" + session.type,
      "XDG_SESSION_CLASS=" + session.session_class,
      "XDG_SEAT=seat0",
  };
  auto runtime = fmt::format("/run/user/{}", user.identity.uid);
  std::error_code ec;
  if (std::filesystem::is_directory(runtime, ec)) {
    env.push_back("XDG_RUNTIME_DIR=" + runtime);
    if (std::filesystem::exists(runtime + "/bus", ec))
      env.push_back(fmt::format("DBUS_SESSION_BUS_ADDRESS=unix:path={}/bus", runtime));
  }
  auto leader = process_environment(session.leader);
  for (const char* name : {"LANG", "LANGUAGE", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP"})
    if (auto it = leader.find(name); it != leader.end())
      env.push_back(it->first + "=" + it->second);
  if (!session.display.empty()) {
    env.push_back("DISPLAY=" + session.display);
    if (auto authority = user_authority(session, user.home))
      env.push_back("XAUTHORITY=" + authority->string());
  }
  return env;
}

namespace {

// Per-thread credentials: the system calls themselves change only the calling thread.
bool thread_groups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}
void thread_fs_identity(uid_t uid, gid_t gid) {
  ::syscall(SYS_setfsgid, gid);
  ::syscall(SYS_setfsuid, uid);
}

class ConsoleUser final : public UserContext {
 public:
  std::optional<UserFolders> enter() override {
    auto session = console_session();
    if (!session || !*session || !(*session)->signed_in() || (*session)->locked)
      return std::nullopt;
    auto user = session_user(**session);
    if (!user) return std::nullopt;
    if (::geteuid() == 0) {
      int n = ::getgroups(0, nullptr);
      saved_groups_.assign(static_cast<std::size_t>(std::max(n, 0)), 0);
      if (n < 0 || ::getgroups(n, saved_groups_.data()) < 0) return std::nullopt;
      std::vector<gid_t> groups(user->identity.groups.begin(), user->identity.groups.end());
      if (!thread_groups(groups)) return std::nullopt;
      thread_fs_identity(user->identity.uid, user->identity.gid);
      acting_ = true;
    } else if (::geteuid() != user->identity.uid) {
      return std::nullopt;
    }
    UserFolders folders;
    folders.profile = user->home;
    folders.downloads = downloads_folder_of(user->home) / "Tarvix";
    return folders;
  }
  void leave() override {
    if (!acting_) return;
    thread_fs_identity(::geteuid(), ::getegid());
    thread_groups(saved_groups_);
    acting_ = false;
  }

 private:
  // enter() and leave() come in pairs on one thread.
  static thread_local bool acting_;
  static thread_local std::vector<gid_t> saved_groups_;
};

thread_local bool ConsoleUser::acting_ = false;
thread_local std::vector<gid_t> ConsoleUser::saved_groups_;

}  // namespace

std::shared_ptr<UserContext> console_user_context() {
  return std::make_shared<ConsoleUser>();
}

std::vector<std::string> ConsoleDisplay::variables() const {
  std::vector<std::string> out{"DISPLAY=" + display};
  if (authority) out.push_back("XAUTHORITY=" + authority->string());
  return out;
}

std::optional<ConsoleDisplay> console_display() {
  auto session = console_session();
  if (session && *session && !(*session)->display.empty()) {
    const auto& s = **session;
    ConsoleDisplay d{s.display, std::nullopt};
    if (auto n = local_display_number(s.display))
      if (auto server = display_server(*n)) d.authority = server->authority;
    if (!d.authority)
      if (auto home = account_home(s.uid)) d.authority = user_authority(s, *home);
    return d;
  }
  // Nobody has the console: the sign-in screen's display server, the first one of the system's
  // that was given an authority file (a display manager always gives one).
  std::error_code ec;
  std::vector<int> numbers;
  for (auto& entry : std::filesystem::directory_iterator("/tmp/.X11-unix", ec)) {
    auto name = entry.path().filename().string();
    if (name.size() > 1 && name[0] == 'X')
      if (auto n = local_display_number(":" + name.substr(1))) numbers.push_back(*n);
  }
  std::sort(numbers.begin(), numbers.end());
  for (int n : numbers)
    if (auto server = display_server(n);
        server && server->authority && system_display_server(*server))
      return ConsoleDisplay{fmt::format(":{}", n), server->authority};
  return std::nullopt;
}

}  // namespace tarvix::os
