// The checksum of an exported function's signature: a 64-bit FNV-1a hash
// over the pieces that describe it, folded to 16 bits. Constexpr, pure.
//
// Rule: every piece (export kind, object, function name, then per argument
// its name and boundary type, then the result type and the declared error)
// is hashed byte by byte followed by the byte 0xFF; a boundary type hashes
// as its name, with the element types of optionals, sequences and maps and
// the fields of records hashed after it. The 64-bit state is folded by
// XOR-ing its four 16-bit lanes. A few exports keep checksums pinned by
// the bindings they pair with (export_checksums.h).
#pragma once

#include <cstdint>
#include <string_view>

namespace velkor::ffi {

class SignatureHash {
 public:
  constexpr void feed(std::string_view piece) {
    for (char c : piece) mix(static_cast<std::uint8_t>(c));
    mix(0xFF);
  }

  constexpr std::uint16_t checksum() const {
    return static_cast<std::uint16_t>(state_ ^ (state_ >> 16) ^ (state_ >> 32) ^ (state_ >> 48));
  }

 private:
  constexpr void mix(std::uint8_t byte) {
    state_ ^= byte;
    state_ *= 0x100000001b3ULL;
  }

  std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

}  // namespace velkor::ffi
