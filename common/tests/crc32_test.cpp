/*
 * Checks crc32 against known values and Crc32 against the same result when its input arrives in
 * pieces.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "common/bytes.h"
#include "common/crc32.h"

namespace common {
namespace {

TEST(Crc32, MatchesTheStandardCheckValues) {
  EXPECT_EQ(crc32(as_bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32({}), 0u);
  EXPECT_EQ(crc32(as_bytes("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
}

TEST(Crc32, IncrementalEqualsOneShot) {
  Crc32 crc;
  crc.update(as_bytes("1234"));
  // An empty piece must leave the running state unchanged.
  crc.update({});
  crc.update(as_bytes("56789"));
  EXPECT_EQ(crc.value(), 0xCBF43926u);
}

}  // namespace
}  // namespace common
