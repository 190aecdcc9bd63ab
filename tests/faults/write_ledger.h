// The writers of fault scenarios and the ledger of every answer they got.
//
// A `Writer` keeps appending observations to one replica through its
// control socket on a thread of its own: each observation's value is its
// operation identifier, so the facts a store holds can be matched to the
// answers. A retrying writer sends an observation again, with the same
// identifier, until it gets a definite answer (stored or refused). Every
// final answer goes into the shared `WriteLedger`, which is thread-safe.
#ifndef CORVANE_TESTS_FAULTS_WRITE_LEDGER_H
#define CORVANE_TESTS_FAULTS_WRITE_LEDGER_H

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane_tests {

enum class Answer { Stored, Refused, Busy, Uncertain, NoAnswer, Unexpected };

const char* answer_name(Answer answer);

// What one answer text means.
Answer classify(const std::string& answer);

struct LedgerEntry {
  std::string replica;
  std::string operation_id;  // also the observation's value
  Answer answer = Answer::NoAnswer;
  int sends = 0;                                  // how often it was sent (more than once: retried)
  std::string text;                               // the last answer, for failure messages
  std::chrono::steady_clock::time_point sent_at;  // of the last send
  std::chrono::microseconds latency{0};           // of the last send
};

class WriteLedger {
 public:
  void record(LedgerEntry entry);
  std::vector<LedgerEntry> entries() const;
  // Entries per final answer.
  std::map<Answer, int> counts() const;
  // Observations sent more than once.
  int retried() const;

 private:
  mutable std::mutex mutex_;
  std::vector<LedgerEntry> entries_;
};

struct WriterOptions {
  std::string replica;  // names the writer's operations and scope "site/<replica>"
  std::string socket;
  std::chrono::milliseconds pause{0};  // between observations
  bool retry_until_definite = false;
  std::chrono::milliseconds retry_pause{100};
};

class Writer {
 public:
  Writer(WriterOptions options, WriteLedger& ledger);
  ~Writer();  // stops and joins
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Stops after the observation in flight (a retrying writer gives up its
  // retries only when stopped) and waits for the thread.
  void stop();
  int sent() const { return sent_; }

 private:
  void run();

  WriterOptions options_;
  WriteLedger& ledger_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// Sends one control request to `socket` and reads the answer to its end
// ("" when no connection or no answer).
std::string ask_socket(const std::string& socket, const std::string& request);

}  // namespace corvane_tests

#endif
