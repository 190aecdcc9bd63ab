/*
 * Tests the peer wire codec against stored vectors and hand-built bodies. Stored request and reply
 * vectors must decode and then encode back to the same bytes. A reply must decode to the same
 * value from a JSON object in any member order, from a positional array, or with extra whitespace.
 * Every reading fault must collapse into one malformed error. Encoding must refuse any body larger
 * than MAX_FRAME_BODY.
 */
#include "wire.h"

#include <gtest/gtest.h>

#include "durable/request_test_support.h"
#include "frame.h"

namespace corvane_manager_network_lab {
namespace {

using corvane_manager_ha_lab::durable::RefusalReason;
using corvane_manager_ha_lab::durable::testing_support::vector_text;
using corvane_manager_ha_lab::json::from_json;

// Every failing case in the reading-fault test is compared with this single value, so the error's
// detail never says which rule a body broke.
const Error INVALID_MESSAGE = Error::malformed("invalid network message");

TEST(Wire, VectorsReadAndWriteByteForByte) {
  const std::string request_body = vector_text("wire", "request_body");
  auto request = from_json<WireRequest>(request_body);
  ASSERT_TRUE(request) << request.error().text();
  EXPECT_EQ(request->protocol, PROTOCOL);
  EXPECT_EQ(request->snapshot.facts.size(), 2u);
  // Re-encoding must reproduce the vector byte for byte, so the encoder's member order and number
  // format are fixed by the vector file.
  EXPECT_EQ(encode(*request), request_body);

  for (const char* name :
       {"imported_reply_body", "refused_reply_body", "diagnostic_malformed_body"}) {
    const std::string body = vector_text("wire", name);
    auto reply = decode(body);
    ASSERT_TRUE(reply) << name;
    EXPECT_EQ(encode(*reply), body) << name;
  }
  EXPECT_EQ(std::get<ImportedReply>(decode(vector_text("wire", "imported_reply_body"))->value)
                .history_len,
            2u);
  EXPECT_EQ(std::get<RefusedReply>(decode(vector_text("wire", "refused_reply_body"))->value).reason,
            RefusalReason::OperationIdReused);
  // The vector's own detail, "invalid network request", is payload carried inside a valid reply
  // and differs from the decoder's "invalid network message".
  EXPECT_EQ(
      decode(vector_text("wire", "diagnostic_malformed_body")),
      (WireReply{DiagnosticReply{"r2", ErrorCategory::Malformed, "invalid network request"}}));
}

TEST(Wire, RepliesAndRequestsReadInEveryAcceptedForm) {
  const WireReply diagnostic{DiagnosticReply{"r2", ErrorCategory::Refused, "busy"}};
  // Four spellings of one diagnostic: "result" last, "result" second, the positional array padded
  // with spaces, and an object split over lines with spaces around colons.
  for (
      const std::string body : {
          R"({"server_replica_id":"r2","category":"refused","detail":"busy","result":"diagnostic"})",
          R"({"server_replica_id":"r2","result":"diagnostic","category":"refused","detail":"busy"})",
          R"( ["diagnostic","r2","refused","busy"] )",
          "\n{ \"result\" : \"diagnostic\",\n  \"server_replica_id\":\"r2\", "
          "\"category\":\"refused\", "
          "\"detail\":\"busy\" }\n",
      }) {
    EXPECT_EQ(decode(body), diagnostic) << body;
  }

  const std::string imported = vector_text("wire", "imported_reply_body");
  auto canonical = decode(imported);
  ASSERT_TRUE(canonical);
  const auto& fields = std::get<ImportedReply>(canonical->value);
  // The array form is built from the decoded vector's own digest, receipt and MAC fields, so it
  // can differ from the canonical body only in shape, and must decode to an equal value.
  const std::string array_form = R"(["imported","r2","r1","op-1","nonce-1",")" +
                                 fields.request_sha256 + R"(",2,2,")" +
                                 fields.receipt_operation_id + R"(",")" + fields.receipt_sha256 +
                                 R"(",false,")" + fields.mac_hex + R"("])";
  EXPECT_EQ(decode(array_form), canonical);

  auto request = from_json<WireRequest>(vector_text("wire", "request_body"));
  ASSERT_TRUE(request);
  const std::string snapshot = corvane_manager_ha_lab::json::to_json(request->snapshot);
  // In the request's array form the protocol string comes first, and the snapshot is embedded as
  // its full JSON object rather than as a string.
  auto generic = from_json<WireRequest>(R"(["corvane-manager-network-lab/1","r1","r2","op-1",)"
                                        R"("nonce-1",)" +
                                        snapshot + R"(,")" + request->mac_hex + R"("])");
  ASSERT_TRUE(generic) << generic.error().text();
  EXPECT_EQ(*generic, *request);
}

TEST(Wire, EveryReadingFaultIsAnInvalidNetworkMessage) {
  const std::string diagnostic = R"("server_replica_id":"r2","category":"malformed","detail":"d")";
  const std::string imported = vector_text("wire", "imported_reply_body");
  const std::string refused = vector_text("wire", "refused_reply_body");
  // Only the first occurrence of `from` is swapped. If `from` is absent, find yields npos and
  // std::string::replace throws, so each pattern must occur in its base text.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  // The cases cover object structure, the result discriminator, enum spellings, number and flag
  // types, array length, bytes after the value, an empty body and bad UTF-8. A diagnostic carrying
  // a MAC is refused like any unknown member.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"diagnostic with a code", R"({"result":"diagnostic",)" + diagnostic + R"(,"mac_hex":"00"})"},
      {"unknown member", R"({"result":"diagnostic",)" + diagnostic + R"(,"hint":"x"})"},
      {"repeated member", R"({"result":"diagnostic",)" + diagnostic + R"(,"detail":"d"})"},
      {"missing member",
       R"({"result":"diagnostic","server_replica_id":"r2","category":"refused"})"},
      {"no result", "{" + diagnostic + "}"},
      {"result twice", R"({"result":"diagnostic",)" + diagnostic + R"(,"result":"diagnostic"})"},
      {"result not a string", R"({"result":3,)" + diagnostic + "}"},
      {"result in another case", R"({"result":"Diagnostic",)" + diagnostic + "}"},
      {"unknown result", R"({"result":"accepted",)" + diagnostic + "}"},
      {"unknown category",
       replace(R"({"result":"diagnostic",)" + diagnostic + "}", "malformed", "fatal")},
      {"unknown refusal reason", replace(refused, "operation_id_reused", "too_late")},
      {"negative count", replace(imported, R"("inserted":2)", R"("inserted":-2)")},
      {"fractional count", replace(imported, R"("inserted":2)", R"("inserted":2.0)")},
      {"count as text", replace(imported, R"("inserted":2)", R"("inserted":"2")")},
      {"flag as text", replace(imported, R"("replayed":false)", R"("replayed":"false")")},
      {"short array form", R"(["diagnostic","r2","refused"])"},
      {"two values", imported + "{}"},
      {"trailing bytes", imported + "x"},
      {"empty body", ""},
      {"invalid UTF-8", R"({"result":"diagnostic","server_replica_id":"r2","category":"refused",)"
                        "\"detail\":\"\xc3\x28\"}"},
  };
  for (const auto& [what, body] : cases) {
    EXPECT_EQ(decode(body), std::unexpected(INVALID_MESSAGE)) << what;
  }
}

TEST(Wire, EncodingStopsAtTheFrameLimit) {
  DiagnosticReply diagnostic{"r2", ErrorCategory::Unavailable, ""};
  // With an empty detail the encoded size is pure overhead. A detail of MAX_FRAME_BODY minus that
  // overhead brings the body exactly to the limit, since 'd' is written as one unescaped byte.
  const std::size_t reply_overhead = encode(WireReply{diagnostic})->size();
  diagnostic.detail.assign(MAX_FRAME_BODY - reply_overhead, 'd');
  auto largest = encode(WireReply{diagnostic});
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), MAX_FRAME_BODY);
  // One more byte puts the body one over the limit, and encoding must then fail instead of
  // producing an oversized frame.
  diagnostic.detail += 'd';
  EXPECT_EQ(encode(WireReply{diagnostic}),
            std::unexpected(Error::malformed("message exceeds the fixed frame limit")));

  auto request = from_json<WireRequest>(vector_text("wire", "request_body"));
  ASSERT_TRUE(request);
  // The overhead leaves out the current operation ID's length, so filling the ID with
  // MAX_FRAME_BODY minus the overhead 'o' bytes makes the body exactly the limit. Encoding is not
  // refused here even though the ID is far past the 128-byte token bound.
  const std::size_t request_overhead = encode(*request)->size() - request->operation_id.size();
  request->operation_id.assign(MAX_FRAME_BODY - request_overhead, 'o');
  EXPECT_EQ(encode(*request)->size(), MAX_FRAME_BODY);
  request->operation_id += 'o';
  EXPECT_EQ(encode(*request),
            std::unexpected(Error::malformed("message exceeds the fixed frame limit")));
}

}  // namespace
}  // namespace corvane_manager_network_lab
