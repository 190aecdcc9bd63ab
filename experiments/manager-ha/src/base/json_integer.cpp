/*
 * Converts between integer magnitudes and decimal text for the integer readers and writers.
 * parse_integer_text strips an optional leading minus, names a fraction or exponent first, then
 * builds the magnitude digit by digit against the limit for the sign it found. decimal_text does
 * the reverse: it emits digits least significant first, appends any sign, and reverses the whole
 * string.
 */
#include "json_integer.h"

#include <algorithm>

namespace corvane_manager_ha_lab::json {

// The do-while makes a zero magnitude give "0". The '-' is pushed before the reversal so it ends
// up in front: 120 gives "021", then "021-", then "-120".
std::string decimal_text(Uint128 magnitude, bool negative) {
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

[[nodiscard]] std::expected<ParsedInteger, std::string_view> parse_integer_text(
    std::string_view text, Uint128 max_positive, Uint128 max_negative) {
  ParsedInteger out;
  if (!text.empty() && text.front() == '-') {
    out.negative = true;
    text.remove_prefix(1);
  }
  // This is checked before the digit test, so "1.0" and "1e3" are reported as floating point
  // numbers rather than plain non-numbers.
  if (text.find_first_of(".eE") != std::string_view::npos)
    return std::unexpected("floating point number");
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected("number");
  }
  const Uint128 limit = out.negative ? max_negative : max_positive;
  for (const char c : text) {
    const auto digit = static_cast<unsigned>(c - '0');
    // The test magnitude > (limit - digit) / 10 is the same as magnitude * 10 + digit > limit, but
    // it cannot overflow. For an 8-bit unsigned limit of 255 after "25": digit 6 gives 249 / 10 =
    // 24, so 25 is refused; digit 5 gives 25, so 255 is accepted.
    if (out.magnitude > (limit - digit) / 10) return std::unexpected("out-of-range integer");
    out.magnitude = out.magnitude * 10 + digit;
  }
  return out;
}

}  // namespace corvane_manager_ha_lab::json
