// The two messages of the peer protocol and their frame bodies.
//
// A `WireRequest` pushes the sender's complete snapshot to one peer. A
// `WireReply` confirms a durable import ("imported"), refuses it
// ("refused"), or, unsigned and without authority, reports why the server
// did not decide ("diagnostic"). Both are written as canonical compact JSON:
// the request's members in declared order; a reply's `result` first, then
// its variant's members. Reading is strict: every member required, no
// unknown or repeated member, `result` anywhere in a reply, and the generic
// array forms accepted as well.
//
// The members that a message's authentication code covers are declared once,
// as the record the message extends with its `mac_hex`; authentication.h
// computes codes over exactly those values.
//
// Plain values; safe to share read-only between threads.
#ifndef CORVANE_MANAGER_NETWORK_WIRE_H
#define CORVANE_MANAGER_NETWORK_WIRE_H

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "durable/error.h"
#include "durable/snapshot.h"
#include "json_record.h"
#include "lib/error.h"

namespace corvane_manager_network_lab {

// Carried in every request and in front of every authenticated byte string.
inline constexpr std::string_view PROTOCOL = "corvane-manager-network-lab/1";

// The members of a request that its code covers, in order.
struct RequestFields {
  std::string protocol;
  std::string source_replica_id;
  std::string destination_replica_id;
  std::string operation_id;  // chosen by the sender for this push
  std::string nonce;         // this attempt; both sides' audit events carry it
  corvane_manager_ha_lab::durable::Snapshot snapshot;

  friend bool operator==(const RequestFields&, const RequestFields&) = default;
};

struct WireRequest : RequestFields {
  std::string mac_hex;  // 64 lowercase hexadecimal digits

  friend bool operator==(const WireRequest&, const WireRequest&) = default;
};

// What ties a signed reply to its request: who answers whom, for which push
// and attempt, and the digest of the request bytes the server received.
struct ReplyBinding {
  std::string source_replica_id;  // the serving replica
  std::string destination_replica_id;
  std::string operation_id;
  std::string nonce;
  std::string request_sha256;  // of the request body exactly as the server received it

  friend bool operator==(const ReplyBinding&, const ReplyBinding&) = default;
};

// The members of an "imported" reply that its code covers, in order.
struct ImportedReplyFields : ReplyBinding {
  std::uint64_t inserted = 0;  // facts the import added to the server's history
  std::uint64_t history_len = 0;
  std::string receipt_operation_id;
  std::string receipt_sha256;
  bool replayed = false;  // an earlier identical import; nothing changed

  friend bool operator==(const ImportedReplyFields&, const ImportedReplyFields&) = default;
};

// A signed confirmation of a durable import.
struct ImportedReply : ImportedReplyFields {
  std::string mac_hex;

  friend bool operator==(const ImportedReply&, const ImportedReply&) = default;
};

// The members of a "refused" reply that its code covers, in order.
struct RefusedReplyFields : ReplyBinding {
  corvane_manager_ha_lab::durable::RefusalReason reason =
      corvane_manager_ha_lab::durable::RefusalReason::InvalidRequest;

  friend bool operator==(const RefusedReplyFields&, const RefusedReplyFields&) = default;
};

// A signed refusal.
struct RefusedReply : RefusedReplyFields {
  std::string mac_hex;

  friend bool operator==(const RefusedReply&, const RefusedReply&) = default;
};

// Unsigned: it carries no authority and has no code.
struct DiagnosticReply {
  std::string server_replica_id;  // as the server claims it
  ErrorCategory category = ErrorCategory::Unavailable;
  std::string detail;

  friend bool operator==(const DiagnosticReply&, const DiagnosticReply&) = default;
};

struct WireReply {
  using Variant = std::variant<ImportedReply, RefusedReply, DiagnosticReply>;
  Variant value;

  friend bool operator==(const WireReply&, const WireReply&) = default;
};

// The canonical JSON of a message: its frame body. A body longer than one
// frame may carry is refused with "message exceeds the fixed frame limit"
// (Malformed), and nothing is to be sent.
[[nodiscard]] std::expected<std::string, Error> encode(const WireRequest& request);
[[nodiscard]] std::expected<std::string, Error> encode(const WireReply& reply);

// Reads a reply body. Every reading failure is "invalid network message"
// (Malformed); the reader's own message is not passed on.
[[nodiscard]] std::expected<WireReply, Error> decode(std::string_view body);

// The member table of a signed message: the members its code covers (the
// record `Fields` it extends), then `mac_hex`.
template <class Message, class Fields>
constexpr auto signed_message_fields() {
  return corvane_manager_ha_lab::json::extended_fields<Message, Fields>(
      std::tuple{corvane_manager_ha_lab::json::field("mac_hex", &Message::mac_hex)});
}

}  // namespace corvane_manager_network_lab

namespace corvane_manager_ha_lab::json {

template <>
struct Record<corvane_manager_network_lab::RequestFields> {
  using T = corvane_manager_network_lab::RequestFields;
  static constexpr std::string_view name = "RequestFields";
  static constexpr auto fields =
      std::tuple{field("protocol", &T::protocol),
                 field("source_replica_id", &T::source_replica_id),
                 field("destination_replica_id", &T::destination_replica_id),
                 field("operation_id", &T::operation_id),
                 field("nonce", &T::nonce),
                 field("snapshot", &T::snapshot)};
};

template <>
struct Record<corvane_manager_network_lab::WireRequest> {
  using T = corvane_manager_network_lab::WireRequest;
  static constexpr std::string_view name = "WireRequest";
  static constexpr auto fields = corvane_manager_network_lab::signed_message_fields<
      T, corvane_manager_network_lab::RequestFields>();
};

template <>
struct Record<corvane_manager_network_lab::ReplyBinding> {
  using T = corvane_manager_network_lab::ReplyBinding;
  static constexpr std::string_view name = "ReplyBinding";
  static constexpr auto fields =
      std::tuple{field("source_replica_id", &T::source_replica_id),
                 field("destination_replica_id", &T::destination_replica_id),
                 field("operation_id", &T::operation_id), field("nonce", &T::nonce),
                 field("request_sha256", &T::request_sha256)};
};

template <>
struct Record<corvane_manager_network_lab::ImportedReplyFields> {
  using T = corvane_manager_network_lab::ImportedReplyFields;
  static constexpr std::string_view name = "ImportedReplyFields";
  static constexpr auto fields = extended_fields<T, corvane_manager_network_lab::ReplyBinding>(
      std::tuple{field("inserted", &T::inserted), field("history_len", &T::history_len),
                 field("receipt_operation_id", &T::receipt_operation_id),
                 field("receipt_sha256", &T::receipt_sha256), field("replayed", &T::replayed)});
};

template <>
struct Record<corvane_manager_network_lab::ImportedReply> {
  using T = corvane_manager_network_lab::ImportedReply;
  static constexpr std::string_view name = "ImportedReply";
  static constexpr auto fields = corvane_manager_network_lab::signed_message_fields<
      T, corvane_manager_network_lab::ImportedReplyFields>();
};

template <>
struct Record<corvane_manager_network_lab::RefusedReplyFields> {
  using T = corvane_manager_network_lab::RefusedReplyFields;
  static constexpr std::string_view name = "RefusedReplyFields";
  static constexpr auto fields = extended_fields<T, corvane_manager_network_lab::ReplyBinding>(
      std::tuple{field("reason", &T::reason)});
};

template <>
struct Record<corvane_manager_network_lab::RefusedReply> {
  using T = corvane_manager_network_lab::RefusedReply;
  static constexpr std::string_view name = "RefusedReply";
  static constexpr auto fields = corvane_manager_network_lab::signed_message_fields<
      T, corvane_manager_network_lab::RefusedReplyFields>();
};

template <>
struct Record<corvane_manager_network_lab::DiagnosticReply> {
  using T = corvane_manager_network_lab::DiagnosticReply;
  static constexpr std::string_view name = "DiagnosticReply";
  static constexpr auto fields =
      std::tuple{field("server_replica_id", &T::server_replica_id), field("category", &T::category),
                 field("detail", &T::detail)};
};

template <>
struct Tagged<corvane_manager_network_lab::WireReply> {
  static constexpr std::string_view name = "WireReply";
  static constexpr std::string_view tag = "result";
  static constexpr auto alternatives =
      std::tuple{alternative<corvane_manager_network_lab::ImportedReply>("imported"),
                 alternative<corvane_manager_network_lab::RefusedReply>("refused"),
                 alternative<corvane_manager_network_lab::DiagnosticReply>("diagnostic")};
  static constexpr bool array_form = true;
  static constexpr auto value = &corvane_manager_network_lab::WireReply::value;
};

}  // namespace corvane_manager_ha_lab::json

#endif
