#include <algorithm>
#include <optional>
#include <utility>

#include "platform/log/log.h"
#include "transport/ble/ble_transport.h"
#include "transport/ble/fragment_frame.h"
#include "transport/ble/log_target.h"
#include "transport/log_target.h"

namespace velkor::transport::ble {

namespace log = platform::log;
using core::lock_or_recover;

namespace {

// The payload bytes one frame of `max_size` bytes carries for the message
// `id`; none when the header alone does not fit.
std::optional<std::size_t> frame_payload_capacity(std::size_t max_size, std::string_view id) {
  const std::size_t header = id.size() + kFragmentFixedHeader;
  if (max_size <= header) return std::nullopt;
  return max_size - header;
}

// The bytes MAX_FRAGMENT_COUNT frames of `max_size` bytes carry under `id`
// (none when the header alone does not fit).
std::uint64_t fragment_budget(std::size_t max_size, std::string_view id) {
  return std::uint64_t{MAX_FRAGMENT_COUNT} * frame_payload_capacity(max_size, id).value_or(0);
}

}  // namespace

TransportResult<std::vector<Bytes>> BleTransport::fragment_message(std::string_view peer_id,
                                                                   const core::Message& message) {
  auto encoded = serialize_for_transport(message);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  return cut_into_frames(peer_id, message, *encoded, send_digest(*encoded));
}

TransportResult<std::vector<Bytes>> BleTransport::cut_into_frames(std::string_view peer_id,
                                                                  const core::Message& message, const Bytes& bytes,
                                                                  std::uint64_t digest) {
  const std::optional<std::uint32_t> stored = stored_frame_size(peer_id);
  if (!stored) {
    // A connected peer that never reported its size is worth counting: its
    // frames are smaller than they could be.
    const bool connected = lock_or_recover(peers_)->contains(peer_id);
    if (connected) fragment_fallback_count_.fetch_add(1);
  }
  const std::uint32_t max_size = stored.value_or(DEFAULT_MAX_FRAGMENT_SIZE);
  log::trace(kBleTarget, "ble: selected fragment payload size", {field("peer", peer_id), field("mtu", max_size)});

  SendMarks::Choice send;
  {
    auto marks = lock_or_recover(send_marks_);
    send = marks->choose(message, digest, max_size);
    // A send the mark would take past the fragments a message may take goes
    // out under the plain id, whose budget it was accepted within, unless
    // that id carried other bytes of it: the frame size shrank since it was
    // queued, and it is dropped as one the frame size cannot carry.
    if (send.marked) {
      if (const std::uint64_t budget = fragment_budget(max_size, send.frame_id); bytes.size() > budget) {
        if (!marks->may_go_unmarked(message, digest)) {
          return std::unexpected(TransportError::too_large(bytes.size(), budget));
        }
        send.unmark(message);
      }
    }
  }
  const std::string& id = send.frame_id;
  if (id.size() > kMaxFragmentIdLen) return std::unexpected(TransportError::other("Message ID too long"));
  const std::optional<std::size_t> fitting = frame_payload_capacity(max_size, id);
  if (!fitting) return std::unexpected(TransportError::other("MTU too small for fragment header"));
  const std::size_t capacity = *fitting;
  const std::size_t count = (bytes.size() + capacity - 1) / capacity;
  if (count == 0) return std::unexpected(TransportError::other("Empty message"));
  if (count > MAX_FRAGMENT_COUNT) {
    return std::unexpected(TransportError::other("Message would require too many BLE fragments"));
  }

  std::vector<Bytes> frames;
  frames.reserve(count);
  const ByteView all(bytes);
  for (std::size_t offset = 0, index = 0; offset < all.size(); ++index) {
    const std::size_t n = std::min(capacity, all.size() - offset);
    if (n > kMaxFragmentPayload) return std::unexpected(TransportError::other("Fragment payload too large"));
    frames.push_back(encode_fragment(id, static_cast<std::uint16_t>(index), static_cast<std::uint16_t>(count),
                                     all.subspan(offset, n)));
    offset += n;
  }
  if (send.marked) {
    log::debug(kBleTarget, "ble: cut a send under a marked id",
               {field("message_id", message.id.to_string()), field("frame_id", id)});
  }
  lock_or_recover(send_marks_)->remember(message, digest, max_size, send);
  return frames;
}

void BleTransport::set_taken_before(TakenBefore taken_before) {
  TakenBefore previous;
  {
    auto slot = lock_or_recover(taken_before_);
    previous = std::exchange(*slot, std::move(taken_before));
  }
}

bool BleTransport::first_transmission(const core::Message& message) const {
  if (!lock_or_recover(send_marks_)->first_send(message)) return false;
  // Asked with no link lock held: the engine answers from its own state.
  const TakenBefore taken_before = *lock_or_recover(taken_before_);
  return !taken_before || !taken_before(message);
}

std::optional<std::uint32_t> BleTransport::stored_frame_size(std::string_view peer_id) const {
  auto mtus = lock_or_recover(peer_mtus_);
  if (auto it = mtus->find(peer_id); it != mtus->end()) return it->second;
  return std::nullopt;
}

std::uint32_t BleTransport::frame_size_for(std::string_view peer_id) const {
  return stored_frame_size(peer_id).value_or(DEFAULT_MAX_FRAGMENT_SIZE);
}

TransportResult<void> BleTransport::check_fragment_budget(std::uint32_t frame_size, const core::Message& message,
                                                         std::size_t encoded_size,
                                                         std::optional<std::uint64_t> digest) const {
  const std::optional<std::size_t> capacity = frame_payload_capacity(frame_size, message.id.to_string());
  // A size the header does not fit is the fragmenter's to report.
  if (!capacity) return {};
  // The bytes 512 fragments carry with `reserved` bytes of each unused.
  const auto budget = [&](std::size_t reserved) {
    return std::uint64_t{MAX_FRAGMENT_COUNT} * (*capacity - std::min(*capacity, reserved));
  };
  if (encoded_size > budget(0)) return std::unexpected(TransportError::too_large(encoded_size, budget(0)));
  // What leaves a first send's room fits whichever send it is.
  const std::uint64_t first = budget(SEND_MARK_LEN + RESEAL_ROOM_PER_FRAGMENT);
  if (encoded_size <= first) return {};
  if (first_transmission(message)) return std::unexpected(TransportError::too_large(encoded_size, first));
  if (!digest) return {};
  const std::uint64_t marked = budget(SEND_MARK_LEN);
  if (encoded_size <= marked || lock_or_recover(send_marks_)->may_go_unmarked(message, *digest)) return {};
  return std::unexpected(TransportError::too_large(encoded_size, marked));
}

}  // namespace velkor::transport::ble
