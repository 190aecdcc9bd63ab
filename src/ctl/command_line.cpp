/*
 * Builds the control client's command table from the alternatives of Control::request and turns an
 * argument list into either a help request or an Invocation. Each alternative becomes one command:
 * its name comes from json::tag_texts, its flags from the request record's field names, its
 * required count from its non-optional members, and its builder fills the request from flag values
 * in field order. The table is built once by commands(), and find_command, is_switch, parse and
 * both usage texts all read it. parse gathers global flags, one command and loose flag values,
 * checks them against the chosen command, lays the values out in flag order and calls the builder.
 */
#include "ctl/command_line.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "json_record.h"
#include "json_writer.h"

namespace corvane_manager_resident_lab::ctl {

namespace {

namespace json = corvane_manager_ha_lab::json;

using Requests = decltype(Control::request);
// Requests is the variant held by Control::request; each alternative is one operation, and this
// count sizes ABOUT and the command table.
constexpr std::size_t OPERATION_COUNT = std::variant_size_v<Requests>;

// What each operation does, in declared order.
constexpr std::array<std::pair<std::string_view, std::string_view>, OPERATION_COUNT> ABOUT = {{
    {"status", "the replica's status document"},
    {"shutdown", "asks the daemon to stop"},
    {"append_observation",
     "appends one observation; only the configured observation writer may\n"
     "do this. Retry an \"append_observation_uncertain\" answer with the same\n"
     "--operation-id. --exclusive-resource names an exclusive service the\n"
     "observation concerns; --active-claim true claims it."},
    {"scrub_status",
     "when the store was last scrubbed (its whole contents proven) and what\n"
     "that found"},
}};

// Runs at compile time: ABOUT's names must match json::tag_texts<Control> index by index. Adding,
// removing or reordering an alternative without updating ABOUT breaks the build at the
// static_assert below, and fewer initializers leave default entries that fail the comparison.
constexpr bool describes_each_operation() {
  for (std::size_t i = 0; i < OPERATION_COUNT; ++i) {
    if (ABOUT[i].first != json::tag_texts<Control>[i]) return false;
  }
  return true;
}
static_assert(describes_each_operation(), "one description per operation, in declared order");

// Shorter command names, each standing for a command.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> ALIASES = {{
    {"append", "append_observation"},
}};

// Switches of the operations' commands, by command.
const std::vector<Switch> STATUS_SWITCHES = {
    {"--table",
     "a table for people instead of the document: the counters, then one\n"
     "row per peer"},
};

// The client's own commands, after the operations.
Command metrics_command() {
  // No flags, no required count, no switches and no builder, so parse leaves Invocation::control
  // empty for this command.
  return Command{"metrics",
                 "the status and the scrub status in the Prometheus text format, for\n"
                 "node_exporter's textfile collector",
                 {},
                 0,
                 {},
                 nullptr};
}

// Member names become flags by prefixing "--" and turning underscores into dashes: operation_id
// gives --operation-id.
std::string flag_of(std::string_view member) {
  std::string flag = "--";
  for (const char c : member) flag += c == '_' ? '-' : c;
  return flag;
}

// One flag per record field, in field order; build later hands values to fields by the same index,
// so both must walk the fields identically.
template <std::size_t I>
std::vector<std::string> flags_of() {
  using Request = std::variant_alternative_t<I, Requests>;
  return std::apply([](const auto&... f) { return std::vector<std::string>{flag_of(f.name)...}; },
                    json::Record<Request>::fields);
}

// How many of request I's members must be given: those before its
// optional tail.
template <std::size_t I>
constexpr std::size_t required_of() {
  using Request = std::variant_alternative_t<I, Requests>;
  // The fold adds 1 for each member whose type is not an optional, decided at compile time; parse
  // then treats the first that many flags as mandatory.
  return std::apply(
      [](const auto&... f) {
        return (std::size_t{0} + ... +
                (json::detail::IsOptional<
                     std::remove_cvref_t<decltype(std::declval<Request>().*(f.member))>>::value
                     ? 0
                     : 1));
      },
      json::Record<Request>::fields);
}

// A command-line value as member text: a string as given, a yes-or-no as
// "true" or "false".
template <class Member>
std::expected<void, std::string> assign(Member& member, std::string_view flag,
                                        const std::optional<std::string>& value) {
  if constexpr (std::is_same_v<Member, std::string>) {
    member = value.value_or("");
  } else if constexpr (std::is_same_v<Member, std::optional<std::string>>) {
    member = value;
  } else if constexpr (std::is_same_v<Member, std::optional<bool>>) {
    // An absent yes-or-no leaves the member as Request{} made it; any text other than exactly
    // "true" or "false", such as "yes" or "TRUE", is refused.
    if (!value) return {};
    if (*value != "true" && *value != "false") {
      return std::unexpected(flag_of(flag) + " takes true or false");
    }
    member = *value == "true";
  } else {
    // The condition depends on Member, so it fires only if this branch is instantiated, turning an
    // unsupported member type into a compile error.
    static_assert(sizeof(Member) == 0, "a command-line value is text or a yes-or-no");
  }
  return {};
}

// The comma fold runs left to right, so field k receives values[k] as next advances; after the
// first failure, assigned keeps that error and later fields are left untouched. parse supplies one
// value per flag, matching the field count.
template <std::size_t I>
std::expected<Control, std::string> build(const std::vector<std::optional<std::string>>& values) {
  using Request = std::variant_alternative_t<I, Requests>;
  Request request{};
  std::size_t next = 0;
  // A default std::expected<void> holds success, which lets the first field be assigned.
  std::expected<void, std::string> assigned;
  std::apply(
      [&](const auto&... f) {
        ((assigned = assigned ? assign(request.*(f.member), f.name, values.at(next++)) : assigned),
         ...);
      },
      json::Record<Request>::fields);
  if (!assigned) return std::unexpected(assigned.error());
  return Control{Requests(std::in_place_index<I>, std::move(request))};
}

template <std::size_t... I>
std::vector<Command> all_commands(std::index_sequence<I...>) {
  // Expands to one Command per alternative in variant order; switches start empty and are attached
  // by name below.
  std::vector<Command> out = {Command{json::tag_texts<Control>[I],
                                      ABOUT[I].second,
                                      flags_of<I>(),
                                      required_of<I>(),
                                      {},
                                      &build<I>}...};
  for (Command& command : out) {
    if (command.name == "status") command.switches = STATUS_SWITCHES;
  }
  // metrics goes after all operations, which is also its place in the usage listing.
  out.push_back(metrics_command());
  return out;
}

// Aliases are rewritten before the search, so "append" finds append_observation. The returned
// pointer points into the static table and stays valid.
const Command* find_command(std::string_view name) {
  for (const auto& [alias, full] : ALIASES) {
    if (name == alias) name = full;
  }
  for (const Command& command : commands()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

bool is_help(std::string_view argument) { return argument == "--help" || argument == "-h"; }

// A flag that takes no value, for whichever command declares it.
bool is_switch(std::string_view flag) {
  for (const Command& command : commands()) {
    for (const Switch& s : command.switches) {
      if (s.flag == flag) return true;
    }
  }
  return false;
}

// The command a --help is about: the first argument that names one, not
// counting flag values.
HelpWanted help_for(const std::vector<std::string>& arguments) {
  // Help and switch words are skipped, and any other flag skips its value too, so a value that
  // happens to name a command is not taken for one. Example: --socket status --help gives an empty
  // HelpWanted, since status is the socket's value.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (is_help(a) || is_switch(a)) continue;
    if (a.starts_with("--")) {
      ++i;
    } else if (const Command* named = find_command(a)) {
      return HelpWanted{named};
    }
  }
  return HelpWanted{};
}

// A positive count of seconds with at most three decimals, up to MAX_TIMEOUT.
std::expected<std::chrono::milliseconds, std::string> read_timeout(std::string_view text) {
  const auto refused = [&] {
    return std::unexpected("--timeout needs seconds above 0 and at most " +
                           std::to_string(std::chrono::seconds(MAX_TIMEOUT).count()) +
                           ", with at most 3 decimals, not " + json::quote(text));
  };
  // Splits at the first dot. Traces: "0.5" gives 500 ms, and "2.25" gives 2000 + 200 + 50 = 2250
  // ms; "1." and ".5" are refused for an empty part, and a sign fails the digit test.
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // At most six whole digits keep stoll and the multiplication far from overflow.
  if (whole.empty() || whole.size() > 6 || !digits(whole)) return refused();
  if (point != std::string_view::npos && (fraction.empty() || fraction.size() > 3)) {
    return refused();
  }
  // With no point the fraction is empty, which all_of accepts.
  if (!digits(fraction)) return refused();
  std::int64_t ms = std::stoll(std::string(whole)) * 1000;
  std::int64_t scale = 100;
  for (const char c : fraction) {
    ms += (c - '0') * scale;
    scale /= 10;
  }
  const std::chrono::milliseconds timeout(ms);
  // Zero, as in "0.000", is refused, as is anything above MAX_TIMEOUT.
  if (timeout <= std::chrono::milliseconds::zero() || timeout > MAX_TIMEOUT) return refused();
  return timeout;
}

// Prefixes each line with indent and ends it with a newline; a trailing newline adds no extra line
// and empty text adds nothing, which is why also_called can be passed for every command.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    out += std::string(indent) + std::string(text.substr(0, end)) + "\n";
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

// Switches come first in brackets, then flags; the first `required` flags appear bare and the rest
// bracketed.
std::string synopsis(const Command& command) {
  std::string out(command.name);
  for (const Switch& s : command.switches) out += " [" + std::string(s.flag) + "]";
  for (std::size_t i = 0; i < command.flags.size(); ++i) {
    const std::string flag = command.flags[i] + " VALUE";
    out += i < command.required ? " " + flag : " [" + flag + "]";
  }
  return out;
}

std::string also_called(const Command& command) {
  std::string out;
  for (const auto& [alias, full] : ALIASES) {
    if (full == command.name) out += "(also \"" + std::string(alias) + "\")\n";
  }
  return out;
}

constexpr std::string_view GLOBAL_FLAGS =
    "  --socket PATH        the daemon's control socket (required)\n"
    "  --timeout SECONDS    the longest the whole run may take, answer included\n"
    "                       (default 10; decimals allowed, e.g. 0.5)\n"
    "  --help, -h           this text; after a command, that command's usage\n";

constexpr std::string_view EXIT_STATUSES =
    "Exit status:\n"
    "  0  the daemon answered, with a whole JSON document that is not an error\n"
    "  1  the answer could not be written to standard output\n"
    "  2  usage error; nothing was sent\n"
    "  3  no whole answer: the socket could not be reached, the daemon closed\n"
    "     without answering or in the middle of an answer, or the time ran out\n"
    "     (the reason goes to standard error); also an answer that is not the\n"
    "     document --table or metrics reads\n"
    "  4  the daemon answered with an error document, {\"error\":...}\n";

}  // namespace

const std::vector<Command>& commands() {
  // Built once, on first use, as a function-local static; every pointer handed out by find_command
  // points into it.
  static const std::vector<Command> all = all_commands(std::make_index_sequence<OPERATION_COUNT>{});
  return all;
}

std::expected<std::variant<HelpWanted, Invocation>, std::string> parse(
    const std::vector<std::string>& arguments) {
  // Help anywhere wins before any validation, so a run with --help never fails on its other
  // arguments.
  if (std::any_of(arguments.begin(), arguments.end(), is_help)) return help_for(arguments);
  std::optional<std::string> socket;
  std::optional<std::chrono::milliseconds> timeout;
  const Command* command = nullptr;
  std::map<std::string, std::string> values;
  std::set<std::string, std::less<>> switches;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    // Switches are tested before the "--" prefix so they never take the next argument; each may
    // appear once.
    if (is_switch(a)) {
      if (!switches.insert(a).second) return std::unexpected(a + " given twice");
    } else if (a.starts_with("--")) {
      if (i + 1 == arguments.size()) return std::unexpected(a + " needs a value");
      const std::string& value = arguments[++i];
      if (a == "--socket") {
        if (socket) return std::unexpected(std::string("--socket given twice"));
        socket = value;
      } else if (a == "--timeout") {
        if (timeout) return std::unexpected(std::string("--timeout given twice"));
        auto seconds = read_timeout(value);
        if (!seconds) return std::unexpected(seconds.error());
        timeout = *seconds;
      } else if (!values.emplace(a, value).second) {
        return std::unexpected(a + " given twice");
      }
    } else if (const Command* named = find_command(a)) {
      if (command) return std::unexpected(std::string("only one command per run"));
      command = named;
    } else {
      return std::unexpected("unknown command " + json::quote(a));
    }
  }
  // --socket is required for every command, metrics included.
  if (!socket) return std::unexpected(std::string("--socket required"));
  if (!command) return std::unexpected(std::string("a command is required"));
  const std::string name(command->name);
  for (const auto& [flag, value] : values) {
    if (std::find(command->flags.begin(), command->flags.end(), flag) == command->flags.end()) {
      return std::unexpected(flag + " is not a flag of " + name);
    }
  }
  for (const std::string& flag : switches) {
    if (std::none_of(command->switches.begin(), command->switches.end(),
                     [&](const Switch& s) { return s.flag == flag; })) {
      return std::unexpected(flag + " is not a flag of " + name);
    }
  }
  // control stays empty unless the command has a builder.
  Invocation invocation{
      *socket, timeout.value_or(DEFAULT_TIMEOUT), command, {}, std::nullopt, std::move(switches)};
  // Values are laid out in the command's flag order, the field order build expects; a flag not
  // given becomes nullopt unless it is among the first `required`, in which case the run fails
  // naming it.
  for (std::size_t i = 0; i < command->flags.size(); ++i) {
    const std::string& flag = command->flags[i];
    const auto given = values.find(flag);
    if (given != values.end()) {
      invocation.values.emplace_back(given->second);
    } else if (i < command->required) {
      return std::unexpected(name + " needs " + flag);
    } else {
      invocation.values.emplace_back(std::nullopt);
    }
  }
  // The builder can still refuse, for example a yes-or-no flag given other text.
  if (command->build != nullptr) {
    auto control = command->build(invocation.values);
    if (!control) return std::unexpected(control.error());
    invocation.control = std::move(*control);
  }
  return invocation;
}

std::string usage() {
  std::string out =
      "usage: corvane-managerctl --socket PATH [--timeout SECONDS] COMMAND [FLAGS]\n"
      "       corvane-managerctl [COMMAND] --help\n"
      "       corvane-managerctl keygen | init-group | report ...  (each with --help)\n"
      "\n"
      "Sends requests to a corvane-managerd control socket and prints the answer\n"
      "followed by a newline. Only a whole answer (one JSON document) is printed.\n"
      "\n"
      "Commands, each with all of its flags (those in brackets may be left out):\n";
  for (const Command& command : commands()) {
    out += "  " + synopsis(command) + "\n";
    append_indented(out, command.about, "      ");
    append_indented(out, also_called(command), "      ");
  }
  out += "\nGlobal flags:\n";
  out += GLOBAL_FLAGS;
  out += "\n";
  out += EXIT_STATUSES;
  return out;
}

std::string usage(const Command& command) {
  std::string out =
      "usage: corvane-managerctl --socket PATH [--timeout SECONDS] " + synopsis(command) + "\n";
  append_indented(out, also_called(command), "       ");
  out += "\n";
  append_indented(out, command.about, "");
  if (!command.flags.empty() || !command.switches.empty()) {
    out += "\nFlags:\n";
    for (const std::string& flag : command.flags) out += "  " + flag + " VALUE  (required)\n";
    for (const Switch& s : command.switches) {
      out += "  " + std::string(s.flag) + "\n";
      append_indented(out, s.about, "      ");
    }
  }
  out += "\nGlobal flags:\n";
  out += GLOBAL_FLAGS;
  out += "\n";
  out += EXIT_STATUSES;
  return out;
}

}  // namespace corvane_manager_resident_lab::ctl
