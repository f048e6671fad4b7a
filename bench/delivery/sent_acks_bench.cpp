// The acknowledgement frames remembered for the resends of received
// messages: looking one up with one message held and with the table full
// (1,024), and remembering a new one in a full table, which forgets the
// first it remembered; the cost must not grow with the table.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "delivery/sent_acks.h"

namespace {

namespace delivery = velkor::delivery;

// An acknowledged message id text and its sender, as long as real ones.
delivery::AckedFrom acked(std::uint64_t n) {
  std::string id = std::to_string(n);
  id.insert(0, 36 - id.size(), '0');
  return delivery::AckedFrom{.recipient = "vel1q" + std::string(38, 'p'), .ack_for = std::move(id), .hop_count = 0,
                             .inbound = velkor::protocol::TransportType::Ble};
}

std::vector<delivery::AckedFrom> acked_range(std::uint64_t first, std::uint64_t count) {
  std::vector<delivery::AckedFrom> out;
  out.reserve(count);
  for (std::uint64_t n = first; n < first + count; ++n) out.push_back(acked(n));
  return out;
}

// A table holding `count` messages.
delivery::SentAcks filled(std::size_t count) {
  delivery::SentAcks sent;
  for (const delivery::AckedFrom& from : acked_range(0, count)) sent.remember(from, delivery::AckIdentity{});
  return sent;
}

// The acknowledgement of a resend: the frame remembered for its message.
void BM_SentAcksFindRemembered(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const delivery::SentAcks sent = filled(count);
  const std::vector<delivery::AckedFrom> known = acked_range(0, count);
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sent.find(known[next]));
    next = (next + 1) % known.size();
  }
}
BENCHMARK(BM_SentAcksFindRemembered)->Arg(1)->Arg(delivery::kMaxSentAcks);

// The acknowledgement of a first copy: looked up in vain, then remembered
// (a full table forgets the first it remembered).
void BM_SentAcksRememberNew(benchmark::State& state) {
  delivery::SentAcks sent = filled(static_cast<std::size_t>(state.range(0)));
  const std::vector<delivery::AckedFrom> fresh = acked_range(1'000'000, 1 << 16);
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sent.find(fresh[next]));
    sent.remember(fresh[next], delivery::AckIdentity{});
    next = (next + 1) % fresh.size();
  }
  state.counters["held"] = static_cast<double>(sent.size());
}
BENCHMARK(BM_SentAcksRememberNew)->Arg(delivery::kMaxSentAcks);

}  // namespace
