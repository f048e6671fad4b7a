// Example host: loads libvelkor through its C interface only and plays the
// radios for three devices, alice, bob and carol, over Bluetooth LE: a
// message in fragments between two devices in range, a message relayed
// through the middle of a line, and a message that waits until its
// recipient comes into range. A fourth scene keeps a device's identity and a
// message queued before any session in the built-in file stores across a
// restart. A fifth has two devices with encryption required set up an MLS
// session over the host's storage providers, exchange sealed messages and a
// file, and restart one of them. Scenes 6 to 10 have three devices share
// documents over the built-in file stores: a group document edited apart
// converges, an attachment it names is fetched, a restarted device keeps
// the document, and a sync frame waits in a third device's custody. Each
// scene prints the events and figures that show it and checks them; the
// exit status is 0 only when every check passed. It also checks its
// in-memory state provider with the storage conformance export.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "ble_air.h"
#include "encrypted_scene.h"
#include "file_store_scene.h"
#include "host_codec.h"
#include "memory_state_provider.h"
#include "shared_document_scene.h"
#include "velkor/velkor.h"

namespace {

using demo::Decoder;
using demo::Device;
using demo::Encoder;
using demo::json_quoted;
using demo::take;
using namespace std::chrono_literals;

int failed_checks = 0;

void check(const char* what, bool passed) {
  std::printf("  check: %s: %s\n", what, passed ? "passed" : "FAILED");
  if (!passed) ++failed_checks;
}

// Runs the conformance checks against the in-memory provider and prints how
// many passed and failed (the report's entries are counted, not parsed).
bool check_state_provider() {
  bind_velkor_bind_fn_init_callback_vtable_protocolstatestorageprovider(memory_state_provider_table());
  CallStatus status{};
  const std::vector<std::uint8_t> bytes = take(bind_velkor_bind_fn_func_run_storage_conformance(1, &status));
  const std::string report(bytes.begin(), bytes.end());
  const std::size_t failures_at = report.find("\"failures\":");
  if (status.code != 0 || failures_at == std::string::npos) {
    std::printf("storage conformance: could not run\n");
    return false;
  }
  auto count = [&](std::string_view needle, std::size_t from, std::size_t to) {
    int n = 0;
    for (std::size_t at = report.find(needle, from); at < to; at = report.find(needle, at + 1)) ++n;
    return n;
  };
  // Each passed check is one quoted name: two quotes per name.
  const int passed = count("\"", report.find('['), failures_at) / 2;
  const int failed = count("\"check\":", failures_at, std::string::npos);
  std::printf("storage conformance: %d passed, %d failed\n", passed, failed);
  memory_state_provider_clear();
  return failed == 0;
}

// Short acknowledgement and retry delays, so the scenes take seconds.
void shorten_delays(const Device& device) {
  CallStatus status{};
  bind_velkor_bind_fn_method_velkor_update_ack_config(device.ref(), Encoder().u64(600).u64(1000).buffer(), &status);
  device.report("update_ack_config", status);
  // max_retries, initial delay, max delay, backoff, outbox and pending lifetimes, budget
  Encoder retry;
  retry.u32(10).u64(250).u64(1000).f32(2.0F).u64(600'000).u64(600'000).flag(false);
  bind_velkor_bind_fn_method_velkor_update_retry_config(device.ref(), retry.buffer(), &status);
  device.report("update_retry_config", status);
}


void scene_fragments(demo::Air& air) {
  std::printf("\nscene 1: alice and bob in BLE range, one message in fragments at the default MTU of 185 bytes\n");
  Device& alice = air.device("alice");
  Device& bob = air.device("bob");
  air.set_in_range("alice", "bob", true);
  air.reset_counts();
  const std::string content(600, 'x');
  const std::string id = alice.send("bob", content);
  const bool delivered = air.run_until(
      [&] { return alice.count_events({"\"message_delivered\"", json_quoted(id)}) > 0; }, 5s);
  const std::size_t fragments = air.carried("alice", "bob");
  std::printf("  %zu-byte message %s went over in %zu fragments; %zu came back with the acknowledgement\n",
              content.size(), id.c_str(), fragments, air.carried("bob", "alice"));
  CallStatus status{};
  Decoder left(take(bind_velkor_bind_fn_method_velkor_receive_message(bob.ref(), &status)));
  std::printf("  bob's receive_message: %s\n",
              left.u8() == 1 ? "a message" : "none (the fragment's ingress already ran the receive path)");
  check("the message took several fragments", fragments > 1);
  check("bob received it once", bob.count_events({"\"message_received\"", json_quoted(id), content}) == 1);
  check("alice got message_delivered over ble",
        delivered && alice.count_events({"\"message_delivered\"", json_quoted(id), "\"transport\":\"ble\""}) == 1);
}

void scene_relay(demo::Air& air) {
  std::printf("\nscene 2: alice - bob - carol in a line, alice writes to carol through bob\n");
  Device& alice = air.device("alice");
  Device& bob = air.device("bob");
  Device& carol = air.device("carol");
  air.set_in_range("bob", "carol", true);
  air.reset_counts();
  const std::string id = alice.send("carol", "hello carol, via bob");
  const bool delivered = air.run_until(
      [&] { return alice.count_events({"\"message_delivered\"", json_quoted(id)}) > 0; }, 10s);
  CallStatus status{};
  Decoder stats(take(bind_velkor_bind_fn_method_velkor_get_mesh_relay_stats(bob.ref(), &status)));
  const std::uint64_t relayed = stats.u64();
  const std::uint64_t attempts = stats.u64();
  const std::uint64_t queued = stats.u64();
  std::printf("  frames carried: alice->bob %zu, bob->carol %zu, carol->bob %zu, bob->alice %zu\n",
              air.carried("alice", "bob"), air.carried("bob", "carol"), air.carried("carol", "bob"),
              air.carried("bob", "alice"));
  std::printf("  bob's mesh relay: %llu frames relayed, %llu send attempts, %llu queued\n",
              static_cast<unsigned long long>(relayed), static_cast<unsigned long long>(attempts),
              static_cast<unsigned long long>(queued));
  check("alice deferred the message", alice.count_events({"\"message_deferred\"", json_quoted(id)}) >= 1);
  check("bob relayed it", bob.count_events({"\"message_relayed\"", json_quoted(id)}) >= 1);
  check("carol received it once", carol.count_events({"\"message_received\"", json_quoted(id)}) == 1);
  check("alice got message_delivered", delivered);
  check("bob's statistics count the message and its acknowledgement", relayed >= 2);
}

void scene_waiting(demo::Air& air) {
  std::printf("\nscene 3: carol out of everyone's range; alice's message waits until carol comes by\n");
  Device& alice = air.device("alice");
  Device& carol = air.device("carol");
  air.set_in_range("alice", "bob", false);
  air.set_in_range("bob", "carol", false);
  air.reset_counts();
  const std::string id = alice.send("carol", "are you there, carol?");
  const bool retried = air.run_until(
      [&] { return alice.count_events({"\"message_retrying\"", json_quoted(id)}) >= 2; }, 5s);
  std::printf("  alice retried %zu times while carol was away\n",
              alice.count_events({"\"message_retrying\"", json_quoted(id)}));
  check("alice deferred the message", alice.count_events({"\"message_deferred\"", json_quoted(id)}) >= 1);
  check("alice retried it", retried);
  check("nothing reached carol yet", carol.count_events({"\"message_received\"", json_quoted(id)}) == 0);

  std::printf("  carol comes into alice's range\n");
  air.set_in_range("alice", "carol", true);
  const bool delivered = air.run_until(
      [&] { return alice.count_events({"\"message_delivered\"", json_quoted(id)}) > 0; }, 5s);
  air.run_until([] { return false; }, 300ms);  // a late duplicate would show now
  check("carol received it once", carol.count_events({"\"message_received\"", json_quoted(id)}) == 1);
  check("alice got message_delivered", delivered);
}

}  // namespace

int main() {
  std::printf("velkor demo: contract version %u\n", ffi_velkor_bind_bind_contract_version());
  if (!check_state_provider()) return 1;

  {
    demo::Air air;
    for (const char* name : {"alice", "bob", "carol"}) {
      Device& device = air.add(name);
      if (!device.ok()) return 1;
      CallStatus status{};
      bind_velkor_bind_fn_method_velkor_start(device.ref(), &status);
      device.report("start", status);
      shorten_delays(device);
      bind_velkor_bind_fn_method_velkor_ble_status_changed(device.ref(), 1, &status);
      device.report("ble_status_changed", status);
    }
    const auto started = std::chrono::steady_clock::now();
    scene_fragments(air);
    scene_relay(air);
    scene_waiting(air);
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("\nscenes took %.1f s; %zu fragments fell on deaf ears (out of range)\n", seconds, air.dropped());
    for (const char* name : {"alice", "bob", "carol"}) {
      CallStatus status{};
      bind_velkor_bind_fn_method_velkor_stop(air.device(name).ref(), &status);
      air.device(name).report("stop", status);
    }
  }
  demo::scene_file_stores(check, shorten_delays);
  demo::scene_encrypted(check, shorten_delays);
  demo::scene_shared_documents(check, shorten_delays);
  memory_state_provider_clear();
  if (failed_checks == 0) {
    std::printf("\ndemo: all checks passed\n");
  } else {
    std::printf("\ndemo: FAILED: %d check(s) failed\n", failed_checks);
  }
  return failed_checks == 0 ? 0 : 1;
}
