// The signalling link: a WebSocket to the server (over TLS in normal use) that a host keeps
// open as its device link and a viewer session opens as its viewer link. It carries texts
// unread in both directions and reports Up, Text and Down to its owner. It never reconnects
// by itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarvix::core {

struct LinkEvent {
  // The WebSocket is open; posted once.
  struct Up {
    friend bool operator==(const Up&, const Up&) = default;
  };
  // One received text frame, unparsed.
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  // The link has ended. `status` is present exactly when the server answered the upgrade
  // with an HTTP response instead of switching protocols.
  struct Down {
    std::string message;
    std::optional<std::uint16_t> status;
    friend bool operator==(const Down&, const Down&) = default;
  };
  std::variant<Up, Text, Down> event;
};

// A failed attempt to open the WebSocket.
struct LinkFailure {
  std::string message;
  std::optional<std::uint16_t> status;
  friend bool operator==(const LinkFailure&, const LinkFailure&) = default;
};

// The owner's wrap function: moves the event into the owner's channel and returns false when
// the owner has dropped its receiving end. Called on the thread "enlace"; must not block.
using LinkEventSink = std::function<bool(LinkEvent)>;

namespace detail {
struct LinkQueue;
struct LinkSender;
}  // namespace detail

// The sending end of the link's queue of texts. Copies share the queue; the link ends (with
// a Close frame and no Down) when the last copy goes away.
class LinkHandle {
 public:
  LinkHandle() = default;
  // Queues one text; it leaves as one text frame, in queue order, once the link is up.
  // Never blocks; a text put after the link has ended is dropped.
  void send(std::string text) const;
  explicit operator bool() const { return sender_ != nullptr; }

 private:
  friend LinkHandle make_link_handle(std::shared_ptr<detail::LinkQueue>);
  std::shared_ptr<detail::LinkSender> sender_;
};

// The link URLs: the server URL without trailing "/" and the kind's path.
std::string device_link_url(std::string_view server_url);
std::string viewer_link_url(std::string_view server_url);

// Start a link task on the runtime and return at once; they never fail.
LinkHandle spawn_device_link(std::string url, LinkEventSink events);
LinkHandle spawn_viewer_link(std::string url, std::string token, LinkEventSink events);

// Waits, at most `limit`, until every link of the process has ended: one whose handles were
// all dropped ends once its Close frame has left (or after 2 s without). False when some are
// left. For a process that ends right after its last link.
bool wait_links_ended(std::chrono::milliseconds limit);

// The link's time rules.
inline constexpr auto link_attempt_limit = std::chrono::seconds(10);
inline constexpr auto link_ping_period = std::chrono::seconds(25);
inline constexpr auto link_silence_limit = std::chrono::seconds(62);

// More than 62 s since the last received frame (exactly 62 s is still fine).
bool link_silence_exceeded(std::chrono::nanoseconds since_last_frame);
// Whether a text may stand as an HTTP header value (no control byte but tab, no DEL).
bool valid_header_value(std::string_view value);
// "tarvix/{version} ({platform})".
std::string link_user_agent();

}  // namespace tarvix::core
