// What a hostile local writer can send over the control socket, and that the
// store stays writable afterwards: the daemon is the real binary.
#include <gtest/gtest.h>

#include <string>

#include "resident_fixture.h"

namespace corvane_tests {
namespace {

// The `replayed` member of an append's answer, or a marker when the answer
// is not an executed append.
std::string replayed(const std::string& answer) {
  auto document = json::parse(answer);
  if (!document) return "<not JSON: " + answer + ">";
  const json::Value* flag = member(*document, "replayed");
  if (flag == nullptr || !flag->is(json::Kind::Boolean)) return "<no append: " + answer + ">";
  return flag->boolean ? "true" : "false";
}

// A \u escape naming half of a surrogate pair once decoded to bytes that are
// not UTF-8; stored in a fact, they made every later verification of the
// store fail. Every form is refused before it reaches the store.
TEST_F(Resident, LoneSurrogateEscapesAreRefusedAndTheStoreStaysWritable) {
  start();
  const std::string forms[] = {
      R"(\udc00)", R"(\udfff)", R"(\ud800)", R"(\ud800x)", R"(\ud800\u0041)", R"(x\udbff)",
  };
  const std::string prefix = R"({"operation":"append_observation","operation_id":")";
  for (const std::string& form : forms) {
    EXPECT_EQ(
        ask(prefix + R"(op-bad","scope":"site/r1","subject":"door","value":")" + form + R"("})"),
        INVALID)
        << form;
    EXPECT_EQ(
        ask(prefix + R"(op-bad","scope":"site/r1","subject":")" + form + R"(","value":"open"})"),
        INVALID)
        << form;
    EXPECT_EQ(ask(R"({"operation":"append_observation","operation_id":"op-bad","scope":"site/r1",)"
                  R"("subject":"door","value":"open",")" +
                  form + R"(":1})"),
              INVALID)
        << form;
  }

  EXPECT_EQ(replayed(ask(append_request("op-1", "open"))), "false");
  EXPECT_EQ(replayed(ask(append_request("op-1", "open"))), "true");
  EXPECT_EQ(replayed(ask(append_request("op-2", "closed"))), "false");
  EXPECT_EQ(stop().status, 0);

  // The store verifies on every request, also after a restart.
  start();
  EXPECT_EQ(replayed(ask(append_request("op-2", "closed"))), "true");
  EXPECT_EQ(replayed(ask(append_request("op-3", "open"))), "false");
  EXPECT_EQ(stop().status, 0);
}

}  // namespace
}  // namespace corvane_tests
