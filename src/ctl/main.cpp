// corvane-managerctl: sends one request to a replica's control socket and
// prints the daemon's answer, for operators and scripts.
//
// Its commands and flags are the control requests' own declarations: one
// command per operation text of `Control`, one flag per member of that
// operation's record ("--operation-id" for `operation_id`). Only a whole
// answer, one complete JSON document, is printed.
//
// Single-threaded; one connection per run.
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ctl/init_group.h"
#include "ctl/report.h"
#include "json_record.h"
#include "json_value.h"
#include "lib/control.h"
#include "lib/socket_address.h"
#include "os_error.h"
#include "socket_io.h"
#include "unique_fd.h"

namespace {

namespace json = corvane_manager_ha_lab::json;
namespace net = corvane_manager_network_lab;
using corvane_manager_ha_lab::durable::os_error_text;
using corvane_manager_ha_lab::durable::UniqueFd;
using corvane_manager_resident_lab::Control;
using corvane_manager_resident_lab::CONTROL_BOUND;

using Requests = decltype(Control::request);
constexpr std::size_t OPERATION_COUNT = std::variant_size_v<Requests>;

// What each operation does, in declared order, for --help.
constexpr std::array<std::pair<std::string_view, std::string_view>, OPERATION_COUNT> ABOUT = {{
    {"status", "the replica's status document"},
    {"shutdown", "asks the daemon to stop"},
    {"append_observation",
     "appends one observation; only the configured observation writer may\n"
     "do this. Retry an \"append_observation_uncertain\" answer with the same\n"
     "--operation-id."},
    {"scrub_status",
     "when the store was last scrubbed (its whole contents proven) and what\n"
     "that found"},
}};

constexpr bool describes_each_operation() {
  for (std::size_t i = 0; i < OPERATION_COUNT; ++i) {
    if (ABOUT[i].first != json::tag_texts<Control>[i]) return false;
  }
  return true;
}
static_assert(describes_each_operation(), "one description per operation, in declared order");

// Shorter command names, each standing for an operation.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> ALIASES = {{
    {"append", "append_observation"},
}};

// How long the whole exchange may take. The daemon answers within a quarter
// of a second once it accepts the connection, but it serves one client at a
// time.
constexpr std::chrono::seconds ANSWER_WAIT{10};

// One command: an operation of `Control`, its flags in declared order, and
// how to build the request from their values, given in that order.
struct Command {
  std::string_view operation;
  std::vector<std::string> flags;
  Control (*build)(std::vector<std::string> values);
};

std::string flag_of(std::string_view member) {
  std::string flag = "--";
  for (const char c : member) flag += c == '_' ? '-' : c;
  return flag;
}

template <std::size_t I>
std::vector<std::string> flags_of() {
  using Request = std::variant_alternative_t<I, Requests>;
  return std::apply([](const auto&... f) { return std::vector<std::string>{flag_of(f.name)...}; },
                    json::Record<Request>::fields);
}

template <std::size_t I>
Control build(std::vector<std::string> values) {
  using Request = std::variant_alternative_t<I, Requests>;
  Request request{};
  [[maybe_unused]] std::size_t next = 0;
  std::apply(
      [&](const auto&... f) {
        static_assert(
            (std::is_same_v<std::remove_cvref_t<decltype(request.*(f.member))>, std::string> &&
             ...),
            "a command-line value is text: every member must be a string");
        ((request.*(f.member) = std::move(values[next++])), ...);
      },
      json::Record<Request>::fields);
  return Control{Requests(std::in_place_index<I>, std::move(request))};
}

template <std::size_t... I>
std::vector<Command> commands(std::index_sequence<I...>) {
  return {Command{json::tag_texts<Control>[I], flags_of<I>(), &build<I>}...};
}

std::vector<Command> commands() { return commands(std::make_index_sequence<OPERATION_COUNT>{}); }

std::string usage(const std::vector<Command>& commands) {
  std::string out =
      "usage: corvane-managerctl --socket PATH COMMAND [--FLAG VALUE]...\n"
      "       corvane-managerctl --help\n"
      "       corvane-managerctl keygen | init-group | report ...  (each with --help)\n"
      "\n"
      "Sends one request to a corvane-managerd control socket and prints the answer\n"
      "followed by a newline. Only a whole answer (one JSON document) is printed.\n"
      "Exits 0 when a whole answer arrived; 1 when none did, when it was cut short,\n"
      "or when the daemon could not be reached (the reason goes to standard error);\n"
      "2 on a usage error.\n"
      "\n"
      "Commands, each with all of its flags:\n";
  for (std::size_t i = 0; i < commands.size(); ++i) {
    out += "  " + std::string(commands[i].operation);
    for (const std::string& flag : commands[i].flags) out += " " + flag + " VALUE";
    out += "\n";
    std::string_view about = ABOUT[i].second;
    while (!about.empty()) {
      const std::size_t end = std::min(about.find('\n'), about.size());
      out += "      " + std::string(about.substr(0, end)) + "\n";
      about.remove_prefix(std::min(end + 1, about.size()));
    }
    for (const auto& [alias, operation] : ALIASES) {
      if (operation == commands[i].operation)
        out += "      (also \"" + std::string(alias) + "\")\n";
    }
  }
  return out;
}

struct Invocation {
  std::string socket;
  Control control;
};
struct HelpWanted {};

const Command* find_command(const std::vector<Command>& commands, std::string_view name) {
  for (const auto& [alias, operation] : ALIASES) {
    if (name == alias) name = operation;
  }
  for (const Command& command : commands) {
    if (command.operation == name) return &command;
  }
  return nullptr;
}

[[nodiscard]] std::expected<std::variant<HelpWanted, Invocation>, std::string> parse(
    const std::vector<Command>& commands, const std::vector<std::string>& arguments) {
  std::optional<std::string> socket;
  const Command* command = nullptr;
  std::map<std::string, std::string> values;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--help" || a == "-h") return HelpWanted{};
    if (a.starts_with("--")) {
      if (i + 1 == arguments.size()) return std::unexpected(a + " needs a value");
      const std::string& value = arguments[++i];
      if (a == "--socket") {
        if (socket) return std::unexpected(std::string("--socket given twice"));
        socket = value;
      } else if (!values.emplace(a, value).second) {
        return std::unexpected(a + " given twice");
      }
    } else if (const Command* named = find_command(commands, a)) {
      if (command) return std::unexpected(std::string("only one command per run"));
      command = named;
    } else {
      return std::unexpected("unknown command " + json::quote(a));
    }
  }
  if (!socket) return std::unexpected(std::string("--socket required"));
  if (!command) return std::unexpected(std::string("a command is required"));
  const std::string operation(command->operation);
  for (const auto& [flag, value] : values) {
    if (std::find(command->flags.begin(), command->flags.end(), flag) == command->flags.end()) {
      return std::unexpected(flag + " is not a flag of " + operation);
    }
  }
  std::vector<std::string> ordered;
  for (const std::string& flag : command->flags) {
    const auto given = values.find(flag);
    if (given == values.end()) return std::unexpected(operation + " needs " + flag);
    ordered.push_back(given->second);
  }
  return Invocation{*socket, command->build(std::move(ordered))};
}

// Why a step of the exchange failed: the deadline once it has passed,
// otherwise the step's own error.
std::unexpected<std::string> failed(std::string_view step, const net::Error& error,
                                    net::Deadline deadline) {
  if (net::Clock::now() >= deadline) {
    return std::unexpected("no whole answer within " + std::to_string(ANSWER_WAIT.count()) +
                           " seconds");
  }
  return std::unexpected(std::string(step) + ": " + error.text());
}

// Sends the request, ends the sending side, and reads the answer to its
// end, all within ANSWER_WAIT. Only one whole JSON document is an answer.
[[nodiscard]] std::expected<std::string, std::string> ask_daemon(const std::string& path,
                                                                 const std::string& request) {
  const net::Deadline deadline = net::Clock::now() + ANSWER_WAIT;
  const std::string cannot_connect = "cannot connect to " + path;
  auto address = net::UnixSocketAddress::at(path);
  if (!address) return std::unexpected(cannot_connect + ": " + address.error().text());
  const UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connection.valid()) return std::unexpected("socket: " + os_error_text(errno));
  const int fd = connection.get();
  // A daemon whose listen queue is full keeps the connect waiting for as
  // long as the send timeout allows.
  if (auto ok = net::set_timeout(fd, net::SocketTimeout::Send, ANSWER_WAIT); !ok) {
    return std::unexpected("setsockopt: " + ok.error().text());
  }
  if (::connect(fd, address->get(), address->size()) != 0) {
    return std::unexpected(cannot_connect + ": " + os_error_text(errno));
  }
  std::uint64_t sent = 0;
  if (auto ok = net::send_all_before(fd, request, deadline, "deadline passed", sent); !ok) {
    return failed("cannot send the request", ok.error(), deadline);
  }
  if (::shutdown(fd, SHUT_WR) != 0) return std::unexpected("shutdown: " + os_error_text(errno));
  std::array<char, 4096> buffer;
  auto answer = net::receive_to_end_before(fd, buffer, CONTROL_BOUND, deadline, "deadline passed");
  if (!answer) return failed("cannot read the answer", answer.error(), deadline);
  if (answer->empty()) return std::unexpected(std::string("no answer from the daemon"));
  if (auto document = json::parse(*answer); !document) {
    return std::unexpected("the answer was cut short or is not JSON (" +
                           std::to_string(answer->size()) + " bytes): " + document.error().text());
  }
  return std::move(*answer);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Commands that work on files, not on a daemon: named first, before any flag.
  namespace ctl = corvane_manager_resident_lab::ctl;
  const std::vector<std::string_view> rest(arguments.begin() + (argc > 1 ? 1 : 0), arguments.end());
  if (argc > 1 && arguments[0] == "keygen") return ctl::run_keygen(rest, std::cout, std::cerr);
  if (argc > 1 && arguments[0] == "init-group")
    return ctl::run_init_group(rest, std::cout, std::cerr);
  if (argc > 1 && arguments[0] == "report")
    return ctl::run_report(rest, std::cin, std::cout, std::cerr);
  const std::vector<Command> known = commands();
  auto parsed = parse(known, arguments);
  if (!parsed) {
    std::cerr << "corvane-managerctl: " << parsed.error() << "\n\n" << usage(known);
    return 2;
  }
  const auto* invocation = std::get_if<Invocation>(&*parsed);
  if (invocation == nullptr) {
    std::cout << usage(known);
    return 0;
  }
  auto answer = ask_daemon(invocation->socket, json::to_json(invocation->control));
  if (!answer) {
    std::cerr << "corvane-managerctl: " << answer.error() << '\n';
    return 1;
  }
  std::cout << *answer << '\n' << std::flush;
  return 0;
}
