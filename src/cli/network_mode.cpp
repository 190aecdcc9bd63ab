/*
 * Checks the CORVANE_MANAGER_NETWORK_MODE value at two strengths. Both forms refuse a set value
 * that is not valid UTF-8 or not one of the two known words. The lenient form accepts everything
 * else, unset included, while the strict form also refuses unless the value is exactly the
 * enabling word. The environment readers pass the variable to the pure forms.
 */
#include "cli/network_mode.h"

#include <cstdlib>

#include "utf8.h"

namespace corvane_manager_resident_lab::cli {

namespace {
constexpr const char* ENABLED = "authenticated-static-peers";
constexpr const char* DISABLED = "disabled";
constexpr const char* UNSUPPORTED = "unsupported CORVANE_MANAGER_NETWORK_MODE";
constexpr const char* NOT_ENABLED =
    "runtime networking disabled; set CORVANE_MANAGER_NETWORK_MODE=authenticated-static-peers "
    "explicitly";

bool known(const std::string& value) {
  return corvane_manager_ha_lab::is_valid_utf8(value) && (value == ENABLED || value == DISABLED);
}
}  // namespace

[[nodiscard]] std::expected<void, std::string> lenient_network_mode_value(
    const std::optional<std::string>& value) {
  if (value && !known(*value)) return std::unexpected(std::string(UNSUPPORTED));
  return {};
}

[[nodiscard]] std::expected<void, std::string> strict_network_mode_value(
    const std::optional<std::string>& value) {
  if (value && !known(*value)) return std::unexpected(std::string(UNSUPPORTED));
  // Unset or "disabled" reaches here and gets the hint to enable. The unknown-value test runs
  // first, so a value like "on" reports UNSUPPORTED, not this hint.
  if (!value || *value != ENABLED) return std::unexpected(std::string(NOT_ENABLED));
  return {};
}

std::optional<std::string> network_mode_from_environment() {
  // A set but empty variable becomes "", which matches neither word and so is unsupported.
  const char* value = std::getenv(NETWORK_MODE_VARIABLE);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

[[nodiscard]] std::expected<void, std::string> lenient_network_mode() {
  return lenient_network_mode_value(network_mode_from_environment());
}

[[nodiscard]] std::expected<void, std::string> require_network_mode() {
  return strict_network_mode_value(network_mode_from_environment());
}

}  // namespace corvane_manager_resident_lab::cli
