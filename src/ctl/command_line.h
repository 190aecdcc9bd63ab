// The command line of corvane-managerctl: its commands, their flags, the
// global flags, and the help texts.
//
// Most commands are the control requests' own declarations: one command per
// operation text of `Control`, one flag per member of that operation's record
// ("--operation-id" for `operation_id`), every one required. `metrics` is the
// client's own: it asks for several documents and renders them. Switches
// such as `status --table` take no value and change only how the answer is
// printed.
//
// Pure; the command table is built once and read only.
#ifndef CORVANE_MANAGERD_CTL_COMMAND_LINE_H
#define CORVANE_MANAGERD_CTL_COMMAND_LINE_H

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/control.h"

namespace corvane_manager_resident_lab::ctl {

// How long the whole run may take unless --timeout says otherwise. The
// daemon answers within a quarter of a second once it accepts the
// connection, but it serves one client at a time.
inline constexpr std::chrono::seconds DEFAULT_TIMEOUT{10};
// The longest --timeout accepted.
inline constexpr std::chrono::hours MAX_TIMEOUT{24};

struct Switch {
  std::string_view flag;
  std::string_view about;
};

struct Command {
  std::string_view name;
  std::string_view about;
  std::vector<std::string> flags;  // each takes a value
  std::size_t required = 0;        // the first `required` flags must be given
  std::vector<Switch> switches;    // each optional, without a value
  // Builds the request from the flags' values, in the order of `flags`
  // (nothing for an optional flag left out); the error says which value
  // is not of its flag's kind. Null for a command of the client's own.
  std::expected<Control, std::string> (*build)(
      const std::vector<std::optional<std::string>>& values) = nullptr;
};

// Every command, the control operations first in declared order.
const std::vector<Command>& commands();

struct Invocation {
  std::string socket;
  std::chrono::milliseconds timeout = DEFAULT_TIMEOUT;
  const Command* command = nullptr;
  std::vector<std::optional<std::string>> values;  // in the order of command->flags
  std::optional<Control> control;                  // built from them, for an operation
  std::set<std::string, std::less<>> switches;

  bool has(std::string_view flag) const { return switches.contains(flag); }
};

// --help: of one command when one was named, else of the whole program.
struct HelpWanted {
  const Command* command = nullptr;
};

// Reads the arguments (without the program name). The error is one line
// saying what is wrong.
[[nodiscard]] std::expected<std::variant<HelpWanted, Invocation>, std::string> parse(
    const std::vector<std::string>& arguments);

// The program's usage: the command lines, every command with its flags,
// the global flags and the exit statuses.
std::string usage();

// One command's usage, flags and switches.
std::string usage(const Command& command);

}  // namespace corvane_manager_resident_lab::ctl

#endif
