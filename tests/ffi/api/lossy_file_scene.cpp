#include "lossy_file_scene.h"

#include <memory>
#include <string>
#include <vector>

#include "engine/velkor.h"
#include "host_mesh.h"
#include "support/seeded_random.h"

namespace velkor::ffi::testing {

namespace {

constexpr std::uint64_t kSceneStepMillis = 250;
constexpr std::uint64_t kSceneSessionSecs = 60;
// What the session's set-up leaves in flight (the last answers, a key
// package pushed again) is over within this.
constexpr std::uint64_t kSceneSetUpSettleSecs = 15;
// Past its sender's verdict a file's recipient has its own within its stale
// limit (300 s without a chunk): then neither side can hear anything new.
constexpr double kRecipientSettleSecs = 330.0;

Bytes scene_file(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 9));
  return bytes;
}

// The set-up takes other turns from run to run (its keys are random, and so
// is which side's key package leads), so each engine draws its ids afresh
// from the seed once it is over: what follows then depends on the seed
// alone, as far as the lengths of the frames do not depend on the keys.
void reseed_ids(HostNode& node, std::uint64_t seed) {
  (void)node.api->run_shared([seed](engine::Velkor& core) -> std::expected<void, protocol::ProtocolError> {
    core.draw_message_ids_from(std::make_shared<test_support::SeededRandom>(seed));
    return {};
  });
}

}  // namespace

FileSceneOutcome run_lossy_file_scene(const FileSceneRun& run) {
  HostMesh mesh;
  mesh.seed_message_ids(run.seed);
  mesh.use_compact_forms(run.compact_forms);
  HostNode& alice = mesh.add_mls_node(kBleOnly, Sealing::Required);
  HostNode& bob = mesh.add_mls_node(kBleOnly, Sealing::Required);
  FileSceneOutcome outcome;

  std::string file_id;
  std::int64_t sent_at_ms = 0;
  const auto since_send = [&] { return static_cast<double>(mesh.clock().now_unix_millis() - sent_at_ms) / 1000.0; };
  const auto note = [&](std::string_view type, std::string_view event) {
    if (file_id.empty() || event.find(file_id) == std::string_view::npos) return;
    if (type == "media_sent" || type == "media_send_failed") {
      if (outcome.sender != FileSceneOutcome::Sender::None) {
        ++outcome.further_verdicts;
        return;
      }
      outcome.sender = type == "media_sent" ? FileSceneOutcome::Sender::Sent : FileSceneOutcome::Sender::Failed;
      outcome.sender_secs = since_send();
    } else if (type == "file_received" || type == "file_receive_failed") {
      if (outcome.recipient != FileSceneOutcome::Recipient::None) {
        ++outcome.further_verdicts;
        return;
      }
      outcome.recipient =
          type == "file_received" ? FileSceneOutcome::Recipient::Received : FileSceneOutcome::Recipient::Failed;
      outcome.recipient_secs = since_send();
    }
  };
  // One step of both hosts' life: the air moved once, the clock advanced, a
  // tick each, and the events they raised read.
  const auto step = [&] {
    mesh.route();
    mesh.clock().advance_millis(kSceneStepMillis);
    for (HostNode* node : {&alice, &bob}) {
      (void)node->api->process();
      for (const std::string& event : node->events->events()) {
        const std::string type = event_type_of(event);
        if (node == &bob && type == "file_progress" && !file_id.empty() && event.find(file_id) != std::string::npos) {
          ++outcome.recipient_chunks;
        }
        note(type, event);
      }
      node->events->clear();
    }
  };
  const auto run_for = [&](std::uint64_t secs) {
    for (std::uint64_t elapsed = 0; elapsed < secs * 1000; elapsed += kSceneStepMillis) step();
  };

  mesh.link_ble(alice.user_id, bob.user_id);
  for (std::uint64_t elapsed = 0;
       elapsed < kSceneSessionSecs * 1000 && !(confirmed(alice, bob) && confirmed(bob, alice));
       elapsed += kSceneStepMillis) {
    step();
  }
  run_for(kSceneSetUpSettleSecs);
  std::uint64_t engine = 0;
  for (HostNode* node : {&alice, &bob}) reseed_ids(*node, (std::uint64_t{run.seed} << 32) | (0x8000'0000U + engine++));

  mesh.part_air(alice.user_id, bob.user_id);
  auto sent = alice.api->send_file(bob.user_id, scene_file(run.file_bytes), "scene.bin");
  if (!sent) return outcome;
  file_id = *sent;
  sent_at_ms = mesh.clock().now_unix_millis();

  run_for(run.away_secs);
  mesh.heal_air(alice.user_id, bob.user_id);
  mesh.set_loss(run.loss, run.seed);
  const auto settled = [&] {
    if (outcome.sender == FileSceneOutcome::Sender::None) return false;
    return outcome.recipient != FileSceneOutcome::Recipient::None ||
           since_send() - *outcome.sender_secs > kRecipientSettleSecs;
  };
  for (std::uint64_t elapsed = 0; elapsed < run.back_secs * 1000 && !settled(); elapsed += kSceneStepMillis) {
    if (run.leaves_after_secs && elapsed == *run.leaves_after_secs * 1000) mesh.part_air(alice.user_id, bob.user_id);
    step();
  }
  return outcome;
}

}  // namespace velkor::ffi::testing
