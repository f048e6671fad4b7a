// CompletedMessages: what completed BLE assemblies held, kept once the
// engine took their message (received it, or knew it as a duplicate), with
// its sender as its peer (none for a relayed copy), for as long as its
// sender may resend it: a sender resends a message when it missed the
// acknowledgement, and the link hands the message on again for the engine
// to acknowledge. A fragment under its id text and count that carries the
// kept payload at its index is a copy fragment. The message goes again
// (a hand-on):
//  - at a frame under its id (its id text, or another send's of the same
//    message id) from its peer, once RESEND_ANSWER_SPACING passed since a
//    send of it last went: each transmission of a resend that reaches the
//    link draws one, however many of its fragments the air lost, sealed
//    anew or not;
//  - at the copy fragment that makes a whole copy: copy fragments from its
//    peer count towards one, those from other peers towards another (those
//    that repeated an index while the message was assembled count as its
//    peer's), so that no one else completes a copy with what its sender
//    left. A relayed copy came from no sender: all its frames count
//    together, as those of several relays of it do.
// A hand-on spends one uncounted copy fragment at each index, of its peer's
// or, for a whole copy from others, of theirs. Nothing else touches these
// counts. The indices where a copy fragment came since the last whole copy
// or `clear_fresh` are fresh: a put-together of other bytes under the id
// text may use the kept payload there. A completed message waits for the
// engine's verdict before it is kept; one the engine did not take (it did
// not decode, or did not open) is forgotten, so that the frames that
// follow complete it afresh. What is kept under an id text stays there
// until it goes: a later completion under that text is not kept, nor one
// that names another sender than the sends of its message kept. Bounded
// in entries and in the heap bytes they take, bookkeeping included; the
// one handed on longest ago goes first.
// Not thread-safe: the link guards it with its assemblies lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "core/sender_hash.h"
#include "platform/base/bytes.h"
#include "platform/codec/uuid.h"
#include "platform/time/clock.h"
#include "transport/ble/fragment_slots.h"
#include "transport/ble/kept_fragments.h"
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
// How long after a message last went to the engine a frame under its id
// from its peer sends it again: less than the shortest spacing of a sender's
// retries (the acknowledgement wait and the first back-off, 11 s by
// default), so that each resend draws an answer; someone using the peer's
// id draws one a message in this time at most.
inline constexpr std::uint64_t RESEND_ANSWER_SPACING_NANOS = 5'000'000'000;

class CompletedMessages {
 public:
  struct Kept {
    // Every payload in index order; each index's tally holds the uncounted
    // copy fragments that came there from its peer (kFromPeer bits) and from
    // others (kFromOthers bits), and whether one came since the fresh
    // indices were last cleared (kFresh).
    FragmentSlots copy;
    std::string peer;  // its sender; empty for a relayed copy
    bool relayed = false;
    // When it last went to the engine: its frames alone never keep it.
    platform::time::Instant last_fragment_at;
    std::uint16_t covered_by_peer = 0;    // indices with an uncounted copy fragment from its peer
    std::uint16_t covered_by_others = 0;  // and from others
    std::uint16_t fresh = 0;              // fresh indices
    std::uint32_t generation = 0;         // another one whenever the fresh indices start anew

    // Whether `from` names its sender.
    bool came_from(std::optional<std::string_view> from) const { return from && !peer.empty() && *from == peer; }
    std::uint64_t heap_bytes() const { return heap_bytes_of(copy, peer); }
    static std::uint64_t heap_bytes_of(const FragmentSlots& copy, const std::string& peer) {
      return copy.heap_bytes() + peer.size();
    }
  };
  static constexpr std::uint8_t kFresh = 0x80;
  static constexpr std::uint8_t kFromPeer = 0x78;
  static constexpr std::uint8_t kFromOthers = 0x07;

  CompletedMessages() = default;

  // A completed assembly of `id` (every payload, tallies counting the
  // further frames that carried each) whose encoding decoded into the
  // message `message_id` of the sender whose SenderHash is `sender`
  // (`relayed`: a copy a device relayed, kept with no `peer`; otherwise
  // `peer` is that sender): held until the engine's verdict on that message.
  void await_verdict(const platform::codec::Uuid& message_id, const core::SenderHash& sender, std::string id,
                     FragmentSlots copy, std::string peer, bool relayed);
  // The engine's verdict on the message `message_id` of `sender` the link
  // handed on: the completed copy waiting for it is kept `at` when the
  // engine took it, nothing is kept under its id text yet and no kept send
  // of the message names another sender; it is forgotten otherwise, with any
  // handed on before it whose verdict never came. A verdict on a message no
  // copy waits for (another sender's under the same id among them) changes
  // nothing.
  void settle(const platform::codec::Uuid& message_id, const core::SenderHash& sender, bool taken,
              platform::time::Instant at);

  const Kept* find(std::string_view id) const { return table_.find(id); }
  Kept* find(std::string_view id) { return table_.find(id); }
  // Notes a copy fragment of `kept`, kept under `id`, at `index` from
  // `peer` (none: the host named none), `at`: the kept encoding when the
  // message goes again (a whole copy also starts the fresh indices anew).
  std::optional<ByteView> note_copy_fragment(std::string_view id, Kept& kept, std::uint16_t index,
                                             std::optional<std::string_view> peer, platform::time::Instant at);
  // A frame under `id` from `peer` that carries no kept payload there (other
  // bytes, another count, or another send's id text of the message): the
  // kept message of the same message id that came from `peer` goes again
  // `at`, once the spacing passed since it last went, as at a copy
  // fragment from its peer. Its encoding, then.
  std::optional<ByteView> note_other_frame(std::string_view id, std::string_view peer, platform::time::Instant at);
  // Starts the fresh indices of `kept` anew: a put-together of other bytes
  // under its id text used them.
  void clear_fresh(Kept& kept);
  // Drops what was handed on last more than the horizon before `now`.
  void drop_stale(platform::time::Instant now);
  void clear();

  std::size_t size() const { return table_.size(); }
  // The table's own room for its entries and their index, counted in the
  // bytes once a message was kept.
  static std::uint64_t table_room_bytes() { return KeptTable<Kept>::room_bytes_for(COMPLETED_KEPT_LIMITS); }
  // Heap bytes of the kept messages and of those awaiting a verdict.
  std::uint64_t bytes() const { return table_.bytes() + awaiting_bytes_; }

 private:
  struct Awaiting {
    platform::codec::Uuid message_id;
    core::SenderHash sender;
    std::string id;
    FragmentSlots copy;
    std::string peer;
    bool relayed = false;
    std::uint64_t cost = 0;
  };
  void drop_oldest_awaiting();
  // It goes again `at`: one uncounted copy fragment at each index is spent,
  // of those from its peer, or of those from others (`others`).
  void hand_on(std::string_view id, Kept& kept, platform::time::Instant at, bool others);
  // Whether a send of the message `id` names (that id text or another
  // send's of the same message id) went within the spacing before `at`.
  bool message_went_lately(std::string_view id, platform::time::Instant at);

  KeptTable<Kept> table_{COMPLETED_KEPT_LIMITS};
  std::deque<Awaiting> awaiting_;
  std::uint64_t awaiting_bytes_ = 0;
  std::uint32_t next_generation_ = 1;
};

}  // namespace velkor::transport::ble
