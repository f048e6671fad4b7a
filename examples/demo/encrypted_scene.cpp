/*
 * Drives two engines, A and B, over one simulated BLE link and checks what a host can observe:
 * their events, the fragments on the air and the records in its own stores. Each engine is brought
 * up on a pair of store handles, and the air then runs until the awaited events show or a time
 * limit passes. The texts sent are gathered in one list, which is looked for in the carried
 * fragments at the end. B is destroyed midway and built again on the same handles, so what it
 * still knows has come from those stores.
 */
#include "encrypted_scene.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "ble_air.h"
#include "digest.h"
#include "host_codec.h"
#include "memory_state_provider.h"
#include "velkor/velkor.h"

namespace demo {
namespace {

using namespace std::chrono_literals;

// The host's storage maps: one MLS store and one state store per device,
// named by provider handles; they outlive the engines that use them.
constexpr std::uint64_t kMlsStoreA = 1001;
constexpr std::uint64_t kStateStoreA = 1002;
constexpr std::uint64_t kMlsStoreB = 1011;
constexpr std::uint64_t kStateStoreB = 1012;
// 122,880 bytes, so the file has to cross the link in many fragments.
constexpr std::size_t kFileSize = 120 * 1024;
constexpr std::uint32_t kContentTypeFile = 7;  // the File variant's index + 1

// The protocol-state categories whose records leave the engine sealed.
constexpr std::string_view kSealedCategories[] = {"pending_messages",
                                                  "pending_message_entries",
                                                  "pending_decrypt_entries",
                                                  "custody_entries",
                                                  "outbox",
                                                  "media_descriptors",
                                                  "peer_key_packages",
                                                  "dedup_seen_ids",
                                                  "nostr_key_package_slots",
                                                  "nostr_discovery_claim",
                                                  "data_docs",
                                                  "data_delta_log",
                                                  "data_spaces",
                                                  "data_sync",
                                                  "data_doc_meta"};


// A device's engine: created, MLS over its stores (the device then goes by
// its address), started, BLE on.
Device* bring_up(Air& air, const std::string& name, std::uint64_t mls_store, std::uint64_t state_store,
                 const std::function<void(Device&)>& prepare) {
  // The order matters: the address can be read once MLS is initialised, and it becomes the
  // device's id before the engine starts. A failure up to the start gives null, while a failed BLE
  // status call is just printed. The pointer is into `air` and must not be used after the device
  // is removed there.
  Device& device = air.add(name, {.sealed = true});
  if (!device.ok()) return nullptr;
  CallStatus status{};
  bind_velkor_bind_fn_method_velkor_initialize_mls(device.ref(), mls_store, state_store, &status);
  if (!device.report("initialize_mls", status)) return nullptr;
  Decoder address(take(bind_velkor_bind_fn_method_velkor_local_address(device.ref(), &status)));
  // The first byte says whether an address follows. Decoder yields 0 for an empty buffer, so a
  // call that returned nothing ends here too.
  if (address.u8() != 1) return nullptr;
  device.set_id(address.text());
  bind_velkor_bind_fn_method_velkor_start(device.ref(), &status);
  if (!device.report("start", status)) return nullptr;
  prepare(device);
  bind_velkor_bind_fn_method_velkor_ble_status_changed(device.ref(), 1, &status);
  device.report("ble_status_changed", status);
  return &device;
}

void stop(Device& device) {
  CallStatus status{};
  bind_velkor_bind_fn_method_velkor_stop(device.ref(), &status);
  device.report("stop", status);
}

// Waits until `to` received `content` sealed; whether it did.
bool received_sealed(Air& air, Device& to, const std::string& content) {
  // The match is on the text, not on a message id, so each text in the scene has to differ from
  // the earlier ones sent to the same device.
  return air.run_until(
      [&] {
        return to.count_events({"\"message_received\"", json_quoted(content), "\"encrypted\":true"}) > 0;
      },
      10s);
}

// Both messages are sent before either wait, so they can cross on the link. Both waits finish
// before the results are combined, so a miss at one end still lets the other be printed; the two
// together take at most about 20 s.
bool exchange(Air& air, Device& a, Device& b, const std::string& a_says, const std::string& b_says) {
  a.send(b.id(), a_says);
  b.send(a.id(), b_says);
  const bool at_b = received_sealed(air, b, a_says);
  const bool at_a = received_sealed(air, a, b_says);
  std::printf("  %s -> %s: %s; %s -> %s: %s\n", a.name().c_str(), b.name().c_str(), at_b ? "decrypted" : "MISSING",
              b.name().c_str(), a.name().c_str(), at_a ? "decrypted" : "MISSING");
  return at_a && at_b;
}

// The file's bytes from the receiver's "file_received" event, if any.
std::optional<std::vector<std::uint8_t>> received_file(const Device& to) {
  constexpr std::string_view kField = "\"file_data\":\"";
  for (const std::string& event : to.events) {
    if (event.find("\"file_received\"") == std::string::npos) continue;
    const std::size_t start = event.find(kField);
    if (start == std::string::npos) continue;
    // The value runs from just after the field's opening quote to the next quote, which base64
    // text cannot contain. The first matching event wins, so a second file sent to the same device
    // would not be seen.
    const std::size_t from = start + kField.size();
    return base64_decode(std::string_view(event).substr(from, event.find('"', from) - from));
  }
  return std::nullopt;
}

std::vector<std::uint8_t> generated_file() {
  std::vector<std::uint8_t> bytes(kFileSize);
  // The fixed seed gives the same bytes on every run, and the arithmetic wraps at 32 bits by the
  // rules for unsigned numbers. The top byte is taken because low bits of such a generator repeat
  // quickly: the lowest one merely alternates, as multiplier and increment are both odd.
  std::uint32_t state = 0x2545F491;
  for (std::uint8_t& byte : bytes) {
    state = state * 1664525U + 1013904223U;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

bool send_and_check_file(Air& air, Device& from, Device& to) {
  const std::vector<std::uint8_t> file = generated_file();
  CallStatus status{};
  // Strings go as their raw bytes, but the file carries a length in front: 122,880 is written as
  // 00 01 E0 00, then the data follows.
  const std::vector<std::uint8_t> id = take(bind_velkor_bind_fn_method_velkor_send_media(
      from.ref(), text_argument(to.id()), Encoder().blob(file).buffer(), text_argument("notes.bin"),
      Encoder().u32(kContentTypeFile).buffer(), Encoder().u8(0).buffer(), &status));
  if (!from.report("send_media", status)) return false;
  std::optional<std::vector<std::uint8_t>> received;
  // The condition keeps what it decoded in `received`, so the result of the wait itself is not
  // needed: after 60 s without the file it is still empty.
  air.run_until([&] { return (received = received_file(to)).has_value(); }, 60s);
  const std::string sent_digest = sha256_hex(file);
  const std::string received_digest = received ? sha256_hex(*received) : "(nothing)";
  std::printf("  file %s: %zu bytes, SHA-256 %s sent, %s received\n", std::string(id.begin(), id.end()).c_str(),
              file.size(), sent_digest.c_str(), received_digest.c_str());
  return received && received_digest == sent_digest;
}

// The view is built from pointer and size, so zero bytes in a fragment do not cut the search
// short.
bool fragment_contains(const std::vector<std::uint8_t>& fragment, std::string_view text) {
  return std::string_view(reinterpret_cast<const char*>(fragment.data()), fragment.size()).find(text) !=
         std::string_view::npos;
}

// `framed` counts a subset of `sealed`, so the two are equal exactly when every counted record has
// the prefix.
struct SealedRecordCount {
  std::size_t sealed = 0;
  std::size_t framed = 0;
};

// Called for each visited record; `context` must point to a SealedRecordCount. Names and values
// come with lengths, not terminators. A category outside the list changes nothing, and as the
// listed names are distinct, a record is counted at most once.
void count_sealed_record(void* context, const std::uint8_t* category, std::size_t category_len,
                         const std::uint8_t* value, std::size_t value_len) {
  auto& count = *static_cast<SealedRecordCount*>(context);
  const std::string_view name(reinterpret_cast<const char*>(category), category_len);
  for (std::string_view sealed : kSealedCategories) {
    if (name != sealed) continue;
    ++count.sealed;
    // The length is tested first so that no byte past a short value is read: a 3-byte record
    // counts as sealed but not as framed.
    const bool framed = value_len >= 4 && std::string_view(reinterpret_cast<const char*>(value), 4) == "VKS1";
    count.framed += framed ? 1 : 0;
  }
}

// Counts events, not occurrences: an event that holds the text twice adds 1.
std::size_t count_with(const Device& device, std::string_view text) {
  std::size_t count = 0;
  for (const std::string& event : device.events) count += event.find(text) != std::string::npos ? 1 : 0;
  return count;
}

}  // namespace

void scene_encrypted(const std::function<void(const char*, bool)>& check, const std::function<void(Device&)>& prepare) {
  std::printf("\nscene 5: devices A and B over BLE with encryption required, MLS over the host's own storage\n");
  // The storage tables are registered before the first engine initialises MLS, since the engines
  // reach the host's stores through them.
  bind_velkor_bind_fn_init_callback_vtable_mlsstorageprovider(memory_state_provider_table());
  bind_velkor_bind_fn_init_callback_vtable_protocolstatestorageprovider(memory_state_provider_table());
  Air air;
  Device* a = bring_up(air, "A", kMlsStoreA, kStateStoreA, prepare);
  Device* b = bring_up(air, "B", kMlsStoreB, kStateStoreB, prepare);
  check("both devices initialised MLS and started", a != nullptr && b != nullptr);
  if (a == nullptr || b == nullptr) return;
  // A copy, because A still has to address B after B's Device is gone.
  const std::string b_address = b->id();
  std::printf("  A is %s\n  B is %s\n", a->id().c_str(), b_address.c_str());

  air.set_in_range("A", "B", true);
  const bool established = air.run_until(
      [&] {
        return a->count_events({"\"secure_session_established\""}) > 0 &&
               b->count_events({"\"secure_session_established\""}) > 0;
      },
      20s);
  std::printf("  secure session: %s\n", established ? "established on both" : "NOT established");
  check("secure_session_established on both devices", established);

  // Every text sent in this scene must be added here, or the fragment search at the end will not
  // look for it.
  std::vector<std::string> plaintexts{"A to B: the meeting moved to noon", "B to A: noted, see you there"};
  check("text messages decrypt both ways", exchange(air, *a, *b, plaintexts[0], plaintexts[1]));
  check("a 120 KiB file arrives with the same SHA-256", send_and_check_file(air, *a, *b));

  std::printf("  B stops and its engine is freed; A writes while B is gone\n");
  air.set_in_range("A", "B", false);
  stop(*b);
  air.remove("B");
  plaintexts.push_back("A to B: written while you were away");
  // `b` points to a removed device from here until it is assigned again, so the saved address is
  // used.
  a->send(b_address, plaintexts.back());
  // A condition that stays false lets the air run for the full 300 ms, giving A time to act on the
  // message while B is away.
  air.run_until([] { return false; }, 300ms);

  std::printf("  a new engine for B over the same stores\n");
  b = bring_up(air, "B", kMlsStoreB, kStateStoreB, prepare);
  check("B came back", b != nullptr);
  if (b == nullptr) return;
  std::printf("  B is %s again\n", b->id().c_str());
  check("B's address is unchanged", b->id() == b_address);
  // Taken before the link returns, so that an event caused by B's return counts as new. A's list
  // reaches back to the first session and needs this baseline; B is a new Device, so its count is
  // compared with 0.
  const std::size_t welcomes_before = count_with(*a, "welcome");
  air.set_in_range("A", "B", true);
  // `back()` is still the text written while B was away; the two additions below change that.
  const bool caught_up = received_sealed(air, *b, plaintexts.back());
  std::printf("  the message sent while B was down: %s\n", caught_up ? "decrypted after the restart" : "MISSING");
  check("B decrypts what A sent while it was down", caught_up);
  plaintexts.push_back("A to B: still the same session?");
  plaintexts.push_back("B to A: yes, no new Welcome");
  check("messages decrypt both ways after the restart",
        exchange(air, *a, *b, plaintexts[plaintexts.size() - 2], plaintexts.back()));
  check("no new Welcome after the restart",
        count_with(*a, "welcome") == welcomes_before && count_with(*b, "welcome") == 0);

  bool leaked = false;
  for (const auto& fragment : air.fragments()) {
    for (const std::string& text : plaintexts) leaked = leaked || fragment_contains(fragment, text);
  }
  std::printf("  %zu BLE fragments carried; plaintext in any of them: %s\n", air.fragments().size(),
              leaked ? "YES" : "none");
  check("no plaintext in any BLE fragment", !leaked);

  SealedRecordCount records;
  // Both visits add to the same counter, so the figures cover A and B together.
  memory_state_provider_visit(kStateStoreA, count_sealed_record, &records);
  memory_state_provider_visit(kStateStoreB, count_sealed_record, &records);
  std::printf("  stored records of sealed categories: %zu, of which %zu begin with VKS1\n", records.sealed,
              records.framed);
  check("records of sealed categories begin with VKS1", records.framed == records.sealed);
  stop(*a);
  stop(*b);
}

}  // namespace demo
