/*
 * Stores payloads back to back in data_, with each slot recording where its own begin. put()
 * rewrites in place or appends, so replaced and erased payloads can leave dead bytes, which
 * lay_out() squeezes out when room runs short or when joined() or shrink() needs index order.
 * Views handed out borrow data_, so a later call that rewrites or moves the buffer invalidates
 * them. Indices are not checked against the slot count here; callers must keep them below it.
 */
#include "transport/ble/fragment_slots.h"

#include <algorithm>
#include <cstring>

#include "transport/ble/fragment_frame.h"

namespace velkor::transport::ble {

namespace {

// What a first frame reserves at most: a stranger's frames announcing many
// large fragments pin no more than this until more of them come.
constexpr std::size_t kMaxFirstReserve = 65'536;
// What a buffer grows to at least when it must.
constexpr std::size_t kSmallestGrowth = 256;

}  // namespace

FragmentSlots::FragmentSlots(std::uint16_t count, std::size_t first_payload) : slots_(count) {
  // The cap matters for large counts: 512 fragments of 175 bytes would ask for 89,600 bytes, and
  // 65,536 are reserved.
  data_.reserve(std::min(std::size_t{count} * first_payload, kMaxFirstReserve));
}

std::optional<ByteView> FragmentSlots::at(std::uint16_t index) const {
  const Slot& slot = slots_[index];
  if (!slot.present) return std::nullopt;
  return ByteView(data_).subspan(slot.begin, slot.length);
}

bool FragmentSlots::holds(std::uint16_t index, ByteView payload) const {
  const Slot& slot = slots_[index];
  // Empty payloads match on length alone, which keeps a possibly null pointer out of memcmp.
  return slot.present && slot.length == payload.size() &&
         (payload.empty() || std::memcmp(data_.data() + slot.begin, payload.data(), payload.size()) == 0);
}

void FragmentSlots::put(std::uint16_t index, ByteView payload) {
  Slot& slot = slots_[index];
  const auto length = static_cast<std::uint16_t>(payload.size());
  // The room stays as it was when a shorter payload goes in: 60 bytes over 100 leave length 60 and
  // room 100, so 90 would still fit later.
  if (slot.present && length <= slot.room) {
    if (length > 0) std::memcpy(data_.data() + slot.begin, payload.data(), length);
    payload_bytes_ = payload_bytes_ - slot.length + length;
    slot.length = length;
    return;
  }
  if (slot.present) {
    // Its old room becomes spare until the buffer is laid out again.
    payload_bytes_ -= slot.length;
    room_bytes_ -= slot.room;
    // Must be cleared before lay_out() can run below, or the outdated payload would be copied
    // along.
    slot.present = false;
    --stored_;
  }
  if (data_.size() + length > data_.capacity()) {
    // Spare bytes go before the buffer grows; it grows by doubling, never
    // past what the payloads may take.
    const std::size_t needed = payload_bytes_ + length;
    const std::size_t doubled = std::max(2 * data_.capacity(), kSmallestGrowth);
    // With capacity 1000, 900 bytes used and 500 of them live, adding 200 needs 700, so the buffer
    // is compacted at 1000. Were all 900 live, 1100 would be needed and the capacity would double
    // to 2000.
    const std::size_t capacity =
        needed <= data_.capacity() ? data_.capacity()
                                   : std::max(needed, std::min(doubled, static_cast<std::size_t>(MAX_ASSEMBLY_BYTES)));
    if (data_.size() > payload_bytes_) {
      lay_out(capacity);
    } else {
      data_.reserve(capacity);
    }
  }
  slot.begin = static_cast<std::uint32_t>(data_.size());
  data_.insert(data_.end(), payload.begin(), payload.end());
  slot.length = slot.room = length;
  slot.present = true;
  payload_bytes_ += length;
  room_bytes_ += length;
  ++stored_;
}

void FragmentSlots::erase(std::uint16_t index) {
  Slot& slot = slots_[index];
  if (slot.present) {
    payload_bytes_ -= slot.length;
    room_bytes_ -= slot.room;
    --stored_;
  }
  slot = Slot{};
}

bool FragmentSlots::in_index_order() const {
  std::size_t offset = 0;
  for (const Slot& slot : slots_) {
    // Missing indices are passed over, so a true result says nothing about completeness.
    if (!slot.present) continue;
    if (slot.begin != offset || slot.room != slot.length) return false;
    offset += slot.length;
  }
  // Catches dead bytes left behind the last payload.
  return offset == data_.size();
}

void FragmentSlots::lay_out(std::size_t reserve) {
  Bytes laid_out;
  laid_out.reserve(reserve);
  for (Slot& slot : slots_) {
    if (!slot.present) continue;
    const auto begin = static_cast<std::uint32_t>(laid_out.size());
    laid_out.insert(laid_out.end(), data_.begin() + slot.begin, data_.begin() + slot.begin + slot.length);
    slot.begin = begin;
    slot.room = slot.length;
  }
  data_ = std::move(laid_out);
  room_bytes_ = payload_bytes_;
}

ByteView FragmentSlots::joined() {
  if (!in_index_order()) lay_out(payload_bytes_);
  return data_;
}

void FragmentSlots::shrink() {
  // Unused capacity alone also triggers the copy, because a new buffer reserved at the payload sum
  // is what sheds it.
  if (!in_index_order() || data_.capacity() > data_.size()) lay_out(payload_bytes_);
  slots_.shrink_to_fit();
}

std::uint64_t FragmentSlots::heap_bytes() const { return data_.capacity() + slots_.capacity() * sizeof(Slot); }

}  // namespace velkor::transport::ble
