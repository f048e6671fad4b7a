/*
 * Steps small meshes of engines through long stretches of manual-clock time and returns counts for
 * tests to judge. One run counts the key packages a sealing node pushes at a plain neighbour that
 * keeps talking; two others count re-keys and delivered texts while a forger hands Bob altered or
 * replayed frames. The mesh's drop hook serves as an ear: it sees each frame, notes what matters
 * and returns false so the frame is still carried. Only the pending-neighbour setup uses it to
 * lose frames. Each simulated second settles the air, advances the clock and ticks the nodes, so a
 * run needs one last settle.
 */
#include "session_upkeep.h"

#include <algorithm>
#include <filesystem>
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
#include "support/temp_roots.h"
#include "transport/ble/fragment_frame.h"

namespace velkor::ffi::testing {

namespace {

// The sealed prefix must open a message's content, while the other two are searched for anywhere
// in a payload or frame.
constexpr std::string_view kKeyPackagePrefix = "__MLS_KEY_PKG__";
constexpr std::string_view kSealedPrefix = "__MLS_ENC__";
constexpr std::string_view kWelcomePrefix = "__MLS_WELCOME__";
// A frame on this link holds a whole message, so overheard frames can be parsed without putting
// fragments together.
constexpr NodeLinks kWifiOnly{.wifi_direct = true, .internet = false};

// The host's life for one second: the air settles, the clock moves on and
// every node ticks.
void live_one_second(HostMesh& mesh, std::initializer_list<HostNode*> nodes) {
  // Settling comes first, so frames queued by the previous tick land before the clock moves. What
  // this tick queues waits for the next call, or for the caller's final settle.
  mesh.settle(256);
  mesh.clock().advance_secs(1);
  for (HostNode* node : nodes) (void)node->api->process();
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
  // Ids already known to be key packages. They stay here after their payload is dropped, so later
  // fragments, and the same message sent again, are recognised at once.
  std::set<std::string, std::less<>> key_packages;
  // Its pushes_per_slice must be sized before frames flow, since a push beyond its end is not
  // counted.
  TalkingNeighbourOutcome* outcome = nullptr;

  // Fragments are joined per message id in the order they arrive until the prefix shows, so a
  // prefix split across two fragments is still found.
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
    // A push counts when its last fragment passes: of 5 fragments, index 4 adds one push and 5
    // fragments. A repeat under the same id counts again.
    if (fragment->index + 1 != fragment->count) return;
    // With 600-second slices, a push 1,250,000 ms after the start gives 1,250,000 / 600,000 = 2,
    // the third slice.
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
    // The copy into `oldest` has to come before the move below, which empties the message.
    if (!oldest) oldest = *message;
    newest = std::move(*message);
  }
};

// The frame of `kind` built from `overheard`, under a fresh message id.
std::optional<Bytes> forge(const core::Message& overheard, Forgery kind) {
  core::Message forged = overheard;
  forged.id = platform::codec::Uuid::v4();
  // Replays keep the overheard content byte for byte. The other kinds are unpacked down to the MLS
  // private message, and a frame that does not unpack yields nothing.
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
        // Raised in the envelope and in the MLS message alike, so the two still agree: 3 becomes
        // 1003 in both.
        message->epoch += 1000;
        envelope->epoch += 1000;
        break;
      case Forgery::SenderDataChanged:
        // Flipping one bit always changes the byte, and encrypted sender data that was altered no
        // longer authenticates.
        message->encrypted_sender_data.front() ^= 0x01;
        break;
      default:
        // The sender data stays as overheard, so this damage lies in the message body alone.
        message->ciphertext.back() ^= 0x01;
        break;
    }
    // `message` points into `sealed`, so encoding after the switch picks up the change. The prefix
    // was cut off before decoding, and the content is built anew here.
    envelope->ciphertext = platform::mls::encode(*sealed);
    forged.content = sealed::envelope_content(*envelope, sealed::EnvelopeForm::Json);
  }
  auto bytes = core::message_to_json(forged);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Alice and Bob, sealing, over Wi-Fi Direct, each sending the other a text
// a minute, and a forger in range of Bob that overhears Alice's frames to
// him and hands him frames of its kind in her name.
class ForgedPair {
 public:
  // Alice needs file stores only in the run that copies them and puts them back.
  ForgedPair(Forgery forgery, bool alice_keeps_stores)
      : alice(alice_keeps_stores ? mesh.add_stored_node(kWifiOnly, Sealing::Queued)
                                 : mesh.add_mls_node(kWifiOnly, Sealing::Queued)),
        bob(mesh.add_mls_node(kWifiOnly, Sealing::Queued)),
        forgery_(forgery) {
    // Set before the link exists, so the first sealed frame is overheard too. The hook holds
    // `this`, so the pair must stay where it was built.
    mesh.set_drop([this](const CarriedFrame& frame) {
      overheard_(frame);
      return false;
    });
    mesh.link_wifi(alice.user_id, bob.user_id);
    // Waits at most 60 seconds and goes on either way, so a caller that needs a confirmed session
    // checks for it.
    for (int second = 0; second < 60 && !(confirmed(alice, bob) && confirmed(bob, alice)); ++second) {
      live_one_second(mesh, {&alice, &bob});
    }
  }

  struct Text {
    bool from_alice;
    std::string content;
    std::string id;
    std::uint64_t sent_at;
  };

  // One second of host life: the texts of the minute while they talk, and
  // the forger's two frames every `forge_every_secs` while it forges.
  void live(std::uint64_t second, bool talking, std::optional<std::uint64_t> forge_every_secs) {
    if (talking && second % kTalkEverySecs == 0) {
      send(true, second, "");
      send(false, second, "");
    }
    const std::optional<core::Message>& template_frame =
        forgery_ == Forgery::OldestReplayed ? overheard_.oldest : overheard_.newest;
    // Forging falls in the middle of its interval: every 30 seconds means seconds 15, 45, 75,
    // clear of the texts at 0 and 60. Nothing is forged before a sealed frame was overheard, and
    // the interval must not be zero.
    if (forge_every_secs && second % *forge_every_secs == *forge_every_secs / 2 && template_frame) {
      // Each copy is forged separately and so has an id of its own.
      for (int copy = 0; copy < 2; ++copy) {
        if (auto frame = forge(*template_frame, forgery_)) {
          (void)bob.api->wifi_direct_message_received(alice.user_id, *frame);
          ++forged_frames;
        }
      }
    }
    live_one_second(mesh, {&alice, &bob});
  }

  // A text of Alice's (or Bob's) to the other, named after the second.
  void send(bool from_alice, std::uint64_t second, std::string_view suffix) {
    HostNode& from = from_alice ? alice : bob;
    const HostNode& to = from_alice ? bob : alice;
    std::string content = from.user_id.substr(0, 8) + " at " + std::to_string(second) + std::string(suffix);
    // Only accepted texts are recorded, so a refused send counts neither as sent nor as lost.
    if (auto id = from.api->send_message(to.user_id, content, core::MessagePriority::Medium, std::nullopt)) {
      texts.push_back({from_alice, std::move(content), std::move(*id), second});
    }
  }

  bool received(const Text& text) const {
    // Looks at the receiver's events. The quotes close the match, so a text ending in "at 6" is
    // not found in one ending in "at 60".
    return mentions((text.from_alice ? bob : alice).events_of("message_received"), "\"" + text.content + "\"");
  }
  bool failed(const Text& text) const {
    // Looks at the sender's events, by message id.
    return mentions((text.from_alice ? alice : bob).events_of("message_failed"), text.id);
  }
  // A running total since the pair was built; callers subtract an earlier reading to get the count
  // for a span.
  std::size_t rekeys_at_bob() const {
    return count_mentioning(bob.events_of("security_warning"), "SESSION_REKEY_TRIGGERED");
  }

  static constexpr std::uint64_t kTalkEverySecs = 60;
  HostMesh mesh;
  HostNode& alice;
  HostNode& bob;
  std::vector<Text> texts;
  std::size_t forged_frames = 0;

 private:
  Forgery forgery_;
  // Declared after `alice` and `bob` because its initialiser reads their ids, and members are
  // initialised in order of declaration.
  OverheardFrames overheard_{.from = alice.user_id, .to = bob.user_id, .oldest = {}, .newest = {}};
};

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
  // Whole slices only: 3700 seconds in slices of 600 give 6, and pushes in the last 100 seconds
  // are not counted.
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
  // Time for what is in flight at the end to land, with nothing forged.
  constexpr std::uint64_t kQuietTailSecs = 180;
  ForgedPair pair(run.forgery, false);
  ForgedFramesOutcome outcome;
  // Re-keys made while the pair was being set up are left out of the first slice.
  std::size_t counted = pair.rekeys_at_bob();
  for (std::uint64_t second = 0; second < run.secs + kQuietTailSecs; ++second) {
    const bool forging = second < run.secs;
    // Texts and forging stop together, so the tail only delivers what was already sent.
    pair.live(second, forging, forging ? std::optional(run.every_secs) : std::nullopt);
    // Checked after the second was lived: a slice of 600 closes at second 599. Re-keys in the tail
    // belong to no slice.
    if (forging && (second + 1) % run.slice_secs == 0) {
      const std::size_t now = pair.rekeys_at_bob();
      outcome.rekeys_per_slice.push_back(now - counted);
      counted = now;
    }
  }
  pair.mesh.settle(256);
  outcome.forged_frames = pair.forged_frames;
  outcome.texts_sent = pair.texts.size();
  outcome.texts_received = static_cast<std::size_t>(
      std::ranges::count_if(pair.texts, [&](const ForgedPair::Text& text) { return pair.received(text); }));
  return outcome;
}

RepairBehindForgerOutcome run_repair_behind_forger(const RepairBehindForgerRun& run) {
  constexpr std::uint64_t kForgeEverySecs = 30;
  // The session to copy is confirmed both ways within this long of the
  // forger's time, and what Alice sent after the copy lands within this
  // long of it; or the run ends unrepaired.
  constexpr std::uint64_t kStepLimitSecs = 300;
  ForgedPair pair(Forgery::EpochRaised, true);
  const std::filesystem::path stores = pair.alice.stores->base();
  const test_support::TempRoots copy;
  const std::filesystem::path kept = copy.base() / "stores";
  std::optional<std::uint64_t> copied_at;
  std::optional<std::uint64_t> restore_at;
  RepairBehindForgerOutcome outcome;
  // Call only once `copied_at` is set. Bob's texts do not matter here: it is Alice's sending that
  // must have moved past the copy.
  const auto landed_since_copy = [&] {
    return std::ranges::all_of(pair.texts, [&](const ForgedPair::Text& text) {
      return !text.from_alice || text.sent_at < *copied_at || pair.received(text);
    });
  };
  // Call only once `restore_at` is set. A text from Alice, sent since the restore and received by
  // Bob, is the proof of repair.
  const auto repaired = [&] {
    return std::ranges::any_of(pair.texts, [&](const ForgedPair::Text& text) {
      return text.from_alice && text.sent_at >= *restore_at && pair.received(text);
    });
  };
  // The bound changes during the run. With forge_secs at 3600 it stops before 4200 if no restore
  // happened; a restore at 3700 with 900 to watch and 100 quiet moves the end to 4700.
  for (std::uint64_t second = 0; restore_at ? second < *restore_at + run.watch_secs + run.quiet_secs
                                            : second < run.forge_secs + 2 * kStepLimitSecs;
       ++second) {
    if (!copied_at && second >= run.forge_secs && confirmed(pair.alice, pair.bob) && confirmed(pair.bob, pair.alice)) {
      std::filesystem::copy(stores, kept, std::filesystem::copy_options::recursive);
      copied_at = second;
      // Sent after the copy was taken, so the copied session is behind by these texts. They carry
      // the second of the copy and are therefore among those that must land before the restore.
      for (std::uint64_t i = 0; i < run.copy_texts_back; ++i) pair.send(true, second, " #" + std::to_string(i));
    } else if (copied_at && !restore_at && (landed_since_copy() || second >= *copied_at + kStepLimitSecs)) {
      // Read before the restart, so that re-keys caused by the restore fall into the later count.
      outcome.rekeys_before_restore = pair.rekeys_at_bob();
      pair.mesh.restart(pair.alice.user_id, [&] {
        // Done while the node is down. The old directory has to go first, since a plain recursive
        // copy fails on files that already exist.
        std::filesystem::remove_all(stores);
        std::filesystem::copy(kept, stores, std::filesystem::copy_options::recursive);
      });
      pair.mesh.link_wifi(pair.alice.user_id, pair.bob.user_id);
      restore_at = second;
    }
    const bool forging = second < run.forge_secs || run.forger_goes_on;
    const bool talking = !restore_at || second < *restore_at + run.watch_secs;
    pair.live(second, talking, forging ? std::optional(kForgeEverySecs) : std::nullopt);
    if (restore_at && !outcome.repaired_after_secs && repaired()) {
      // Counts the second just lived, so a repair in the very second of the restore gives 1.
      outcome.repaired_after_secs = second + 1 - *restore_at;
    }
  }
  pair.mesh.settle(256);
  if (!restore_at) return outcome;
  outcome.rekeys_after_restore = pair.rekeys_at_bob() - outcome.rekeys_before_restore;
  for (const ForgedPair::Text& text : pair.texts) {
    if (text.sent_at >= *restore_at) {
      ++outcome.texts_sent_after_restore;
      if (pair.received(text)) ++outcome.texts_received_after_restore;
    }
    // Counts failures over the whole run and in both directions, unlike the two counts above.
    if (pair.failed(text)) ++outcome.texts_failed;
  }
  return outcome;
}

PendingNeighbour::PendingNeighbour(std::optional<NodeStorages> alice_storages)
    : alice(alice_storages ? mesh.add_hosted_node(std::move(*alice_storages), kWifiOnly, Sealing::Queued)
                           : mesh.add_stored_node(kWifiOnly, Sealing::Queued)),
      bob(mesh.add_mls_node(kWifiOnly, Sealing::Queued)),
      talker(mesh.add_node("talking-neighbour", kWifiOnly)) {
  // Drops each frame that carries a Welcome, on any link, so neither side can join the other's
  // session and it stays unconfirmed.
  mesh.set_drop([](const CarriedFrame& frame) {
    return std::string_view(reinterpret_cast<const char*>(frame.data.data()), frame.data.size())
               .find(kWelcomePrefix) != std::string_view::npos;
  });
  mesh.link_wifi(alice.user_id, bob.user_id);
  mesh.link_wifi(alice.user_id, talker.user_id);
  // The condition is never true, so the hosts run for the full time given.
  mesh.run_hosts({&alice, &bob, &talker}, [] { return false; }, 20);
  // A plain message that names a random id as the one it acknowledges and asks for no
  // acknowledgement itself. It is built once, so each call of hand_frame delivers the same bytes
  // under the same message id.
  auto builder = core::Message::builder(talker.user_id, alice.user_id, "chat");
  builder.requires_ack(false).set_metadata("ack_for", platform::codec::Uuid::v4().to_string());
  auto bytes = core::message_to_json(core::Message::build(std::move(builder)));
  if (bytes) frame_ = std::move(*bytes);
}

// Goes straight to Alice's receiving call rather than over the air, so the drop hook does not see
// it.
void PendingNeighbour::hand_frame() { (void)alice.api->wifi_direct_message_received(talker.user_id, frame_); }

}  // namespace velkor::ffi::testing
