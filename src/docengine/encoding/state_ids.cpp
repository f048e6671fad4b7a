/*
 * Turns peer lists into bytes and back, and rebuilds a Lamport time from a counter and a stored
 * difference. The functions share no state; the caller's prefix opens each error text.
 */
#include "docengine/encoding/state_ids.h"

#include <string>

#include "docengine/columnar/primitives.h"

namespace velkor::docengine {

namespace {

SorvError fail(std::string_view prefix, std::string_view what) {
  return SorvError::decode_error(std::string(prefix) + ": " + std::string(what));
}

}  // namespace

void write_peer_table(Bytes& out, const std::vector<PeerID>& peers) {
  write_u64(out, peers.size());
  for (const PeerID peer : peers) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(peer >> (8 * i)));
  }
}

std::expected<std::vector<PeerID>, SorvError> read_peer_table(ByteView& in, std::string_view prefix) {
  const ColumnarResult<std::uint64_t> count = read_u64(in);
  if (!count) return std::unexpected(fail(prefix, "invalid peer table length"));
  // A count of 2^61 times 8 wraps to 0 in 64 bits and would pass the size test below, so it is
  // refused first.
  if (*count >= (std::uint64_t{1} << 61)) return std::unexpected(fail(prefix, "peer table byte length overflow"));
  if (in.size() < *count * 8) return std::unexpected(fail(prefix, "truncated peer table"));
  std::vector<PeerID> peers;
  // Reserving waits until the announced bytes are known to be there, which bounds the memory by
  // the input size.
  peers.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    PeerID peer = 0;
    for (std::size_t b = 0; b < 8; ++b) peer |= PeerID{in[i * 8 + b]} << (8 * b);
    peers.push_back(peer);
  }
  in = in.subspan(static_cast<std::size_t>(*count * 8));
  return peers;
}

// Adding as unsigned makes the wraparound well defined: counter 7 and a stored -4 give 3.
std::expected<Lamport, SorvError> lamport_from_counter_delta(std::int32_t counter, std::int32_t lamport_sub_counter,
                                                             std::string_view prefix) {
  if (counter < 0) return std::unexpected(fail(prefix, "negative counter"));
  // The writers store lamport - counter wrapped to 32 bits; the sum wraps back.
  return static_cast<Lamport>(static_cast<std::uint32_t>(counter) + static_cast<std::uint32_t>(lamport_sub_counter));
}

}  // namespace velkor::docengine
