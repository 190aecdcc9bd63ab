// The program's entry sequence: version, command line, configuration file,
// path and configuration checks, and then exactly one mode.
//
// `start` returns what the process should print and its exit status instead of
// printing, so the whole sequence can be driven from tests.
#ifndef CORVANE_MANAGERD_STARTUP_H
#define CORVANE_MANAGERD_STARTUP_H

#include <expected>
#include <string>
#include <vector>

#include "lib/configuration.h"

namespace corvane_manager_resident_lab {

inline constexpr const char* VERSION_LINE = "corvane-managerd 0.1.0";
inline constexpr const char* VALIDATE_CONFIG_LINE =
    R"({"configuration_valid":true,"durable_store_checked":false,"network_started":false})";
// What `--help` alone prints: every form of the command line. The last line
// has no newline; the caller ends it as every printed line.
inline constexpr const char* USAGE_TEXT =
    "usage: corvane-managerd --config C --state-dir S --runtime-dir R [--validate-config]\n"
    "       corvane-managerd --config C --state-dir S --inspect-store\n"
    "       corvane-managerd C\n"
    "       corvane-managerd --version\n"
    "       corvane-managerd --help\n"
    "\n"
    "Runs one replica of a replicated manager until a control \"shutdown\".\n"
    "\n"
    "  --config C          the configuration file: one JSON object, at most 1 MiB\n"
    "  --state-dir S       the directory of the store, network.database_path's parent\n"
    "  --runtime-dir R     the directory of the control socket, control_socket's parent\n"
    "  --validate-config   every check of the resident mode, then prints one line and\n"
    "                      exits; opens no store, binds no socket\n"
    "  --inspect-store     prints a read-only inspection of the store as one JSON line,\n"
    "                      also while a daemon uses it; takes no --runtime-dir\n"
    "  C (alone)           the resident mode, with S and R the parents of\n"
    "                      network.database_path and control_socket\n"
    "  --version, --help   alone: the version line, or this text\n"
    "\n"
    "Flags come in any order, each at most once, each value as the next argument.\n"
    "The resident mode starts only with\n"
    "CORVANE_MANAGER_NETWORK_MODE=authenticated-static-peers.\n"
    "\n"
    "Exit status 0 on success; on any failure 1, with one line on standard error:\n"
    "  resident refused: <reason>";
inline constexpr std::size_t MAX_CONFIGURATION_BYTES = 1024 * 1024;

// Reads the configuration file (already checked as trusted): at most 1 MiB.
[[nodiscard]] std::expected<std::string, std::string> read_configuration_bytes(
    const std::string& path);

// Runs the start-up sequence for `arguments` (without the program name).
// `--version` or `--help` alone prints and does nothing else.
// Success carries the line for standard output (empty for the resident
// mode); failure carries the error text for "resident refused: ".
[[nodiscard]] std::expected<std::string, std::string> start(
    const std::vector<std::string>& arguments);

// The process entry: prints, and returns the exit status.
int main(const std::vector<std::string>& arguments);

}  // namespace corvane_manager_resident_lab

#endif
