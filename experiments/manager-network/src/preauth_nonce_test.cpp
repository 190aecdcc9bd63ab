/*
 * Checks one nonce against a stored test vector, then checks that two fresh nonces differ, advance
 * the shared counter by exactly two and have the form the store accepts.
 */
#include "preauth_nonce.h"

#include <gtest/gtest.h>

#include <regex>

#include "durable/request_test_support.h"

namespace corvane_manager_network_lab {
namespace {

using corvane_manager_ha_lab::durable::testing_support::vector_text;

TEST(PreauthNonce, MatchesTheVector) {
  const std::int64_t pid = std::stoll(vector_text("preauth_nonce", "pid"));
  const std::uint64_t counter = std::stoull(vector_text("preauth_nonce", "counter"));
  const std::uint64_t nanos = std::stoull(vector_text("preauth_nonce", "nanos"));
  EXPECT_EQ(preauth_nonce(pid, counter, nanos), vector_text("preauth_nonce", "nonce"));
}

TEST(PreauthNonce, FreshNoncesDifferAndHaveTheStoresForm) {
  // Read before both calls so the exact advance can be checked; this holds only if no other thread
  // takes a nonce in between.
  const std::uint64_t before = NEXT_PREAUTH_NONCE.load();
  const std::string first = new_preauth_nonce();
  const std::string second = new_preauth_nonce();
  EXPECT_NE(first, second);
  // Each new_preauth_nonce call takes exactly one counter value, so two calls move it by two.
  EXPECT_EQ(NEXT_PREAUTH_NONCE.load(), before + 2);
  const std::regex form("preauth:[0-9a-f]{64}");
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  EXPECT_TRUE(std::regex_match(second, form)) << second;
}

}  // namespace
}  // namespace corvane_manager_network_lab
