// Tagged unions in JSON: a record holding one `std::variant` whose
// alternatives are records, written as one object whose tag member names the
// alternative.
//
//   template <> struct json::Tagged<Request> {
//     static constexpr std::string_view name = "Request";
//     static constexpr std::string_view tag = "operation";
//     static constexpr auto alternatives = std::tuple{
//         json::alternative<Request::Observe>("observe"),
//         json::alternative<Request::Import>("import"), ...};
//     static constexpr bool array_form = false;
//     static constexpr auto value = &Request::value;
//   };
//
// The variant is the record's first member (the record is built from it);
// `alternatives` pairs each alternative with its tag text, in the variant's
// index order: a compile-time check refuses any other order or count, so a
// text can never name the wrong alternative. Each alternative declares its
// members with `json::Record`. Reading accepts an object holding the tag
// member exactly once, anywhere, and exactly the chosen alternative's
// members; with `array_form` also the generic array `[tag, values...]`.
// Writing puts the tag member first, then the alternative's members in
// declared order. This header is included by json_record.h; include that
// one.
//
// Everything here is stateless; safe from any thread.
#ifndef CORVANE_MANAGER_HA_JSON_TAGGED_H
#define CORVANE_MANAGER_HA_JSON_TAGGED_H

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "json_record.h"

namespace corvane_manager_ha_lab::json {

namespace detail {

template <HasTagged T>
using TaggedVariant = std::remove_cvref_t<decltype(std::declval<T&>().*(Tagged<T>::value))>;

template <HasTagged T>
constexpr std::size_t tagged_alternatives = std::variant_size_v<TaggedVariant<T>>;

template <HasTagged T>
using TagEntries = std::remove_cvref_t<decltype(Tagged<T>::alternatives)>;

template <HasTagged T, std::size_t... I>
consteval bool entries_name_alternatives(std::index_sequence<I...>) {
  return (std::is_same_v<typename std::tuple_element_t<I, TagEntries<T>>::Type,
                         std::variant_alternative_t<I, TaggedVariant<T>>> &&
          ...);
}

}  // namespace detail

// Whether the tag texts of T name its variant's alternatives one each, in
// the variant's index order.
template <HasTagged T>
consteval bool tags_in_variant_order() {
  constexpr std::size_t n = detail::tagged_alternatives<T>;
  if constexpr (std::tuple_size_v<detail::TagEntries<T>> != n) {
    return false;
  } else {
    return detail::entries_name_alternatives<T>(std::make_index_sequence<n>{});
  }
}

// The tag texts of T, indexed like its variant.
template <HasTagged T>
inline constexpr auto tag_texts = [] {
  static_assert(tags_in_variant_order<T>(),
                "a tagged union must give one tag text per alternative, in the variant's order");
  return std::apply(
      [](const auto&... entry) {
        return std::array<std::string_view, sizeof...(entry)>{entry.text...};
      },
      Tagged<T>::alternatives);
}();

namespace detail {

template <HasTagged T>
std::string tagged_texts() {
  std::string out;
  for (const std::string_view text : tag_texts<T>) {
    if (!out.empty()) out += ", ";
    out += "`" + std::string(text) + "`";
  }
  return out;
}

// The index of the alternative whose tag text is `text`, or the count.
template <HasTagged T>
std::size_t tagged_index(std::string_view text) {
  std::size_t i = 0;
  while (i < tag_texts<T>.size() && tag_texts<T>[i] != text) ++i;
  return i;
}

// Reads alternative I from `v`: the object's members but the tag, or the
// array's values after the tag.
template <HasTagged T, std::size_t I>
[[nodiscard]] std::expected<T, Error> read_alternative(const Value& v) {
  using Alternative = std::variant_alternative_t<I, TaggedVariant<T>>;
  auto alternative = v.is(Kind::Array) ? read_record_items<Alternative>(v, 1)
                                       : read_record_members<Alternative>(v, Tagged<T>::tag);
  if (!alternative) return std::unexpected(alternative.error());
  return T{TaggedVariant<T>(std::in_place_index<I>, std::move(*alternative))};
}

template <HasTagged T, std::size_t... I>
[[nodiscard]] std::expected<T, Error> read_alternative_at(std::size_t index, const Value& v,
                                                          std::index_sequence<I...>) {
  using Reader = std::expected<T, Error> (*)(const Value&);
  constexpr std::array<Reader, sizeof...(I)> readers = {&read_alternative<T, I>...};
  return readers[index](v);
}

}  // namespace detail

template <HasTagged T>
[[nodiscard]] std::expected<T, Error> read_tagged(const Value& v) {
  using Tg = Tagged<T>;
  const Value* tag_value = nullptr;
  if (Tg::array_form && v.is(Kind::Array)) {
    if (v.items.empty()) {
      return std::unexpected(Error{"invalid length 0, expected an array starting with the `" +
                                       std::string(Tg::tag) + "` of " + std::string(Tg::name),
                                   v.position});
    }
    tag_value = &v.items[0];
    if (!tag_value->is(Kind::String)) {
      return std::unexpected(type_error(*tag_value, "a string").within(Tg::tag));
    }
  } else {
    auto tag = read_tag(v, Tg::tag, Tg::name);
    if (!tag) return std::unexpected(tag.error());
    for (const Member& m : v.members) {
      if (m.name == Tg::tag) tag_value = &m.value;
    }
  }
  const std::size_t index = detail::tagged_index<T>(tag_value->text);
  if (index == tag_texts<T>.size()) {
    Error error{"unknown variant " + quote(tag_value->text) + ", expected one of " +
                    detail::tagged_texts<T>(),
                tag_value->position};
    return std::unexpected(v.is(Kind::Object) ? error.within(Tg::tag) : error);
  }
  return detail::read_alternative_at<T>(index, v,
                                        std::make_index_sequence<detail::tagged_alternatives<T>>{});
}

template <HasTagged T>
void write_tagged_union(Writer& w, const T& value) {
  const auto& variant = value.*(Tagged<T>::value);
  std::visit(
      [&](const auto& alternative) {
        write_tagged(w, Tagged<T>::tag, tag_texts<T>[variant.index()], alternative);
      },
      variant);
}

}  // namespace corvane_manager_ha_lab::json

#endif
