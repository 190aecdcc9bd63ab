// Typed JSON reading and canonical writing driven by one member table per
// record.
//
// A record type declares its members once, in JSON order:
//
//   template <> struct json::Record<ScopeGrant> {
//     static constexpr std::string_view name = "ScopeGrant";
//     static constexpr auto fields = std::tuple{
//         json::field("scope", &ScopeGrant::scope),
//         json::field("owner_replica_id", &ScopeGrant::owner_replica_id)};
//   };
//
// and `json::read<T>` / `json::write` / `json::to_json` then handle it. Reading
// is strict: an object with every required member exactly once and no other
// member, or the generic form, an array of the values in declared order.
// `std::optional` members may be null or missing. Integers of any width up
// to 128 bits are read exactly (json_integer.h), enumerations through their
// text table (json_enum.h), tagged unions through their variant table
// (json_tagged.h). Types with yet another form specialize `json::Codec<T>`
// (static `read(const Value&)` and `write(Writer&, const T&)`).
//
// Digest and authentication inputs are arrays of a record's values:
// `write_values` writes that form from the same member table.
//
// Everything here is stateless; safe from any thread.
#ifndef CORVANE_MANAGER_HA_JSON_RECORD_H
#define CORVANE_MANAGER_HA_JSON_RECORD_H

#include <array>
#include <charconv>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json_enum.h"
#include "json_integer.h"
#include "json_value.h"
#include "json_writer.h"

namespace corvane_manager_ha_lab::json {

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return Field<T, M>{name, member};
}

template <class T>
struct Record {
  static constexpr bool defined = false;
};

template <class T>
struct Codec {
  static constexpr bool defined = false;
};

template <class T>
concept HasRecord = requires {
  Record<T>::fields;
};

// A member of the record `Base`, as a member of the record extending it.
template <class Derived, class Base, class M>
constexpr Field<Derived, M> as_member_of(const Field<Base, M>& f) {
  return {f.name, f.member};
}

// The members of the record `Base`, as members of the record `Derived` that
// derives from it, for splicing into Derived's member table.
template <class Derived, class Base>
constexpr auto members_of() {
  return std::apply([](const auto&... f) { return std::tuple{as_member_of<Derived>(f)...}; },
                    Record<Base>::fields);
}

// The member table of a record that extends the record `Base` (derives from
// it): Base's members, then `own`, the extending record's own members.
template <class Derived, class Base, class... Own>
constexpr auto extended_fields(std::tuple<Own...> own) {
  return std::tuple_cat(members_of<Derived, Base>(), own);
}

template <class T>
struct Tagged {
  static constexpr bool defined = false;
};

// One alternative of a tagged union (json_tagged.h): its record type and the
// text its tag member holds.
template <class A>
struct Alternative {
  using Type = A;
  std::string_view text;
};

template <class A>
constexpr Alternative<A> alternative(std::string_view text) {
  return Alternative<A>{text};
}

template <class T>
concept HasTagged = requires {
  Tagged<T>::alternatives;
  Tagged<T>::tag;
};

template <class T>
concept HasCodec = requires(const Value& v, Writer& w, const T& t) {
  Codec<T>::read(v);
  Codec<T>::write(w, t);
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class U>
struct IsVector<std::vector<U>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class U>
struct IsStringMap<std::map<std::string, U>> : std::true_type {};

}  // namespace detail

[[nodiscard]] inline std::expected<std::string, Error> read_string(const Value& v) {
  if (!v.is(Kind::String)) return std::unexpected(type_error(v, "a string"));
  return v.text;
}

template <class T>
[[nodiscard]] std::expected<T, Error> read(const Value& v);

template <class T>
void write(Writer& w, const T& value);

template <HasTagged T>
[[nodiscard]] std::expected<T, Error> read_tagged(const Value& v);

template <HasTagged T>
void write_tagged_union(Writer& w, const T& value);

namespace detail {

template <class T>
constexpr std::size_t field_count =
    std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

template <class T, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> field_names(std::index_sequence<I...>) {
  return {std::get<I>(Record<T>::fields).name...};
}

template <class T>
std::string expected_names() {
  constexpr auto names = field_names<T>(std::make_index_sequence<field_count<T>>{});
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

// Reads field I of T from `v` into `out`; on failure records the error.
template <class T, std::size_t I>
void read_field(const Value& v, T& out, std::optional<Error>& error) {
  const auto& f = std::get<I>(Record<T>::fields);
  using M = std::remove_cvref_t<decltype(out.*(f.member))>;
  auto value = read<M>(v);
  if (!value) {
    error = value.error().within(f.name);
    return;
  }
  out.*(f.member) = std::move(*value);
}

template <class T, std::size_t... I>
void read_field_at(std::size_t index, const Value& v, T& out, std::optional<Error>& error,
                   std::index_sequence<I...>) {
  ((index == I ? read_field<T, I>(v, out, error) : void()), ...);
}

template <class T, std::size_t I>
constexpr bool field_optional() {
  using M =
      std::remove_cvref_t<decltype(std::declval<T&>().*(std::get<I>(Record<T>::fields).member))>;
  return IsOptional<M>::value;
}

template <class T, std::size_t... I>
constexpr std::array<bool, sizeof...(I)> optional_flags(std::index_sequence<I...>) {
  return {field_optional<T, I>()...};
}

// How many trailing members the generic form of T may leave out: the
// record's `omittable_tail` when it declares one (members added to a record
// after arrays of it were written), otherwise none.
template <class T>
constexpr std::size_t omittable_tail() {
  if constexpr (requires { Record<T>::omittable_tail; }) {
    return Record<T>::omittable_tail;
  } else {
    return 0;
  }
}

// Whether every member the generic form of T may leave out is optional.
template <class T>
constexpr bool omittable_tail_is_optional() {
  constexpr std::size_t n = field_count<T>;
  if (omittable_tail<T>() > n) return false;
  const auto optional = optional_flags<T>(std::make_index_sequence<n>{});
  for (std::size_t i = n - omittable_tail<T>(); i < n; ++i) {
    if (!optional[i]) return false;
  }
  return true;
}

}  // namespace detail

// Reads the members of record T from the object `v`, which may also hold one
// member named `tag` (the variant tag of a tagged union, read by the caller);
// with an empty `tag` every member must belong to T.
template <HasRecord T>
[[nodiscard]] std::expected<T, Error> read_record_members(const Value& v, std::string_view tag) {
  constexpr std::size_t n = detail::field_count<T>;
  using Indexes = std::make_index_sequence<n>;
  if (!v.is(Kind::Object)) {
    return std::unexpected(type_error(v, "an object " + std::string(Record<T>::name)));
  }
  T out{};
  std::optional<Error> error;
  constexpr auto names = detail::field_names<T>(Indexes{});
  std::array<bool, n> seen{};
  for (const Member& m : v.members) {
    if (!tag.empty() && m.name == tag) continue;
    std::size_t index = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (names[i] == m.name) index = i;
    }
    if (index == n) {
      std::string expected = detail::expected_names<T>();
      return std::unexpected(Error{
          "unknown member " + quote(m.name) +
              (expected.empty() ? ", expected no other member" : ", expected one of " + expected),
          m.position});
    }
    if (seen[index]) {
      return std::unexpected(Error{"duplicate member " + quote(m.name), m.position});
    }
    seen[index] = true;
    detail::read_field_at(index, m.value, out, error, Indexes{});
    if (error) return std::unexpected(*error);
  }
  constexpr auto optional = detail::optional_flags<T>(Indexes{});
  for (std::size_t i = 0; i < n; ++i) {
    if (!seen[i] && !optional[i]) {
      return std::unexpected(
          Error{"missing member `" + std::string(names[i]) + "` in " + std::string(Record<T>::name),
                v.position});
    }
  }
  return out;
}

// Reads record T from the generic form: the array `v` holding `skip` leading
// values that belong to the caller (a tagged union's tag), then T's values
// in declared order.
template <HasRecord T>
[[nodiscard]] std::expected<T, Error> read_record_items(const Value& v, std::size_t skip) {
  constexpr std::size_t n = detail::field_count<T>;
  static_assert(detail::omittable_tail_is_optional<T>(), "only optional members may be omitted");
  constexpr std::size_t least = n - detail::omittable_tail<T>();
  using Indexes = std::make_index_sequence<n>;
  if (v.items.size() < least + skip || v.items.size() > n + skip) {
    return std::unexpected(Error{"invalid length " + std::to_string(v.items.size()) +
                                     ", expected an array of " + std::to_string(n + skip) +
                                     " values for " + std::string(Record<T>::name),
                                 v.position});
  }
  T out{};
  std::optional<Error> error;
  for (std::size_t i = 0; i < v.items.size() - skip && !error; ++i) {
    detail::read_field_at(i, v.items[skip + i], out, error, Indexes{});
  }
  if (error) return std::unexpected(*error);
  return out;
}

template <HasRecord T>
[[nodiscard]] std::expected<T, Error> read_record(const Value& v) {
  if (v.is(Kind::Array)) return read_record_items<T>(v, 0);
  return read_record_members<T>(v, {});
}

// The text of the tag member `tag` of a tagged union written as one object:
// the object must hold it exactly once, as a string.
[[nodiscard]] inline std::expected<std::string, Error> read_tag(const Value& v,
                                                                std::string_view tag,
                                                                std::string_view type_name) {
  if (!v.is(Kind::Object)) {
    return std::unexpected(type_error(v, "an object " + std::string(type_name)));
  }
  const Member* found = nullptr;
  for (const Member& m : v.members) {
    if (m.name != tag) continue;
    if (found != nullptr) {
      return std::unexpected(Error{"duplicate member " + quote(m.name), m.position});
    }
    found = &m;
  }
  if (found == nullptr) {
    return std::unexpected(Error{
        "missing member `" + std::string(tag) + "` in " + std::string(type_name), v.position});
  }
  auto text = read_string(found->value);
  if (!text) return std::unexpected(text.error().within(tag));
  return text;
}

namespace detail {

// Whether member I of `value` is left out of the object form: an absent
// member of the record's omittable tail, so that a record written by this
// build reads the same in a build from before the member existed.
template <HasRecord T, std::size_t I>
bool left_out(const T& value) {
  constexpr std::size_t n = std::tuple_size_v<decltype(Record<T>::fields)>;
  if constexpr (I < n - omittable_tail<T>()) {
    return false;
  } else {
    const auto& member = value.*(std::get<I>(Record<T>::fields).member);
    if constexpr (IsOptional<std::remove_cvref_t<decltype(member)>>::value) {
      return !member.has_value();
    } else {
      return false;
    }
  }
}

template <HasRecord T, std::size_t... I>
void write_members(Writer& w, const T& value, std::index_sequence<I...>) {
  [[maybe_unused]] const auto write_member = [&](const auto& f, bool skip) {
    if (skip) return;
    w.key(f.name);
    write(w, value.*(f.member));
  };
  (write_member(std::get<I>(Record<T>::fields), left_out<T, I>(value)), ...);
}

}  // namespace detail

// Writes the members of record T, name and value, into the open object; an
// absent member of its omittable tail is left out.
template <HasRecord T>
void write_members(Writer& w, const T& value) {
  detail::write_members(w, value,
                        std::make_index_sequence<std::tuple_size_v<decltype(Record<T>::fields)>>{});
}

template <HasRecord T>
void write_record(Writer& w, const T& value) {
  w.begin_object();
  write_members(w, value);
  w.end_object();
}

// Writes record T as one object whose first member is the tag `tag` with the
// text `variant`, followed by T's members in declared order.
template <HasRecord T>
void write_tagged(Writer& w, std::string_view tag, std::string_view variant, const T& value) {
  w.begin_object();
  w.key(tag);
  w.string(variant);
  write_members(w, value);
  w.end_object();
}

// Writes the values of record T in declared order, each as one element of
// the array the caller has open (the caller may put a domain tag first).
template <HasRecord T>
void write_member_values(Writer& w, const T& value) {
  std::apply([&](const auto&... f) { (write(w, value.*(f.member)), ...); }, Record<T>::fields);
}

// Writes record T in the generic form: the array of its values.
template <HasRecord T>
void write_values(Writer& w, const T& value) {
  w.begin_array();
  write_member_values(w, value);
  w.end_array();
}

template <class T>
[[nodiscard]] std::expected<T, Error> read(const Value& v) {
  if constexpr (HasCodec<T>) {
    return Codec<T>::read(v);
  } else if constexpr (HasTagged<T>) {
    return read_tagged<T>(v);
  } else if constexpr (HasEnum<T>) {
    return read_enum<T>(v);
  } else if constexpr (HasRecord<T>) {
    return read_record<T>(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is(Kind::Boolean)) return std::unexpected(type_error(v, "a boolean"));
    return v.boolean;
  } else if constexpr (Integer<T>) {
    return read_integer<T>(v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v.is(Kind::Null)) return T{};
    auto inner = read<typename T::value_type>(v);
    if (!inner) return std::unexpected(inner.error());
    return T{std::move(*inner)};
  } else if constexpr (detail::IsVector<T>::value) {
    if (!v.is(Kind::Array)) return std::unexpected(type_error(v, "an array"));
    T out;
    out.reserve(v.items.size());
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      auto item = read<typename T::value_type>(v.items[i]);
      if (!item) return std::unexpected(item.error().within("[" + std::to_string(i) + "]"));
      out.push_back(std::move(*item));
    }
    return out;
  } else if constexpr (detail::IsStringMap<T>::value) {
    if (!v.is(Kind::Object)) return std::unexpected(type_error(v, "an object"));
    T out;
    for (const Member& m : v.members) {
      auto item = read<typename T::mapped_type>(m.value);
      if (!item) return std::unexpected(item.error().within(m.name));
      if (!out.emplace(m.name, std::move(*item)).second) {
        return std::unexpected(Error{"duplicate member " + quote(m.name), m.position});
      }
    }
    return out;
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

template <class T>
void write(Writer& w, const T& value) {
  if constexpr (HasCodec<T>) {
    Codec<T>::write(w, value);
  } else if constexpr (HasTagged<T>) {
    write_tagged_union(w, value);
  } else if constexpr (HasEnum<T>) {
    write_enum(w, value);
  } else if constexpr (HasRecord<T>) {
    write_record(w, value);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (Integer<T>) {
    w.integer(value);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value) {
      write(w, *value);
    } else {
      w.null();
    }
  } else if constexpr (detail::IsVector<T>::value) {
    w.begin_array();
    for (const auto& item : value) write(w, item);
    w.end_array();
  } else if constexpr (detail::IsStringMap<T>::value) {
    w.begin_object();
    for (const auto& [k, item] : value) {
      w.key(k);
      write(w, item);
    }
    w.end_object();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

// The canonical JSON of `value`.
template <class T>
std::string to_json(const T& value) {
  Writer w;
  write(w, value);
  return w.take();
}

// Parses `text` as one JSON value of type T.
template <class T>
[[nodiscard]] std::expected<T, Error> from_json(std::string_view text) {
  auto tree = parse(text);
  if (!tree) return std::unexpected(tree.error());
  return read<T>(*tree);
}

}  // namespace corvane_manager_ha_lab::json

#include "json_tagged.h"

#endif
