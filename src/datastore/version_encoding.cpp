// The version operations over the engine's version-vector codec; a decode
// failure carries the engine's own text.
#include "datastore/version_encoding.h"

#include "datastore/engine_versions.h"

namespace velkor::datastore {
namespace {

// `test` over both versions decoded, the first first.
std::expected<bool, DataError> test_decoded(ByteView first, ByteView second,
                                            bool (*test)(const docengine::VersionVector&,
                                                         const docengine::VersionVector&)) {
  // Both inputs have to decode before the test runs, and when both are corrupt the caller gets the
  // error of the first.
  auto a = decode_version(first);
  if (!a) return std::unexpected(std::move(a.error()));
  auto b = decode_version(second);
  if (!b) return std::unexpected(std::move(b.error()));
  return test(*a, *b);
}

}  // namespace

std::expected<void, DataError> check_encoded_version(ByteView encoded) {
  auto decoded = decode_version(encoded);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return {};
}

std::expected<Bytes, DataError> merge_encoded_versions(ByteView first, ByteView second) {
  auto merged = decode_version(first);
  if (!merged) return std::unexpected(std::move(merged.error()));
  auto other = decode_version(second);
  if (!other) return std::unexpected(std::move(other.error()));
  // Merges in place into the decoded first version, taking the higher counter per peer: {A:3, B:1}
  // with {A:2, C:4} gives {A:3, B:1, C:4}.
  merged->merge(*other);
  return encode_version(*merged);
}

std::expected<bool, DataError> encoded_versions_compare(ByteView first, ByteView second) {
  // Argument order matters, and false does not mean that the second covers the first: {A:3} and
  // {B:1} give false both ways round.
  return test_decoded(first, second, covers);
}

std::expected<bool, DataError> encoded_versions_overlap(ByteView first, ByteView second) {
  return test_decoded(first, second, overlap);
}

std::expected<bool, DataError> encoded_version_straddles(ByteView floor, ByteView version) {
  // With floor {A:3}, version {A:5} straddles, since changes 1 to 3 are covered and 4 and 5 are
  // not; {A:2} and {B:1} do not.
  return test_decoded(floor, version, straddles);
}

}  // namespace velkor::datastore
