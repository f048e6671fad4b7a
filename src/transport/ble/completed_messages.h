// CompletedMessages: what completed BLE assemblies held, kept once the
// engine took their message (received it, or knew it as a duplicate), for
// as long as its sender may resend it. A sender resends a message when it
// missed the acknowledgement, and a resend over a lossy air rarely arrives
// whole: the frames that carry what is kept at their index add up, and
// once such frames came at every index, the link hands it on again, for
// the engine to acknowledge; that hand-on spends one of them at each index,
// and what is left counts towards the next. So the hand-ons never outnumber
// the whole copies that came, whoever sent their frames: a stranger's
// frames draw nothing unless they make a whole copy. A completed message
// waits for the engine's verdict before it is kept; one the engine did not
// take (it did not decode, or did not open) is forgotten, so that the
// frames that follow complete it afresh. Bounded in entries and in the
// heap bytes they take, bookkeeping included; the one handed on longest
// ago goes first. Not thread-safe: the link guards it with its assemblies
// lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codec/uuid.h"
#include "platform/time/clock.h"
#include "transport/ble/fragment_frame.h"
#include "transport/ble/held_fragments.h"
#include "transport/ble/kept_table.h"

namespace velkor::transport::ble {

// A device in a busy neighbourhood completes a hundred messages or more
// within a minute, and any of them may be resent while its sender's retries
// last: the entries allow for that, and the bytes (some 500 short sealed
// texts, or 1,000 short plain ones) bound the memory. One is kept up to a
// quarter of them: more than the largest message a BLE sender cuts (512
// frames of 466 payload bytes), while a stranger's oversized one cannot
// wipe out the others at once.
inline constexpr std::size_t MAX_KEPT_COMPLETED = 1024;
inline constexpr std::uint64_t MAX_KEPT_COMPLETED_BYTES = 1'048'576;
inline constexpr std::uint64_t MAX_KEPT_COMPLETED_MESSAGE_BYTES = 262'144;
inline constexpr KeptLimits COMPLETED_KEPT_LIMITS{.entries = MAX_KEPT_COMPLETED,
                                                  .bytes = MAX_KEPT_COMPLETED_BYTES,
                                                  .entry_bytes = MAX_KEPT_COMPLETED_MESSAGE_BYTES};
// Completed messages handed on whose verdict has not come yet; the engine
// judges each as soon as it takes it from the link, so more wait only for
// a caller that does not drain the link.
inline constexpr std::size_t MAX_AWAITING_VERDICTS = 16;

class CompletedMessages {
 public:
  struct Kept {
    std::uint16_t count = 0;
    HeldFragments held;
    // When it was last handed on: its frames alone never keep it.
    platform::time::Instant last_fragment_at;
    // By index, the frames that carried what is kept there and no hand-on
    // spent yet (up to 255; made at the first such frame, its bytes counted
    // from the start), and how many indices have one. Frames that repeated
    // an index while the message was assembled are among them.
    std::vector<std::uint8_t> unspent;
    std::uint16_t covered = 0;

    std::uint64_t heap_bytes() const { return heap_bytes_of(held, count); }
    // What one kept with `held` in `count` fragments takes.
    static std::uint64_t heap_bytes_of(const HeldFragments& held, std::uint16_t count) {
      return sizeof(Kept) + KEPT_ENTRY_OVERHEAD + held.heap_bytes() + count;
    }
  };

  CompletedMessages() = default;

  // A completed assembly of `id` whose encoding decoded into the message
  // `message_id`: held until the engine's verdict on that message, with the
  // frames by index that repeated what it held (empty: none), which count
  // towards a resend once it is kept.
  void await_verdict(const platform::codec::Uuid& message_id, std::string id, std::uint16_t count,
                     HeldFragments held, std::vector<std::uint8_t> repeats);
  // The engine's verdict on the message `message_id` the link handed on:
  // the completed copy waiting for it is kept `at` when the engine took it,
  // and forgotten otherwise, with any handed on before it whose verdict
  // never came. A verdict on a message no copy waits for changes nothing.
  void settle(const platform::codec::Uuid& message_id, bool taken, platform::time::Instant at);

  const Kept* find(std::string_view id) const { return table_.find(id); }
  // Notes a frame under `id` that carried what is kept there at `index`.
  // True when with it such frames, unspent, came at every index: the
  // message is handed on again `at`, which spends one at each index.
  bool note_agreeing_frame(std::string_view id, std::uint16_t index, platform::time::Instant at);
  // What is kept under `id` at the indices with unspent frames: what a send
  // of other bytes under the same id brought so far where its bytes agree
  // with the kept ones.
  FragmentPayloads unspent_payloads(std::string_view id) const;
  // Those frames went into a copy of other bytes that completed: they
  // count towards no resend of what is kept.
  void spend_all(std::string_view id);
  // Drops what was handed on last more than the horizon before `now`.
  void drop_stale(platform::time::Instant now);
  void clear();

  std::size_t size() const { return table_.size(); }
  // Heap bytes of the kept messages and of those awaiting a verdict.
  std::uint64_t bytes() const { return table_.bytes() + awaiting_bytes_; }

 private:
  struct Awaiting {
    platform::codec::Uuid message_id;
    std::string id;
    std::uint16_t count = 0;
    HeldFragments held;
    std::vector<std::uint8_t> repeats;
    std::uint64_t cost = 0;
  };
  void drop_oldest_awaiting();

  KeptTable<Kept> table_{COMPLETED_KEPT_LIMITS};
  std::deque<Awaiting> awaiting_;
  std::uint64_t awaiting_bytes_ = 0;
};

}  // namespace velkor::transport::ble
