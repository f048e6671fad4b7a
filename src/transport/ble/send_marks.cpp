/*
 * Chooses the id text for the frames of a send, from a table holding the last cut of each message.
 * The choice from choose can be turned plain by unmark where may_go_unmarked allows it, and the
 * final one has to reach remember, which alone changes the table and the time bound for forgotten
 * messages.
 */
#include "transport/ble/send_marks.h"

#include <algorithm>

#include "platform/crypto/hash.h"

namespace velkor::transport::ble {

namespace {

// 32 bits of the digest and the frame size mixed (a 64-bit finaliser), so
// that a cut at another size gets another mark.
std::uint32_t mark_bits(std::uint64_t digest, std::uint32_t frame_size) {
  std::uint64_t x = digest ^ (std::uint64_t{frame_size} * 0x9E3779B97F4A7C15ULL);
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDULL;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ULL;
  x ^= x >> 33;
  return static_cast<std::uint32_t>(x);
}

// The fixed eight digits, highest first, keep the suffix at SEND_MARK_LEN: bits 0x2a append
// "~0000002a".
void append_mark(std::string& id, std::uint32_t bits) {
  constexpr std::string_view kHex = "0123456789abcdef";
  id += '~';
  for (int shift = 28; shift >= 0; shift -= 4) id += kHex[(bits >> shift) & 0xF];
}

}  // namespace

std::uint64_t send_digest(ByteView encoding) { return platform::crypto::xxh3_64(encoding); }

SendMarks::Choice SendMarks::choose(const core::Message& message, std::uint64_t digest,
                                    std::uint32_t frame_size) const {
  Choice choice;
  if (message.hop_count > 0) {
    choice.marked = true;
  } else if (const Sent* last = sent_.find(message.id)) {
    // A marked send repeated unchanged stays marked, so it gets the same text again; going back to
    // an earlier frame size also counts as a change.
    choice.marked = last->digest != digest || last->frame_size != frame_size || last->marked;
  } else {
    choice.marked = message.timestamp < forgotten_before_ms_;
  }
  choice.frame_id = message.id.to_string();
  if (choice.marked) append_mark(choice.frame_id, mark_bits(digest, frame_size));
  return choice;
}

bool SendMarks::may_go_unmarked(const core::Message& message, std::uint64_t digest) const {
  if (message.hop_count > 0) return true;
  const Sent* sent = sent_.find(message.id);
  return sent == nullptr || !sent->plain_digest || *sent->plain_digest == digest;
}

bool SendMarks::first_send(const core::Message& message) const {
  return message.hop_count == 0 && sent_.find(message.id) == nullptr;
}

void SendMarks::Choice::unmark(const core::Message& message) {
  frame_id = message.id.to_string();
  marked = false;
}

void SendMarks::remember(const core::Message& message, std::uint64_t digest, std::uint32_t frame_size,
                         const Choice& choice) {
  if (message.hop_count > 0) return;  // marked by its bytes alone
  Sent* sent = sent_.find(message.id);
  // Read from the old entry before it is overwritten: a marked send must not erase which bytes the
  // plain id text carried, as may_go_unmarked compares against them.
  const std::optional<std::uint64_t> plain = choice.marked ? (sent ? sent->plain_digest : std::nullopt) : digest;
  const Sent last{.digest = digest,
                  .frame_size = frame_size,
                  .marked = choice.marked,
                  .plain_digest = plain,
                  .timestamp = message.timestamp};
  if (sent != nullptr) {
    *sent = last;
    sent_.make_newest(message.id);
    return;
  }
  if (sent_.full()) {
    // The + 1 fits the strict comparison in choose: dropping timestamp 5000 gives 5001, so 5000
    // counts as forgotten. Entries are ordered by cut, not by timestamp, so max keeps the bound
    // from moving back.
    forgotten_before_ms_ = std::max(forgotten_before_ms_, sent_.oldest_value().timestamp + 1);
    sent_.pop_oldest();
  }
  sent_.insert_newest(message.id, last);
}

std::string_view unmarked_id(std::string_view frame_id) {
  // The result is a view into the caller's text: "abc~0000002a" gives "abc".
  if (frame_id.size() > SEND_MARK_LEN && frame_id[frame_id.size() - SEND_MARK_LEN] == '~') {
    frame_id.remove_suffix(SEND_MARK_LEN);
  }
  return frame_id;
}

}  // namespace velkor::transport::ble
