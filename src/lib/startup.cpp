/*
 * Drives one process start. start answers --version or --help alone, parses the options, checks
 * and reads the configuration file under a size cap, and picks the state directory. Inspection
 * then validates its paths and prints the store's read-only view. The resident path picks the
 * runtime directory, validates paths, configuration and network mode, and either stops for
 * --validate-config or calls run. main turns the result into one printed line and an exit status;
 * every failure travels as text, never printed inside start.
 */
#include "lib/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "cli/network_mode.h"
#include "cli/options.h"
#include "cli/path_trust.h"
#include "durable/inspect.h"
#include "lib/run.h"
#include "os_error.h"
#include "unique_fd.h"

namespace corvane_manager_resident_lab {

namespace {

using corvane_manager_ha_lab::durable::os_error_text;
using corvane_manager_ha_lab::durable::UniqueFd;

// Reads errno, so call it right after the failing system call, before anything else can change it.
std::unexpected<std::string> os_failure() { return std::unexpected(os_error_text(errno)); }

// The canonical inspection of the configured store as one compact JSON
// line. It reads a private copy of the store's files: no lock, no network
// mode, and the store itself is never opened.
[[nodiscard]] std::expected<std::string, std::string> inspect_store(
    const Configuration& configuration) {
  const auto& network = configuration.network;
  auto inspection = corvane_manager_ha_lab::durable::inspect_read_only(
      network.database_path, network.manager, network.replica_id);
  if (!inspection) return std::unexpected(inspection.error().text());
  return corvane_manager_ha_lab::json::to_json(*inspection);
}

}  // namespace

[[nodiscard]] std::expected<std::string, std::string> read_configuration_bytes(
    const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link as the last path component; O_CLOEXEC keeps the descriptor
  // from child processes.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.valid()) return os_failure();
  std::string bytes;
  char buffer[64 * 1024];
  // Reads at most one byte past the cap: each read asks for the remaining room plus one. With the
  // 1048576-byte cap, after sixteen full 65536-byte buffers, want is 1, so a file of exactly the
  // cap reads fully and ends on a zero read.
  while (bytes.size() <= MAX_CONFIGURATION_BYTES) {
    const std::size_t want = std::min(sizeof buffer, MAX_CONFIGURATION_BYTES + 1 - bytes.size());
    const ssize_t got = ::read(file.get(), buffer, want);
    if (got < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      return os_failure();
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  // Only a file longer than the cap reaches cap plus one bytes.
  if (bytes.size() > MAX_CONFIGURATION_BYTES) {
    return std::unexpected(std::string("configuration exceeds 1 MiB"));
  }
  return bytes;
}

[[nodiscard]] std::expected<std::string, std::string> start(
    const std::vector<std::string>& arguments) {
  // Only a lone argument counts; --version among other flags goes to the parser.
  if (arguments.size() == 1 && arguments[0] == "--version") return std::string(VERSION_LINE);
  if (arguments.size() == 1 && arguments[0] == "--help") return std::string(USAGE_TEXT);

  auto options = cli::parse(arguments);
  if (!options) return std::unexpected(options.error());
  if (auto trusted = cli::trusted_file(options->config, false); !trusted) {
    return std::unexpected(trusted.error());
  }
  auto bytes = read_configuration_bytes(options->config);
  if (!bytes) return std::unexpected(bytes.error());
  auto configuration = Configuration::read(*bytes);
  if (!configuration) return std::unexpected(configuration.error());

  std::string state_dir;
  if (options->state_dir) {
    state_dir = *options->state_dir;
  } else {
    // Without --state-dir the store path's parent is used; a path with no parent fails.
    auto parent = cli::parent_directory(configuration->network.database_path);
    if (!parent) return std::unexpected(std::string("state directory missing"));
    state_dir = *parent;
  }

  const cli::DeclaredPaths declared{configuration->network.database_path,
                                    configuration->control_socket};
  // Inspection returns here: it needs no runtime directory and skips the resident mode's
  // configuration and network-mode checks.
  if (options->inspect_store) {
    if (auto ok = cli::validate_inspection_paths(declared, state_dir); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = Configuration::validate_inspection(*configuration); !ok) {
      return std::unexpected(ok.error());
    }
    return inspect_store(*configuration);
  }

  std::string runtime_dir;
  if (options->runtime_dir) {
    runtime_dir = *options->runtime_dir;
  } else {
    auto parent = cli::parent_directory(configuration->control_socket);
    if (!parent) return std::unexpected(std::string("runtime directory missing"));
    runtime_dir = *parent;
  }
  if (auto ok = cli::validate_paths(declared, state_dir, runtime_dir); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = Configuration::validate(*configuration); !ok) return std::unexpected(ok.error());
  // Comes after every other check, so --validate-config also fails when the network mode does not
  // pass.
  if (auto ok = cli::lenient_network_mode(); !ok) return std::unexpected(ok.error());
  if (options->validate_config) return std::string(VALIDATE_CONFIG_LINE);

  // run blocks until a control shutdown; success gives an empty string.
  if (auto ok = run(std::move(*configuration)); !ok) return std::unexpected(ok.error());
  return std::string();
}

int main(const std::vector<std::string>& arguments) {
  auto outcome = start(arguments);
  if (!outcome) {
    std::cerr << "resident refused: " << outcome.error() << '\n' << std::flush;
    return 1;
  }
  // The resident mode's empty result prints nothing.
  if (!outcome->empty()) std::cout << *outcome << '\n' << std::flush;
  return 0;
}

}  // namespace corvane_manager_resident_lab
