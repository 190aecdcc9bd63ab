/*
 * Tests the wire identifier rule at its edges and checks that each failure message names its field
 * through the label constants.
 */
#include "wire_token.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane_manager_network_lab {
namespace {

TEST(WireToken, OnlyLettersDigitsUnderscoreAndHyphen) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // The list covers the length bounds on both sides (0, 128 and 129 bytes), the separators '.',
  // ':', '/' and space, a non-ASCII byte sequence, and an embedded NUL that a C-string length
  // would cut off.
  const std::vector<Case> cases = {
      {"op-1", true},
      {"Nonce_42", true},
      {std::string(128, 'z'), true},
      {"", false},
      {std::string(129, 'z'), false},
      {"r1.example", false},  // the store's rule allows `.` and `:`; the wire does not
      {"network:abc", false},
      {"a/b", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_wire_token(c.text), c.accepted) << c.text;
  }
}

// validate_token always uses the operation ID label, and validate_wire_token puts whichever label
// it is given before the fixed rule text.
TEST(WireToken, AFailureNamesItsField) {
  EXPECT_TRUE(validate_token("op-1"));
  EXPECT_EQ(validate_token("op.1"),
            std::unexpected(Error::malformed("operation ID must be 1-128 ASCII token characters")));
  EXPECT_EQ(validate_wire_token(NONCE_LABEL, ""),
            std::unexpected(Error::malformed("nonce must be 1-128 ASCII token characters")));
  EXPECT_EQ(
      validate_wire_token(SOURCE_REPLICA_ID_LABEL, "r:1"),
      std::unexpected(Error::malformed("source replica ID must be 1-128 ASCII token characters")));
}

}  // namespace
}  // namespace corvane_manager_network_lab
