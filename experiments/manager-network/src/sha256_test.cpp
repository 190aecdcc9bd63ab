/*
 * Checks the hashing helpers against fixed expected outputs. HMAC codes are computed for several
 * key and message pairs, turned into hex and compared with the expected digits. Plain digests are
 * checked for an empty and a short input, and `hex` is checked on a byte array built to show zero
 * padding and lowercase digits. Two local helpers build keys, either from one repeated byte or
 * from the bytes of a text.
 */
#include "sha256.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace corvane_manager_network_lab {
namespace {

// Builds a key of `count` copies of `byte`; for example, `repeated(0x0b, 20)` is twenty equal
// bytes.
std::vector<std::uint8_t> repeated(std::uint8_t byte, std::size_t count) {
  return std::vector<std::uint8_t>(count, byte);
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// RFC 4231, HMAC-SHA-256 test cases 1 to 7 (case 5 publishes only the first
// 128 bits of its code).
TEST(Sha256, HmacMatchesThePublishedTestCases) {
  struct Case {
    int number;
    std::vector<std::uint8_t> key;
    std::string data;
    std::string code;
  };
  // The fourth case's key holds 25 bytes: iota starts at 1 and counts up, so the bytes are 1, 2,
  // up to 25.
  std::vector<std::uint8_t> counting(25);
  std::iota(counting.begin(), counting.end(), std::uint8_t{1});
  const std::vector<Case> cases = {
      {1, repeated(0x0b, 20), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {2, bytes_of("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {3, repeated(0xaa, 20), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {4, counting, std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {5, repeated(0x0c, 20), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {6, repeated(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {7, repeated(0xaa, 131),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  // Only a prefix of the computed hex, as long as the expected code, is compared. Case 5 expects
  // 32 digits (128 bits), so it matches the first half of the 64 computed digits, and every other
  // case compares all 64.
  for (const auto& c : cases) {
    const std::string code = hex(hmac_sha256(c.key, c.data));
    EXPECT_EQ(code.substr(0, c.code.size()), c.code) << "case " << c.number;
  }
}

TEST(Sha256, DigestsAndHexAreLowercaseAndZeroPadded) {
  EXPECT_EQ(sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Holds bytes 0 to 30 and then 0xff. The small values need a leading zero ("00", "0a"), and the
  // last byte shows that letters come out lowercase.
  std::array<std::uint8_t, 32> bytes{};
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  bytes[31] = 0xff;
  EXPECT_EQ(hex(bytes), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1eff");
}

}  // namespace
}  // namespace corvane_manager_network_lab
