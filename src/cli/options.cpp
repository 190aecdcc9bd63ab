/*
 * Parses the daemon's argument list into Options in one of two forms. A lone argument that is
 * empty or does not start with '-' is the config path by itself. Anything else is read as flags:
 * each value option takes the next argument, and each option may appear only once. After the scan,
 * cross-checks refuse incompatible modes and missing required paths. The first fault found ends
 * parsing with its own message.
 */
#include "cli/options.h"

#include "utf8.h"

namespace corvane_manager_resident_lab::cli {

namespace {

std::unexpected<std::string> fail(const char* message) {
  return std::unexpected(std::string(message));
}

bool is_value_option(const std::string& a) {
  return a == "--config" || a == "--state-dir" || a == "--runtime-dir";
}

}  // namespace

[[nodiscard]] std::expected<Options, std::string> parse(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return fail("--config required");
  Options options;
  // For example, {"/etc/x.json"} yields config "/etc/x.json" with both directories unset. This
  // branch returns before the UTF-8 check.
  if (arguments.size() == 1 && (arguments[0].empty() || arguments[0][0] != '-')) {
    options.config = arguments[0];
    return options;
  }
  std::optional<std::string> config;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Only flag arguments reach this check; a value is skipped by ++i below, so path values keep
    // raw bytes unchecked.
    if (!corvane_manager_ha_lab::is_valid_utf8(argument)) return fail("invalid flag");
    if (is_value_option(argument)) {
      std::optional<std::string>& target = argument == "--config"      ? config
                                           : argument == "--state-dir" ? options.state_dir
                                                                       : options.runtime_dir;
      if (target) return fail("duplicate option");
      if (i + 1 == arguments.size()) return fail("missing option value");
      const std::string& value = arguments[i + 1];
      // A value beginning with '-' counts as missing, so "--config --state-dir" fails instead of
      // taking a flag as a path. An empty value passes.
      if (!value.empty() && value[0] == '-') return fail("missing option value");
      target = value;
      ++i;
    } else if (argument == "--inspect-store") {
      if (options.inspect_store) return fail("duplicate --inspect-store");
      options.inspect_store = true;
    } else if (argument == "--validate-config") {
      if (options.validate_config) return fail("duplicate --validate-config");
      options.validate_config = true;
    } else {
      return fail("unknown or positional argument in flag mode");
    }
  }
  // The mode conflicts are checked before the required paths, so a conflicting list reports the
  // conflict even when paths are also missing.
  if (options.inspect_store && options.validate_config) {
    return fail("--inspect-store cannot be combined with --validate-config");
  }
  if (options.inspect_store && options.runtime_dir)
    return fail("--inspect-store does not accept --runtime-dir");
  if (!config) return fail("--config required");
  if (!options.state_dir) return fail("--state-dir required");
  // Only --inspect-store may omit the runtime directory; the validation and resident modes both
  // need it.
  if (!options.inspect_store && !options.runtime_dir) return fail("--runtime-dir required");
  options.config = std::move(*config);
  return options;
}

}  // namespace corvane_manager_resident_lab::cli
