#include "core/api.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/official.hpp"
#include "core/runtime.hpp"
#include "proto/utf8.hpp"

namespace tarvix::core {

namespace json = proto::json;

std::string ApiError::text() const {
  return fmt::format("{} ({})", message, code);
}

// Easy handles kept between calls: each keeps its own live connections, so handing them
// round keeps connections alive across calls and across copies of a client.
class ApiPool {
 public:
  ApiPool() = default;
  ApiPool(const ApiPool&) = delete;
  ApiPool& operator=(const ApiPool&) = delete;
  ~ApiPool() {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }
  CURL* take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* h) {
    curl_easy_reset(h);  // keeps the connections
    std::lock_guard lock(mutex_);
    idle_.push_back(h);
  }

 private:
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

namespace {

constexpr std::size_t max_answer_body = 10 * 1024 * 1024;

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// A proxy value that can be used: not empty, and either without a scheme (HTTP) or with one
// that the client speaks.
bool usable_proxy(std::string_view value) {
  if (blank(value)) return false;
  auto sep = value.find("://");
  if (sep == std::string_view::npos) return true;
  std::string scheme;
  for (char c : value.substr(0, sep))
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  static constexpr std::string_view known[] = {"http",    "https",  "socks4",
                                               "socks4a", "socks5", "socks5h"};
  for (auto k : known)
    if (scheme == k) return value.size() > sep + 3;
  return false;
}

// How one transfer ended.
struct Transfer {
  CURLcode code = CURLE_OK;
  std::string error;      // the client's description when `code` is not CURLE_OK
  long status = 0;        // the status of the final answer
  bool answered = false;  // the final answer's status line and headers came
};

// What to do with the bytes of the final answer's body; false stops the transfer.
using BodySink = std::function<bool(const char* data, std::size_t size, long status)>;

struct TransferState {
  long header_status = 0;
  bool headers_done = false;
  BodySink* sink = nullptr;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    state.headers_done = false;
    state.header_status = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      long s = 0;
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        s = s * 10 + (line[i] - '0');
      state.header_status = s;
    }
  } else if (line == "\r\n" || line == "\n") {
    // 1xx answers are followed by the real one.
    state.headers_done = state.header_status >= 200;
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  std::size_t n = size * count;
  return (*state.sink)(data, n, state.header_status) ? n : 0;
}

struct Request {
  std::string_view method;  // "GET" or "POST"
  std::optional<std::string> token_header;
  std::optional<std::string> body;  // POST only
  std::chrono::milliseconds limit;
  // Program downloads come from the server's own names only: no redirect is followed.
  bool follow_redirects = true;
};

Transfer perform(const ApiClient& client, const std::string& url, const Request& request,
                 BodySink& sink) {
  CURL* h = client.pool->take();
  Transfer result;
  if (!h) {
    result.code = CURLE_FAILED_INIT;
    result.error = "no se puede preparar el cliente HTTP";
    return result;
  }
  char error[CURL_ERROR_SIZE] = {};
  TransferState state;
  state.sink = &sink;
  curl_slist* headers = nullptr;
  if (request.token_header) headers = curl_slist_append(headers, request.token_header->c_str());
  if (request.method == "POST") {
    headers = curl_slist_append(headers, "Content-Type: application/json; charset=utf-8");
    headers = curl_slist_append(headers, "Expect:");
  }
  const bool tls = url.starts_with("https:");
  const ProxyChoice proxy = proxy_from_environment();
  const std::string user_agent = fmt::format("tarvix/{}", program_version);
  const std::string ca_file = env_text("SSL_CERT_FILE");
  const std::string ca_dir = env_text("SSL_CERT_DIR");

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never downgrades a TLS call to plain HTTP.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, tls ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  if (!ca_dir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, ca_dir.c_str());
  // Always explicit, so that the client's own reading of the environment never applies.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  if (request.method == "POST") {
    const std::string& body = request.body ? *request.body : std::string();
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  result.code = curl_easy_perform(h);
  long response = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response);
  long connect_code = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  if (result.code != CURLE_OK) {
    result.error = error[0] ? std::string(error) : std::string(curl_easy_strerror(result.code));
    while (!result.error.empty() && result.error.back() == '\n') result.error.pop_back();
  }
  result.status = response;
  // An answer came when the final status line and headers did, even if its body then broke;
  // a refusal of the proxy's tunnel is no answer of the server.
  // A redirect that could not be followed (too many, or to a refused scheme) is a failure,
  // not the redirect's own answer.
  const bool failed_redirect = result.code != CURLE_OK && result.code != CURLE_WRITE_ERROR &&
                               state.header_status >= 300 && state.header_status < 400;
  result.answered = state.headers_done && response > 0 && !failed_redirect &&
                    (connect_code == 0 || (connect_code >= 200 && connect_code < 300));
  curl_slist_free_all(headers);
  client.pool->give_back(h);
  return result;
}

// Failures that mean the server was not reached through this name: the next name may work.
// A proxy that fails or refuses the tunnel counts too, so the alternate name is still tried.
bool connection_level(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

// Tries the official name and its alternate in order. The transfer that reached the server
// (its name reported), or the text of the last failure.
std::expected<Transfer, std::string> try_candidates(
    const std::string& url, const std::function<Transfer(const std::string&)>& attempt) {
  std::string last = "no hay ningún nombre que probar";
  for (const std::string& candidate : candidate_urls(url)) {
    auto address = parse_server_url(candidate);
    if (!address) return std::unexpected(address.error());
    if (auto plain = check_plain_allowed(*address, candidate); !plain)
      return std::unexpected(plain.error());
    Transfer t = attempt(candidate);
    if (t.answered) {
      note_host_fallback(address->host);
      return t;
    }
    if (connection_level(t.code)) {
      last = t.error;
      continue;
    }
    note_host_fallback(address->host);
    return std::unexpected(t.error);
  }
  return std::unexpected(last);
}

// A flat JSON object of strings, two-space indented.
std::string pretty_object(std::initializer_list<std::pair<std::string_view, std::string_view>> kv) {
  std::vector<json::Member> members;
  members.reserve(kv.size());
  for (const auto& [k, v] : kv) {
    members.push_back({std::string(k), json::Value::from_string(std::string(v))});
  }
  return json::to_pretty_text(json::Value::object_of(std::move(members)));
}

std::uint16_t status16(long s) {
  return static_cast<std::uint16_t>(s < 0 ? 0 : s > 65535 ? 65535 : s);
}

ApiError no_server(std::string_view why) {
  return {"no_server", fmt::format("no se puede hablar con el servidor: {}", why), 0};
}

ApiError bad_answer(std::string_view why, long status) {
  return {"bad_answer", fmt::format("respuesta del servidor que no se entiende: {}", why),
          status16(status)};
}

// The server's own error: "code" and "message" when the body is an object holding strings there.
// A refusal without a message of its own still says what happened, as a download's does.
ApiError refused(const std::string& body, long status, const std::string& url) {
  auto value = json::parse(body);
  auto text_of = [&](std::string_view key) -> std::optional<std::string> {
    if (!value || !value->is_object()) return std::nullopt;
    const json::Value* v = value->find(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->text;
  };
  std::string message = text_of("message").value_or(std::string());
  if (message.empty()) message = fmt::format("el servidor contesta {} a {}", status, url);
  return {text_of("code").value_or(fmt::format("http_{}", status)), std::move(message),
          status16(status)};
}

// One call: the answer's status and body (empty when unreadable, too long or not UTF-8).
struct Answer {
  long status = 0;
  std::string body;
  std::string url;  // as built from the base URL, whichever name answered
};

ApiResult<Answer> call(const ApiClient& client, std::string_view method, std::string_view path,
                       std::optional<std::string_view> token, std::optional<std::string> body) {
  const std::string url = client.base_url + std::string(path);
  Request request{method, std::nullopt, std::nullopt, client.call_limit, true};
  if (token) request.token_header = fmt::format("Authorization: Bearer {}", *token);
  if (method == "POST") request.body = body ? std::move(*body) : std::string("{}");
  std::string received;
  bool overflow = false;
  BodySink sink = [&](const char* data, std::size_t n, long) {
    if (received.size() + n > max_answer_body) {
      overflow = true;
      return false;
    }
    received.append(data, n);
    return true;
  };
  auto reached = try_candidates(url, [&](const std::string& candidate) {
    received.clear();
    overflow = false;
    return perform(client, candidate, request, sink);
  });
  if (!reached) return std::unexpected(no_server(reached.error()));
  Answer answer{reached->status, {}, url};
  if (reached->code == CURLE_OK && !overflow && proto::is_valid_utf8(received))
    answer.body = std::move(received);
  return answer;
}

// The answer record of a 2xx answer, or the server's refusal.
template <class R>
ApiResult<R> answer_as(ApiResult<Answer> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(refused(answer->body, answer->status, answer->url));
  std::string_view text = blank(answer->body) ? std::string_view("null") : answer->body;
  if constexpr (std::is_void_v<R>) {
    if (auto v = json::parse(text); !v)
      return std::unexpected(bad_answer(v.error(), answer->status));
    return {};
  } else {
    auto record = read_api_record<R>(text);
    if (!record) return std::unexpected(bad_answer(record.error(), answer->status));
    return std::move(*record);
  }
}

std::string system_error_text(int e) {
  return std::error_code(e, std::generic_category()).message();
}

}  // namespace

ProxyChoice proxy_from_environment() {
  ProxyChoice choice;
  for (const char* name :
       {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    std::string v = env_text(name);
    if (usable_proxy(v)) {
      choice.proxy = v;
      break;
    }
  }
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    std::string v = env_text(name);
    if (!blank(v)) {
      choice.no_proxy = v;
      break;
    }
  }
  return choice;
}

ApiClient new_api_client(std::string_view server_url) {
  static std::once_flag once;
  std::call_once(once, [] {
    install_crypto_provider();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
  std::string base(server_url);
  while (base.ends_with('/')) base.pop_back();
  if (base.starts_with("ws")) base.replace(0, 2, "http");
  ApiClient client;
  client.base_url = std::move(base);
  client.pool = std::make_shared<ApiPool>();
  return client;
}

ApiResult<Session> api_request(const ApiClient& client, std::string_view method,
                               std::string_view path, std::optional<std::string_view> token,
                               std::optional<std::string> body) {
  return answer_as<Session>(call(client, method, path, token, std::move(body)));
}

ApiResult<Login> api_login(const ApiClient& client, std::string_view email,
                           std::string_view password) {
  return answer_as<Login>(call(client, "POST", "/api/v1/auth/login", std::nullopt,
                               pretty_object({{"email", email}, {"password", password}})));
}

ApiResult<PassLogin> api_pass_login(const ApiClient& client, std::string_view pass) {
  return answer_as<PassLogin>(
      call(client, "POST", "/api/v1/auth/pass", std::nullopt, pretty_object({{"pass", pass}})));
}

ApiResult<TotpSetup> api_totp_setup(const ApiClient& client, std::string_view token) {
  return answer_as<TotpSetup>(
      call(client, "POST", "/api/v1/auth/totp/setup", token, pretty_object({})));
}

ApiResult<Session> api_totp_enable(const ApiClient& client, std::string_view token,
                                   std::string_view code) {
  return api_request(client, "POST", "/api/v1/auth/totp/enable", token,
                     pretty_object({{"code", code}}));
}

ApiResult<Session> api_totp_verify(const ApiClient& client, std::string_view token,
                                   std::string_view code) {
  return api_request(client, "POST", "/api/v1/auth/totp/verify", token,
                     pretty_object({{"code", code}}));
}

ApiResult<Session> api_me(const ApiClient& client, std::string_view token) {
  return api_request(client, "GET", "/api/v1/auth/me", token);
}

ApiResult<void> api_logout(const ApiClient& client, std::string_view token) {
  return answer_as<void>(call(client, "POST", "/api/v1/auth/logout", token, pretty_object({})));
}

ApiResult<Devices> api_devices(const ApiClient& client, std::string_view token) {
  return answer_as<Devices>(call(client, "GET", "/api/v1/devices", token, std::nullopt));
}

namespace {

// The process's file-creation mask, read without changing it (other threads may be creating
// files); 022 when the kernel does not tell.
mode_t process_umask() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return 022;
  char line[256];
  unsigned mask = 022;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
  std::fclose(f);
  return static_cast<mode_t>(mask & 0777);
}

// The body of a download, written to a temporary file beside the target.
class DownloadFile {
 public:
  explicit DownloadFile(std::filesystem::path target) : target_(std::move(target)) {}
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;
  ~DownloadFile() { discard(); }

  // Creates the temporary file; the system's error text on failure.
  std::expected<void, std::string> open() {
    std::error_code ec;
    if (std::filesystem::is_directory(target_, ec))
      return std::unexpected(system_error_text(EISDIR));
    auto folder = target_.parent_path();
    if (folder.empty()) folder = ".";
    std::string pattern = (folder / (target_.filename().string() + ".XXXXXX.tmp")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = ::mkostemps(name.data(), 4, O_CLOEXEC);
    if (fd_ < 0) return std::unexpected(system_error_text(errno));
    temp_ = name.data();
    // The mode a plainly created file would get, not the temporary file's 0600.
    if (::fchmod(fd_, 0666 & ~process_umask()) != 0)
      return std::unexpected(system_error_text(errno));
    return {};
  }
  bool is_open() const { return fd_ >= 0; }

  std::expected<void, std::string> write(const char* data, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(system_error_text(errno));
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return {};
  }

  // Flushes, closes and puts the file under its final name.
  std::expected<void, std::string> finish() {
    if (::fsync(fd_) != 0) return std::unexpected(system_error_text(errno));
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return std::unexpected(system_error_text(errno));
    if (::rename(temp_.c_str(), target_.c_str()) != 0)
      return std::unexpected(system_error_text(errno));
    temp_.clear();
    return {};
  }

  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
  }

 private:
  std::filesystem::path target_;
  std::string temp_;
  int fd_ = -1;
};

}  // namespace

std::expected<std::uint64_t, std::string> download_to_file(const ApiClient& client,
                                                           std::string_view path,
                                                           const std::filesystem::path& local,
                                                           std::uint64_t limit) {
  if (path.empty() || path.front() != '/')
    return std::unexpected(fmt::format("ruta de descarga que no puede ser: {}", path));
  const std::string url = client.base_url + std::string(path);
  const Request request{"GET", std::nullopt, std::nullopt, client.download_limit, false};

  std::optional<DownloadFile> file;
  std::uint64_t written = 0;
  std::optional<std::string> create_error, cut;
  bool wrong_status = false;
  auto start_file = [&] {
    file.emplace(local);
    if (auto opened = file->open(); !opened) {
      create_error = opened.error();
      return false;
    }
    return true;
  };
  BodySink sink = [&](const char* data, std::size_t n, long status) {
    if (status != 200) {
      wrong_status = true;  // nothing is written for another status
      return false;
    }
    if (!file && !start_file()) return false;
    if (n > limit - written) {
      cut = fmt::format("el cuerpo pasa de {} bytes", limit);
      return false;
    }
    if (auto w = file->write(data, n); !w) {
      cut = w.error();
      return false;
    }
    written += n;
    return true;
  };
  auto reached = try_candidates(url, [&](const std::string& candidate) {
    file.reset();
    written = 0;
    create_error.reset();
    cut.reset();
    wrong_status = false;
    return perform(client, candidate, request, sink);
  });
  if (!reached)
    return std::unexpected(fmt::format("no se puede descargar {}: {}", url, reached.error()));
  if (wrong_status || reached->status != 200)
    return std::unexpected(fmt::format("el servidor contesta {} a {}", reached->status, url));
  if (create_error)
    return std::unexpected(fmt::format("no se puede crear {}: {}", local.string(), *create_error));
  if (reached->code != CURLE_OK) {
    file.reset();  // the temporary file goes; the target is untouched
    return std::unexpected(
        fmt::format("la descarga de {} se ha cortado: {}", url, cut.value_or(reached->error)));
  }
  if (!file && !start_file())
    return std::unexpected(fmt::format("no se puede crear {}: {}", local.string(), *create_error));
  if (auto done = file->finish(); !done)
    return std::unexpected(fmt::format("no se puede crear {}: {}", local.string(), done.error()));
  return written;
}

}  // namespace tarvix::core
