// Costs of the received-message paths of mesh services: a largest request
// (parse of 128 KiB), a discovery query answered and forwarded, and the
// fan-out choice over many known peers.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/time/clock.h"
#include "services/fanout.h"
#include "services/service_registry.h"

namespace velkor::services {
namespace {

std::vector<std::string> peer_ids(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string id = "peer-";
    id += std::to_string(i);
    out.push_back(std::move(id));
  }
  return out;
}

void BM_HandleLargestRequest(benchmark::State& state) {
  ServiceRegistry registry(std::make_shared<platform::time::ManualClock>());
  registry.register_service({"echo", "1", {}});
  const std::string content =
      std::string(kRequestPrefix) + write_payload(ServiceRequestPayload{.request_id = "r",
                                                                        .service_id = "echo",
                                                                        .method = std::string(256, 'm'),
                                                                        .body = std::string(kMaxBodyBytes, 'b')});
  const std::vector<std::string> neighbours;
  for (auto _ : state) benchmark::DoNotOptimize(registry.handle_message(content, "bob", 0, "alice", neighbours));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_HandleLargestRequest);

void BM_HandleDiscoveryQuery(benchmark::State& state) {
  ServiceRegistry registry(std::make_shared<platform::time::ManualClock>());
  for (const char* id : {"svc-0", "svc-1", "svc-2", "svc-3"}) registry.register_service({id, "1", {{"k", "v"}}});
  const std::vector<std::string> neighbours = peer_ids(1000);
  std::uint64_t n = 0;
  for (auto _ : state) {
    // A fresh query id each time, as a flood brings them; the seen-query
    // memory fills to its cap and evicts from then on.
    const std::string content =
        std::string(kDiscoveryQueryPrefix) +
        write_payload(ServiceDiscoveryQueryPayload{
            .query_id = std::to_string(n++), .originator = "olga", .service_id = std::nullopt, .remaining_hops = 10});
    benchmark::DoNotOptimize(registry.handle_message(content, "bob", 1, "alice", neighbours));
  }
}
BENCHMARK(BM_HandleDiscoveryQuery);

void BM_SelectFanoutPeers(benchmark::State& state) {
  const std::vector<std::string> candidates = peer_ids(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(select_fanout_peers(candidates, 20, "5b0c7e1a-1111-4000-8000-000000000001", "alice"));
  }
}
BENCHMARK(BM_SelectFanoutPeers)->Arg(21)->Arg(1000);

}  // namespace
}  // namespace velkor::services
