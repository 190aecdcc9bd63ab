// Append latency through the control socket of a real daemon, against the
// size of its store.
//
// For every audit trail size, a generated store (bench_store.h) is copied
// into a fresh private directory and corvane-managerd is started on it as
// an operator starts it: its own configuration file, state and runtime
// directories, authenticated static peers. Its group is the benchmarks'
// group; the peers r2 and r3 are declared but not running and retried only
// after a minute, so once their first attempts have failed (awaited before
// measuring) the appends have the daemon to themselves.
//
// Each append is one request on a connection of its own, the write side
// shut down after it, timed until the answer ends. An answer that leaves
// the outcome open (busy, uncertain) is retried under the same identifier,
// as a client must, until the store answers; both the first answer and the
// time until the store's answer are kept. A growth run then appends to an
// empty store one fact after another.
//
// Writes one JSON document (--out). Single-threaded.
//
//   append_latency --daemon=PATH --out=FILE [--stores=DIR]
//       [--audit-sizes=0,1000,10000] [--samples=30] [--size-seconds=120]
//       [--growth-facts=5000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_store.h"
#include "json_record.h"
#include "json_value.h"
#include "json_writer.h"
#include "process.h"
#include "unique_fd.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace json = corvane_manager_ha_lab::json;
using corvane_bench::StoreShape;
using corvane_manager_ha_lab::durable::UniqueFd;

constexpr double BUDGET_MS = 225;
constexpr auto STARTUP_LIMIT = 30min;
constexpr auto STORE_ANSWER_LIMIT = 10min;
constexpr auto RETRY_PAUSE = 10ms;
constexpr int STATUS_PROBES = 20;

struct Options {
  std::string daemon;
  std::string out;
  std::string stores = CORVANE_BENCH_STORES_DEFAULT;
  std::vector<std::uint64_t> audit_sizes = {0, 1'000, 10'000, 100'000};
  std::uint64_t samples = 30;
  std::uint64_t size_seconds = 120;
  std::uint64_t growth_facts = 5'000;
};

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The nearest-rank percentile `p` (0 < p <= 1) of `values`; 0 when empty.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::max<std::size_t>(rank, 1) - 1];
}

// --- The control socket: one request per connection. ---

// The whole answer to `request`, or nothing when the socket cannot be reached.
std::optional<std::string> ask(const std::string& socket_path, const std::string& request) {
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return std::nullopt;
  }
  const timeval wait{60, 0};
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(s.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(s.get(), SHUT_WR);
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(s.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

std::string append_request(const std::string& operation_id, const std::string& value) {
  return R"({"operation":"append_observation","operation_id":)" + json::quote(operation_id) +
         R"(,"scope":)" + json::quote(corvane_bench::LOCAL_SCOPE) +
         R"(,"subject":"door","value":)" + json::quote(value) + "}";
}

enum class Answer { Stored, Busy, Uncertain, Other };

Answer classify(const std::optional<std::string>& answer) {
  if (!answer) return Answer::Other;
  if (answer->find(R"("replayed":)") != std::string::npos) return Answer::Stored;
  if (*answer == R"({"error":"append_observation_busy"})") return Answer::Busy;
  if (*answer == R"({"error":"append_observation_uncertain"})") return Answer::Uncertain;
  return Answer::Other;
}

// One append as a client makes it.
struct AppendTiming {
  double first_answer_ms = 0;
  Answer first = Answer::Other;
  double until_stored_ms = 0;  // the first answer's time when it was the store's
  bool stored = false;
};

// --- The daemon. ---

std::uint16_t free_port() {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

std::string endpoint(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// corvane-managerd for replica r1 in a private directory of its own:
// state/ and run/ (0700), config.json (0600).
class Daemon {
 public:
  Daemon(const std::string& binary, const std::optional<std::filesystem::path>& store)
      : binary_(binary),
        state_(dir_.path() + "/state"),
        run_(dir_.path() + "/run"),
        config_(dir_.path() + "/config.json"),
        socket_(run_ + "/control.sock"),
        store_(store) {}

  // Lays out the directory, starts the daemon and waits until its control
  // socket answers and both peers' first attempts have failed.
  [[nodiscard]] std::expected<double, std::string> start();

  // Sends shutdown and waits for the process to end.
  void stop();

  const std::string& socket() const { return socket_; }

  AppendTiming append(const std::string& operation_id);
  double status_round_trip_ms();

 private:
  [[nodiscard]] std::expected<void, std::string> lay_out();
  // Whether the status reads at least one failure for every peer.
  bool peers_tried();

  corvane_tests::TempDir dir_;
  std::string binary_, state_, run_, config_, socket_;
  std::optional<std::filesystem::path> store_;
  std::unique_ptr<corvane_tests::BackgroundProcess> process_;
};

std::expected<void, std::string> Daemon::lay_out() {
  for (const std::string& dir : {state_, run_}) {
    if (::mkdir(dir.c_str(), 0700) != 0) return std::unexpected("mkdir " + dir);
  }
  const std::string database = state_ + "/manager.sqlite3";
  if (store_) {
    if (auto copied = corvane_bench::copy_store(*store_, database); !copied) return copied;
  }
  std::string peers = "[";
  for (const auto& [replica, key] : {std::pair{"r2", 'a'}, {"r3", 'b'}}) {
    if (peers.size() > 1) peers += ",";
    peers += R"({"replica_id":")" + std::string(replica) + R"(","endpoint":")" +
             endpoint(free_port()) + R"(","shared_key_hex":")" + std::string(64, key) + R"("})";
  }
  peers += "]";
  corvane_tests::write_file(
      config_, R"({"network":{"replica_id":"r1","database_path":")" + database + R"(","manager":)" +
                   json::to_json(corvane_bench::bench_configuration()) + R"(,"bind":")" +
                   endpoint(free_port()) + R"(","peers":)" + peers + R"(},"control_socket":")" +
                   socket_ + R"(","observation_writer_uid":)" + std::to_string(::geteuid()) +
                   R"(,"interval_ms":60000,"max_backoff_ms":300000,"incoming_workers":2})");
  return {};
}

bool Daemon::peers_tried() {
  auto answer = ask(socket_, R"({"operation":"status"})");
  if (!answer) return false;
  auto status = json::parse(*answer);
  if (!status) return false;
  int tried = 0;
  for (const json::Member& member : status->members) {
    if (member.name != "peers") continue;
    for (const json::Member& peer : member.value.members) {
      for (const json::Member& field : peer.value.members) {
        if (field.name == "failures" && field.value.text != "0") ++tried;
      }
    }
  }
  return tried == 2;
}

std::expected<double, std::string> Daemon::start() {
  if (auto laid = lay_out(); !laid) return std::unexpected(laid.error());
  const auto begin = Clock::now();
  process_ = std::make_unique<corvane_tests::BackgroundProcess>(
      binary_,
      std::vector<std::string>{"--config", config_, "--state-dir", state_, "--runtime-dir", run_},
      std::map<std::string, std::optional<std::string>>{
          {"CORVANE_MANAGER_NETWORK_MODE", "authenticated-static-peers"}});
  while (!peers_tried()) {
    if (!process_->running()) {
      auto outcome = process_->wait(0ms);
      return std::unexpected("daemon ended: " + (outcome ? outcome->err : std::string()));
    }
    if (Clock::now() - begin > STARTUP_LIMIT) return std::unexpected("daemon not ready");
    std::this_thread::sleep_for(100ms);
  }
  return milliseconds(Clock::now() - begin);
}

void Daemon::stop() {
  if (!process_) return;
  ask(socket_, R"({"operation":"shutdown"})");
  // A daemon that does not stop is killed when the process value goes.
  process_->wait(60s);
  process_.reset();
}

AppendTiming Daemon::append(const std::string& operation_id) {
  const std::string request = append_request(operation_id, operation_id);
  AppendTiming timing;
  const auto begin = Clock::now();
  Answer answer = classify(ask(socket_, request));
  timing.first_answer_ms = milliseconds(Clock::now() - begin);
  timing.first = answer;
  while (answer != Answer::Stored && Clock::now() - begin < STORE_ANSWER_LIMIT &&
         process_->running()) {
    std::this_thread::sleep_for(RETRY_PAUSE);
    answer = classify(ask(socket_, request));
  }
  timing.stored = answer == Answer::Stored;
  timing.until_stored_ms = milliseconds(Clock::now() - begin);
  return timing;
}

double Daemon::status_round_trip_ms() {
  std::vector<double> times;
  for (int i = 0; i < STATUS_PROBES; ++i) {
    const auto begin = Clock::now();
    ask(socket_, R"({"operation":"status"})");
    times.push_back(milliseconds(Clock::now() - begin));
  }
  return percentile(times, 0.5);
}

// --- Results. ---

void number(json::Writer& w, std::string_view name, double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  w.key(name);
  w.raw(text);
}

void distribution(json::Writer& w, std::string_view name, const std::vector<double>& values) {
  w.key(name);
  w.begin_object();
  number(w, "p50", percentile(values, 0.50));
  number(w, "p99", percentile(values, 0.99));
  number(w, "max", percentile(values, 1.0));
  w.end_object();
}

// The summary of `timings`: both distributions, the first answers by kind,
// and the appends that needed a retry or never got the store's answer.
void summary(json::Writer& w, const std::vector<AppendTiming>& timings) {
  std::vector<double> first, stored;
  std::array<std::uint64_t, 4> answers{};
  std::uint64_t unanswered = 0;
  for (const AppendTiming& t : timings) {
    first.push_back(t.first_answer_ms);
    stored.push_back(t.until_stored_ms);
    ++answers[static_cast<std::size_t>(t.first)];
    if (!t.stored) ++unanswered;
  }
  w.key("appends");
  w.unsigned_integer(timings.size());
  distribution(w, "first_answer_ms", first);
  distribution(w, "until_stored_ms", stored);
  w.key("first_answers");
  w.begin_object();
  const char* names[] = {"stored", "busy", "uncertain", "other"};
  for (std::size_t i = 0; i < answers.size(); ++i) {
    w.key(names[i]);
    w.unsigned_integer(answers[i]);
  }
  w.end_object();
  w.key("retried");
  w.unsigned_integer(timings.size() - answers[0]);
  w.key("never_stored");
  w.unsigned_integer(unanswered);
}

// Appends to a daemon on the store of `shape` until `samples` are taken or
// the time for the size is up (at least three).
[[nodiscard]] std::expected<void, std::string> measure_size(const Options& options,
                                                            StoreShape shape, json::Writer& w) {
  auto store = corvane_bench::cached_store(options.stores, shape);
  if (!store) return std::unexpected(store.error());
  Daemon daemon(options.daemon, *store);
  std::fprintf(stderr, "daemon on %s: starting\n", shape.name().c_str());
  auto ready_ms = daemon.start();
  if (!ready_ms) return std::unexpected(ready_ms.error());
  const double status_ms = daemon.status_round_trip_ms();
  std::vector<AppendTiming> timings;
  const auto begin = Clock::now();
  while (
      timings.size() < options.samples &&
      (timings.size() < 3 || Clock::now() - begin < std::chrono::seconds(options.size_seconds))) {
    timings.push_back(daemon.append("e2e-" + std::to_string(timings.size())));
  }
  daemon.stop();
  std::fprintf(stderr, "daemon on %s: %zu appends\n", shape.name().c_str(), timings.size());
  w.begin_object();
  w.key("audit_rows");
  w.unsigned_integer(shape.audit_rows);
  w.key("facts");
  w.unsigned_integer(shape.facts);
  number(w, "ready_ms", *ready_ms);
  number(w, "status_p50_ms", status_ms);
  summary(w, timings);
  w.end_object();
  return {};
}

// Appends `facts` facts to a new store, one after another, and reports
// every append and windows of a tenth of the run.
[[nodiscard]] std::expected<void, std::string> measure_growth(const Options& options,
                                                              json::Writer& w) {
  Daemon daemon(options.daemon, std::nullopt);
  std::fprintf(stderr, "daemon on a new store: growing to %llu facts\n",
               static_cast<unsigned long long>(options.growth_facts));
  auto ready_ms = daemon.start();
  if (!ready_ms) return std::unexpected(ready_ms.error());
  const double status_ms = daemon.status_round_trip_ms();
  std::vector<AppendTiming> timings;
  for (std::uint64_t i = 0; i < options.growth_facts; ++i) {
    timings.push_back(daemon.append("growth-" + std::to_string(i)));
  }
  daemon.stop();
  w.begin_object();
  number(w, "status_p50_ms", status_ms);
  summary(w, timings);
  const std::size_t window = std::max<std::size_t>(1, timings.size() / 10);
  w.key("windows");
  w.begin_array();
  for (std::size_t start = 0; start < timings.size(); start += window) {
    const std::size_t end = std::min(timings.size(), start + window);
    w.begin_object();
    w.key("facts_before");
    w.unsigned_integer(start);
    w.key("facts_after");
    w.unsigned_integer(end);
    summary(w, std::vector<AppendTiming>(timings.begin() + static_cast<std::ptrdiff_t>(start),
                                         timings.begin() + static_cast<std::ptrdiff_t>(end)));
    w.end_object();
  }
  w.end_array();
  w.key("until_stored_ms");
  w.begin_array();
  for (const AppendTiming& t : timings) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", t.until_stored_ms);
    w.raw(text);
  }
  w.end_array();
  w.end_object();
  return {};
}

std::vector<std::uint64_t> parse_sizes(std::string_view text) {
  std::vector<std::uint64_t> sizes;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    sizes.push_back(std::stoull(std::string(text.substr(0, comma))));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return sizes;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const std::size_t equals = arg.find('=');
    if (!arg.starts_with("--") || equals == std::string_view::npos) return std::nullopt;
    const std::string_view name = arg.substr(2, equals - 2);
    const std::string value(arg.substr(equals + 1));
    if (name == "daemon") {
      options.daemon = value;
    } else if (name == "out") {
      options.out = value;
    } else if (name == "stores") {
      options.stores = value;
    } else if (name == "audit-sizes") {
      options.audit_sizes = parse_sizes(value);
    } else if (name == "samples") {
      options.samples = std::stoull(value);
    } else if (name == "size-seconds") {
      options.size_seconds = std::stoull(value);
    } else if (name == "growth-facts") {
      options.growth_facts = std::stoull(value);
    } else {
      return std::nullopt;
    }
  }
  if (options.daemon.empty() || options.out.empty()) return std::nullopt;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: append_latency --daemon=PATH --out=FILE [--stores=DIR] "
                 "[--audit-sizes=0,1000] [--samples=30] [--size-seconds=120] "
                 "[--growth-facts=5000]\n");
    return 2;
  }
  json::Writer w;
  w.begin_object();
  number(w, "budget_ms", BUDGET_MS);
  w.key("sizes");
  w.begin_array();
  for (const std::uint64_t audit_rows : options->audit_sizes) {
    if (auto measured = measure_size(*options, StoreShape{audit_rows, 0}, w); !measured) {
      std::fprintf(stderr, "append_latency: %s\n", measured.error().c_str());
      return 1;
    }
  }
  w.end_array();
  w.key("growth");
  if (auto measured = measure_growth(*options, w); !measured) {
    std::fprintf(stderr, "append_latency: %s\n", measured.error().c_str());
    return 1;
  }
  w.end_object();
  std::ofstream out(options->out, std::ios::binary | std::ios::trunc);
  out << w.text() << "\n";
  return out ? 0 : 1;
}
