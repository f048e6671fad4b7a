// Versions as they travel between devices and rest in records: the byte
// form of a document version vector, and the few operations the data layer
// and document sync make on it. Encoded versions are never compared as
// bytes (entry order is not canonical). Pure functions.
#pragma once

#include <expected>

#include "datastore/data_error.h"
#include "platform/base/bytes.h"

namespace velkor::datastore {

// Corrupt with the engine's version-vector text when the bytes do not decode.
std::expected<void, DataError> check_encoded_version(ByteView encoded);
// The first merged with the second (per peer maximum), encoded again. The
// first argument is decoded first.
std::expected<Bytes, DataError> merge_encoded_versions(ByteView first, ByteView second);
// True when the first covers the second: at every peer at least its counter.
std::expected<bool, DataError> encoded_versions_compare(ByteView first, ByteView second);
// True when both hold a change in common: some peer above 0 in each.
std::expected<bool, DataError> encoded_versions_overlap(ByteView first, ByteView second);
// True when `version` holds changes beyond `floor` together with some
// `floor` covers.
std::expected<bool, DataError> encoded_version_straddles(ByteView floor, ByteView version);

}  // namespace velkor::datastore
