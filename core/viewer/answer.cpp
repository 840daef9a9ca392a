// The host's SDP answer is taken only when the pinned device key signed it over this leg's
// transcript (session id, our fingerprint, the answer's fingerprint): the DTLS fingerprint the
// connection trusts then belongs to that computer and to nobody the server put in between.
#include "core/viewer/leg.hpp"
#include "proto/signed.hpp"
#include "rtc/sdp.hpp"

namespace tarvix::core::viewer {

std::optional<SessionEnd> feed_held_datagrams(ViewerLeg& leg);

namespace {
SessionEnd bad_signature() {
  return new_session_end("bad_signature", "la respuesta no viene firmada por el equipo");
}
}  // namespace

std::optional<SessionEnd> check_host_answer(ViewerLeg& leg, std::string_view answer_sdp,
                                            std::string_view signature) {
  auto offer = std::exchange(leg.pending_offer, std::nullopt);
  if (!offer) return std::nullopt;
  const auto answer_fingerprint = rtc::sdp_fingerprint(answer_sdp);
  if (!leg.pinned_key || !answer_fingerprint) return bad_signature();
  const auto key = proto::parse_public_key(*leg.pinned_key);
  if (!key) return bad_signature();
  if (!proto::verify_answer(*key, leg.sid, leg.fingerprint, *answer_fingerprint, signature))
    return bad_signature();
  auto answer = rtc::parse_sdp(answer_sdp, rtc::SessionDescription::Type::answer);
  if (!answer) return end_failed(fmt::format("respuesta mal formada: {}", answer.error()));
  if (auto r = leg.rtc->accept_answer(*answer, leg.now()); !r) return end_failed(r.error());
  leg.advance(LegStage::Running);
  // This key proved itself for this computer: it is the one the session may pin.
  {
    std::lock_guard lock(leg.state->mutex);
    leg.state->state.device_key = *leg.pinned_key;
  }
  return feed_held_datagrams(leg);
}

}  // namespace tarvix::core::viewer
