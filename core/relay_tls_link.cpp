#include "core/relay_tls.hpp"

namespace tarvix::core {

// Until the link runtime exists in this tree, a TLS relay link cannot be made: it ends at once.
RelayTlsHandle spawn_relay_tls_link(const std::string&, std::uint16_t, RelayPost post) {
  auto queue = std::make_shared<RelayTlsQueue>();
  queue->close();
  post(RelayInput(RelayTlsEvent{RelayTlsEvent::Down{kRelayTlsNoAnswer}}));
  return RelayTlsHandle(queue);
}

}  // namespace tarvix::core
