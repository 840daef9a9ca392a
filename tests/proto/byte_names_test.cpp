// The STUN header comes first here on purpose: both it and the control protocol name a byte
// type, and the pointer's shape must keep the control protocol's own whichever a file includes
// first, or files would disagree on what the message holds.
#include "proto/stun.hpp"
//
#include "proto/control.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace tarvix::proto {
namespace {

static_assert(std::is_same_v<decltype(to_viewer::PointerShape::rgba), wire::Bytes>);
static_assert(std::is_same_v<Bytes, std::vector<std::uint8_t>>);

TEST(ByteNames, PointerShapeTravelsAsBase64AfterTheStunHeader) {
  const ToViewer shape = to_viewer::PointerShape{1, 1, 0, 0, wire::Bytes{1, 2, 3, 4}};
  const std::string json = to_json(shape);
  EXPECT_NE(json.find("\"rgba\":\"AQIDBA==\""), std::string::npos) << json;
  EXPECT_EQ(read_to_viewer(json), shape);
}

}  // namespace
}  // namespace tarvix::proto
