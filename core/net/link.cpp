/*
 * Runs one WebSocket link to the server for each spawned Task. run_link tries the candidate URLs
 * in turn, posts Up once a handshake succeeds and starts read_frames and write_frames, which share
 * the Task, its socket and last_frame. Senders on any thread push texts into a LinkQueue and wake
 * the writer by cancelling its timer; received texts go to the owner's event sink. Both loops end
 * the link through Task::finish, which acts once, and after each wait they check ended to learn
 * that the other has done so. A link that has ended is not reopened.
 */
#include "core/net/link.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/net/official.hpp"
#include "core/net/runtime.hpp"
#include "core/version.hpp"
#include "os/random.hpp"
#include "proto/exhaustive.hpp"

namespace tarvix::core {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {
struct Task;
}

namespace detail {

// The texts between the handles (any thread) and the task (on "enlace").
struct LinkQueue {
  // Guards every other member of the queue. The Task's own fields have no lock, so once spawn_link
  // has handed the Task over they must be touched only on the link runtime.
  std::mutex mutex;
  std::deque<std::string> texts;
  bool closed = false;  // every handle dropped
  bool ended = false;   // the task is gone: new texts are dropped
  // Weak because the Task owns the queue: a strong pointer back would form a cycle, and neither
  // would ever be freed.
  std::weak_ptr<Task> task;

  void wake_task();
};

// One per set of copies of a LinkHandle: its end closes the queue.
struct LinkSender {
  explicit LinkSender(std::shared_ptr<LinkQueue> q) : queue(std::move(q)) {}
  ~LinkSender() {
    {
      std::lock_guard lock(queue->mutex);
      queue->closed = true;
    }
    // Called after the lock is released, since wake_task takes the same mutex, which is not
    // recursive.
    queue->wake_task();
  }
  std::shared_ptr<LinkQueue> queue;
};

}  // namespace detail

LinkHandle make_link_handle(std::shared_ptr<detail::LinkQueue> queue) {
  LinkHandle h;
  h.sender_ = std::make_shared<detail::LinkSender>(std::move(queue));
  return h;
}

// Reports no failure: a text for an empty handle or an ended link is dropped silently. Texts sent
// before the connection opens wait in the queue until write_frames starts.
void LinkHandle::send(std::string text) const {
  if (!sender_) return;
  auto& q = *sender_->queue;
  {
    std::lock_guard lock(q.mutex);
    if (q.ended) return;
    q.texts.push_back(std::move(text));
  }
  q.wake_task();
}

namespace {

using PlainWs = websocket::stream<TcpSocket>;
using TlsWs = websocket::stream<TlsStream>;
using AnyWs = std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>>;

constexpr std::string_view platform_name = "windows";
constexpr auto close_frame_limit = std::chrono::seconds(2);

// Closes the TCP socket beneath any TLS layer without a closing handshake, so pending operations
// on the stream complete with an error.
template <class Ws>
void close_socket(Ws& ws) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).close(ignored);
}

// The link tasks alive in the process, for a process that ends right after its last link.
struct LiveTasks {
  std::mutex mutex;
  std::condition_variable gone;
  std::size_t count = 0;
};

LiveTasks& live_tasks() {
  static LiveTasks live;
  return live;
}

struct Task : std::enable_shared_from_this<Task> {
  Task(std::string u, std::optional<std::string> t, std::shared_ptr<detail::LinkQueue> q,
       LinkEventSink e)
      : url(std::move(u)),
        token(std::move(t)),
        queue(std::move(q)),
        events(std::move(e)),
        wake_timer(link_runtime()) {
    // Counted from construction, not from the first step of run_link, so wait_links_ended also
    // sees a link that has only just been spawned.
    std::lock_guard lock(live_tasks().mutex);
    ++live_tasks().count;
  }
  ~Task() {
    LiveTasks& live = live_tasks();
    std::lock_guard lock(live.mutex);
    if (--live.count == 0) live.gone.notify_all();
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  std::string url;
  std::optional<std::string> token;
  std::shared_ptr<detail::LinkQueue> queue;
  LinkEventSink events;
  LinkTimer wake_timer;
  AnyWs ws;
  // When the server last gave a sign of life. Finished reads and control frames renew it, and
  // write_frames measures silence from it.
  LinkClock::time_point last_frame{};
  bool ended = false;

  // Ends the task: Down when a failure is given (its post result does not matter), then the
  // socket, the queue and the timers go.
  void finish(std::optional<LinkFailure> failure) {
    // The reader, the writer and a refused post can each get here; only the first one may post
    // Down and clean up.
    if (ended) return;
    ended = true;
    if (failure) events(LinkEvent{LinkEvent::Down{failure->message, failure->status}});
    {
      std::lock_guard lock(queue->mutex);
      queue->ended = true;
      queue->texts.clear();
    }
    std::visit(
        [](auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, std::unique_ptr<PlainWs>> ||
                        std::is_same_v<P, std::unique_ptr<TlsWs>>) {
            if (p) close_socket(*p);
          } else if constexpr (std::is_same_v<P, std::monostate>) {
            // Not connected yet: nothing to close.
          } else {
            static_assert(proto::always_false<P>);
          }
        },
        ws);
    // Wakes write_frames if it is sleeping, so that it sees ended and returns instead of holding
    // the Task until the next ping.
    wake_timer.cancel();
  }
  void fail(std::string message) { finish(LinkFailure{std::move(message), std::nullopt}); }
  // Posts to the owner; a closed owner channel ends the link without anything more.
  bool post(LinkEvent e) {
    // On false the task is already finished, so the caller must return without using the socket
    // again.
    if (events(std::move(e))) return true;
    finish(std::nullopt);
    return false;
  }
};

}  // namespace

void detail::LinkQueue::wake_task() {
  std::weak_ptr<Task> w;
  {
    std::lock_guard lock(mutex);
    w = task;
  }
  // The timer belongs to the link runtime, so the cancel is posted there instead of being done on
  // the sender's thread. If the writer is busy, the cancel does nothing and no text is lost,
  // because the writer looks at the queue before each sleep.
  post_link_work([w = std::move(w)] {
    if (auto t = w.lock()) t->wake_timer.cancel();
  });
}

namespace {

struct Request {
  std::string host;    // the Host header: the URL's authority
  std::string target;  // path and query, "/" when empty
};

std::expected<Request, std::string> make_request(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos)
    return std::unexpected(fmt::format("URL sin esquema: {}", url));
  std::string_view rest = url.substr(sep + 3);
  auto slash = rest.find('/');
  Request r;
  r.host = std::string(rest.substr(0, slash));
  std::string_view target = slash == std::string_view::npos ? "/" : rest.substr(slash);
  target = target.substr(0, target.find('#'));
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7F)
      return std::unexpected(fmt::format("la ruta de {} no cabe en una petición HTTP", url));
  for (unsigned char c : r.host)
    if (c <= 0x20 || c == 0x7F)
      return std::unexpected(fmt::format("el nombre de {} no cabe en una petición HTTP", url));
  r.target = target.empty() ? "/" : std::string(target);
  return r;
}

template <class Ws>
asio::awaitable<std::expected<void, LinkFailure>> ws_handshake(
    Ws& ws, const Request& request, std::optional<std::string> authorization,
    std::shared_ptr<AttemptLimit> limit) {
  ws.set_option(websocket::stream_base::decorator(
      [ua = link_user_agent(), authorization](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, ua);
        if (authorization) req.set(beast::http::field::authorization, *authorization);
      }));
  websocket::response_type response;
  // When the time runs out, closing the socket makes the pending handshake complete with an error.
  // The callback refers to ws, so it is cleared right after the wait, before a failed caller
  // destroys the stream.
  limit->set_abort([&ws] { close_socket(ws); });
  auto [ec] = co_await ws.async_handshake(response, request.host, request.target,
                                          asio::as_tuple(asio::use_awaitable));
  limit->clear_abort();
  if (!ec) co_return std::expected<void, LinkFailure>{};
  // The only failure that carries a status: the server did answer, and run_link uses that to stop
  // trying other names.
  if (ec == websocket::error::upgrade_declined) {
    auto status = static_cast<std::uint16_t>(response.result_int());
    co_return std::unexpected(
        LinkFailure{fmt::format("el servidor rechaza la conexión ({})", status), status});
  }
  co_return std::unexpected(LinkFailure{
      fmt::format("no se puede conectar con el servidor: {}", ec.message()), std::nullopt});
}

// One attempt on one candidate URL.
asio::awaitable<std::expected<AnyWs, LinkFailure>> open_signal_socket(
    std::string url, std::optional<std::string> token, std::shared_ptr<AttemptLimit> limit) {
  auto fail = [](std::string m) {
    return std::unexpected(LinkFailure{std::move(m), std::nullopt});
  };
  auto request = make_request(url);
  if (!request) co_return fail(request.error());
  std::optional<std::string> authorization;
  if (token) {
    authorization = "Bearer " + *token;
    if (!valid_header_value(*authorization)) co_return fail("testigo no válido");
  }
  auto stream = co_await connect_server_tls(url, limit);
  if (!stream) co_return fail(stream.error());
  if (auto* tls = std::get_if<TlsStream>(&*stream)) {
    // The stream lives on the heap so that its address stays the same when the AnyWs moves into
    // the Task; both loops keep a reference to it.
    auto ws = std::make_unique<TlsWs>(std::move(*tls));
    auto r = co_await ws_handshake(*ws, *request, authorization, limit);
    if (!r) co_return std::unexpected(r.error());
    co_return AnyWs(std::move(ws));
  }
  auto ws = std::make_unique<PlainWs>(std::move(std::get<TcpSocket>(*stream)));
  auto r = co_await ws_handshake(*ws, *request, authorization, limit);
  if (!r) co_return std::unexpected(r.error());
  co_return AnyWs(std::move(ws));
}

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == beast::http::error::end_of_stream || ec == asio::ssl::error::stream_truncated;
}

// Holding t by value keeps the Task, and with it the ws it owns, alive while the coroutine is
// suspended.
template <class Ws>
asio::awaitable<void> read_frames(std::shared_ptr<Task> t, Ws& ws) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    // Checked before the error, which may only be the result of finish closing the socket.
    if (t->ended) co_return;
    t->last_frame = LinkClock::now();
    if (ec) {
      if (is_end_of_stream(ec))
        t->fail("el servidor ha cerrado la conexión");
      else
        t->fail(fmt::format("conexión con el servidor perdida: {}", ec.message()));
      co_return;
    }
    // Binary messages count as a sign of life but are otherwise skipped.
    if (ws.got_text() &&
        !t->post(LinkEvent{LinkEvent::Text{beast::buffers_to_string(buffer.data())}}))
      co_return;
    // async_read appends to the buffer, so without this the next text would begin with the
    // previous one.
    buffer.clear();
  }
}

template <class Ws>
asio::awaitable<void> write_frames(std::shared_ptr<Task> t, Ws& ws) {
  auto next_tick = LinkClock::now();  // the first Ping leaves at once
  for (;;) {
    if (t->ended) co_return;
    bool have_text = false, closed = false;
    {
      std::lock_guard lock(t->queue->mutex);
      have_text = !t->queue->texts.empty();
      // Counts only once the queue is empty, so texts sent just before the last handle was dropped
      // still leave ahead of the Close frame.
      closed = !have_text && t->queue->closed;
    }
    bool tick = LinkClock::now() >= next_tick;
    if (!have_text && !closed && !tick) {
      t->wake_timer.expires_at(next_tick);
      // Expiry and cancellation are treated alike: either way the loop looks at everything again.
      co_await t->wake_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Ready sources are served in random order, so that none starves another.
    int ready = (have_text || closed ? 1 : 0) + (tick ? 1 : 0);
    bool serve_tick = tick && (ready == 1 || (os::random_u32() & 1));
    if (serve_tick) {
      // Advances from the planned time, not from now, so one late ping does not shift the later
      // ones.
      next_tick += link_ping_period;
      if (link_silence_exceeded(LinkClock::now() - t->last_frame)) {
        t->fail("el servidor no contesta");
        co_return;
      }
      auto [ec] = co_await ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
      if (t->ended) co_return;
      if (ec) {
        t->fail(ec.message());
        co_return;
      }
    } else if (have_text) {
      // Taken out under the lock but written after its release, so senders never wait for the
      // network. The local must live until the write ends, because asio::buffer only refers to it.
      std::string text;
      {
        std::lock_guard lock(t->queue->mutex);
        if (t->queue->texts.empty()) continue;
        text = std::move(t->queue->texts.front());
        t->queue->texts.pop_front();
      }
      ws.text(true);
      auto [ec, n] =
          co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (t->ended) co_return;
      if (ec) {
        t->fail(ec.message());
        co_return;
      }
    } else {
      // Every handle dropped: Close frame without code, then gone without Down.
      t->ended = true;
      // ended is already set, so a read that completes during the closing handshake makes
      // read_frames return without posting Down. The limit closes the socket if the server does
      // not answer the Close frame in time.
      auto limit = AttemptLimit::start(close_frame_limit);
      limit->set_abort([&ws] { close_socket(ws); });
      co_await ws.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
      limit->finish();
      // Lowered again because finish returns at once when ended is set, and the queue and socket
      // would not be cleaned up.
      t->ended = false;
      t->finish(std::nullopt);
      co_return;
    }
  }
}

template <class Ws>
void start_running(const std::shared_ptr<Task>& t, Ws& ws) {
  Task* raw = t.get();
  // Pings and pongs do not complete async_read, so without this callback a quiet but healthy link
  // would look silent. It holds a raw pointer because the Task owns ws, and a shared one would
  // keep the Task alive forever.
  ws.control_callback(
      [raw](websocket::frame_type, beast::string_view) { raw->last_frame = LinkClock::now(); });
  // The writer checks the silence at its first ping, which is due at once; from the initial zero
  // time it would end the link there.
  t->last_frame = LinkClock::now();
  spawn_link_task(read_frames(t, ws));
  spawn_link_task(write_frames(t, ws));
}

std::string host_of(std::string_view url) {
  auto address = parse_server_url(url);
  return address ? address->host : std::string(url);
}

asio::awaitable<void> run_link(std::shared_ptr<Task> t) {
  // Each failed attempt replaces this, so Down reports the last one tried; it stands only if there
  // is no candidate at all.
  LinkFailure latest{"el servidor no responde", std::nullopt};
  bool opened = false;
  for (const auto& candidate : candidate_urls(t->url)) {
    auto limit = AttemptLimit::start(link_attempt_limit);
    auto result = co_await open_signal_socket(candidate, t->token, limit);
    limit->finish();
    if (result) {
      note_host_fallback(host_of(candidate));
      t->ws = std::move(*result);
      opened = true;
      break;
    }
    // The abort surfaces as an ordinary connection error, so a timeout is recognised here and
    // given its own text before the next name is tried.
    if (limit->expired()) {
      latest = LinkFailure{"el servidor no responde", std::nullopt};
      continue;
    }
    latest = result.error();
    if (latest.status) {
      // The server was reached and refused: no other name is tried.
      note_host_fallback(host_of(candidate));
      break;
    }
  }
  if (!opened) {
    t->finish(latest);
    co_return;
  }
  // Posted before the loops start, so no Text can reach the owner ahead of Up.
  if (!t->post(LinkEvent{LinkEvent::Up{}})) co_return;
  std::visit(
      [&t](auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::unique_ptr<PlainWs>> ||
                      std::is_same_v<P, std::unique_ptr<TlsWs>>) {
          start_running(t, *p);
        } else if constexpr (std::is_same_v<P, std::monostate>) {
          // Opened means connected: never here.
        } else {
          static_assert(proto::always_false<P>);
        }
      },
      t->ws);
}

LinkHandle spawn_link(std::string url, std::optional<std::string> token, LinkEventSink events) {
  auto queue = std::make_shared<detail::LinkQueue>();
  link_runtime();
  auto task = std::make_shared<Task>(std::move(url), std::move(token), queue, std::move(events));
  {
    std::lock_guard lock(queue->mutex);
    // Set before the handle exists, so every send finds a task to wake.
    queue->task = task;
  }
  auto handle = make_link_handle(queue);
  // The coroutine takes the only strong reference, so the Task lives exactly as long as the
  // coroutines that hold it.
  spawn_link_task(run_link(std::move(task)));
  return handle;
}

std::string link_url(std::string_view server_url, std::string_view path) {
  while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
  return std::string(server_url) + std::string(path);
}

}  // namespace

std::string device_link_url(std::string_view server_url) {
  return link_url(server_url, "/api/v1/ws/device");
}

std::string viewer_link_url(std::string_view server_url) {
  return link_url(server_url, "/api/v1/ws/viewer");
}

// Returns false if links remain when the limit passes. It blocks its thread, so calling it on the
// link runtime would hold up the very tasks it waits for.
bool wait_links_ended(std::chrono::milliseconds limit) {
  LiveTasks& live = live_tasks();
  std::unique_lock lock(live.mutex);
  return live.gone.wait_for(lock, limit, [&] { return live.count == 0; });
}

LinkHandle spawn_device_link(std::string url, LinkEventSink events) {
  return spawn_link(std::move(url), std::nullopt, std::move(events));
}

LinkHandle spawn_viewer_link(std::string url, std::string token, LinkEventSink events) {
  return spawn_link(std::move(url), std::move(token), std::move(events));
}

bool link_silence_exceeded(std::chrono::nanoseconds since_last_frame) {
  return since_last_frame > link_silence_limit;
}

// Tab is allowed, but line breaks are not, as they would end the header early. Reading the bytes
// as unsigned lets those from 0x80 up pass; as negative values they would fail the first test.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

std::string link_user_agent() {
  return fmt::format("tarvix/{} ({})", program_version, platform_name);
}

}  // namespace tarvix::core
