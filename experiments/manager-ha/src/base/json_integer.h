// Integers in JSON: reading a number's source text into an integer of an
// exact width, signed or unsigned, up to 128 bits, and their decimal text.
//
// A number with a fraction or an exponent, a minus sign for an unsigned
// type, or a value outside the type's range is refused with a message that
// names the expected width ("expected unsigned 64-bit integer, found
// negative number -1"). Nothing is converted silently.
//
// Everything here is stateless; safe from any thread.
#ifndef CORVANE_MANAGER_HA_JSON_INTEGER_H
#define CORVANE_MANAGER_HA_JSON_INTEGER_H

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "json_value.h"

namespace corvane_manager_ha_lab::json {

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 Uint128;

// Every integer type the layer reads and writes; bool is not one.
template <class T>
concept Integer = (std::is_integral_v<T> && !std::is_same_v<T, bool>) ||
                  std::is_same_v<T, Int128> || std::is_same_v<T, Uint128>;

namespace detail {

template <Integer T>
constexpr bool is_signed_integer = std::is_same_v<T, Int128> || std::is_signed_v<T>;

template <Integer T>
constexpr unsigned integer_bits = sizeof(T) * 8;

// The largest magnitude of a positive and of a negative value of T.
template <Integer T>
constexpr Uint128 max_positive = is_signed_integer<T> ? (Uint128(1) << (integer_bits<T> - 1)) - 1
                                 : integer_bits<T> == 128
                                     ? ~Uint128(0)
                                     : (Uint128(1) << (integer_bits<T> % 128)) - 1;
template <Integer T>
constexpr Uint128 max_negative = is_signed_integer<T> ? Uint128(1) << (integer_bits<T> - 1) : 0;

template <Integer T>
std::string integer_name() {
  return std::string(is_signed_integer<T> ? "signed " : "unsigned ") +
         std::to_string(integer_bits<T>) + "-bit integer";
}

}  // namespace detail

// The decimal text of a magnitude, with a leading '-' when `negative`.
std::string decimal_text(Uint128 magnitude, bool negative);

template <Integer T>
std::string integer_text(T value) {
  if constexpr (detail::is_signed_integer<T>) {
    // Negate as unsigned so that the most negative value has a magnitude.
    const bool negative = value < 0;
    const Uint128 magnitude =
        negative ? Uint128(0) - static_cast<Uint128>(value) : static_cast<Uint128>(value);
    return decimal_text(magnitude, negative);
  } else {
    return decimal_text(static_cast<Uint128>(value), false);
  }
}

// Parses the number text `text` (already valid JSON number syntax) into the
// magnitude and sign; the error is the word for what the text is instead
// ("floating point number", "out-of-range integer").
struct ParsedInteger {
  Uint128 magnitude = 0;
  bool negative = false;
};
[[nodiscard]] std::expected<ParsedInteger, std::string_view> parse_integer_text(
    std::string_view text, Uint128 max_positive, Uint128 max_negative);

template <Integer T>
[[nodiscard]] std::expected<T, Error> read_integer(const Value& v) {
  const std::string expected = detail::integer_name<T>();
  auto fail = [&](std::string_view found) {
    return std::unexpected(
        Error{"invalid type: expected " + expected + ", found " + std::string(found) + " " + v.text,
              v.position});
  };
  if (!v.is(Kind::Number)) return std::unexpected(type_error(v, expected));
  if (!detail::is_signed_integer<T> && !v.text.empty() && v.text.front() == '-') {
    return fail("negative number");
  }
  auto parsed = parse_integer_text(v.text, detail::max_positive<T>, detail::max_negative<T>);
  if (!parsed) return fail(parsed.error());
  // Conversion from the unsigned magnitude wraps modulo 2^N, which yields
  // the negative value exactly.
  const Uint128 bits = parsed->negative ? Uint128(0) - parsed->magnitude : parsed->magnitude;
  return static_cast<T>(bits);
}

}  // namespace corvane_manager_ha_lab::json

#endif
