// SendMarks: what the BLE fragmenter cut last under each message id, so that
// a send cut otherwise than the send before it goes out under a marked id
// text: its bytes differ (a resend sealed anew, another wire form), or its
// frame size does (the host reported another size for the peer), which cuts
// the same bytes into other fragments and often another count. Receivers
// group fragments by that text, so they never join it with what an earlier
// send left. A send of the same bytes at the same frame size keeps the id
// text of the send before it, so that identical resends add up at the
// receiver.
//
// The mark is "~" and 8 hex digits of a mix of the encoding's XXH3-64 digest
// (taken once, when the message is queued) and the frame size: the same cut
// always gets the same mark, also after a restart. A relay's copy (hop count
// above 0) carries its mark: its bytes differ from the origin's, and two
// relays that cut the same bytes at the same size agree. A message the
// table may have forgotten (made before the table started, or before a send
// it dropped) is marked too, as its earlier send may have carried other
// bytes under the plain id.
//
// A first send leaves room in its fragments for the mark and for a longer
// seal, so that a resend sealed anew always goes under a marked id. Only a
// message's first transmission on any link is a first send: the table
// tells one it cut before, and the link asks the engine whether a link
// took it (the engine keeps that with the message, across restarts; no
// clock decides it). The 9 bytes of the mark may still take another send
// past the fragments a message may take (one made before the table
// started, one another link took first, or one cut for smaller frames
// since). Such a send goes out under the plain id text (and is remembered
// so) unless that text is known to have carried other bytes of the
// message: a send of other bytes is then not cut at all, so that the
// frames under one id text and count always carry one byte string.
//
// Bounded; the send cut longest ago is forgotten first. Not thread-safe:
// the link guards it with its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/message.h"
#include "platform/base/bytes.h"
#include "platform/base/oldest_first_table.h"
#include "platform/codec/uuid_hash.h"

namespace velkor::transport::ble {

// Sends remembered at once: more than the messages that can wait for an
// acknowledgement, so that a message still being resent is not forgotten.
inline constexpr std::size_t MAX_REMEMBERED_SENDS = 2048;
// What a mark adds to the id text: "~" and 8 hex digits.
inline constexpr std::size_t SEND_MARK_LEN = 9;
// Payload bytes a message's first send leaves unused in each of the 512
// fragments it may take, besides the mark's, for a later seal of it that
// comes out longer: by a digit where a number in it grew, and by chance in
// the JSON sealed envelope, which writes each ciphertext byte as one to
// three digits. A seal of N ciphertext bytes varies there by 0.57 sqrt(N)
// bytes (standard deviation; 82 over 300 seals of a 17,000-byte text, all
// within 458 bytes), two seals differ by 0.8 sqrt(N): under 210 bytes
// where 512-byte frames are full. 2,048 bytes are nearly ten of those: a
// new seal needs more with a probability below 1e-20.
inline constexpr std::size_t RESEAL_ROOM_PER_FRAGMENT = 4;

// The digest SendMarks tells a message's bytes by: XXH3-64 of its
// transport encoding.
std::uint64_t send_digest(ByteView encoding);

// The id text of a send without its mark: the message's own id text.
std::string_view unmarked_id(std::string_view frame_id);

class SendMarks {
 public:
  // How one send of a message is cut: the id text its frames carry.
  struct Choice {
    std::string frame_id;
    bool marked = false;

    // The send goes out under the plain id text of `message` after all.
    void unmark(const core::Message& message);
  };

  // `started_at_ms`: the wall-clock time from which on the table saw every
  // send; a message made before it is cut under a marked id, as it may
  // have gone out under its plain one before.
  explicit SendMarks(std::int64_t started_at_ms) : forgotten_before_ms_(started_at_ms) {}

  // How `message`, whose encoding has the digest `digest`, is cut now into
  // frames of `frame_size` bytes (at most 512).
  Choice choose(const core::Message& message, std::uint64_t digest, std::uint32_t frame_size) const;
  // Whether `message` with the bytes of `digest` may go out under its plain
  // id text: not when that text carried other bytes of the same send of it
  // (its origin's, remembered here).
  bool may_go_unmarked(const core::Message& message, std::uint64_t digest) const;
  // Whether a send of `message` can be its origin's first transmission as
  // far as this link saw: the origin's and not remembered as cut. The table
  // forgets sends it cut long ago, so the caller asks the engine too; what
  // else was cut since never changes the answer.
  bool first_send(const core::Message& message) const;
  // Remembers that `message` went out as `choice` says.
  void remember(const core::Message& message, std::uint64_t digest, std::uint32_t frame_size, const Choice& choice);

 private:
  struct Sent {
    std::uint64_t digest = 0;  // of the encoding last cut
    std::uint32_t frame_size = 0;
    bool marked = false;
    std::optional<std::uint64_t> plain_digest;  // of what went out under the plain id text
    std::int64_t timestamp = 0;  // the message's, wall-clock Unix milliseconds
  };

  // By message id, the one cut longest ago first.
  OldestFirstTable<platform::codec::Uuid, Sent, platform::codec::UuidHash> sent_{MAX_REMEMBERED_SENDS};
  // Messages made before this may have been sent under a plain id the
  // table no longer holds.
  std::int64_t forgotten_before_ms_;
};

}  // namespace velkor::transport::ble
