#include "transport/ble/send_marks.h"

#include <algorithm>

#include "platform/codec/hex.h"
#include "platform/crypto/hash.h"

namespace velkor::transport::ble {

SendMarks::Choice SendMarks::choose(const core::Message& message, ByteView encoding, std::uint32_t frame_size) const {
  Choice choice;
  const std::array<std::uint8_t, 2> size_bytes = {static_cast<std::uint8_t>(frame_size),
                                                  static_cast<std::uint8_t>(frame_size >> 8)};
  const platform::crypto::Sha256Digest hash =
      platform::crypto::Sha256().update(encoding).update(ByteView(size_bytes)).finish();
  std::copy_n(hash.begin(), choice.digest.size(), choice.digest.begin());
  if (message.hop_count > 0) {
    choice.marked = true;
  } else if (const auto sent = sent_.find(message.id); sent != sent_.end()) {
    choice.marked = sent->second.digest != choice.digest || sent->second.marked;
  } else {
    choice.marked = message.timestamp < forgotten_before_ms_;
  }
  choice.frame_id = message.id.to_string();
  if (choice.marked) {
    choice.frame_id += '~';
    choice.frame_id += platform::codec::hex_encode(ByteView(hash.data(), 4));
  }
  return choice;
}

void SendMarks::Choice::unmark(const core::Message& message) {
  frame_id = message.id.to_string();
  marked = false;
}

void SendMarks::remember(const core::Message& message, const Choice& choice) {
  if (message.hop_count > 0) return;  // marked by its bytes alone
  auto [it, fresh] = sent_.try_emplace(message.id);
  Sent& sent = it->second;
  if (!fresh) by_cut_.erase(sent.cut);
  sent = Sent{.digest = choice.digest, .marked = choice.marked, .timestamp = message.timestamp, .cut = next_cut_++};
  by_cut_.emplace(sent.cut, message.id);
  if (sent_.size() <= MAX_REMEMBERED_SENDS) return;
  const auto oldest = by_cut_.begin();
  const auto forgotten = sent_.find(oldest->second);
  forgotten_before_ms_ = std::max(forgotten_before_ms_, forgotten->second.timestamp + 1);
  sent_.erase(forgotten);
  by_cut_.erase(oldest);
}

std::string_view unmarked_id(std::string_view frame_id) {
  if (frame_id.size() > SEND_MARK_LEN && frame_id[frame_id.size() - SEND_MARK_LEN] == '~') {
    frame_id.remove_suffix(SEND_MARK_LEN);
  }
  return frame_id;
}

}  // namespace velkor::transport::ble
