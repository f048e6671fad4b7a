// Test-only MLS storage backend: a map per instance (no state shared
// between members), a log of every call, and switches that make it fail
// the way faulty hosts do. Not thread-safe.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mls/storage/mls_storage_backend.h"

namespace velkor::mls::testing {

class TestBackend final : public MlsStorageBackend {
 public:
  struct Call {
    std::string op;  // "store", "load", "delete", "list"
    std::string name_space;
    std::string key;
  };

  std::expected<void, MlsStorageError> store(std::string_view ns, std::string_view key, ByteView value) override {
    log("store", ns, key);
    if (auto failure = fail_with("store", ns, key)) return std::unexpected(*failure);
    entries[{std::string(ns), std::string(key)}] = Bytes(value.begin(), value.end());
    return {};
  }
  std::expected<std::optional<Bytes>, MlsStorageError> load(std::string_view ns, std::string_view key) override {
    log("load", ns, key);
    if (auto failure = fail_with("load", ns, key)) return std::unexpected(*failure);
    auto it = entries.find({std::string(ns), std::string(key)});
    if (it == entries.end()) {
      if (missing_as_error)
        return std::unexpected(MlsStorageError{MlsStorageError::Kind::KeyNotFound, std::string(key)});
      return std::optional<Bytes>();
    }
    return std::optional<Bytes>(it->second);
  }
  std::expected<void, MlsStorageError> delete_key(std::string_view ns, std::string_view key) override {
    log("delete", ns, key);
    if (auto failure = fail_with("delete", ns, key)) return std::unexpected(*failure);
    auto it = entries.find({std::string(ns), std::string(key)});
    if (it == entries.end()) {
      if (deleting_absent_fails) {
        return std::unexpected(MlsStorageError{MlsStorageError::Kind::DeleteFailed, "no such key"});
      }
      return {};
    }
    entries.erase(it);
    return {};
  }
  std::expected<std::vector<std::string>, MlsStorageError> list_keys(std::string_view ns) override {
    log("list", ns, "");
    if (auto failure = fail_with("list", ns, "")) return std::unexpected(*failure);
    std::vector<std::string> keys;
    for (const auto& [slot, value] : entries) {
      if (slot.first == ns) keys.push_back(slot.second);
    }
    return keys;
  }

  // "store tree", "load own_leaf_nodes", ... for the calls since the last clear.
  std::vector<std::string> operations() const {
    std::vector<std::string> out;
    for (const Call& c : calls) out.push_back(c.op + " " + c.name_space);
    return out;
  }
  // The store calls into a namespace since the last clear.
  std::size_t stores_of(std::string_view ns) const {
    std::size_t n = 0;
    for (const Call& c : calls) n += c.op == "store" && c.name_space == ns ? 1 : 0;
    return n;
  }
  std::size_t count(std::string_view ns) const {
    std::size_t n = 0;
    for (const auto& [slot, value] : entries) n += slot.first == ns ? 1 : 0;
    return n;
  }
  // The single value stored in a namespace, as text.
  std::string only_value(std::string_view ns) const {
    for (const auto& [slot, value] : entries) {
      if (slot.first == ns) return std::string(as_text(value));
    }
    return "<none>";
  }

  std::map<std::pair<std::string, std::string>, Bytes> entries;
  std::vector<Call> calls;
  bool missing_as_error = false;       // answers a missing key with KeyNotFound
  bool deleting_absent_fails = false;  // refuses to delete a key it does not hold
  // Consulted before each call; a value makes the call fail with it.
  std::function<std::optional<MlsStorageError>(const Call&)> failure;

 private:
  void log(std::string_view op, std::string_view ns, std::string_view key) {
    calls.push_back(Call{std::string(op), std::string(ns), std::string(key)});
  }
  std::optional<MlsStorageError> fail_with(std::string_view op, std::string_view ns, std::string_view key) const {
    if (!failure) return std::nullopt;
    return failure(Call{std::string(op), std::string(ns), std::string(key)});
  }
};

}  // namespace velkor::mls::testing
