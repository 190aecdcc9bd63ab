// Store transactions against store size, and the two floors they are
// judged by, measured in one run on the same stores.
//
// StoreTransaction: an append, an audit record and an authenticated import
// through the store's public operations, each also after an outside change
// to the file (its times touched just before), which leaves the store
// unable to tell the file is as it left it and so sends it down the
// whole-store verification.
// InsertFloor: the rows the same operation wrote, inserted again (under
// fresh keys) in one bare "BEGIN IMMEDIATE"/"COMMIT" with the write-ahead
// log and synchronous FULL, and nothing else.
// ReadAndHashFloor: every column of every stored row read once and hashed
// into one SHA-256; FullVerification: the store's whole-store verification
// on its own. Both report the stored column bytes they cover, so their
// bytes_per_second compare per stored byte.
//
// Every benchmark works on a private copy of a generated store from the
// cache under $CORVANE_BENCH_STORES (default: bench-stores/ in the build
// directory); sizes are the benchmark arguments audit:<rows>/facts:<facts>.
// Runs single-threaded.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_store.h"
#include "durable/transaction.h"
#include "durable/verify.h"

namespace {

namespace fs = std::filesystem;
using corvane_bench::bench_configuration;
using corvane_bench::ExchangeAttempt;
using corvane_bench::LOCAL_REPLICA;
using corvane_bench::StoreShape;
namespace durable = corvane_bench::durable;

template <class T>
using Result = std::expected<T, std::string>;

std::unexpected<std::string> failed(std::string_view what, const durable::DurableError& error) {
  return std::unexpected(std::string(what) + ": " + error.text());
}

fs::path stores_dir() {
  if (const char* dir = std::getenv("CORVANE_BENCH_STORES"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  return CORVANE_BENCH_STORES_DEFAULT;
}

StoreShape shape_of(const benchmark::State& state) {
  return StoreShape{.audit_rows = static_cast<std::uint64_t>(state.range(0)),
                    .facts = static_cast<std::uint64_t>(state.range(1))};
}

// A private copy of one cached store in a directory of its own next to the
// cache, removed with the directory when dropped.
class Scratch {
 public:
  static Result<std::unique_ptr<Scratch>> create(StoreShape shape) {
    auto cached = corvane_bench::cached_store(stores_dir(), shape);
    if (!cached) return std::unexpected(cached.error());
    std::string pattern = (stores_dir() / "scratch-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected("mkdtemp " + pattern);
    auto scratch = std::unique_ptr<Scratch>(new Scratch(pattern));
    if (auto copied = corvane_bench::copy_store(*cached, scratch->path_); !copied) {
      return std::unexpected(copied.error());
    }
    return scratch;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  const fs::path& path() const { return path_; }

  Result<durable::Store> open() const {
    auto store = durable::Store::open(path_, bench_configuration(), std::string(LOCAL_REPLICA));
    if (!store) return failed("cannot open " + path_.string(), store.error());
    return std::move(*store);
  }

  // The store file's size with its write-ahead log.
  std::int64_t bytes() const {
    std::error_code ignored;
    std::int64_t total = 0;
    for (const char* suffix : {"", "-wal"}) {
      const auto size = fs::file_size(path_.string() + suffix, ignored);
      if (!ignored) total += static_cast<std::int64_t>(size);
    }
    return total;
  }

 private:
  explicit Scratch(fs::path dir) : dir_(std::move(dir)), path_(dir_ / "manager.sqlite3") {}

  fs::path dir_;
  fs::path path_;
};

enum class Operation { Append, Audit, Import };

// Operation number `n` of one kind through the store's public operations,
// under names no generated store uses.
class Workload {
 public:
  explicit Workload(durable::Store& store) : store_(store) {}

  // What the daemon writes or computes before the operation itself: the
  // attempt's identity, and for an import the observation of its request.
  Result<void> prepare(Operation operation, std::uint64_t n) {
    if (operation == Operation::Append) return {};
    auto attempt = corvane_bench::new_attempt(store_, "bench", n, "r2",
                                              corvane_bench::bench_token("bench-wire", n));
    if (!attempt) return std::unexpected(attempt.error());
    attempt_ = std::move(*attempt);
    if (operation == Operation::Import) {
      auto observed = store_.record_exchange_audit(attempt_->inbound_observed());
      if (!observed) return failed("observation refused", observed.error());
    }
    return {};
  }

  Result<void> run(Operation operation, std::uint64_t n) {
    switch (operation) {
      case Operation::Append: {
        const durable::Request request{
            durable::Request::Observe{.operation_id = "bench-append-" + std::to_string(n),
                                      .scope = std::string(corvane_bench::LOCAL_SCOPE),
                                      .subject = "bench-subject",
                                      .exclusive_resource = std::nullopt,
                                      .active_claim = false,
                                      .value = "value-" + std::to_string(n)}};
        auto executed = store_.execute_with_receipt(request);
        if (!executed) return failed("append refused", executed.error());
        return {};
      }
      case Operation::Audit: {
        auto recorded = store_.record_exchange_audit(attempt_->outbound_prepared());
        if (!recorded) return failed("audit record refused", recorded.error());
        return {};
      }
      case Operation::Import: {
        const durable::Snapshot snapshot{
            .configuration = bench_configuration(), .replica_id = "r2", .facts = {}};
        auto imported = store_.execute_authenticated_import(attempt_->wire_operation_id, snapshot,
                                                            attempt_->import_decision());
        if (!imported) return failed("import refused", imported.error());
        return {};
      }
    }
    return {};
  }

  Result<void> prepare_and_run(Operation operation, std::uint64_t n) {
    if (auto ready = prepare(operation, n); !ready) return ready;
    return run(operation, n);
  }

 private:
  durable::Store& store_;
  std::optional<ExchangeAttempt> attempt_;
};

void add_counters(benchmark::State& state, StoreShape shape, std::int64_t store_bytes) {
  state.counters["audit_rows"] = static_cast<double>(shape.audit_rows);
  state.counters["facts"] = static_cast<double>(shape.facts);
  state.counters["store_bytes"] = static_cast<double>(store_bytes);
}

// How many operations one copy of a store of `shape` takes before the
// generated store is copied afresh: what they add stays within a hundredth
// of the store (20 operations on the smallest), so the size measured is
// the size named.
std::uint64_t operations_per_copy(StoreShape shape) {
  return std::max<std::uint64_t>(20, (shape.audit_rows + shape.facts) / 100);
}

// A fresh copy of a generated store, opened, with its workload.
struct Subject {
  std::unique_ptr<Scratch> scratch;
  durable::Store store;
  Workload work;

  // The first transaction a process makes on a store is not the one a
  // running daemon makes, so one is made first unless `cold` (after a
  // change from outside every transaction is a first one).
  static Result<std::unique_ptr<Subject>> create(StoreShape shape, Operation operation, bool cold) {
    auto scratch = Scratch::create(shape);
    if (!scratch) return std::unexpected(scratch.error());
    auto store = (*scratch)->open();
    if (!store) return std::unexpected(store.error());
    auto subject = std::unique_ptr<Subject>(new Subject(std::move(*scratch), std::move(*store)));
    if (!cold) {
      if (auto ok = subject->work.prepare_and_run(operation, 0); !ok) {
        return std::unexpected(ok.error());
      }
    }
    return subject;
  }

 private:
  Subject(std::unique_ptr<Scratch> scratch, durable::Store store)
      : scratch(std::move(scratch)), store(std::move(store)), work(this->store) {}
};

void BM_StoreTransaction(benchmark::State& state, Operation operation, bool outside_change) {
  const StoreShape shape = shape_of(state);
  auto subject = Subject::create(shape, operation, outside_change);
  if (!subject) return state.SkipWithError(subject.error().c_str());
  const std::int64_t store_bytes = (*subject)->scratch->bytes();
  std::uint64_t n = 1;
  std::uint64_t on_this_copy = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Result<void> ready;
    if (on_this_copy++ == operations_per_copy(shape)) {
      subject->reset();
      subject = Subject::create(shape, operation, outside_change);
      on_this_copy = 1;
      if (!subject) ready = std::unexpected(subject.error());
    }
    if (ready) ready = (*subject)->work.prepare(operation, n);
    if (ready && outside_change) ready = corvane_bench::touch((*subject)->scratch->path());
    if (!ready) {
      state.SkipWithError(ready.error().c_str());
      break;
    }
    // A store that comes back for the write lock at once first waits out
    // the turn it leaves other writers; a daemon's requests come apart.
    std::this_thread::sleep_for(durable::WRITER_TURN);
    state.ResumeTiming();
    if (auto done = (*subject)->work.run(operation, n++); !done) {
      state.SkipWithError(done.error().c_str());
      break;
    }
  }
  add_counters(state, shape, store_bytes);
}

// --- The insert floor: the rows an operation wrote, inserted again. ---

struct FreeValue {
  void operator()(sqlite3_value* value) const { sqlite3_value_free(value); }
};
using Value = std::unique_ptr<sqlite3_value, FreeValue>;

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using RawStatement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// A table an operation adds rows to, and the columns that make a row
// unique there (its key, and for an audit record also its attempt).
struct KeyedTable {
  const char* name;
  std::vector<int> unique_columns;
};

const std::array<KeyedTable, 3>& keyed_tables() {
  static const std::array<KeyedTable, 3> tables = {KeyedTable{"facts", {0}},
                                                   KeyedTable{"receipts", {0}},
                                                   KeyedTable{"exchange_audit_events", {0, 1}}};
  return tables;
}

Result<RawStatement> prepare_raw(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    return std::unexpected(sql + ": " + sqlite3_errmsg(db));
  }
  return RawStatement(statement);
}

// The highest rowid of every keyed table.
Result<std::vector<std::int64_t>> last_rowids(durable::Connection& connection) {
  std::vector<std::int64_t> rowids;
  for (const KeyedTable& table : keyed_tables()) {
    auto rowid =
        connection.query_integer(std::string("SELECT coalesce(max(rowid), 0) FROM ") + table.name);
    if (!rowid) return failed("max rowid", rowid.error());
    rowids.push_back(*rowid);
  }
  return rowids;
}

// One row as stored, to be inserted again with its unique columns changed.
struct CapturedRow {
  const KeyedTable* table;
  std::vector<Value> values;
};

// Every row of the keyed tables past `rowids`.
Result<std::vector<CapturedRow>> rows_after(durable::Connection& connection,
                                            const std::vector<std::int64_t>& rowids) {
  std::vector<CapturedRow> rows;
  for (std::size_t t = 0; t < keyed_tables().size(); ++t) {
    const KeyedTable& table = keyed_tables()[t];
    auto select = prepare_raw(connection.handle(), std::string("SELECT * FROM ") + table.name +
                                                       " WHERE rowid > ?1 ORDER BY rowid");
    if (!select) return std::unexpected(select.error());
    sqlite3_bind_int64(select->get(), 1, rowids[t]);
    while (sqlite3_step(select->get()) == SQLITE_ROW) {
      CapturedRow row{&table, {}};
      for (int c = 0; c < sqlite3_column_count(select->get()); ++c) {
        row.values.emplace_back(sqlite3_value_dup(sqlite3_column_value(select->get(), c)));
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// `key` with its last 16 characters replaced by "~" and 15 hexadecimal
// digits of `n`: as long as the original and unlike any key the store
// makes.
std::string fresh_key(const unsigned char* key, int bytes, std::uint64_t n) {
  std::string text(reinterpret_cast<const char*>(key), static_cast<std::size_t>(bytes));
  char tail[17];
  std::snprintf(tail, sizeof tail, "~%015llx", static_cast<unsigned long long>(n));
  text.resize(text.size() > 16 ? text.size() - 16 : 0);
  return text + tail;
}

// The captured rows, inserted again under fresh keys by statements
// prepared once.
class Reinsert {
 public:
  static Result<Reinsert> prepare(sqlite3* db, std::vector<CapturedRow> rows) {
    Reinsert reinsert;
    for (const CapturedRow& row : rows) {
      std::string sql = std::string("INSERT INTO ") + row.table->name + " VALUES (";
      for (std::size_t c = 0; c < row.values.size(); ++c) {
        sql += (c == 0 ? "?" : ", ?") + std::to_string(c + 1);
      }
      auto statement = prepare_raw(db, sql + ")");
      if (!statement) return std::unexpected(statement.error());
      reinsert.statements_.push_back(std::move(*statement));
    }
    reinsert.rows_ = std::move(rows);
    return reinsert;
  }

  // Inserts every row once more, its unique columns made fresh with `n`.
  Result<void> insert(sqlite3* db, std::uint64_t n) {
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      const CapturedRow& row = rows_[r];
      sqlite3_stmt* statement = statements_[r].get();
      sqlite3_reset(statement);
      for (std::size_t c = 0; c < row.values.size(); ++c) {
        sqlite3_value* value = row.values[c].get();
        const int index = static_cast<int>(c + 1);
        if (std::ranges::find(row.table->unique_columns, static_cast<int>(c)) !=
            row.table->unique_columns.end()) {
          const std::string key =
              fresh_key(sqlite3_value_text(value), sqlite3_value_bytes(value), n);
          sqlite3_bind_text(statement, index, key.data(), static_cast<int>(key.size()),
                            SQLITE_TRANSIENT);
        } else {
          sqlite3_bind_value(statement, index, value);
        }
      }
      if (sqlite3_step(statement) != SQLITE_DONE) {
        return std::unexpected(std::string("reinsert: ") + sqlite3_errmsg(db));
      }
    }
    return {};
  }

  std::size_t size() const { return rows_.size(); }

 private:
  std::vector<CapturedRow> rows_;
  std::vector<RawStatement> statements_;
};

// The rows operation number 0 writes on the store at `scratch`, through
// the store itself.
Result<std::vector<CapturedRow>> rows_of(const Scratch& scratch, Operation operation) {
  auto store = scratch.open();
  if (!store) return std::unexpected(store.error());
  Workload work(*store);
  if (auto ready = work.prepare(operation, 0); !ready) return std::unexpected(ready.error());
  // Read through a connection of its own: the store hands out none.
  auto reader = durable::Connection::open(scratch.path(), durable::OpenMode::ReadWrite);
  if (!reader) return std::unexpected(reader.error().text());
  auto before = last_rowids(*reader);
  if (!before) return std::unexpected(before.error());
  if (auto done = work.run(operation, 0); !done) return std::unexpected(done.error());
  return rows_after(*reader, *before);
}

// A connection as the store leaves its own: write-ahead log, synchronous
// FULL, waiting for the write lock.
Result<durable::Connection> bare_connection(const fs::path& path) {
  auto connection = durable::Connection::open(path, durable::OpenMode::ReadWrite);
  if (!connection) return failed("open", connection.error());
  for (const auto& [name, value] : {std::pair{"journal_mode", "WAL"}, {"synchronous", "FULL"}}) {
    if (auto set = connection->set_pragma(name, value); !set) return failed(name, set.error());
  }
  if (auto busy = connection->set_busy_timeout(durable::STORE_BUSY_TIMEOUT); !busy) {
    return failed("busy timeout", busy.error());
  }
  return std::move(*connection);
}

void BM_InsertFloor(benchmark::State& state, Operation operation) {
  const StoreShape shape = shape_of(state);
  auto scratch = Scratch::create(shape);
  if (!scratch) return state.SkipWithError(scratch.error().c_str());
  const std::int64_t store_bytes = (*scratch)->bytes();
  auto rows = rows_of(**scratch, operation);
  if (!rows) return state.SkipWithError(rows.error().c_str());
  auto connection = bare_connection((*scratch)->path());
  if (!connection) return state.SkipWithError(connection.error().c_str());
  auto reinsert = Reinsert::prepare(connection->handle(), std::move(*rows));
  if (!reinsert) return state.SkipWithError(reinsert.error().c_str());
  std::uint64_t n = 1;
  for (auto _ : state) {
    // Apart as the measured transactions are, so that both start from the
    // same idle machine.
    state.PauseTiming();
    std::this_thread::sleep_for(durable::WRITER_TURN);
    state.ResumeTiming();
    auto transaction =
        durable::Transaction::begin(*connection, durable::TransactionMode::Immediate);
    if (!transaction) {
      state.SkipWithError(transaction.error().text().c_str());
      break;
    }
    auto inserted = reinsert->insert(connection->handle(), n++);
    if (!inserted) {
      state.SkipWithError(inserted.error().c_str());
      break;
    }
    if (auto committed = transaction->commit(); !committed) {
      state.SkipWithError(committed.error().text().c_str());
      break;
    }
  }
  add_counters(state, shape, store_bytes);
  state.counters["rows_per_transaction"] = static_cast<double>(reinsert->size());
}

// --- Reading the whole store. ---

struct FreeDigest {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Reads every column of every row of every table once, in one deferred
// transaction, and hashes all of it into one SHA-256: the least work any
// check of every stored byte does. The number of bytes hashed.
Result<std::uint64_t> read_and_hash(durable::Connection& connection) {
  auto transaction = durable::Transaction::begin(connection, durable::TransactionMode::Deferred);
  if (!transaction) return failed("begin", transaction.error());
  sqlite3* db = connection.handle();
  auto tables =
      prepare_raw(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  if (!tables) return std::unexpected(tables.error());
  std::unique_ptr<EVP_MD_CTX, FreeDigest> digest(EVP_MD_CTX_new());
  EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
  std::uint64_t bytes = 0;
  while (sqlite3_step(tables->get()) == SQLITE_ROW) {
    const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(tables->get(), 0));
    auto rows = prepare_raw(db, "SELECT * FROM \"" + name + "\"");
    if (!rows) return std::unexpected(rows.error());
    sqlite3_stmt* row = rows->get();
    const int columns = sqlite3_column_count(row);
    while (sqlite3_step(row) == SQLITE_ROW) {
      for (int c = 0; c < columns; ++c) {
        if (sqlite3_column_type(row, c) == SQLITE_INTEGER) {
          const sqlite3_int64 value = sqlite3_column_int64(row, c);
          EVP_DigestUpdate(digest.get(), &value, sizeof value);
          bytes += sizeof value;
        } else if (sqlite3_column_type(row, c) != SQLITE_NULL) {
          const void* data = sqlite3_column_blob(row, c);
          const int size = sqlite3_column_bytes(row, c);
          EVP_DigestUpdate(digest.get(), data, static_cast<std::size_t>(size));
          bytes += static_cast<std::uint64_t>(size);
        }
      }
    }
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), out, &length);
  benchmark::DoNotOptimize(out);
  return bytes;
}

// A connection to a scratch copy for the reading benchmarks, and the
// stored column bytes they are measured against.
struct Reader {
  std::unique_ptr<Scratch> scratch;
  durable::Connection connection;
  std::uint64_t column_bytes = 0;
};

Result<Reader> open_reader(StoreShape shape) {
  auto scratch = Scratch::create(shape);
  if (!scratch) return std::unexpected(scratch.error());
  auto connection = bare_connection((*scratch)->path());
  if (!connection) return std::unexpected(connection.error());
  auto bytes = read_and_hash(*connection);
  if (!bytes) return std::unexpected(bytes.error());
  return Reader{std::move(*scratch), std::move(*connection), *bytes};
}

void finish_reading(benchmark::State& state, StoreShape shape, const Reader& reader) {
  add_counters(state, shape, reader.scratch->bytes());
  state.counters["column_bytes"] = static_cast<double>(reader.column_bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reader.column_bytes));
}

void BM_ReadAndHashFloor(benchmark::State& state) {
  const StoreShape shape = shape_of(state);
  auto reader = open_reader(shape);
  if (!reader) return state.SkipWithError(reader.error().c_str());
  for (auto _ : state) {
    auto bytes = read_and_hash(reader->connection);
    if (!bytes) {
      state.SkipWithError(bytes.error().c_str());
      break;
    }
  }
  finish_reading(state, shape, *reader);
}

void BM_FullVerification(benchmark::State& state) {
  const StoreShape shape = shape_of(state);
  auto reader = open_reader(shape);
  if (!reader) return state.SkipWithError(reader.error().c_str());
  auto topology = bench_configuration().topology();
  if (!topology) return state.SkipWithError(topology.error().c_str());
  for (auto _ : state) {
    auto transaction =
        durable::Transaction::begin(reader->connection, durable::TransactionMode::Deferred);
    if (!transaction) {
      state.SkipWithError(transaction.error().text().c_str());
      break;
    }
    auto verified = durable::verify_all(reader->connection, *topology, std::string(LOCAL_REPLICA));
    if (!verified) {
      state.SkipWithError(verified.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(verified);
  }
  finish_reading(state, shape, *reader);
}

// The store sizes: a growing audit trail without facts, a growing history
// without audit trail.
void store_sizes(benchmark::internal::Benchmark* benchmark) {
  for (const std::int64_t audit_rows : {0, 1'000, 10'000, 100'000, 1'000'000}) {
    benchmark->Args({audit_rows, 0});
  }
  for (const std::int64_t facts : {1'000, 10'000}) benchmark->Args({0, facts});
  benchmark->ArgNames({"audit", "facts"});
  benchmark->UseRealTime();
  benchmark->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_StoreTransaction, append, Operation::Append, false)->Apply(store_sizes);
BENCHMARK_CAPTURE(BM_StoreTransaction, append_after_outside_change, Operation::Append, true)
    ->Apply(store_sizes);
BENCHMARK_CAPTURE(BM_StoreTransaction, audit, Operation::Audit, false)->Apply(store_sizes);
BENCHMARK_CAPTURE(BM_StoreTransaction, audit_after_outside_change, Operation::Audit, true)
    ->Apply(store_sizes);
BENCHMARK_CAPTURE(BM_StoreTransaction, import, Operation::Import, false)->Apply(store_sizes);
BENCHMARK_CAPTURE(BM_StoreTransaction, import_after_outside_change, Operation::Import, true)
    ->Apply(store_sizes);
BENCHMARK_CAPTURE(BM_InsertFloor, append, Operation::Append)->Apply(store_sizes);
BENCHMARK_CAPTURE(BM_InsertFloor, audit, Operation::Audit)->Apply(store_sizes);
BENCHMARK_CAPTURE(BM_InsertFloor, import, Operation::Import)->Apply(store_sizes);
BENCHMARK(BM_ReadAndHashFloor)->Apply(store_sizes);
BENCHMARK(BM_FullVerification)->Apply(store_sizes);

}  // namespace
