// The SDP, RTP and RTCP fuzz targets' checks on their seeds and regression inputs.
#include <gtest/gtest.h>

#include "tests/fuzz/inputs.hpp"
#include "tests/fuzz/rtc_targets.hpp"

namespace tarvix::fuzz {
namespace {

TEST(FuzzInputs, Sdp) {
  EXPECT_GT(run_inputs("sdp", check_sdp), 0);
}
TEST(FuzzInputs, Rtp) {
  EXPECT_GT(run_inputs("rtp", check_rtp), 0);
}
TEST(FuzzInputs, Rtcp) {
  EXPECT_GT(run_inputs("rtcp", check_rtcp), 0);
}

}  // namespace
}  // namespace tarvix::fuzz
