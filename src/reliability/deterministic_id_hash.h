// The spreading key every node computes alike for a list of texts (which
// neighbours get a frame, when a relay forwards it). Not a protection: the
// key is fixed. Pure function.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace velkor::reliability {

// SipHash-1-3 under the all-zero key over each text's UTF-8 bytes followed
// by one 0xFF byte, in list order.
std::uint64_t deterministic_id_hash(std::initializer_list<std::string_view> texts);

}  // namespace velkor::reliability
