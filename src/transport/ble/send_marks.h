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
// The mark is "~" and 8 hex digits of the SHA-256 of the encoding followed
// by the frame size (u16, little-endian), after the id text: the same cut
// always gets the same mark, also after a restart. A relay's copy (hop count
// above 0) carries its mark: its bytes differ from the origin's, and two
// relays that cut the same bytes at the same size agree. A message the
// table may have forgotten (made before the table started, or before a send
// it dropped) is marked too, as its earlier send may have carried other
// bytes under the plain id. A send the 9 bytes of the mark would take past
// the fragments a message may take goes out unmarked (the fragmenter
// decides), and is remembered so.
//
// Bounded; the send cut longest ago is forgotten first. Not thread-safe:
// the link guards it with its own lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/message.h"
#include "platform/base/bytes.h"
#include "platform/codec/uuid_hash.h"

namespace velkor::transport::ble {

// Sends remembered at once: more than the messages that can wait for an
// acknowledgement, so that a message still being resent is not forgotten.
inline constexpr std::size_t MAX_REMEMBERED_SENDS = 2048;
// What a mark adds to the id text: "~" and 8 hex digits.
inline constexpr std::size_t SEND_MARK_LEN = 9;

// The id text of a send without its mark: the message's own id text.
std::string_view unmarked_id(std::string_view frame_id);

class SendMarks {
 public:
  // How one send of a message is cut: the id text its frames carry.
  struct Choice {
    std::string frame_id;
    std::array<std::uint8_t, 8> digest{};  // of the encoding and the frame size
    bool marked = false;

    // The send goes out under the plain id text of `message` after all.
    void unmark(const core::Message& message);
  };

  // `started_at_ms`: the wall-clock time from which on the table saw every
  // send; a message made before it is taken as possibly sent before.
  explicit SendMarks(std::int64_t started_at_ms) : forgotten_before_ms_(started_at_ms) {}

  // How `message`, whose transport encoding is `encoding`, is cut now into
  // frames of `frame_size` bytes (at most 512).
  Choice choose(const core::Message& message, ByteView encoding, std::uint32_t frame_size) const;
  // Remembers that `message` went out as `choice` says.
  void remember(const core::Message& message, const Choice& choice);

 private:
  struct Sent {
    std::array<std::uint8_t, 8> digest{};
    bool marked = false;
    std::int64_t timestamp = 0;  // the message's, wall-clock Unix milliseconds
    std::uint64_t cut = 0;       // when it was cut last, in cuts
  };

  std::unordered_map<platform::codec::Uuid, Sent, platform::codec::UuidHash> sent_;
  std::map<std::uint64_t, platform::codec::Uuid> by_cut_;
  std::uint64_t next_cut_ = 0;
  // Messages made before this may have been sent under a plain id the
  // table no longer holds.
  std::int64_t forgotten_before_ms_;
};

}  // namespace velkor::transport::ble
