#include "session_upkeep.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/message_json.h"
#include "host_mesh.h"
#include "platform/codec/uuid.h"
#include "platform/mls/framing.h"
#include "sealed/envelope.h"
#include "transport/ble/fragment_frame.h"

namespace velkor::ffi::testing {

namespace {

constexpr std::string_view kKeyPackagePrefix = "__MLS_KEY_PKG__";
constexpr std::string_view kSealedPrefix = "__MLS_ENC__";

// The host's life for one second: the air settles, the clock moves on and
// every node ticks.
void live_one_second(HostMesh& mesh, std::initializer_list<HostNode*> nodes) {
  mesh.settle(256);
  mesh.clock().advance_secs(1);
  for (HostNode* node : nodes) (void)node->api->process();
}

bool confirmed(const HostNode& self, const HostNode& peer) {
  auto state = self.api->get_establishment_state(peer.user_id);
  return state && *state == protocol::EstablishmentState::SessionConfirmed;
}

// Counts whole key-package frames (and their fragments) on the BLE air
// from one node to another, per slice of the run.
struct PushCounter {
  std::string from;
  std::string to;
  const platform::time::ManualClock* clock = nullptr;
  std::int64_t start_ms = 0;
  std::uint64_t slice_secs = 600;
  std::map<std::string, std::string, std::less<>> payloads;  // message id -> payload until its kind shows
  std::set<std::string, std::less<>> key_packages;
  TalkingNeighbourOutcome* outcome = nullptr;

  void operator()(const CarriedFrame& frame) {
    if (frame.air != Air::Ble || frame.from != from || frame.to != to) return;
    auto fragment = transport::ble::parse_fragment(frame.data);
    if (!fragment) return;
    const std::string id(fragment->message_id);
    if (!key_packages.contains(id)) {
      std::string& payload = payloads[id];
      payload.append(fragment->payload.begin(), fragment->payload.end());
      if (payload.find(kKeyPackagePrefix) == std::string::npos) return;
      key_packages.insert(id);
      payloads.erase(id);
    }
    if (fragment->index + 1 != fragment->count) return;
    const auto slice = static_cast<std::size_t>(static_cast<std::uint64_t>(clock->now_unix_millis() - start_ms) /
                                                (slice_secs * 1000));
    if (slice >= outcome->pushes_per_slice.size()) return;  // after the run
    ++outcome->pushes_per_slice[slice];
    outcome->push_fragments += fragment->count;
  }
};

// Alice's sealed frames to Bob as the air carried them.
struct OverheardFrames {
  std::string from;
  std::string to;
  std::optional<core::Message> oldest;
  std::optional<core::Message> newest;

  void operator()(const CarriedFrame& frame) {
    if (frame.air != Air::WifiDirect || frame.from != from || frame.to != to) return;
    auto message = core::message_from_bytes(frame.data);
    if (!message || !message->content.starts_with(kSealedPrefix)) return;
    if (!oldest) oldest = *message;
    newest = std::move(*message);
  }
};

// The frame of `kind` built from `overheard`, under a fresh message id.
std::optional<Bytes> forge(const core::Message& overheard, Forgery kind) {
  core::Message forged = overheard;
  forged.id = platform::codec::Uuid::v4();
  if (kind != Forgery::NewestReplayed && kind != Forgery::OldestReplayed) {
    auto envelope = sealed::decode_envelope_payload(std::string_view(forged.content).substr(kSealedPrefix.size()));
    if (!envelope) return std::nullopt;
    auto sealed = platform::mls::decode<platform::mls::MlsMessage>(envelope->ciphertext);
    if (!sealed) return std::nullopt;
    auto* message = sealed->message.get_if<platform::mls::PrivateMessage>();
    if (message == nullptr || message->encrypted_sender_data.empty() || message->ciphertext.empty()) {
      return std::nullopt;
    }
    switch (kind) {
      case Forgery::EpochRaised:
        message->epoch += 1000;
        envelope->epoch += 1000;
        break;
      case Forgery::SenderDataChanged:
        message->encrypted_sender_data.front() ^= 0x01;
        break;
      default:
        message->ciphertext.back() ^= 0x01;
        break;
    }
    envelope->ciphertext = platform::mls::encode(*sealed);
    forged.content = sealed::envelope_content(*envelope, sealed::EnvelopeForm::Json);
  }
  auto bytes = core::message_to_json(forged);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

TalkingNeighbourOutcome run_talking_neighbour(const TalkingNeighbourRun& run) {
  constexpr std::uint64_t kScanEverySecs = 60;
  HostMesh mesh;
  HostNode& sealing = mesh.add_mls_node(kBleOnly);
  HostNode& neighbour = mesh.add_node("plain-neighbour", kBleOnly);
  TalkingNeighbourOutcome outcome;
  PushCounter counter{.from = sealing.user_id,
                      .to = neighbour.user_id,
                      .clock = &mesh.clock(),
                      .start_ms = mesh.clock().now_unix_millis(),
                      .slice_secs = run.slice_secs,
                      .payloads = {},
                      .key_packages = {},
                      .outcome = &outcome};
  mesh.set_drop([&counter](const CarriedFrame& frame) {
    counter(frame);
    return false;
  });
  outcome.pushes_per_slice.assign(static_cast<std::size_t>(run.secs / run.slice_secs), 0);
  for (std::uint64_t second = 0; second < run.secs; ++second) {
    // The hosts' scans report each other again, as a BLE scanner does.
    if (second % kScanEverySecs == 0) mesh.link_ble(sealing.user_id, neighbour.user_id);
    if (second % run.talk_every_secs == 0) {
      (void)neighbour.api->send_message(sealing.user_id, "hello " + std::to_string(second),
                                        core::MessagePriority::Medium, std::nullopt);
    }
    live_one_second(mesh, {&sealing, &neighbour});
  }
  mesh.settle(256);
  outcome.texts_received = count_mentioning(sealing.events_of("message_received"), "hello ");
  return outcome;
}

ForgedFramesOutcome run_forged_frames(const ForgedFramesRun& run) {
  constexpr std::uint64_t kTalkEverySecs = 60;
  // Time for what is in flight at the end to land, with nothing forged.
  constexpr std::uint64_t kQuietTailSecs = 180;
  HostMesh mesh;
  const NodeLinks wifi{.wifi_direct = true, .internet = false};
  HostNode& alice = mesh.add_mls_node(wifi, Sealing::Queued);
  HostNode& bob = mesh.add_mls_node(wifi, Sealing::Queued);
  OverheardFrames overheard{.from = alice.user_id, .to = bob.user_id, .oldest = {}, .newest = {}};
  mesh.set_drop([&overheard](const CarriedFrame& frame) {
    overheard(frame);
    return false;
  });
  mesh.link_wifi(alice.user_id, bob.user_id);
  for (int second = 0; second < 60 && !(confirmed(alice, bob) && confirmed(bob, alice)); ++second) {
    live_one_second(mesh, {&alice, &bob});
  }

  ForgedFramesOutcome outcome;
  const auto rekeys = [&bob] { return count_mentioning(bob.events_of("security_warning"), "SESSION_REKEY_TRIGGERED"); };
  const std::size_t rekeys_before = rekeys();
  std::size_t counted = rekeys_before;
  std::vector<std::string> texts;
  for (std::uint64_t second = 0; second < run.secs + kQuietTailSecs; ++second) {
    const bool forging = second < run.secs;
    if (forging && second % kTalkEverySecs == 0) {
      for (auto [from, to] : {std::pair{&alice, &bob}, std::pair{&bob, &alice}}) {
        std::string text = from->user_id.substr(0, 8) + " at " + std::to_string(second);
        if (from->api->send_message(to->user_id, text, core::MessagePriority::Medium, std::nullopt)) {
          texts.push_back(std::move(text));
        }
      }
    }
    const core::Message* template_frame =
        run.forgery == Forgery::OldestReplayed ? (overheard.oldest ? &*overheard.oldest : nullptr)
                                               : (overheard.newest ? &*overheard.newest : nullptr);
    if (forging && second % run.every_secs == run.every_secs / 2 && template_frame != nullptr) {
      for (int copy = 0; copy < 2; ++copy) {
        if (auto frame = forge(*template_frame, run.forgery)) {
          (void)bob.api->wifi_direct_message_received(alice.user_id, *frame);
          ++outcome.forged_frames;
        }
      }
    }
    live_one_second(mesh, {&alice, &bob});
    if (forging && (second + 1) % run.slice_secs == 0) {
      const std::size_t now = rekeys();
      outcome.rekeys_per_slice.push_back(now - counted);
      counted = now;
    }
  }
  mesh.settle(256);
  outcome.texts_sent = texts.size();
  const std::vector<std::string> at_alice = alice.events_of("message_received");
  const std::vector<std::string> at_bob = bob.events_of("message_received");
  for (const std::string& text : texts) {
    const bool from_alice = text.starts_with(alice.user_id.substr(0, 8));
    if (count_mentioning(from_alice ? at_bob : at_alice, "\"" + text + "\"") > 0) ++outcome.texts_received;
  }
  return outcome;
}

}  // namespace velkor::ffi::testing
