// Enumerations in JSON: one table per enumeration gives each value its text
// (the JSON form, a string) and, where the system has one, a further name.
//
//   template <> struct json::Enum<AuditDirection> {
//     static constexpr std::string_view name = "AuditDirection";
//     static constexpr std::array entries = std::to_array<json::EnumEntry<AuditDirection>>({
//         {AuditDirection::Inbound, "inbound"},
//         {AuditDirection::Outbound, "outbound"}});
//   };
//
// The table must list the enumerators in declaration order; a compile-time
// check refuses any other order, so the table can be indexed by value.
// `json::read`, `json::write` and `json::to_json` use the table for every
// enumeration that has one.
//
// Everything here is stateless; safe from any thread.
#ifndef CORVANE_MANAGER_HA_JSON_ENUM_H
#define CORVANE_MANAGER_HA_JSON_ENUM_H

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "json_value.h"
#include "json_writer.h"

namespace corvane_manager_ha_lab::json {

template <class E>
struct EnumEntry {
  E value;
  std::string_view text;       // the JSON form
  std::string_view name = {};  // a further name (the audit phase's mixed case), or empty
};

template <class E>
struct Enum {
  static constexpr bool defined = false;
};

template <class E>
concept HasEnum = std::is_enum_v<E> && requires {
  Enum<E>::entries;
};

namespace detail {

template <class E>
consteval bool entries_in_declaration_order() {
  std::size_t i = 0;
  for (const auto& entry : Enum<E>::entries) {
    if (static_cast<std::size_t>(entry.value) != i++) return false;
  }
  return i != 0;
}

template <HasEnum E>
constexpr const EnumEntry<E>& enum_entry(E value) {
  static_assert(entries_in_declaration_order<E>(),
                "an enumeration's table must list every enumerator in declaration order");
  return Enum<E>::entries[static_cast<std::size_t>(value)];
}

// "`a`, `b`, `c`": the accepted texts, for messages.
template <HasEnum E>
std::string enum_texts() {
  std::string out;
  for (const auto& entry : Enum<E>::entries) {
    if (!out.empty()) out += ", ";
    out += "`" + std::string(entry.text) + "`";
  }
  return out;
}

}  // namespace detail

template <HasEnum E>
constexpr std::string_view enum_text(E value) {
  return detail::enum_entry(value).text;
}

template <HasEnum E>
constexpr std::string_view enum_name(E value) {
  return detail::enum_entry(value).name;
}

template <HasEnum E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
  for (const auto& entry : Enum<E>::entries) {
    if (entry.text == text) return entry.value;
  }
  return std::nullopt;
}

template <HasEnum E>
[[nodiscard]] std::expected<E, Error> read_enum(const Value& v) {
  if (!v.is(Kind::String)) {
    return std::unexpected(type_error(v, "a string " + std::string(Enum<E>::name)));
  }
  if (auto value = enum_from_text<E>(v.text)) return *value;
  return std::unexpected(
      Error{"unknown variant " + quote(v.text) + ", expected one of " + detail::enum_texts<E>(),
            v.position});
}

// The value whose text is `text` (a text read from elsewhere than a JSON
// document, such as a table column), or the reader's fault for it.
template <HasEnum E>
[[nodiscard]] std::expected<E, Error> parse_enum(std::string_view text) {
  Value value;
  value.kind = Kind::String;
  value.text = std::string(text);
  return read_enum<E>(value);
}

template <HasEnum E>
void write_enum(Writer& w, E value) {
  w.string(json::enum_text(value));
}

}  // namespace corvane_manager_ha_lab::json

#endif
