// The host's answer is taken only when the pinned key signed it over this leg's transcript.
#include <gtest/gtest.h>

#include "core/device_key.hpp"
#include "core/viewer/leg.hpp"
#include "proto/signed.hpp"
#include "rtc/sdp.hpp"

namespace tarvix::core::viewer {
namespace {

using namespace std::chrono_literals;

// A leg with its offer pending and a host session that answered it.
struct AnswerFixture {
  // The leg keeps the address of this config, so a fixture has to stay where it was built: moved
  // elsewhere, its leg would still point at the old one.
  ViewerConfig config;
  ViewerStatePtr state = std::make_shared<SharedViewerState>();
  ViewerLeg leg;
  proto::DeviceKey key = core::new_device_key();
  std::unique_ptr<rtc::Session> host;
  std::string answer;
  // Goes as far as the moment before the answer is checked. The channel is made before the offer
  // so that the offer describes it, and the host answers the very text kept in pending_offer.
  AnswerFixture() {
    const Instant now = Clock::now();
    leg.state = state;
    leg.config = &config;
    leg.rtc = new_leg_rtc(now);
    leg.rtc->create_channel("control", rtc::reliable_channel(false));
    leg.fingerprint = leg.rtc->fingerprint();
    leg.pending_offer = PendingOffer{leg.rtc->create_offer().to_text()};
    leg.sid = "sesion-17";
    leg.pinned_key = proto::encode_public_key(key.public_key());
    host = std::make_unique<rtc::Session>(rtc::Session::Role::answerer, rtc::SessionConfig{}, now);
    auto offer = rtc::parse_sdp(leg.pending_offer->sdp, rtc::SessionDescription::Type::offer);
    auto a = host->accept_offer(*offer, now);
    EXPECT_TRUE(a);
    answer = a->to_text();
  }
  // Signs with the fixture's key over the session id, the viewer's fingerprint and the one found
  // in sdp, which must hold a fingerprint because the result is read unchecked.
  std::string sign(std::string_view sid, std::string_view viewer_fp, std::string_view sdp) {
    return proto::sign_answer(key, sid, viewer_fp, *rtc::sdp_fingerprint(sdp));
  }
  std::string good_signature() { return sign(leg.sid, leg.fingerprint, answer); }
};

// The expected end for each case of a wrong signature, compared whole: the user is told the same
// whatever part failed.
const SessionEnd kBadSignature{"bad_signature", "la respuesta no viene firmada por el equipo"};

TEST(ViewerAnswer, ASignedAnswerIsAppliedAndItsKeyOfferedForPinning) {
  AnswerFixture f;
  EXPECT_EQ(check_host_answer(f.leg, f.answer, f.good_signature()), std::nullopt);
  EXPECT_TRUE(f.leg.running);
  EXPECT_FALSE(f.leg.pending_offer);
  EXPECT_FALSE(f.leg.rtc->payload_types("0").empty());  // the tracks are made
  // The key reaches the shared state only now, after the signature held.
  EXPECT_EQ(f.state->state.device_key, *f.leg.pinned_key);
  // A second answer finds no offer pending: ignored, no end.
  EXPECT_EQ(check_host_answer(f.leg, f.answer, "x"), std::nullopt);
}

// Each case spoils one thing in an otherwise good answer. Every one needs a fresh fixture: a
// refused answer also clears the pending offer, and with none pending the next call would return
// no end.
TEST(ViewerAnswer, EveryWrongSignatureEndsTheLegAndPinsNothing) {
  struct Case {
    const char* what;
    std::function<void(AnswerFixture&, std::string& sdp, std::string& sig)> change;
  };
  const Case cases[] = {
      {"no pinned key", [](auto& f, auto&, auto&) { f.leg.pinned_key.reset(); }},
      {"pinned key not a key", [](auto& f, auto&, auto&) { f.leg.pinned_key = "AAAA"; }},
      {"another key",
       [](auto& f, auto&, auto&) {
         f.leg.pinned_key = proto::encode_public_key(core::new_device_key().public_key());
       }},
      {"another session id",
       [](auto& f, auto& sdp, auto& sig) { sig = f.sign("sesion-18", f.leg.fingerprint, sdp); }},
      {"another viewer fingerprint",
       [](auto& f, auto& sdp, auto& sig) {
         auto other = rtc::Session(rtc::Session::Role::offerer, {}, Clock::now());
         sig = f.sign(f.leg.sid, other.fingerprint(), sdp);
       }},
      {"two fingerprints that differ",
       [](auto& f, auto& sdp, auto& sig) {
         // Signed before the second fingerprint is added, so the signature still fits the answer's
         // own fingerprint and the refusal comes from the disagreement alone.
         sig = f.sign(f.leg.sid, f.leg.fingerprint, sdp);
         auto other = rtc::Session(rtc::Session::Role::offerer, {}, Clock::now());
         sdp += "a=fingerprint:" + other.fingerprint() + "\r\n";
       }},
      {"garbage signature", [](auto&, auto&, auto& sig) { sig = "no-es-una-firma"; }},
  };
  for (const auto& c : cases) {
    AnswerFixture f;
    std::string sdp = f.answer, sig = f.good_signature();
    c.change(f, sdp, sig);
    EXPECT_EQ(check_host_answer(f.leg, sdp, sig), kBadSignature) << c.what;
    EXPECT_FALSE(f.leg.running) << c.what;
    EXPECT_FALSE(f.leg.pending_offer) << c.what;
    EXPECT_EQ(f.state->state.device_key, "") << c.what;
  }
}

TEST(ViewerAnswer, AnAnswerThatDoesNotReadFails) {
  AnswerFixture f;
  // Signed properly, but nothing an SDP reader takes beyond the fingerprint.
  const std::string sdp = "a=fingerprint:" + f.host->fingerprint() + "\r\n";
  // The signature is right, so the check gets past it to the reading of the SDP, and the end says
  // "failed" instead of "bad_signature".
  auto end = check_host_answer(f.leg, sdp, f.sign(f.leg.sid, f.leg.fingerprint, sdp));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->reason, "failed");
  EXPECT_TRUE(end->message.starts_with("respuesta mal formada: ")) << end->message;
  EXPECT_FALSE(f.leg.running);
}

}  // namespace
}  // namespace tarvix::core::viewer
