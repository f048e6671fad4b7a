// Nostr events as relays deliver them: parsed as JSON and verified (id over
// the canonical serialisation, BIP-340 signature). The input, when UTF-8,
// also becomes the content of an event signed with a fixed key, which must
// verify, and must stop verifying once its content changes.
#include <memory>

#include "fuzz_support.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/text/utf8.h"
#include "transport/nostr/nostr_event.h"
#include "transport/nostr/nostr_keys.h"

using namespace velkor;
using namespace velkor::transport::nostr;

namespace {

const NostrKeys& fixed_keys() {
  static const std::unique_ptr<NostrKeys> keys =
      std::make_unique<NostrKeys>(NostrKeys::from_secret_key(Bytes(32, 0x33)).value());
  return *keys;
}

// The event object of a ["EVENT", {...}] relay message.
platform::json::Value event_of(const std::string& relay_message) {
  auto parsed = platform::json::parse(relay_message);
  fuzz::require(parsed.has_value() && parsed->is_array() && parsed->as_array().size() == 2, "relay message form");
  return parsed->as_array()[1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::input_text(data, size);
  if (auto parsed = platform::json::parse(text)) {
    (void)verify_event(*parsed);
    if (parsed->is_array()) {
      for (const auto& item : parsed->as_array()) (void)verify_event(item);
    }
  }
  // The engine signs only text it wrote itself, always UTF-8.
  if (!platform::text::is_valid_utf8(text)) return 0;
  auto signed_event = sign_event(fixed_keys(), 1059, {{"p", "fuzz"}}, std::string(text), 1);
  if (!signed_event) return 0;
  platform::json::Value event = event_of(signed_event->to_relay_message());
  fuzz::require(verify_event(event), "a signed event verifies");
  for (auto& [name, member] : event.as_object()) {
    if (name == "content") member = platform::json::Value::string(std::string(text) + "x");
  }
  fuzz::require(!verify_event(event), "a changed event does not verify");
  return 0;
}
