/*
 * Builds append requests, sends them over a control socket and sorts the answers. Each `Writer`
 * thread loops in `run`: it sends one observation, sends it again if configured until the answer
 * is stored or refused, records the final answer in the mutex-guarded ledger, then pauses. `stop`
 * sets a shared flag that `run` checks between sends, then joins the thread.
 */
#include "write_ledger.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "json_record.h"
#include "lib/control.h"

namespace corvane_tests {

namespace {

namespace json = corvane_manager_ha_lab::json;

std::string append_request(const std::string& operation_id, const std::string& scope,
                           const std::string& subject) {
  using corvane_manager_resident_lab::AppendObservationRequest;
  using corvane_manager_resident_lab::Control;
  return json::to_json(
      Control{AppendObservationRequest{operation_id, scope, subject, operation_id}});
}

// Only these two end a retrying writer's loop; busy, uncertain, no answer and unexpected answers
// are sent again.
bool definite(Answer answer) { return answer == Answer::Stored || answer == Answer::Refused; }

}  // namespace

const char* answer_name(Answer answer) {
  switch (answer) {
    case Answer::Stored: return "stored";
    case Answer::Refused: return "refused";
    case Answer::Busy: return "busy";
    case Answer::Uncertain: return "uncertain";
    case Answer::NoAnswer: return "no answer";
    case Answer::Unexpected: return "unexpected";
  }
  // Reached only for a value outside the listed enumerators.
  return "unexpected";
}

// Error answers must match exactly. A stored answer needs the prefix and a "replayed" member,
// whatever its value. Anything else, including an answer cut short, is Unexpected.
Answer classify(const std::string& answer) {
  if (answer.empty()) return Answer::NoAnswer;
  if (answer == R"({"error":"append_observation_refused"})") return Answer::Refused;
  if (answer == R"({"error":"append_observation_busy"})") return Answer::Busy;
  if (answer == R"({"error":"append_observation_uncertain"})") return Answer::Uncertain;
  if (answer.starts_with(R"({"response":{"result":"observed",)") &&
      answer.find(R"("replayed":)") != std::string::npos) {
    return Answer::Stored;
  }
  return Answer::Unexpected;
}

void WriteLedger::record(LedgerEntry entry) {
  const std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

std::vector<LedgerEntry> WriteLedger::entries() const {
  const std::lock_guard lock(mutex_);
  return entries_;
}

std::map<Answer, int> WriteLedger::counts() const {
  std::map<Answer, int> counts;
  // `entries()` copies under the lock, so counting runs without holding it.
  for (const LedgerEntry& entry : entries()) ++counts[entry.answer];
  return counts;
}

int WriteLedger::retried() const {
  int retried = 0;
  for (const LedgerEntry& entry : entries()) retried += entry.sends > 1 ? 1 : 0;
  return retried;
}

std::string ask_socket(const std::string& socket, const std::string& request) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Leaves room for the terminating zero; the zero-initialised address supplies it.
  if (socket.size() >= sizeof address.sun_path) return "";
  std::memcpy(address.sun_path, socket.data(), socket.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  // Bounds each send and receive to 10 s; a receive timeout ends the loop below with whatever was
  // read.
  const timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    while (true) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // Zero is the daemon closing after its answer; an error or timeout also stops here, keeping
      // the partial text.
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// `thread_` is declared last, so `options_` and `ledger_` are set before `run` starts.
Writer::Writer(WriterOptions options, WriteLedger& ledger)
    : options_(std::move(options)), ledger_(ledger), thread_([this] { run(); }) {}

Writer::~Writer() { stop(); }

void Writer::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void Writer::run() {
  const std::string scope = "site/" + options_.replica;
  for (int n = 0; !stopping_; ++n) {
    LedgerEntry entry;
    entry.replica = options_.replica;
    // For example "r2-w5" is r2's sixth observation; retries reuse this identifier and request.
    entry.operation_id = options_.replica + "-w" + std::to_string(n);
    // Several subjects, so no single subject chain grows with the run.
    const std::string request =
        append_request(entry.operation_id, scope, "subject-" + std::to_string(n % 8));
    while (true) {
      // Overwritten on each retry, so the ledger keeps the timing of the last send only.
      entry.sent_at = std::chrono::steady_clock::now();
      entry.text = ask_socket(options_.socket, request);
      entry.latency = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - entry.sent_at);
      entry.answer = classify(entry.text);
      ++entry.sends;
      ++sent_;
      // Checking `stopping_` lets a stopped retrying writer record its last non-definite answer
      // instead of looping on.
      if (!options_.retry_until_definite || definite(entry.answer) || stopping_) break;
      std::this_thread::sleep_for(options_.retry_pause);
    }
    ledger_.record(std::move(entry));
    // The pause follows each recorded observation, not each retry.
    if (options_.pause.count() > 0) std::this_thread::sleep_for(options_.pause);
  }
}

}  // namespace corvane_tests
