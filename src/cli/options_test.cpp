/*
 * Tests cli::parse on accepted argument lists, on one refusal per grammar rule, and on byte
 * preservation of path values. Results are compared as whole Options through its defaulted
 * equality. The aggregate fields are in the order config, state_dir, runtime_dir, validate_config,
 * inspect_store.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

namespace corvane_manager_resident_lab::cli {
namespace {

using Args = std::vector<std::string>;

TEST(CommandLine, AcceptsTheFlagFormsInAnyOrderAndThePositionalForm) {
  // The flags are in reverse order, yet each value still lands in its own field.
  auto resident = parse({"--runtime-dir", "/r", "--config", "/c", "--state-dir", "/s"});
  ASSERT_TRUE(resident);
  EXPECT_EQ(*resident, (Options{"/c", "/s", "/r", false, false}));

  auto check =
      parse({"--validate-config", "--config", "/c", "--state-dir", "/s", "--runtime-dir", "/r"});
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->validate_config);

  // Inspection without --runtime-dir is valid, and runtime_dir stays nullopt.
  auto inspect = parse({"--inspect-store", "--state-dir", "/s", "--config", "/c"});
  ASSERT_TRUE(inspect);
  EXPECT_EQ(*inspect, (Options{"/c", "/s", std::nullopt, false, true}));

  auto positional = parse({"/etc/corvane.json"});
  ASSERT_TRUE(positional);
  EXPECT_EQ(*positional, (Options{"/etc/corvane.json", std::nullopt, std::nullopt, false, false}));

  // An empty lone argument takes the positional branch, since the leading '-' test applies only to
  // a nonempty string.
  auto empty_positional = parse({""});
  ASSERT_TRUE(empty_positional);
  EXPECT_EQ(empty_positional->config, "");

  // An empty value is not mistaken for a flag, because only a leading '-' marks a value as
  // missing.
  auto empty_value = parse({"--config", "", "--state-dir", "/s", "--runtime-dir", "/r"});
  ASSERT_TRUE(empty_value);
  EXPECT_EQ(empty_value->config, "");
}

TEST(CommandLine, RefusesEachGrammarFaultWithItsMessage) {
  struct Case {
    Args arguments;
    std::string message;
  };
  // Each case shows which check fires first. {"--config"} fails in the scan, and
  // {"--inspect-store"} passes the scan but fails on the first required path, --config. The list
  // with both modes and --runtime-dir reports the mode conflict, because that check precedes the
  // runtime-directory one.
  const std::vector<Case> cases = {
      {{}, "--config required"},
      {{"--version", "--config", "/c"}, "unknown or positional argument in flag mode"},
      {{"--bogus"}, "unknown or positional argument in flag mode"},
      {{"-c"}, "unknown or positional argument in flag mode"},
      {{"--config=/c"}, "unknown or positional argument in flag mode"},
      {{"--config", "/c", "extra"}, "unknown or positional argument in flag mode"},
      {{"--config"}, "missing option value"},
      {{"--config", "--state-dir", "/s"}, "missing option value"},
      {{"--state-dir", "-s"}, "missing option value"},
      {{"--config", "a", "--config", "b"}, "duplicate option"},
      {{"--runtime-dir", "/r", "--runtime-dir", "/r"}, "duplicate option"},
      {{"--inspect-store", "--inspect-store"}, "duplicate --inspect-store"},
      {{"--validate-config", "--validate-config"}, "duplicate --validate-config"},
      {{"\xff\xfe", "/c"}, "invalid flag"},
      {{"--config", "/c", "--\xc0\xaf"}, "invalid flag"},
      {{"--inspect-store"}, "--config required"},
      {{"--config", "c", "--inspect-store", "--runtime-dir", "r", "--state-dir", "s"},
       "--inspect-store does not accept --runtime-dir"},
      {{"--config", "c", "--inspect-store", "--runtime-dir", "r", "--state-dir", "s",
        "--validate-config"},
       "--inspect-store cannot be combined with --validate-config"},
      {{"--config", "c", "--inspect-store"}, "--state-dir required"},
      {{"--state-dir", "s", "--runtime-dir", "r"}, "--config required"},
      {{"--config", "c", "--state-dir", "s"}, "--runtime-dir required"},
      {{"--config", "c", "--runtime-dir", "r"}, "--state-dir required"},
  };
  for (const auto& c : cases) {
    auto result = parse(c.arguments);
    // All cases share one test, so the printed arguments identify the failing case.
    ASSERT_FALSE(result) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(result.error(), c.message) << ::testing::PrintToString(c.arguments);
  }
}

TEST(CommandLine, PathValuesKeepTheirRawBytes) {
  // "\xff" is not valid UTF-8, but as an option value it is never checked and is kept unchanged.
  auto result = parse({"--config", "/c\xff", "--state-dir", "/s", "--runtime-dir", "/r"});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->config, "/c\xff");
}

}  // namespace
}  // namespace corvane_manager_resident_lab::cli
