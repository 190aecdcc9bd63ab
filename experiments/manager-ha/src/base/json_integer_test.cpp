// Integers of every width the records use: exact bounds, and every kind of
// number or value that must not be taken for one.
#include "json_integer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "json_record.h"

namespace corvane_manager_ha_lab::json {
namespace {

// The bounds are built from bit patterns: converting 1 << 127 to signed wraps modulo 2^128 to the
// most negative value.
const Int128 INT128_MIN_VALUE = static_cast<Int128>(Uint128(1) << 127);
const Int128 INT128_MAX_VALUE = static_cast<Int128>((Uint128(1) << 127) - 1);

TEST(JsonIntegers, ReadAndWriteTheBoundsOfEachWidth) {
  // The most negative value reads because the negative limit is one larger than the positive
  // limit.
  EXPECT_EQ(from_json<std::int64_t>("-9223372036854775808"),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(from_json<std::int64_t>("9223372036854775807"),
            std::numeric_limits<std::int64_t>::max());
  // "-0" reads as zero, since negating a zero magnitude is still zero.
  EXPECT_EQ(from_json<std::int64_t>("-0"), 0);
  EXPECT_EQ(from_json<std::uint8_t>("255"), 255);
  EXPECT_EQ(from_json<std::uint64_t>("18446744073709551615"),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(from_json<Uint128>("340282366920938463463374607431768211455") == ~Uint128(0));
  EXPECT_TRUE(from_json<Int128>("-170141183460469231731687303715884105728") == INT128_MIN_VALUE);
  EXPECT_TRUE(from_json<Int128>("170141183460469231731687303715884105727") == INT128_MAX_VALUE);

  // Writing negates as unsigned, so the most negative value prints its full magnitude.
  EXPECT_EQ(to_json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(to_json(std::int32_t{-5}), "-5");
  EXPECT_EQ(to_json(~Uint128(0)), "340282366920938463463374607431768211455");
  EXPECT_EQ(to_json(INT128_MIN_VALUE), "-170141183460469231731687303715884105728");
  EXPECT_EQ(to_json(Int128{0}), "0");
}

TEST(JsonIntegers, RefuseWhatIsNotAnIntegerOfTheWidth) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Each case is one step past a bound, a fraction or exponent, or a value that is not a number.
  // The column is just past the value, and the boolean message shows no source text.
  const Case signed64[] = {
      {"9223372036854775808",
       "invalid type: expected signed 64-bit integer, found out-of-range integer "
       "9223372036854775808 at line 1 column 20"},
      {"-9223372036854775809",
       "invalid type: expected signed 64-bit integer, found out-of-range integer "
       "-9223372036854775809 at line 1 column 21"},
      {"1.0",
       "invalid type: expected signed 64-bit integer, found floating point number 1.0 at line 1 "
       "column 4"},
      {"1e3",
       "invalid type: expected signed 64-bit integer, found floating point number 1e3 at line 1 "
       "column 4"},
      {"\"1\"",
       "invalid type: expected signed 64-bit integer, found string \"1\" at line 1 column 4"},
      {"true", "invalid type: expected signed 64-bit integer, found boolean at line 1 column 5"},
  };
  for (const Case& c : signed64) {
    auto read = from_json<std::int64_t>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().text(), c.error);
  }
  // An unsigned type refuses a minus sign even on zero, before any parsing. .message holds the
  // text without the position that text() adds.
  EXPECT_EQ(from_json<std::uint64_t>("-0").error().message,
            "invalid type: expected unsigned 64-bit integer, found negative number -0");
  // 256 is one past the 8-bit unsigned maximum.
  EXPECT_EQ(from_json<std::uint8_t>("256").error().message,
            "invalid type: expected unsigned 8-bit integer, found out-of-range integer 256");
  // Each value is one past a 128-bit bound. The divided comparison in parse_integer_text catches
  // them without any wider arithmetic.
  EXPECT_FALSE(from_json<Uint128>("340282366920938463463374607431768211456"));
  EXPECT_FALSE(from_json<Int128>("-170141183460469231731687303715884105729"));
}

}  // namespace
}  // namespace corvane_manager_ha_lab::json
