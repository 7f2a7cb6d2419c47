/*
 * Runs tables of accepted and refused input through the text helpers: cutting by characters, the
 * UTF-8 check, and the rules for interface and DNS names. Many rows sit right at a limit, to pin
 * where it lies.
 */
#include "common/unicode.h"
#include "daemon/src/host/strings.h"

#include <gtest/gtest.h>

#include <string>

#include "daemon/src/host/host_names.h"

namespace wendral {
namespace {

TEST(TruncateChars, CutsOnCharacterBoundaries) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  };
  // Literals are split after an escape because "\xA4bc" would read b and c as further hex digits.
  const Case cases[] = {
      {"\xC3\xA4"
       "bc",
       1, "\xC3\xA4"},  // "äbc" to 1 character: two bytes
      {"\xC3\xA4"
       "bc",
       3,
       "\xC3\xA4"
       "bc"},
      {"abc", 5, "abc"},
      {"", 3, ""},
      {"a\xF0\x9F\x98\x80"
       "b",
       2, "a\xF0\x9F\x98\x80"},  // a four-byte character kept whole
      {std::string(1024, 'x'), 1024, std::string(1024, 'x')},
      {std::string(1025, 'x'), 1024, std::string(1024, 'x')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strings::truncate_chars(c.text, c.n), c.want) << c.text << " " << c.n;
  }
}

TEST(IsValidUtf8, AcceptsWellFormedAndRejectsBrokenSequences) {
  EXPECT_TRUE(common::is_valid_utf8(""));
  EXPECT_TRUE(common::is_valid_utf8("plain \xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  // "\xC3" is a lead byte without its continuation, and "a\x80" a continuation without a lead.
  for (std::string bad :
       {"\xFF", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\x80"}) {
    EXPECT_FALSE(common::is_valid_utf8(bad)) << bad;
  }
}

TEST(HostNames, InterfaceNamesAreShortAndPlain) {
  // The last name has 15 characters, the longest Linux allows; the refused list holds one of 16.
  for (std::string ok : {"wendral0", "wg-mesh_1.2", "a", "abcdefghijklmno"}) {
    EXPECT_TRUE(is_valid_interface_name(ok)) << ok;
  }
  for (std::string bad :
       {"", "abcdefghijklmnop", "wg 0", "wg0;reboot", "a/b", "wg\n0", ".", ".."}) {
    EXPECT_FALSE(is_valid_interface_name(bad)) << bad;
  }
}

TEST(HostNames, DnsNamesHoldNoBlanksOrControls) {
  // The limit is 253 bytes for the whole name. Single labels are not measured, as the run of 253
  // letters shows.
  for (std::string ok :
       {std::string("corp.mesh"), std::string("a-b_c.example."), std::string(253, 'a')}) {
    EXPECT_TRUE(is_valid_dns_name(ok)) << ok;
  }
  // A line break in a name would start a new setting when the name is written to a configuration
  // file.
  for (std::string bad : {std::string(), std::string(254, 'a'), std::string("corp mesh"),
                          std::string("corp.mesh\nDNS=1.2.3.4"), std::string("c\torp"),
                          std::string("corp\xC3\xA4")}) {
    EXPECT_FALSE(is_valid_dns_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace wendral
