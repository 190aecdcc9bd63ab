// No input on either socket may damage a store: the real daemon is driven
// with batches of generated control requests and peer frames, and after each
// batch it must still store a fresh append, answer a replayed one exactly as
// before, pass an inspection with its history intact, and still run.
//
// The inputs come from a seeded generator. The seed is printed; set
// CORVANE_NO_DAMAGE_SEED to run the same inputs again, and
// CORVANE_NO_DAMAGE_BATCHES to run more (or fewer) batches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "authentication.h"
#include "durable/inspect.h"
#include "exchange_test_support.h"
#include "fact.h"
#include "frame.h"
#include "lib/control.h"
#include "resident_fixture.h"
#include "sha256.h"
#include "wire.h"

namespace corvane_tests {
namespace {

namespace durable = corvane_manager_ha_lab::durable;
namespace net = corvane_manager_network_lab;
using corvane_manager_ha_lab::Fact;
using net::testing_support::framed;

// The key the fixture's r1 shares with r2, whose part the test plays.
const std::string R2_KEY(64, 'a');

std::uint64_t setting(const char* name, std::uint64_t otherwise) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::stoull(text) : otherwise;
}

// ---- Generated strings -------------------------------------------------

// A JSON string literal's contents as sent, and what the reader must decode
// them to: nothing when it must refuse them.
struct Text {
  std::string source;
  std::optional<std::string> decoded;
};

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
  return out;
}

// The code points of well-formed UTF-8.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t n = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    char32_t c = n == 1 ? lead : lead & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    out.push_back(c);
    i += n;
  }
  return out;
}

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  std::uint64_t below(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
  }
  bool chance(unsigned percent) { return below(100) < percent; }
  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[below(from.size())];
  }

  // One code point of a class chosen at random, edges included.
  char32_t code_point() {
    switch (below(6)) {
      case 0: return pick(std::vector<char32_t>{'a', 'Z', '0', '9', '-', '.', ':', '_', ' '});
      case 1: return static_cast<char32_t>(below(0x20));  // controls, NUL included
      case 2: return pick(std::vector<char32_t>{'"', '\\', '/', 0x7f, '\'', '{', ']'});
      case 3: {
        if (chance(40))
          return pick(std::vector<char32_t>{0x80, 0x7ff, 0x800, 0xd7ff, 0xe000, 0xfeff, 0xfffd,
                                            0xfffe, 0xffff});
        char32_t c = 0x80 + static_cast<char32_t>(below(0xff80));
        return c >= 0xd800 && c <= 0xdfff ? c + 0x800 : c;
      }
      case 4: {
        if (chance(40)) return pick(std::vector<char32_t>{0x10000, 0x1f600, 0x10fffe, 0x10ffff});
        return 0x10000 + static_cast<char32_t>(below(0x100000));
      }
      default: return static_cast<char32_t>('a' + below(26));
    }
  }

  // Well-formed text of 1 to `most` code points from every class.
  std::string text(std::size_t most) {
    std::string out;
    const std::size_t n = 1 + below(most);
    for (std::size_t i = 0; i < n; ++i) out += utf8(code_point());
    return out;
  }

  // A literal's contents that decode to `decoded` (well-formed UTF-8), each
  // code point written in one of the forms the reader accepts for it.
  std::string form(std::string_view decoded) {
    std::string out;
    for (const char32_t c : code_points(decoded)) out += form(c);
    return out;
  }

  // One piece no reader may accept inside a string: lone or reversed
  // surrogate escapes, bytes that are not UTF-8, overlong forms, raw control
  // bytes, broken escapes.
  std::string unreadable() {
    switch (below(7)) {
      case 0:
        return u_escape(0xd800 + below(0x400)) +
               pick(std::vector<std::string>{"", "x", "\\u0041", "\\n", u_escape(0xd800)});
      case 1:
        return u_escape(0xdc00 + below(0x400)) + pick(std::vector<std::string>{"", "x", "\\u0041"});
      case 2: return u_escape(0xdc00 + below(0x400)) + u_escape(0xd800 + below(0x400));
      case 3:
        return pick(std::vector<std::string>{"\x80", "\xbf", "\xfe", "\xff", "\xc3x", "\xe2\x82",
                                             "\xed\xa0\x80", "\xed\xbf\xbf", "\xf4\x90\x80\x80",
                                             "\xf8\x88\x80\x80\x80"});
      case 4:
        return pick(std::vector<std::string>{"\xc0\x80", "\xc0\xaf", "\xc1\xbf", "\xe0\x80\xaf",
                                             "\xe0\x9f\xbf", "\xf0\x80\x80\xaf",
                                             "\xf0\x8f\xbf\xbf"});
      case 5: return std::string(1, static_cast<char>(below(0x20)));
      default:
        return pick(
            std::vector<std::string>{"\\x41", "\\u12x", "\\U0041", "\\'", "\\a", "\\u00g0", "\\ "});
    }
  }

  // `decoded` in some accepted form, or, now and then, with an unreadable
  // piece somewhere in it.
  Text maybe_spoiled(std::string_view decoded, unsigned percent) {
    Text t{form(decoded), std::string(decoded)};
    if (chance(percent)) {
      t.source.insert(boundary(t.source), unreadable());
      t.decoded.reset();
    }
    return t;
  }

  std::mt19937_64& engine() { return rng_; }

 private:
  std::string u_escape(std::uint64_t unit) {
    char hex[8];
    std::snprintf(hex, sizeof hex, chance(50) ? "\\u%04x" : "\\u%04X", static_cast<unsigned>(unit));
    return hex;
  }

  std::string form(char32_t c) {
    if (c == '"') return chance(80) ? "\\\"" : u_escape(c);
    if (c == '\\') return chance(80) ? "\\\\" : u_escape(c);
    if (c == '/') return pick(std::vector<std::string>{"/", "\\/", u_escape(c)});
    if (c < 0x20) {
      static const std::string shorts[] = {"\\b", "\\t", "\\n", "", "\\f", "\\r"};
      if (c >= 8 && c <= 13 && !shorts[c - 8].empty() && chance(70)) return shorts[c - 8];
      return u_escape(c);
    }
    if (c < 0x80) return chance(85) ? std::string(1, static_cast<char>(c)) : u_escape(c);
    if (c < 0x10000) return chance(50) ? utf8(c) : u_escape(c);
    if (chance(50)) return utf8(c);
    const char32_t v = c - 0x10000;
    return u_escape(0xd800 + (v >> 10)) + u_escape(0xdc00 + (v & 0x3ff));
  }

  // A position in `source` that does not split an escape, a surrogate pair
  // or a UTF-8 sequence.
  std::size_t boundary(const std::string& source) {
    std::vector<std::size_t> cuts = {0};
    for (std::size_t i = 0; i < source.size();) {
      std::size_t n = 1;
      const auto b = static_cast<unsigned char>(source[i]);
      if (source[i] == '\\') {
        n = source[i + 1] == 'u' ? 6 : 2;
        // The two escapes of a surrogate pair stay together.
        if (n == 6 && (source[i + 2] == 'd' || source[i + 2] == 'D') &&
            std::string_view("89abAB").find(source[i + 3]) != std::string_view::npos) {
          n = 12;
        }
      } else if (b >= 0x80) {
        n = b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
      }
      i += n;
      cuts.push_back(i);
    }
    return pick(cuts);
  }

  std::mt19937_64 rng_;
};

bool is_token(std::string_view text) {
  return !text.empty() && text.size() <= 128 && std::ranges::all_of(text, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == ':' ||
           c == '_';
  });
}

// ---- Control requests ---------------------------------------------------

// What an append must be answered with, decided from what it decodes to.
enum class Expect { Stored, Refused, Invalid };

struct Append {
  std::string operation_id, scope, subject, value;  // decoded
  std::string bytes;                                // as sent
  Expect expect = Expect::Invalid;
};

// An append whose member names, operation and fields are written in
// generated forms, its members in any order, or in the generic array form.
Append append_bytes(Generator& g, const Text& operation_id, const Text& scope, const Text& subject,
                    const Text& value) {
  Append a;
  const bool readable = operation_id.decoded && scope.decoded && subject.decoded && value.decoded;
  if (readable) {
    a.operation_id = *operation_id.decoded;
    a.scope = *scope.decoded;
    a.subject = *subject.decoded;
    a.value = *value.decoded;
  }
  auto literal = [](const std::string& source) { return "\"" + source + "\""; };
  if (g.chance(15)) {
    a.bytes = "[" + literal(g.form("append_observation")) + "," + literal(operation_id.source) +
              "," + literal(scope.source) + "," + literal(subject.source) + "," +
              literal(value.source) + "]";
  } else {
    std::vector<std::pair<std::string, std::string>> members = {
        {"operation", g.form("append_observation")},
        {"operation_id", operation_id.source},
        {"scope", scope.source},
        {"subject", subject.source},
        {"value", value.source}};
    std::shuffle(members.begin(), members.end(), g.engine());
    a.bytes = "{";
    for (const auto& [name, source] : members) {
      if (a.bytes.size() > 1) a.bytes += g.chance(10) ? " ,\n" : ",";
      a.bytes += literal(g.form(name)) + ":" + literal(source);
    }
    a.bytes += "}";
  }
  if (!readable) {
    a.expect = Expect::Invalid;
  } else if (!is_token(a.operation_id) || a.operation_id.starts_with("network:") ||
             a.scope != "site/r1" || !is_token(a.subject) || a.value.empty() ||
             a.value.size() > 4096) {
    a.expect = Expect::Refused;
  } else {
    a.expect = Expect::Stored;
  }
  return a;
}

// A generated append under `operation_id` (decoded): mostly acceptable, now
// and then refused for its content, now and then unreadable.
Append generated_append(Generator& g, const std::string& operation_id) {
  std::string op = operation_id;
  if (g.chance(5))
    op = g.pick(std::vector<std::string>{"network:" + op, op + g.text(2), std::string(129, 'o')});
  std::string scope =
      g.chance(90) ? "site/r1" : g.pick(std::vector<std::string>{"site/r2", "site/r1/x", "site"});
  std::string subject =
      g.chance(90) ? g.pick(std::vector<std::string>{"door", "gate", "a.b:c_d-1"}) : g.text(3);
  std::string value;
  switch (g.below(10)) {
    case 0:
      value = std::string(4095, 'v') + g.pick(std::vector<std::string>{"", "w", "\xc3\xa9"});
      break;
    case 1: value = ""; break;
    default: value = g.text(24);
  }
  return append_bytes(g, g.maybe_spoiled(op, 5), g.maybe_spoiled(scope, 3),
                      g.maybe_spoiled(subject, 5), g.maybe_spoiled(value, 12));
}

// One or a few of the ways a request gets damaged.
std::string mutated(Generator& g, std::string bytes) {
  const std::size_t times = 1 + g.below(3);
  for (std::size_t i = 0; i < times; ++i) {
    const std::size_t at = bytes.empty() ? 0 : g.below(bytes.size());
    switch (g.below(8)) {
      case 0:
        if (!bytes.empty()) bytes[at] = static_cast<char>(bytes[at] ^ (1u << g.below(8)));
        break;
      case 1: bytes.resize(at); break;
      case 2:
        bytes.insert(
            at, g.chance(50) ? g.unreadable() : std::string(1, static_cast<char>(g.below(256))));
        break;
      case 3: {  // a member twice
        const std::size_t close = bytes.rfind('}');
        if (close != std::string::npos)
          bytes.insert(close, g.pick(std::vector<std::string>{
                                  R"(,"value":"again")", R"(,"operation":"status")",
                                  R"(,"scope":"site/r1")", R"(,"extra":1)"}));
        break;
      }
      case 4: {  // a number where a string belongs
        const std::size_t colon = bytes.find(':', at);
        if (colon != std::string::npos)
          bytes.insert(colon + 1, g.pick(std::vector<std::string>{
                                      "1e999999999", "-0.0e-99999", std::string(400, '9') + ",",
                                      "18446744073709551616,", "-9223372036854775809,",
                                      "1.7976931348623157e309,"}));
        break;
      }
      case 5: {  // deep nesting
        const std::size_t depth = g.pick(std::vector<std::size_t>{127, 128, 129, 5000, 15000});
        bytes.insert(at, std::string(depth, g.chance(50) ? '[' : '{') +
                             (g.chance(50) ? std::string(depth, ']') : ""));
        break;
      }
      case 6: bytes.insert(at, std::string(g.below(40000), 'x')); break;
      default: bytes = bytes.substr(0, at) + bytes + bytes.substr(at); break;
    }
  }
  return bytes;
}

// ---- Peer frames --------------------------------------------------------

// The facts the test, as r2, has made: r2's own and a few in r1's name.
struct History {
  std::vector<Fact> facts;
  std::map<std::string, Fact> heads;  // by subject, r2's latest
  std::uint64_t next_sequence = 1;
};

Fact next_fact(Generator& g, History& h, const std::string& marker) {
  Fact f;
  f.logical_manager_id = "lm";
  f.origin_replica_id = "r2";
  f.origin_host_id = "h2";
  f.producer_sequence = h.next_sequence++;
  f.event_id = corvane_manager_ha_lab::event_id("r2", f.producer_sequence);
  f.scope = "site/r2";
  std::string subject = h.heads.empty() || g.chance(40)
                            ? g.text(6)
                            : std::next(h.heads.begin(), g.below(h.heads.size()))->first;
  const auto head = h.heads.find(subject);
  f.subject = subject;
  f.subject_revision = head == h.heads.end() ? 1 : head->second.subject_revision + 1;
  if (head != h.heads.end()) f.predecessor = head->second.event_id;
  if (g.chance(15)) {
    f.exclusive_resource = g.text(4);
    f.active_claim = g.chance(50);
  }
  f.value = marker + g.text(20);
  // Now and then a value far larger than a local append may carry.
  if (g.chance(5)) f.value += std::string(g.below(60'000), 'w');
  h.heads[subject] = f;
  h.facts.push_back(f);
  return f;
}

durable::Snapshot r2_snapshot(const durable::Configuration& manager, std::vector<Fact> facts) {
  return durable::Snapshot{manager, "r2", std::move(facts)};
}

// The canonical body of a signed request, with every fact's subject, value
// and exclusive resource rewritten in generated forms that decode the same:
// the code covers decoded values, so it still verifies.
std::string reformed_body(Generator& g, const net::WireRequest& request) {
  std::string body = net::encode(request).value();
  std::size_t cursor = 0;
  auto rewrite = [&](std::string_view name, const std::string& decoded) {
    const std::string canonical =
        "\"" + std::string(name) + "\":" + corvane_manager_ha_lab::json::quote(decoded);
    const std::size_t at = body.find(canonical, cursor);
    if (at == std::string::npos) return;
    const std::string replacement = "\"" + std::string(name) + "\":\"" + g.form(decoded) + "\"";
    body.replace(at, canonical.size(), replacement);
    cursor = at + replacement.size();
  };
  for (const Fact& f : request.snapshot.facts) {
    rewrite("subject", f.subject);
    if (f.exclusive_resource) rewrite("exclusive_resource", *f.exclusive_resource);
    rewrite("value", f.value);
  }
  // Longer escapes may outgrow a frame; then the canonical body goes.
  return body.size() <= net::MAX_FRAME_BODY ? body : net::encode(request).value();
}

// What the daemon answered a peer connection with.
enum class Answer { Imported, Refused, Diagnostic, Closed, Unreadable };

struct PeerOutcome {
  Answer answer = Answer::Unreadable;
  std::optional<net::ImportedReply> imported;
};

// ---- The property -------------------------------------------------------

struct Counts {
  std::uint64_t sent = 0, stored = 0, refused = 0, invalid = 0, other = 0;
  std::uint64_t frames = 0, imported = 0, refusals = 0, diagnostics = 0, closed = 0;
};

class NoDamage : public Resident {
 protected:
  void SetUp() override {
    Resident::SetUp();
    auto file = json::parse(read_config());
    ASSERT_TRUE(file);
    const json::Value* network = member(*file, "network");
    ASSERT_NE(network, nullptr);
    auto manager = json::read<durable::Configuration>(*member(*network, "manager"));
    ASSERT_TRUE(manager);
    manager_ = *manager;
  }

  std::string read_config() {
    std::string text;
    if (FILE* f = std::fopen(config_.c_str(), "rb")) {
      char buffer[4096];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
        text.append(buffer, n);
      std::fclose(f);
    }
    return text;
  }

  // Sends one control request, retrying while the daemon leaves the outcome
  // open, and classifies the answer.
  std::string send_control(const std::string& bytes) {
    // Never ask the daemon to stop in the middle of the run.
    if (auto control = corvane_manager_resident_lab::Control::parse(bytes);
        control &&
        std::holds_alternative<corvane_manager_resident_lab::ShutdownRequest>(control->request)) {
      return INVALID;
    }
    ++counts_.sent;
    std::string answer;
    const auto end = std::chrono::steady_clock::now() + 20s;
    do {
      answer = ask(bytes);
      if (answer != BUSY && answer != UNCERTAIN) break;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    if (stored(answer)) {
      ++counts_.stored;
      if (answer.ends_with(R"("replayed":false})")) ++local_facts_;
    } else if (answer == REFUSED) {
      ++counts_.refused;
    } else if (answer == INVALID) {
      ++counts_.invalid;
    } else {
      ++counts_.other;
    }
    return answer;
  }

  // Sends an append whose answer is foretold, and keeps the stored ones.
  void send_append(const Append& a) {
    const std::string answer = send_control(a.bytes);
    switch (a.expect) {
      case Expect::Invalid: EXPECT_EQ(answer, INVALID) << printable(a.bytes); return;
      case Expect::Refused: EXPECT_EQ(answer, REFUSED) << printable(a.bytes); return;
      case Expect::Stored: break;
    }
    const auto first = answers_.find(a.operation_id);
    if (first != answers_.end()) {
      const Append& earlier = appended_.at(a.operation_id);
      const bool same =
          earlier.scope == a.scope && earlier.subject == a.subject && earlier.value == a.value;
      EXPECT_EQ(answer, same ? first->second : REFUSED) << printable(a.bytes);
      return;
    }
    ASSERT_TRUE(answer.ends_with(R"("replayed":false})"))
        << printable(a.bytes) << " -> " << printable(answer);
    auto document = json::parse(answer);
    ASSERT_TRUE(document);
    const json::Value* response = member(*document, "response");
    const json::Value* fact = response ? member(*response, "fact") : nullptr;
    ASSERT_NE(fact, nullptr) << answer;
    EXPECT_EQ(member(*fact, "value")->text, a.value) << printable(a.bytes);
    EXPECT_EQ(member(*fact, "subject")->text, a.subject) << printable(a.bytes);
    answers_[a.operation_id] = answer.substr(0, answer.size() - 6) + "true}";
    appended_[a.operation_id] = a;
    expected_facts_.push_back({"r1", a.subject, a.value});
  }

  // Sends `bytes` to the peer port, ends the sending side, reads the answer
  // and checks it is one a server may give.
  PeerOutcome send_frame(const std::string& bytes, const std::string& body = {}) {
    ++counts_.frames;
    PeerOutcome outcome;
    auto connection = connect_tcp(bind_port_);
    if (!connection) {
      ADD_FAILURE() << "the peer port refused a connection";
      return outcome;
    }
    // The daemon may close before it has taken everything.
    (void)send_all(connection->get(), bytes);
    ::shutdown(connection->get(), SHUT_WR);
    const std::string answer = read_to_end(connection->get());
    if (answer.empty()) {
      ++counts_.closed;
      outcome.answer = Answer::Closed;
      return outcome;
    }
    if (answer.size() < 4 || answer.substr(0, 4) != framed(answer.substr(4)).substr(0, 4)) {
      ADD_FAILURE() << "an answer that is not one frame: " << printable(answer);
      return outcome;
    }
    auto reply = net::decode(answer.substr(4));
    if (!reply) {
      ADD_FAILURE() << "unreadable answer " << printable(answer);
      return outcome;
    }
    if (std::holds_alternative<net::DiagnosticReply>(reply->value)) {
      ++counts_.diagnostics;
      outcome.answer = Answer::Diagnostic;
      return outcome;
    }
    EXPECT_TRUE(net::verify_reply(*reply, R2_KEY)) << printable(answer);
    std::visit(
        [&](const auto& signed_reply) {
          if constexpr (requires { signed_reply.request_sha256; }) {
            if (!body.empty()) {
              EXPECT_EQ(signed_reply.request_sha256, net::sha256(body));
            }
          }
        },
        reply->value);
    if (const auto* imported = std::get_if<net::ImportedReply>(&reply->value)) {
      ++counts_.imported;
      outcome.answer = Answer::Imported;
      outcome.imported = *imported;
      // A replay repeats the stored answer; it adds nothing.
      if (!imported->replayed) imported_facts_ += imported->inserted;
    } else {
      ++counts_.refusals;
      outcome.answer = Answer::Refused;
    }
    return outcome;
  }

  net::WireRequest signed_push(const std::string& operation_id, std::vector<Fact> facts) {
    return net::testing_support::signed_request("r2", "r1", operation_id,
                                                "n-" + std::to_string(++nonces_),
                                                r2_snapshot(manager_, std::move(facts)), R2_KEY);
  }

  // A push of r2's new facts (and now and then its whole history), each
  // string rewritten in generated forms: imported, inserting exactly the
  // new ones.
  void push_new_facts(Generator& g, std::uint64_t batch) {
    const std::size_t before = history_.facts.size();
    const std::size_t n = 1 + g.below(4);
    for (std::size_t i = 0; i < n; ++i) {
      next_fact(g, history_, "v" + std::to_string(batch) + "-" + std::to_string(before + i) + ":");
    }
    const std::string operation_id = "push-" + std::to_string(++pushes_);
    std::vector<Fact> carried(history_.facts.begin() + static_cast<std::ptrdiff_t>(before),
                              history_.facts.end());
    net::WireRequest request = signed_push(operation_id, carried);
    if (g.chance(30)) {  // the whole history, when it fits one frame
      net::WireRequest whole = signed_push(operation_id, history_.facts);
      if (net::encode(whole)) {
        request = std::move(whole);
        carried = history_.facts;
      }
    }
    const std::string body = reformed_body(g, request);
    const PeerOutcome outcome = send_frame(framed(body), body);
    ASSERT_EQ(outcome.answer, Answer::Imported) << printable(body);
    EXPECT_EQ(outcome.imported->inserted, n);
    EXPECT_FALSE(outcome.imported->replayed);
    for (std::size_t i = before; i < history_.facts.size(); ++i) {
      expected_facts_.push_back({"r2", history_.facts[i].subject, history_.facts[i].value});
    }
    if (!first_push_) first_push_.emplace(operation_id, carried, *outcome.imported);
  }

  // A fact in r1's own name, far beyond its sequence, which a holder of the
  // pair key may push; and one at a sequence no honest history reaches,
  // which is refused.
  void push_forged(std::uint64_t batch) {
    Fact f;
    f.logical_manager_id = "lm";
    f.origin_replica_id = "r1";
    f.origin_host_id = "h1";
    f.producer_sequence = batch * 1'000'000'000'000;
    f.event_id = corvane_manager_ha_lab::event_id("r1", f.producer_sequence);
    f.scope = "site/r1";
    f.subject = "forged-" + std::to_string(batch);
    f.subject_revision = 1;
    f.value = "forged";
    const std::string body =
        net::encode(signed_push("forged-" + std::to_string(batch), {f})).value();
    const PeerOutcome outcome = send_frame(framed(body), body);
    ASSERT_EQ(outcome.answer, Answer::Imported);
    EXPECT_EQ(outcome.imported->inserted, 1u);
    expected_facts_.push_back({"r1", f.subject, f.value});

    f.producer_sequence = std::uint64_t{1} << 63;
    f.event_id = corvane_manager_ha_lab::event_id("r1", f.producer_sequence);
    f.subject += "-beyond";
    EXPECT_EQ(
        send_frame(framed(net::encode(signed_push("beyond-" + std::to_string(batch), {f})).value()))
            .answer,
        Answer::Refused);
  }

  // The first push again under its operation identifier, from a new
  // attempt: answered from its receipt.
  void replay_first_push() {
    const auto& [operation_id, facts, imported] = *first_push_;
    const std::string body = net::encode(signed_push(operation_id, facts)).value();
    const PeerOutcome outcome = send_frame(framed(body), body);
    ASSERT_EQ(outcome.answer, Answer::Imported);
    EXPECT_TRUE(outcome.imported->replayed);
    EXPECT_EQ(outcome.imported->receipt_sha256, imported.receipt_sha256);
    EXPECT_EQ(outcome.imported->inserted, imported.inserted);
    EXPECT_EQ(outcome.imported->history_len, imported.history_len);
  }

  // Damaged or hostile frames. None may import anything new: the ones that
  // keep a valid code carry only facts r1 already holds.
  void send_hostile_frames(Generator& g, std::uint64_t batch) {
    const std::vector<Fact> held(
        history_.facts.begin(),
        history_.facts.begin() +
            static_cast<std::ptrdiff_t>(std::min<std::size_t>(3, history_.facts.size())));
    const std::string operation_id =
        "mpush-" + std::to_string(batch) + "-" + std::to_string(g.below(1000000));
    const std::string body = reformed_body(g, signed_push(operation_id, held));
    const std::string frame = framed(body);
    for (int i = 0; i < 10; ++i) {
      std::string bytes = frame;
      switch (g.below(9)) {
        case 0:  // the length prefix
          bytes[g.below(4)] ^= static_cast<char>(1u << g.below(8));
          break;
        case 1: {  // the code
          const std::size_t mac = bytes.find("\"mac_hex\":\"") + 11;
          bytes[mac + g.below(64)] ^= static_cast<char>(1u << g.below(8));
          break;
        }
        case 2:  // anywhere in the body
          bytes[4 + g.below(body.size())] ^= static_cast<char>(1u << g.below(8));
          break;
        case 3: bytes.resize(g.below(bytes.size())); break;
        case 4: bytes += g.chance(50) ? frame : framed(mutated(g, body)); break;
        case 5: {  // an unreadable piece inside a string, the length fixed up
          const std::size_t at = body.find("\"value\":\"");
          std::string spoiled = body;
          spoiled.insert(at == std::string::npos ? 4 : at + 9, g.unreadable());
          bytes = framed(spoiled);
          break;
        }
        case 6: {  // garbage, framed or not
          std::string noise(g.below(2000), '\0');
          for (char& c : noise) c = static_cast<char>(g.below(256));
          bytes = g.chance(50) ? framed(noise) : noise;
          if (g.chance(20))
            bytes = g.pick(std::vector<std::string>{
                "GET / HTTP/1.1\r\n\r\n", std::string("\x16\x03\x01\x02\x00", 5),
                std::string("\x7f\xff\xff\xff", 4), std::string("\x00\x08\x00\x01", 4)});
          break;
        }
        case 7: {  // a signed request naming odd identifiers
          net::WireRequest request = signed_push(operation_id, held);
          const std::string odd = g.text(6);
          switch (g.below(3)) {
            case 0: request.nonce = odd; break;
            case 1: request.operation_id = odd; break;
            default: request.source_replica_id = odd; break;
          }
          request.mac_hex = net::mac(R2_KEY, request).value();
          bytes = framed(reformed_body(g, request));
          break;
        }
        default: bytes = framed(mutated(g, body)); break;
      }
      const PeerOutcome outcome = send_frame(bytes);
      if (outcome.imported && !outcome.imported->replayed) {
        EXPECT_EQ(outcome.imported->inserted, 0u) << printable(bytes);
      }
    }
    // A signed push of a different fact under an identity r1 already holds.
    if (!history_.facts.empty()) {
      Fact changed = history_.facts.front();
      changed.value += "-changed";
      EXPECT_EQ(
          send_frame(
              framed(
                  net::encode(signed_push("collide-" + std::to_string(batch), {changed})).value()))
              .answer,
          Answer::Refused);
    }
  }

  // After every batch: the store takes a fresh append, answers a replay as
  // before, inspects sound with exactly the history sent, and the daemon runs.
  void check_undamaged(std::uint64_t batch) {
    ASSERT_TRUE(daemon_->running()) << "the daemon died in batch " << batch;
    const std::string fresh = "fresh-" + std::to_string(batch);
    const std::string answer = ask(append_request(fresh, fresh));
    ASSERT_TRUE(answer.ends_with(R"("replayed":false})")) << "batch " << batch << ": " << answer;
    ++local_facts_;
    expected_facts_.push_back({"r1", "door", fresh});
    if (batch == 0) first_answer_ = answer.substr(0, answer.size() - 6) + "true}";
    EXPECT_EQ(ask(append_request("fresh-0", "fresh-0")), first_answer_) << "batch " << batch;

    const Outcome inspected =
        run_binary(BINARY, {"--config", config_, "--state-dir", state_, "--inspect-store"});
    ASSERT_EQ(inspected.status, 0) << "batch " << batch << ": " << inspected.err;
    auto inspection = json::from_json<durable::CanonicalStoreInspection>(inspected.out);
    ASSERT_TRUE(inspection) << inspection.error().text();
    EXPECT_EQ(inspection->sqlite_integrity_result, "ok");
    EXPECT_EQ(inspection->history_count, local_facts_ + imported_facts_);
    using Held = std::tuple<std::string, std::string, std::string>;
    std::vector<Held> held, sent = expected_facts_;
    for (const Fact& f : inspection->ordered_facts)
      held.emplace_back(f.origin_replica_id, f.subject, f.value);
    std::ranges::sort(held);
    std::ranges::sort(sent);
    EXPECT_EQ(held, sent) << "batch " << batch << ": the history is not what was sent";
    ASSERT_TRUE(daemon_->running());
  }

  static std::string printable(std::string_view bytes) {
    std::string out;
    for (const char c : bytes.substr(0, 600)) {
      const auto b = static_cast<unsigned char>(c);
      if (b >= 0x20 && b < 0x7f) {
        out += c;
      } else {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", b);
        out += hex;
      }
    }
    return bytes.size() > 600 ? out + "...(" + std::to_string(bytes.size()) + " bytes)" : out;
  }

  durable::Configuration manager_;
  Counts counts_;
  History history_;
  std::uint64_t local_facts_ = 0, imported_facts_ = 0, nonces_ = 0, pushes_ = 0;
  std::map<std::string, std::string> answers_;  // stored appends' answers, as replayed
  std::map<std::string, Append> appended_;
  std::vector<std::tuple<std::string, std::string, std::string>> expected_facts_;
  std::optional<std::tuple<std::string, std::vector<Fact>, net::ImportedReply>> first_push_;
  std::string first_answer_;
};

TEST_F(NoDamage, NoInputOnEitherSocketDamagesTheStore) {
  std::uint64_t seed = setting("CORVANE_NO_DAMAGE_SEED", std::random_device{}());
  const std::uint64_t batches = setting("CORVANE_NO_DAMAGE_BATCHES", 8);
  std::cout << "no-damage seed " << seed << " (CORVANE_NO_DAMAGE_SEED=" << seed << " repeats it)\n";
  Generator g(seed);
  start();
  check_undamaged(0);
  for (std::uint64_t batch = 1; batch <= batches; ++batch) {
    counts_ = {};
    for (int i = 0; i < 30; ++i) {
      send_append(generated_append(g, "op-" + std::to_string(batch) + "-" + std::to_string(i)));
      if (g.chance(15) && !appended_.empty()) {  // an earlier one again, in new forms
        Append earlier = std::next(appended_.begin(), g.below(appended_.size()))->second;
        const bool changed = g.chance(30);
        if (changed) earlier.value += "!";
        send_append(append_bytes(g, Text{g.form(earlier.operation_id), earlier.operation_id},
                                 Text{g.form(earlier.scope), earlier.scope},
                                 Text{g.form(earlier.subject), earlier.subject},
                                 Text{g.form(earlier.value), earlier.value}));
      }
    }
    for (const std::string other :
         {R"({"operation":"status"})", R"(["scrub_status"])", R"({"operation":"Status"})"}) {
      const std::string answer = send_control(other);
      EXPECT_TRUE(json::parse(answer)) << answer;
    }
    for (int i = 0; i < 12; ++i) {
      const Append base =
          generated_append(g, "mut-" + std::to_string(batch) + "-" + std::to_string(i));
      const std::string answer = send_control(mutated(g, base.bytes));
      EXPECT_TRUE(json::parse(answer)) << answer;
      if (answer.ends_with(R"("replayed":false})")) {
        auto fact = json::parse(answer);
        const json::Value* response = member(*fact, "response");
        const json::Value* stored_fact = member(*response, "fact");
        expected_facts_.push_back(
            {"r1", member(*stored_fact, "subject")->text, member(*stored_fact, "value")->text});
      }
    }
    for (int i = 0; i < 3; ++i) push_new_facts(g, batch);
    replay_first_push();
    push_forged(batch);
    send_hostile_frames(g, batch);
    std::cout << "batch " << batch << ": control sent " << counts_.sent << ", stored "
              << counts_.stored << ", refused " << counts_.refused << ", invalid "
              << counts_.invalid << ", other " << counts_.other << "; peer frames "
              << counts_.frames << ", imported " << counts_.imported << ", refused "
              << counts_.refusals << ", diagnostics " << counts_.diagnostics
              << ", closed unanswered " << counts_.closed << "\n";
    check_undamaged(batch);
    if (HasFatalFailure()) break;
  }
  EXPECT_EQ(stop().status, 0);
}

}  // namespace
}  // namespace corvane_tests
