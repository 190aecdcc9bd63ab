// The control socket's request (`Control`) and its fixed answer documents.
//
// A request is one JSON object tagged by its member "operation", which may
// stand anywhere among the members, or the generic array form: the operation
// name followed by that operation's members in declared order. Everything
// else is refused: unknown or repeated members, a missing member, a
// non-string value, an operation name in any other letter case.
//
// Plain values; safe to share read-only between threads.
#ifndef CORVANE_MANAGERD_CONTROL_H
#define CORVANE_MANAGERD_CONTROL_H

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "json_record.h"

namespace corvane_manager_resident_lab {

// Requests and responses on the control socket are each bounded to this.
inline constexpr std::size_t CONTROL_BOUND = 32'768;

inline constexpr std::string_view BOUND_EXCEEDED = R"({"error":"control request bound exceeded"})";
inline constexpr std::string_view INVALID_REQUEST = R"({"error":"invalid typed control request"})";
inline constexpr std::string_view STATUS_UNAVAILABLE = R"({"error":"status_unavailable"})";
inline constexpr std::string_view SHUTDOWN_REQUESTED = R"({"shutdown_requested":true})";
inline constexpr std::string_view APPEND_REFUSED = R"({"error":"append_observation_refused"})";
inline constexpr std::string_view APPEND_BUSY = R"({"error":"append_observation_busy"})";
inline constexpr std::string_view APPEND_UNCERTAIN = R"({"error":"append_observation_uncertain"})";
inline constexpr std::string_view RESPONSE_TOO_LONG =
    R"({"error":"control response exceeds bound"})";

struct StatusRequest {
  friend bool operator==(const StatusRequest&, const StatusRequest&) = default;
};

struct ShutdownRequest {
  friend bool operator==(const ShutdownRequest&, const ShutdownRequest&) = default;
};

struct ScrubStatusRequest {
  friend bool operator==(const ScrubStatusRequest&, const ScrubStatusRequest&) = default;
};

struct AppendObservationRequest {
  std::string operation_id;
  std::string scope;
  std::string subject;
  std::string value;
  // The exclusive resource (an exclusive service) the observation concerns,
  // and whether it claims it; absent: none, and no claim. A request that
  // leaves both out is the observation it always was.
  std::optional<std::string> exclusive_resource = std::nullopt;
  std::optional<bool> active_claim = std::nullopt;

  friend bool operator==(const AppendObservationRequest&,
                         const AppendObservationRequest&) = default;
};

struct Control {
  std::variant<StatusRequest, ShutdownRequest, AppendObservationRequest, ScrubStatusRequest>
      request;

  // Parses one request; the error is the reader's message.
  [[nodiscard]] static std::expected<Control, std::string> parse(std::string_view bytes);

  friend bool operator==(const Control&, const Control&) = default;
};

}  // namespace corvane_manager_resident_lab

namespace corvane_manager_ha_lab::json {

template <>
struct Record<corvane_manager_resident_lab::StatusRequest> {
  static constexpr std::string_view name = "StatusRequest";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Record<corvane_manager_resident_lab::ShutdownRequest> {
  static constexpr std::string_view name = "ShutdownRequest";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Record<corvane_manager_resident_lab::ScrubStatusRequest> {
  static constexpr std::string_view name = "ScrubStatusRequest";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Record<corvane_manager_resident_lab::AppendObservationRequest> {
  using T = corvane_manager_resident_lab::AppendObservationRequest;
  static constexpr std::string_view name = "AppendObservationRequest";
  // Requests written before an observation could claim a resource stay valid.
  static constexpr std::size_t omittable_tail = 2;
  static constexpr auto fields = std::tuple{field("operation_id", &T::operation_id),
                                            field("scope", &T::scope),
                                            field("subject", &T::subject),
                                            field("value", &T::value),
                                            field("exclusive_resource", &T::exclusive_resource),
                                            field("active_claim", &T::active_claim)};
};

// Written as one object, "operation" first.
template <>
struct Tagged<corvane_manager_resident_lab::Control> {
  static constexpr std::string_view name = "Control";
  static constexpr std::string_view tag = "operation";
  static constexpr auto alternatives = std::tuple{
      alternative<corvane_manager_resident_lab::StatusRequest>("status"),
      alternative<corvane_manager_resident_lab::ShutdownRequest>("shutdown"),
      alternative<corvane_manager_resident_lab::AppendObservationRequest>("append_observation"),
      alternative<corvane_manager_resident_lab::ScrubStatusRequest>("scrub_status")};
  static constexpr bool array_form = true;
  static constexpr auto value = &corvane_manager_resident_lab::Control::request;
};

}  // namespace corvane_manager_ha_lab::json

#endif
