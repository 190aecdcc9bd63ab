// The canonical writer and the strict reader on a fact: every stored fact is
// written once and read back on every store transaction.
#include <benchmark/benchmark.h>

#include "fact.h"
#include "json_record.h"

namespace {

namespace ha = corvane_manager_ha_lab;

ha::Fact sample_fact() {
  ha::Fact fact;
  fact.event_id = ha::event_id("r1", 42);
  fact.logical_manager_id = "lm";
  fact.origin_replica_id = "r1";
  fact.origin_host_id = "h1";
  fact.producer_sequence = 42;
  fact.scope = "site/r1";
  fact.subject = "door";
  fact.subject_revision = 7;
  fact.predecessor = ha::event_id("r1", 41);
  fact.value = "open \"east\" wing\n";
  return fact;
}

void BM_WriteFact(benchmark::State& state) {
  const ha::Fact fact = sample_fact();
  for (auto _ : state) {
    std::string text = ha::json::to_json(fact);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteFact);

void BM_ReadFact(benchmark::State& state) {
  const std::string text = ha::json::to_json(sample_fact());
  for (auto _ : state) {
    auto fact = ha::json::from_json<ha::Fact>(text);
    benchmark::DoNotOptimize(fact);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadFact);

}  // namespace
