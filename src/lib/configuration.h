// The daemon configuration file: the replica's network configuration plus the
// control socket, the permitted observation writer and the timing and
// concurrency limits.
//
// Read once at start-up and never changed; workers get their own copies.
#ifndef CORVANE_MANAGERD_CONFIGURATION_H
#define CORVANE_MANAGERD_CONFIGURATION_H

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json_record.h"
#include "lib/configuration_file.h"

namespace corvane_manager_resident_lab {

inline constexpr std::uint64_t DEFAULT_KEEPALIVE_MS = 60'000;
inline constexpr std::uint64_t MAX_KEEPALIVE_MS = 3'600'000;

struct Configuration {
  corvane_manager_network_lab::ConfigurationFile network;
  std::string control_socket;
  std::uint32_t observation_writer_uid = 0;
  std::uint64_t interval_ms = 0;
  std::uint64_t max_backoff_ms = 0;
  std::uint64_t incoming_workers = 0;
  // How long a peer with nothing new to receive may go without a push;
  // DEFAULT_KEEPALIVE_MS when the file leaves it out.
  std::optional<std::uint64_t> keepalive_ms;

  std::uint64_t keepalive() const { return keepalive_ms.value_or(DEFAULT_KEEPALIVE_MS); }

  // Parses the configuration file's contents; the error is the reader's
  // message with the member, line and column.
  [[nodiscard]] static std::expected<Configuration, std::string> read(std::string_view text);

  // Identities, scopes, topology and the local replica: enough to inspect a store.
  [[nodiscard]] static std::expected<void, std::string> validate_inspection(
      const Configuration& configuration);

  // Everything the configuration check and the resident mode require of the
  // configuration itself, without looking at the file system: what a
  // configuration must satisfy before it is written anywhere.
  [[nodiscard]] static std::expected<void, std::string> validate_settings(
      const Configuration& configuration);

  // `validate_settings`, and the control socket's parent a private directory.
  [[nodiscard]] static std::expected<void, std::string> validate(
      const Configuration& configuration);

  friend bool operator==(const Configuration&, const Configuration&) = default;
};

// 1 to 128 bytes of ASCII letters, digits, '-', '.', ':' and '_'.
[[nodiscard]] std::expected<void, std::string> validate_control_token(std::string_view text);

// Tokens joined by single '/', none of them "." or "..", at most 128 bytes.
[[nodiscard]] std::expected<void, std::string> validate_control_scope(std::string_view text);

}  // namespace corvane_manager_resident_lab

namespace corvane_manager_ha_lab::json {

template <>
struct Record<corvane_manager_resident_lab::Configuration> {
  using C = corvane_manager_resident_lab::Configuration;
  static constexpr std::string_view name = "Configuration";
  // Arrays written before `keepalive_ms` existed stay valid.
  static constexpr std::size_t omittable_tail = 1;
  static constexpr auto fields =
      std::tuple{field("network", &C::network),
                 field("control_socket", &C::control_socket),
                 field("observation_writer_uid", &C::observation_writer_uid),
                 field("interval_ms", &C::interval_ms),
                 field("max_backoff_ms", &C::max_backoff_ms),
                 field("incoming_workers", &C::incoming_workers),
                 field("keepalive_ms", &C::keepalive_ms)};
};

}  // namespace corvane_manager_ha_lab::json

#endif
