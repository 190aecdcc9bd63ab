/*
 * Pins the UTF-8 helpers with byte-level cases: which sequences count as well-formed, how many
 * replacement characters lossy_utf8 writes for each invalid run, and where split_whitespace cuts.
 */
#include "utf8.h"

#include <gtest/gtest.h>

namespace corvane_manager_ha_lab {
namespace {

constexpr std::string_view FFFD = "\xEF\xBF\xBD";

TEST(Utf8Test, WellFormedMeansNoOverlongFormNoSurrogateNothingAboveTheLastCodePoint) {
  for (const std::string ok : {"", "a", "caf\xC3\xA9", "\xE2\x82\xAC", "\xED\x9F\xBF",
                               "\xEE\x80\x80", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"}) {
    EXPECT_TRUE(is_valid_utf8(ok)) << ok;
  }
  // The last case ends in a lead byte with no continuation, so decode runs off the end and fails.
  for (const std::string bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xED\xB0\x80",
                                "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "\xFF", "a\xC3"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

TEST(LossyUtf8Test, ReplacesEachMaximalInvalidSequenceOnce) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"/var/lib/store.sqlite", "/var/lib/store.sqlite"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFFz", "a" + std::string(FFFD) + "z"},
      // A truncated three-byte sequence is one maximal subpart.
      {"a\xE2\x82z", "a" + std::string(FFFD) + "z"},
      // Overlong encodings and surrogates are invalid from their second byte.
      {"\xC0\xAF", std::string(FFFD) + std::string(FFFD)},
      {"\xED\xA0\x80", std::string(FFFD) + std::string(FFFD) + std::string(FFFD)},
      {"\xF4\x90\x80\x80",
       std::string(FFFD) + std::string(FFFD) + std::string(FFFD) + std::string(FFFD)},
      {"end\xF0\x9F\x98", "end" + std::string(FFFD)},
  };
  // The overlong case traces as two failures: 0xC0 is no lead byte, so decode fails with length 1,
  // then 0xAF alone fails as well. The surrogate case fails at 0xA0 against the 0x9F ceiling,
  // leaving three single-byte failures.
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.input), c.expected) << c.input;
}

TEST(SplitWhitespaceTest, SplitsAtRunsOfUnicodeWhiteSpace) {
  using Pieces = std::vector<std::string_view>;
  // The ASCII controls tab, CR, LF, VT and FF all split, and leading or trailing white space
  // yields no empty pieces.
  EXPECT_EQ(split_whitespace("  CREATE\tTABLE\r\n  x\v(\fa) "),
            (Pieces{"CREATE", "TABLE", "x", "(", "a)"}));
  EXPECT_EQ(split_whitespace("a\xC2\xA0"
                             "b\xE3\x80\x80"
                             "c\xE2\x80\xA8"
                             "d\xC2\x85"
                             "e"),
            (Pieces{"a", "b", "c", "d", "e"}));
  // Non-breaking look-alikes that are not white space stay inside a piece.
  EXPECT_EQ(split_whitespace("a\xE2\x80\x8B"
                             "b"),
            (Pieces{"a\xE2\x80\x8B"
                    "b"}));
  // 0xFF fails to decode, so it stays in "a" and only the following space splits.
  EXPECT_EQ(split_whitespace("a\xFF b"), (Pieces{"a\xFF", "b"}));
  // Text made only of white space gives no pieces at all.
  EXPECT_TRUE(split_whitespace(" \t\n").empty());
}

}  // namespace
}  // namespace corvane_manager_ha_lab
