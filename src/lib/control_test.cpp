/*
 * Tests how Control::parse reads control requests and how json::to_json writes them. A request
 * comes either as an object whose "operation" member names the request, or as an array whose first
 * element names it and whose later elements fill the remaining fields by position. The tests list
 * the texts each parser accepts, the texts it refuses, and check that the canonical object form
 * written back parses to the same value.
 */
#include "lib/control.h"

#include <gtest/gtest.h>

#include <optional>

namespace corvane_manager_resident_lab {
namespace {

// Every accepted text must parse to exactly the listed request value. Whitespace around tokens and
// the order of object members do not matter.
TEST(Control, AcceptedForms) {
  const AppendObservationRequest append{"op-1", "site/r1", "door", "open"};
  struct Case {
    std::string text;
    Control expected;
  };
  // In the array form, an append lists operation_id, scope, subject and value in that order after
  // the tag, with no member names.
  const std::vector<Case> cases = {
      {R"({"operation":"status"})", {StatusRequest{}}},
      {" \n{ \"operation\" : \"shutdown\" }\t", {ShutdownRequest{}}},
      {R"({"operation":"append_observation","operation_id":"op-1","scope":"site/r1",)"
       R"("subject":"door","value":"open"})",
       {append}},
      // The tag may stand anywhere, the other members in any order.
      {R"({"value":"open","subject":"door","operation":"append_observation",)"
       R"("scope":"site/r1","operation_id":"op-1"})",
       {append}},
      {R"(["status"])", {StatusRequest{}}},
      {R"(["shutdown"])", {ShutdownRequest{}}},
      {R"(["append_observation","op-1","site/r1","door","open"])", {append}},
      {R"({"operation":"scrub_status"})", {ScrubStatusRequest{}}},
      {R"(["scrub_status"])", {ScrubStatusRequest{}}},
  };
  for (const auto& c : cases) {
    auto parsed = Control::parse(c.text);
    // ASSERT stops this test at the first case that fails to parse and prints the text with the
    // parser's reason. EXPECT_EQ then compares the whole variant, so a parse into the wrong kind
    // of request also fails.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

// Refused texts include unknown or foreign members, a tag spelled in another case, a non-string
// tag, repeated members, missing or wrongly typed fields, array lengths that fit no request, a
// bare string, trailing text or a second document, empty input and a lone non-ASCII byte.
TEST(Control, RefusedForms) {
  const std::vector<std::string> cases = {
      R"({"operation":"status","extra":1})",
      R"({"operation":"status","operation_id":"x"})",
      R"({"operation":"Status"})",
      R"({"operation":"STATUS"})",
      R"({"operation":"restart"})",
      R"({"operation":7})",
      R"({"operation":"status","operation":"status"})",
      R"({"operation":"scrub_status","extra":1})",
      R"({})",
      R"({"Operation":"status"})",
      R"({"operation":"append_observation","operation_id":"op","scope":"s","subject":"d"})",
      R"({"operation":"append_observation","operation_id":"op","scope":"s","subject":"d",)"
      R"("value":"v","value":"v"})",
      R"({"operation":"append_observation","operation_id":1,"scope":"s","subject":"d","value":"v"})",
      R"({"operation":"append_observation","operation_id":"op","scope":"s","subject":"d",)"
      R"("value":null})",
      R"([])",
      R"(["status","extra"])",
      R"(["append_observation","op","s","d"])",
      R"(["append_observation","op","s","d","v","w",true,"x"])",
      R"(["append_observation","op","s","d","v",7])",
      R"({"operation":"append_observation","operation_id":"op","scope":"s","subject":"d",)"
      R"("value":"v","active_claim":"yes"})",
      R"([7])",
      R"("status")",
      R"({"operation":"status"} {"operation":"status"})",
      R"({"operation":"status"}x)",
      "",
      "\xff",
  };
  // Only the refusal is checked here, not the reason the parser gives.
  for (const auto& text : cases) EXPECT_FALSE(Control::parse(text)) << text;
}

TEST(Control, WritesTheCanonicalObjectForm) {
  namespace json = corvane_manager_ha_lab::json;
  EXPECT_EQ(json::to_json(Control{StatusRequest{}}), R"({"operation":"status"})");
  EXPECT_EQ(json::to_json(Control{ShutdownRequest{}}), R"({"operation":"shutdown"})");
  // The value holds quotes and a newline, so the expected text shows them escaped; the parse at
  // the end checks that the escapes round-trip.
  const Control append{AppendObservationRequest{"op", "s", "d", "a \"quoted\"\nvalue"}};
  const std::string text = json::to_json(append);
  EXPECT_EQ(text,
            R"({"operation":"append_observation","operation_id":"op","scope":"s","subject":"d",)"
            R"("value":"a \"quoted\"\nvalue"})");
  EXPECT_EQ(Control::parse(text), append);
  // A claim is written when there is one; an observation without one is
  // written as it always was.
  const Control claim{AppendObservationRequest{"op", "s", "d", "v", "gpu", true}};
  EXPECT_EQ(json::to_json(claim),
            R"({"operation":"append_observation","operation_id":"op","scope":"s","subject":"d",)"
            R"("value":"v","exclusive_resource":"gpu","active_claim":true})");
  EXPECT_EQ(Control::parse(json::to_json(claim)), claim);
  EXPECT_EQ(Control::parse(R"(["append_observation","op","s","d","v","gpu",true])"), claim);
}

}  // namespace
}  // namespace corvane_manager_resident_lab
