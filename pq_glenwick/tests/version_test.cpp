/*
 * Pins how a protocol version is packed into one integer, ordered and printed, and which texts
 * parse_version turns into a version or into nullopt.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pq_glenwick/src/noise/version.h"

namespace glenwick::noise {
namespace {

using version::parse_version;

TEST(ProtocolVersion, ComparesAsOneNumber) {
  const auto v = *parse_version("3.6.0");
  EXPECT_GT(v, *parse_version("3.5.99"));
  EXPECT_LT(v, *parse_version("3.10.0"));  // not a text comparison
  EXPECT_GT(*parse_version("3.10.0"), *parse_version("3.9.7"));
  // Minor sits at bit 16 and major at bit 32, so 3.6.0 is 0x300060000 and a larger major outweighs
  // whatever the lower parts hold.
  EXPECT_EQ(v.value(), uint64_t{3} << 32 | uint64_t{6} << 16);
  EXPECT_EQ(ProtocolVersion(65535, 65535, 65535).to_string(), "65535.65535.65535");
  EXPECT_EQ(ProtocolVersion().to_string(), "0.0.0");
}

TEST(ProtocolVersion, ParsesTheAcceptedTexts) {
  const std::vector<std::pair<std::string, ProtocolVersion>> cases = {
      {"3.6.0", {3, 6, 0}},   {"3.6", {3, 6, 0}},       {"3.6.", {3, 6, 0}},
      {"+3.+6.+0", {3, 6, 0}}, {"3", {3, 0, 0}},         {"3..1", {3, 0, 1}},
      {".6", {0, 6, 0}},       {".", {0, 0, 0}},          {"007.08.0009", {7, 8, 9}},
      {"65535.0.65535", {65535, 0, 65535}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_version(text), std::optional(expected)) << text;
  }
}

TEST(ProtocolVersion, RefusesTheMalformedTexts) {
  // "3.6." passes above but "3.6.0." fails here: a second dot may end the text, a third would open
  // a fourth part.
  for (const std::string bad :
       {"", "3.6.0.1", "3.6.x", "-1.0.0", "+", "3.+.0", "++3", "3.65536.0", " 3.6.0", "3.6.0 ",
        "3,6,0", "3.6.0.", "99999999999999999999999.0.0", "0x3.0.0", "3.6.0-rc1"}) {
    EXPECT_EQ(parse_version(bad), std::nullopt) << '"' << bad << '"';
  }
}

}  // namespace
}  // namespace glenwick::noise
