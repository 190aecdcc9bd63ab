/*
 * Checks `parse`, `usage` and `commands` by running tables of argument lists through `parse` and
 * inspecting which side of the returned variant comes back, `HelpWanted` or `Invocation`. The
 * helper `invocation` unwraps a parse that must succeed. One test fixes the accepted forms of
 * --timeout. Others fix which switches and repeated flags each command refuses, that help wins
 * over any other fault, and the shape of every usage text. The last two check that only `metrics`
 * has no builder and how the optional claim flags of an append are built.
 */
#include "ctl/command_line.h"

#include <gtest/gtest.h>

#include "json_record.h"

namespace corvane_manager_resident_lab::ctl {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// A failed parse is recorded, not thrown. It yields an empty Invocation whose null `command` makes
// the caller's own assertions fail, instead of letting `std::get` throw.
Invocation invocation(const Args& arguments) {
  auto parsed = parse(arguments);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
  if (!parsed || !std::holds_alternative<Invocation>(*parsed)) return Invocation{};
  return std::get<Invocation>(*parsed);
}

// Accepted are at most three decimal places, above 0 and at most 86400 seconds, which is
// MAX_TIMEOUT's 24 hours. "2.25" becomes 2250 ms. "0.0001" is refused because it needs a fourth
// place, "1." and ".5" because one side of the point is empty, and "86400.001" because it is 1 ms
// over.
TEST(CtlCommandLine, TimeoutIsSecondsToTheMillisecond) {
  struct Case {
    std::string text;
    std::optional<std::chrono::milliseconds> timeout;  // none: refused
  };
  const std::vector<Case> cases = {
      {"10", 10s},       {"0.5", 500ms}, {"2.25", 2250ms}, {"0.001", 1ms},
      {"86400", 86400s}, {"0", {}},      {"0.000", {}},    {"86400.001", {}},
      {"0.0001", {}},    {"1.", {}},     {".5", {}},       {"-1", {}},
      {"1e3", {}},       {"", {}},       {"9999999", {}},  {" 1", {}},
  };
  for (const auto& c : cases) {
    // --socket and --timeout stand before the command here, as global flags.
    auto parsed = parse({"--socket", "/s", "--timeout", c.text, "status"});
    if (!c.timeout) {
      ASSERT_FALSE(parsed) << c.text;
      // Every refused text gets the same message prefix, whatever is wrong with it.
      EXPECT_TRUE(parsed.error().starts_with("--timeout needs seconds above 0 and at most 86400"))
          << parsed.error();
      continue;
    }
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(std::get<Invocation>(*parsed).timeout, *c.timeout) << c.text;
  }
  // Without --timeout the invocation keeps DEFAULT_TIMEOUT, ten seconds.
  EXPECT_EQ(invocation({"--socket", "/s", "status"}).timeout, DEFAULT_TIMEOUT);
}

// A switch takes no value, so the word after it is read as what it is; it
// belongs to its command alone.
TEST(CtlCommandLine, SwitchesBelongToTheirCommand) {
  // The switch comes before the command and --socket after it, yet `--table` is still credited to
  // `status`. The order of global flags, switches and the command is free.
  const Invocation table = invocation({"--table", "status", "--socket", "/s"});
  ASSERT_NE(table.command, nullptr);
  EXPECT_EQ(table.command->name, "status");
  EXPECT_TRUE(table.has("--table"));
  EXPECT_FALSE(invocation({"--socket", "/s", "status"}).has("--table"));

  struct Case {
    Args arguments;
    std::string error;
  };
  // Errors name the flag and, for a foreign flag, the command. A global flag given twice is
  // refused even when both copies follow the command, and a flag with nothing after it needs a
  // value.
  const std::vector<Case> cases = {
      {{"--socket", "/s", "shutdown", "--table"}, "--table is not a flag of shutdown"},
      {{"--socket", "/s", "metrics", "--table"}, "--table is not a flag of metrics"},
      {{"--socket", "/s", "status", "--table", "--table"}, "--table given twice"},
      {{"--socket", "/s", "metrics", "--scope", "x"}, "--scope is not a flag of metrics"},
      {{"--socket", "/s", "status", "--timeout", "1", "--timeout", "2"}, "--timeout given twice"},
      {{"--socket", "/s", "status", "--timeout"}, "--timeout needs a value"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.arguments);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// --help anywhere wins over every other fault; it is about the command named,
// by its name or an alias, and never about a flag's value.
TEST(CtlCommandLine, HelpIsAboutTheCommandNamed) {
  struct Case {
    Args arguments;
    std::optional<std::string_view> command;  // none: the whole program
  };
  // In {"--socket", "status", "--help"} the word "status" is taken as the socket's value, so no
  // command is named and help is for the whole program. "append" is an alias resolved to
  // append_observation. An unknown word like "nonsense" gives program help. An unknown flag and a
  // valueless "--value" do not stop help for scrub_status.
  const std::vector<Case> cases = {
      {{"--help"}, {}},
      {{"-h"}, {}},
      {{"--socket", "/s", "--help"}, {}},
      {{"status", "--help"}, "status"},
      {{"--help", "metrics"}, "metrics"},
      {{"append", "-h"}, "append_observation"},
      {{"--socket", "status", "--help"}, {}},
      {{"--table", "status", "--help"}, "status"},
      {{"--bogus", "x", "scrub_status", "--help", "--value"}, "scrub_status"},
      {{"nonsense", "--help"}, {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.arguments);
    // A request for help never makes the parse fail.
    ASSERT_TRUE(parsed) << ::testing::PrintToString(c.arguments);
    const auto* help = std::get_if<HelpWanted>(&*parsed);
    ASSERT_NE(help, nullptr) << ::testing::PrintToString(c.arguments);
    if (!c.command) {
      EXPECT_EQ(help->command, nullptr) << ::testing::PrintToString(c.arguments);
    } else {
      ASSERT_NE(help->command, nullptr) << ::testing::PrintToString(c.arguments);
      EXPECT_EQ(help->command->name, *c.command);
    }
  }
}

// Fixes the text shapes. Each command's own usage starts with the global flags and its name, and
// lists each value flag as "  FLAG VALUE" and each switch alone on its line. The program usage has
// every command on an indented line and exit statuses 0 through 4.
TEST(CtlCommandLine, EveryCommandHasItsOwnUsage) {
  const std::string all = usage();
  for (const Command& command : commands()) {
    const std::string own = usage(command);
    EXPECT_TRUE(own.starts_with("usage: corvane-managerctl --socket PATH [--timeout SECONDS] " +
                                std::string(command.name)))
        << own;
    for (const std::string& flag : command.flags) {
      EXPECT_NE(own.find("  " + flag + " VALUE"), std::string::npos) << flag;
    }
    for (const Switch& s : command.switches) {
      EXPECT_NE(own.find("  " + std::string(s.flag) + "\n"), std::string::npos) << s.flag;
    }
    EXPECT_NE(all.find("\n  " + std::string(command.name)), std::string::npos) << command.name;
  }
  for (const std::string status : {"  0  ", "  1  ", "  2  ", "  3  ", "  4  "}) {
    EXPECT_NE(all.find(status), std::string::npos) << status;
  }
  // The first command in the table carries the `--table` switch.
  EXPECT_NE(usage(commands().front()).find("\n  --table\n"), std::string::npos);
}

// `metrics` parses with no operation flags and has no builder, while every other command has one.
TEST(CtlCommandLine, MetricsIsTheClientsOwnCommand) {
  const Invocation metrics = invocation({"--socket", "/s", "metrics"});
  ASSERT_NE(metrics.command, nullptr);
  EXPECT_EQ(metrics.command->name, "metrics");
  EXPECT_EQ(metrics.command->build, nullptr);
  for (const Command& command : commands()) {
    if (command.name != "metrics") {
      EXPECT_NE(command.build, nullptr) << command.name;
    }
  }
}

}  // namespace
}  // namespace corvane_manager_resident_lab::ctl

namespace corvane_manager_resident_lab::ctl {
namespace {

// An append's claim flags may be left out; given, they make the request
// claim the resource; a claim that is not true or false is a usage error.
TEST(CtlCommandLine, AnAppendsClaimFlagsAreOptional) {
  // Only the four required flags are given, so the built request holds those four members and
  // leaves the claim members at their defaults.
  const Args plain = {"--socket", "/s",        "append", "--operation-id", "op", "--scope",
                      "s",        "--subject", "d",      "--value",        "v"};
  ASSERT_TRUE(invocation(plain).control.has_value());
  EXPECT_EQ(*invocation(plain).control, (Control{AppendObservationRequest{"op", "s", "d", "v"}}));

  Args claim = plain;
  // Given after the required flags, the claim values become the request's fifth and sixth members:
  // "gpu" and true.
  claim.insert(claim.end(), {"--exclusive-resource", "gpu", "--active-claim", "true"});
  ASSERT_TRUE(invocation(claim).control.has_value());
  EXPECT_EQ(*invocation(claim).control,
            (Control{AppendObservationRequest{"op", "s", "d", "v", "gpu", true}}));

  Args unclear = plain;
  unclear.insert(unclear.end(), {"--active-claim", "yes"});
  const auto refused = parse(unclear);
  ASSERT_FALSE(refused);
  // The refusal comes from the builder's check of the value's kind, so it is one line naming the
  // flag.
  EXPECT_EQ(refused.error(), "--active-claim takes true or false");

  Args missing = {"--socket", "/s",        "append", "--operation-id", "op", "--scope",
                  "s",        "--subject", "d"};
  ASSERT_FALSE(parse(missing));
  // The missing-flag message uses the command's full name, not the alias "append" that was typed.
  EXPECT_EQ(parse(missing).error(), "append_observation needs --value");
}

}  // namespace
}  // namespace corvane_manager_resident_lab::ctl
