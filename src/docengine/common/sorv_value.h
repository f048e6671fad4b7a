// The engine's dynamic value with shared payloads, equality, hashing, JSON
// and compact forms. Payloads are immutable and atomically counted; thread-safe to read.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "docengine/common/container_id.h"
#include "docengine/common/fx_hash.h"
#include "platform/base/bytes.h"
#include "platform/codec/codec_error.h"

namespace velkor::docengine {

class SorvValue;
// Keys are plain texts; the engine promises no iteration order.
using SorvMap = std::map<std::string, SorvValue, std::less<>>;

// The four shared payloads: copying one adds a reference, never copies bytes.
class SorvBinaryValue {
 public:
  explicit SorvBinaryValue(Bytes bytes = {}) : data_(std::make_shared<const Bytes>(std::move(bytes))) {}
  const Bytes& bytes() const { return *data_; }
  bool same_payload(const SorvBinaryValue& other) const { return data_.get() == other.data_.get(); }

 private:
  std::shared_ptr<const Bytes> data_;
};

class SorvStringValue {
 public:
  explicit SorvStringValue(std::string text = {}) : data_(std::make_shared<const std::string>(std::move(text))) {}
  const std::string& str() const { return *data_; }
  bool same_payload(const SorvStringValue& other) const { return data_.get() == other.data_.get(); }

 private:
  std::shared_ptr<const std::string> data_;
};

class SorvListValue {
 public:
  SorvListValue();
  // `SorvListValue::new`.
  explicit SorvListValue(std::vector<SorvValue> values);
  const std::vector<SorvValue>& values() const { return *data_; }
  bool same_payload(const SorvListValue& other) const { return data_.get() == other.data_.get(); }

 private:
  std::shared_ptr<const std::vector<SorvValue>> data_;
};

class SorvMapValue {
 public:
  SorvMapValue();
  // `SorvMapValue::new`.
  explicit SorvMapValue(SorvMap entries);
  const SorvMap& entries() const;
  bool same_payload(const SorvMapValue& other) const { return data_.get() == other.data_.get(); }

 private:
  std::shared_ptr<const SorvMap> data_;
};

class SorvValue {
 public:
  // Variant order; also the position hashing feeds first.
  enum class Kind : std::uint8_t { Null, Bool, Double, I64, Binary, String, List, Map, Container };
  using Variant = std::variant<std::monostate, bool, double, std::int64_t, SorvBinaryValue, SorvStringValue,
                               SorvListValue, SorvMapValue, ContainerID>;

  // Nesting deeper than this is refused by the compact reader, so that a
  // hostile payload cannot exhaust the stack of the recursive walks.
  static constexpr std::size_t kMaxCompactDepth = 512;

  SorvValue() = default;                              // Null
  SorvValue(SorvBinaryValue v) : v_(std::move(v)) {}  // NOLINT: payloads convert implicitly
  SorvValue(SorvStringValue v) : v_(std::move(v)) {}  // NOLINT
  SorvValue(SorvListValue v) : v_(std::move(v)) {}    // NOLINT
  SorvValue(SorvMapValue v) : v_(std::move(v)) {}     // NOLINT
  SorvValue(ContainerID v) : v_(std::move(v)) {}      // NOLINT

  static SorvValue null() { return {}; }
  static SorvValue boolean(bool b) { return SorvValue(std::in_place_index<1>, b); }
  static SorvValue f64(double d) { return SorvValue(std::in_place_index<2>, d); }
  static SorvValue i64(std::int64_t i) { return SorvValue(std::in_place_index<3>, i); }
  static SorvValue binary(Bytes bytes) { return SorvBinaryValue(std::move(bytes)); }
  static SorvValue string(std::string text) { return SorvStringValue(std::move(text)); }
  static SorvValue list(std::vector<SorvValue> values) { return SorvListValue(std::move(values)); }
  static SorvValue map(SorvMap entries) { return SorvMapValue(std::move(entries)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  const Variant& variant() const { return v_; }
  // The payload when the value holds a T, else nullptr.
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

  // Same variant and equal payloads; Double compares as IEEE-754 except
  // that NaN equals NaN.
  friend bool operator==(const SorvValue& a, const SorvValue& b);

  void hash_into(FxHasher& hasher) const;
  std::uint64_t hash() const {
    FxHasher h;
    hash_into(h);
    return h.finish();
  }

  // Null, Bool(true), I64(3), String(SorvStringValue("a")), …
  std::string debug_string() const;
  // Compact JSON; containers as "📦:" and their id text, NaN/inf as null.
  std::string to_json() const;

  // Tag (LEB128) then payload: 0 Null, 1 Bool, 2 Double, 3 I64, 4 String,
  // 5 List, 6 Map, 7 Container, 8 Binary.
  void write_compact(Bytes& out) const;
  // Reads one value and advances `input`. Errors: UnexpectedEnd, Overflow
  // (over-long number), InvalidCharacter (bad UTF-8), InvalidFormat (bad
  // tag, bad boolean byte, nesting past kMaxCompactDepth).
  static std::expected<SorvValue, platform::codec::CodecError> read_compact(ByteView& input);

 private:
  template <std::size_t I, typename T>
  SorvValue(std::in_place_index_t<I> tag, T value) : v_(tag, value) {}
  Variant v_;
};

// The value of an empty container: Text "", Map {}, List/MovableList/Tree
// [], Counter 0.0. An `Unknown` type has none (InternalFault).
SorvValue container_default_value(ContainerType type);

}  // namespace velkor::docengine

template <>
struct std::hash<velkor::docengine::SorvValue> {
  std::size_t operator()(const velkor::docengine::SorvValue& v) const noexcept { return v.hash(); }
};
