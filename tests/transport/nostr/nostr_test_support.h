// Shared helpers of the Nostr link tests: a scripted random source, hex and
// vector-file reading. Not thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <fstream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/base/internal_fault.h"
#include "platform/codec/hex.h"
#include "platform/crypto/random.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "transport/nostr/nostr_keys.h"

namespace velkor::transport::nostr::testing {

// Hands out the queued bytes in order; once dry it fails the way the
// system source does when the OS generator cannot be read.
class ScriptedRandom final : public platform::crypto::RandomSource {
 public:
  void push(ByteView bytes) { queue_.insert(queue_.end(), bytes.begin(), bytes.end()); }
  void fill(std::span<std::uint8_t> out) override {
    if (queue_.size() < out.size()) throw InternalFault("System random source failed");
    for (auto& b : out) {
      b = queue_.front();
      queue_.pop_front();
    }
  }
  std::size_t left() const { return queue_.size(); }

 private:
  std::deque<std::uint8_t> queue_;
};

inline Bytes unhex(std::string_view text) {
  auto bytes = platform::codec::hex_decode(text);
  if (!bytes) throw std::invalid_argument("bad hex in test data");
  return *bytes;
}

inline NostrKeys keys_from_hex(std::string_view secret_hex) {
  auto keys = NostrKeys::from_secret_key(unhex(secret_hex));
  if (!keys) throw std::invalid_argument("bad secret in test data");
  return std::move(*keys);
}

inline std::string read_vector_file(const std::string& relative) {
  std::ifstream in(std::string(VELKOR_VECTORS_DIR) + "/" + relative, std::ios::binary);
  if (!in) throw std::runtime_error("missing vector file " + relative);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline platform::json::Value parse_json(std::string_view text) {
  auto value = platform::json::parse(text);
  if (!value) throw std::invalid_argument("bad JSON in test: " + value.error().display());
  return std::move(*value);
}

inline const std::string& str(const platform::json::Value& object, std::string_view name) {
  return object.find(name)->as_string();
}

}  // namespace velkor::transport::nostr::testing
