// The link operations of the Message JSON form: message_to_json (key
// material removed) and message_from_bytes (wire v1 on lead byte 0xF5,
// JSON otherwise). Pure functions, thread-safe.
#pragma once

#include <expected>
#include <string>

#include "core/core_error.h"
#include "core/message.h"
#include "platform/base/bytes.h"

namespace velkor::core {

// The two kinds of the link error that the message forms produce; the
// transport layer carries each into its own error kind of the same name.
struct MessageFormError {
  enum class Kind { SerializationError, Core };

  Kind kind = Kind::SerializationError;
  std::string text;  // SerializationError: "Failed to deserialize message: ..."
  CoreError core;    // Core: the wire v1 decoder's error, unchanged

  static MessageFormError serialization(std::string text) { return {Kind::SerializationError, std::move(text), {}}; }
  static MessageFormError from_core(CoreError error) { return {Kind::Core, {}, std::move(error)}; }

  // "Serialization error: {}" or "Core error: {}" (the core error's own text).
  std::string display() const;

  friend bool operator==(const MessageFormError&, const MessageFormError&) = default;
};

// The link form: a copy without media key material is written when the
// message has any; the caller's message is never changed.
std::expected<Bytes, MessageFormError> message_to_json(const Message& message);

// Bytes from any link: a first byte 0xF5 means wire v1 (no fall-back to
// JSON); anything else is read as JSON with only white space around it.
std::expected<Message, MessageFormError> message_from_bytes(ByteView bytes);

}  // namespace velkor::core
