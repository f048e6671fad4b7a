// FragmentSlots: the payloads of one message's fragments by index, in one
// buffer, with a small tally per index for its owner to count frames in.
// Frames that come in index order (as a sender cuts them) are laid out as
// the joined encoding already, so completing one copies nothing; a payload
// rewritten with one no longer than its room stays in place. The buffer
// never holds more than MAX_ASSEMBLY_BYTES while the payloads stay within
// it. Value type, not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/base/bytes.h"

namespace velkor::transport::ble {

class FragmentSlots {
 public:
  FragmentSlots() = default;
  // Room for `count` fragments, the first of them `first_payload` bytes
  // long: the buffer is reserved for as many of that length (up to 64 KiB).
  FragmentSlots(std::uint16_t count, std::size_t first_payload);

  std::uint16_t count() const { return static_cast<std::uint16_t>(slots_.size()); }
  // Indices that hold a payload.
  std::uint16_t stored() const { return stored_; }
  bool complete() const { return stored_ == slots_.size(); }
  // The sum of the stored payloads' lengths.
  std::uint64_t payload_bytes() const { return payload_bytes_; }
  bool has(std::uint16_t index) const { return slots_[index].present; }
  std::optional<ByteView> at(std::uint16_t index) const;
  // Whether the payload stored at `index` is `payload`.
  bool holds(std::uint16_t index, ByteView payload) const;

  // Stores `payload` at `index` in place of what was there, keeping the
  // index's tally. REQUIRES: the stored payloads stay within
  // MAX_ASSEMBLY_BYTES.
  void put(std::uint16_t index, ByteView payload);
  // Drops the payload at `index` and its tally.
  void erase(std::uint16_t index);

  // Room for `bytes` of payloads. REQUIRES: at most MAX_ASSEMBLY_BYTES.
  void reserve(std::size_t bytes) { data_.reserve(bytes); }

  std::uint8_t tally(std::uint16_t index) const { return slots_[index].tally; }
  void set_tally(std::uint16_t index, std::uint8_t tally) { slots_[index].tally = tally; }

  // Every payload in index order, joined: the message's encoding.
  // REQUIRES: complete(). Lays the buffer out in index order first, unless
  // it is already.
  ByteView joined();
  // The joined payloads of a set that joined() laid out and that nothing
  // was put in since.
  ByteView laid_out() const { return data_; }
  // Gives up what no payload uses, for keeping: nothing of the buffer is
  // spare afterwards.
  void shrink();
  // Heap bytes taken: the buffer's capacity and the slots'.
  std::uint64_t heap_bytes() const;
  // What the slots take a fragment.
  static constexpr std::size_t kBytesPerSlot = 12;

 private:
  struct Slot {
    std::uint32_t begin = 0;
    std::uint16_t length = 0;
    std::uint16_t room = 0;  // bytes at begin this index may rewrite in place
    bool present = false;
    std::uint8_t tally = 0;
  };
  static_assert(sizeof(Slot) == kBytesPerSlot);

  // Rewrites the buffer with the stored payloads in index order and no
  // room to spare, reserving `reserve` bytes.
  void lay_out(std::size_t reserve);
  bool in_index_order() const;

  std::vector<Slot> slots_;
  Bytes data_;
  std::uint64_t payload_bytes_ = 0;
  std::uint64_t room_bytes_ = 0;  // the rooms of the present slots
  std::uint16_t stored_ = 0;
};

}  // namespace velkor::transport::ble
