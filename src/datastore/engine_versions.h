// The bridge's view of engine version vectors: the byte form and the
// covering, overlap and straddle tests. Only the bridge and version_encoding.cpp include it.
#pragma once

#include <expected>

#include "datastore/data_error.h"
#include "docengine/version/version_vector.h"
#include "platform/base/bytes.h"

namespace velkor::datastore {

Bytes encode_version(const docengine::VersionVector& version);
// Corrupt with the engine's DecodeVersionVectorError text.
std::expected<docengine::VersionVector, DataError> decode_version(ByteView encoded);
// Equal or greater in the partial order, missing and negative counters as 0.
bool covers(const docengine::VersionVector& a, const docengine::VersionVector& b);
// Both hold a change in common: some peer above 0 in each.
bool overlap(const docengine::VersionVector& a, const docengine::VersionVector& b);
// `version` holds changes beyond `floor` together with some `floor` covers.
bool straddles(const docengine::VersionVector& floor, const docengine::VersionVector& version);

}  // namespace velkor::datastore
