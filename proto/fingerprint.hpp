// DTLS certificate fingerprints as SDP and tickets carry them, in one normalised text form:
// the hash name in ASCII lower case, one blank, upper-case hex pairs joined by ":".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvix::proto {

// The value of one fingerprint attribute ("sha-256 AB:CD:..."), normalised; nothing when
// the name is empty or the digest is not colon-separated pairs of hex digits.
std::optional<std::string> parse_fingerprint(std::string_view value);
// The one fingerprint of an SDP text: every "a=fingerprint:" line must read and all must
// agree; nothing when there is none, one is unreadable or two differ.
std::optional<std::string> sdp_fingerprint(std::string_view sdp);

}  // namespace tarvix::proto
