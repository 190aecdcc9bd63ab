/*
 * Checks `Answer::is_error` on documents of several JSON kinds and `seconds_text` on whole,
 * fractional and large durations. It also runs `ask_daemon` against a path whose directory does
 * not exist, which fails at connect without any daemon.
 */
#include "ctl/exchange.h"

#include <gtest/gtest.h>

namespace corvane_manager_resident_lab::ctl {
namespace {

namespace json = corvane_manager_ha_lab::json;
using namespace std::chrono_literals;

// Only an object with "error" at its top is the daemon's refusal: a scrub
// status whose last scrub failed carries an "error" one level down.
TEST(Exchange, AnErrorDocumentHasErrorAtItsTop) {
  // The scrub case puts "error" one level down and is not a refusal; the array and string cases
  // show that only an object can be one.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"error":"append_observation_refused"})", true},
      {R"({"error":null})", true},
      {R"({"shutdown_requested":true})", false},
      {R"({"scrubs_run":1,"last_scrub":{"finding":"incomplete","error":"storage: x"}})", false},
      {R"(["error"])", false},
      {R"("error")", false},
  };
  for (const auto& [text, is_error] : cases) {
    auto document = json::parse(text);
    ASSERT_TRUE(document) << text;
    EXPECT_EQ((Answer{text, *document}.is_error()), is_error) << text;
  }
}

TEST(Exchange, SecondsAreWrittenWithoutTrailingZeros) {
  EXPECT_EQ(seconds_text(10s), "10");
  EXPECT_EQ(seconds_text(500ms), "0.5");
  EXPECT_EQ(seconds_text(2250ms), "2.25");
  EXPECT_EQ(seconds_text(1ms), "0.001");
  // 86,400,010 ms keeps its inner zero and drops the trailing one: remainder 10 gives "010",
  // trimmed to "01".
  EXPECT_EQ(seconds_text(86'400'010ms), "86400.01");
}

TEST(Exchange, ASocketThatCannotBeReachedIsNoAnswer) {
  auto answer =
      ask_daemon("/nonexistent-dir/control.sock", R"({"operation":"status"})", Limit::from_now(1s));
  ASSERT_FALSE(answer);
  // The expected text embeds the system's ENOENT message as `os_error_text` formats it, after the
  // socket path.
  EXPECT_EQ(answer.error(),
            "cannot connect to /nonexistent-dir/control.sock: No such file or directory (os "
            "error 2)");
}

}  // namespace
}  // namespace corvane_manager_resident_lab::ctl
