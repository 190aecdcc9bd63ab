// Attempt identities: the digest input against values computed outside this
// code (the vectors file, sha256sum), the nonce rule, and the counter.
#include "durable/attempt_id.h"

#include <gtest/gtest.h>

#include <string>

#include "durable/audit_record.h"
#include "durable/request_test_support.h"

namespace corvane_manager_ha_lab::durable {
namespace {

using testing_support::vector_member;

// The strings are static because AttemptSeed holds only string_views, which must outlive the
// returned seed. The statics are filled on the first call and shared by every later call.
AttemptSeed vector_seed() {
  static const json::Value all = testing_support::vectors();
  const json::Value& v = vector_member(all, "attempt_id");
  static const std::string replica_id = vector_member(v, "replica_id").text;
  static const std::string wire_nonce = vector_member(v, "wire_nonce").text;
  static const std::string random_hex = vector_member(v, "random_hex").text;
  return AttemptSeed{
      .replica_id = replica_id,
      .wire_nonce = wire_nonce,
      .process_id = static_cast<std::uint32_t>(std::stoul(vector_member(v, "pid").text)),
      .counter = std::stoull(vector_member(v, "counter").text),
      .epoch_nanos = std::stoull(vector_member(v, "nanos").text),
      .random_hex = random_hex};
}

// Compares against the identity written in the vectors file, so any change to the inputs, their
// order or the domain string shows here.
TEST(AttemptIdOf, MatchesTheVector) {
  EXPECT_EQ(attempt_id_of(vector_seed()), testing_support::vector_text("attempt_id", "attempt_id"));
}

TEST(AttemptIdOf, WritesTheClockBeyond64BitsInDecimal) {
  AttemptSeed seed = vector_seed();
  // 2^64 + 5 is 18446744073709551621, a value no 64-bit field can hold, so the expected digest
  // checks that the 128-bit clock is written in full decimal.
  seed.epoch_nanos = (EpochNanos{1} << 64) + 5;
  // printf '%s' '["corvane-manager-ha-attempt/1","r1","nonce-1",4242,1,
  //   18446744073709551621,"0123456789abcdef0123456789abcdef"]' | sha256sum
  EXPECT_EQ(attempt_id_of(seed),
            "attempt:10f3d425f03f24f4f6c328b47f9353b6dda5f7437419f56c3cd3ef241cfb76ac");
}

TEST(AttemptIdOf, TheCounterSeparatesAttemptsOfOneNanosecond) {
  AttemptSeed seed = vector_seed();
  // The same seed with only the counter changed must give another identity: two attempts drawn in
  // the same nanosecond stay apart.
  seed.counter = 2;
  // The vector's input with counter 2, from Python's hashlib.
  EXPECT_EQ(attempt_id_of(seed),
            "attempt:e418ee902c766a4f6f3ccf3040bfac53bc917b3760d4d0cd32eb36323b16dd2d");
}

// These cases pin the preauth form to exactly 64 lowercase hex digits, and a plain token to at
// most 128 characters with no slash, space or empty value.
TEST(NewAttemptId, NonceRule) {
  const std::string digits(64, 'a');
  const struct {
    std::string nonce;
    bool accepted;
  } cases[] = {
      {"preauth:" + std::string(64, 'A'), false},
      {"preauth:" + digits, true},
      {"preauth:" + std::string(63, 'a'), false},
      {"preauth:" + digits + "a", false},
      {"preauth:" + std::string(64, 'g'), false},
      {"preauth:", false},  // a token, but the prefix rule comes first
      {"preauth", true},
      {std::string(128, 'n'), true},
      {std::string(129, 'n'), false},
      {"nonce-1", true},
      {"nonce/1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto id = new_attempt_id("r1", c.nonce);
    if (c.accepted) {
      ASSERT_TRUE(id.has_value()) << c.nonce << ": " << id.error().text();
      // The prefix "attempt:" is 8 characters, so substr(8) is the digest part alone.
      EXPECT_TRUE(id->starts_with("attempt:") && is_hex_digest(id->substr(8))) << *id;
    } else {
      ASSERT_FALSE(id.has_value()) << c.nonce;
      EXPECT_EQ(id.error(), DurableError::refused(RefusalReason::InvalidRequest)) << c.nonce;
    }
  }
}

// Assumes no other call draws a counter value between the load and the checks, since NEXT_ATTEMPT
// is shared across the process.
TEST(NewAttemptId, EachCallDrawsTheNextCounterValue) {
  const std::uint64_t first = NEXT_ATTEMPT.load();
  auto a = new_attempt_id("r1", "nonce-1");
  auto b = new_attempt_id("r1", "nonce-1");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(NEXT_ATTEMPT.load(), first + 2);
  // A refused nonce draws nothing.
  ASSERT_FALSE(new_attempt_id("r1", "preauth:").has_value());
  EXPECT_EQ(NEXT_ATTEMPT.load(), first + 2);
}

TEST(StoreNewAttemptId, DrawsAnIdentityOrRefusesTheNonce) {
  testing_support::TempDir dir;
  Store store = testing_support::open_store(dir / "r1.sqlite", "r1");
  auto id = store.new_attempt_id("nonce-1");
  ASSERT_TRUE(id.has_value()) << id.error().text();
  EXPECT_TRUE(id->starts_with("attempt:") && is_hex_digest(id->substr(8))) << *id;
  // A space makes the nonce no token, and the store passes the refusal through unchanged.
  EXPECT_EQ(store.new_attempt_id("nonce 1").error(),
            DurableError::refused(RefusalReason::InvalidRequest));
}

}  // namespace
}  // namespace corvane_manager_ha_lab::durable
