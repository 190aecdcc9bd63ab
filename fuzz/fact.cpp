// Feeds arbitrary bytes to the reader of a stored fact, then offers what it
// read to a replica of a small fixed group, as loading a store does.
//
// A fact reads back to itself from its canonical JSON (the bytes the store
// hashes). A replica that admits it holds exactly that fact and admits a
// byte-identical repeat without change; one that refuses it is left as it
// was.
#include <string>

#include "fact.h"
#include "fixed_group.h"
#include "fuzz_support.h"
#include "json_support.h"
#include "replica.h"

namespace {

using corvane_fuzz::require;
using corvane_manager_ha_lab::Fact;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto fact = corvane_fuzz::read_checked<Fact>(corvane_fuzz::input_text(data, size));
  if (!fact) return 0;

  auto replica = corvane_fuzz::fixed_replica("r1");
  const auto before = replica;
  if (!replica.ingest(*fact)) {
    require(replica == before);
    return 0;
  }
  const auto held = replica.facts.find(fact->event_id);
  require(held != replica.facts.end() && held->second == *fact);
  const auto once = replica;
  require(replica.ingest(*fact).has_value());
  require(replica == once);
  return 0;
}
