// Three engines in one group, driven through the C interface only: the
// host's Wi-Fi Direct radio delivers their frames shuffled, duplicated and
// delayed by a seeded generator; afterwards every device has received every
// other device's messages exactly once. A commit from a member whose own
// device wrongly holds it for an admin is reported by the others, which
// store no role it claims.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "export_fixture.h"
#include "ffi/records/link_records.h"
#include "ffi/records/mls_records.h"
#include "memory_state_provider.h"

namespace velkor::ffi::testing {
namespace {

// Simulates the radio between three engines in one process. Each GroupDevice owns an engine, its
// store numbers and its address; the fixture connects every device to the others and moves frames
// from the engines' send queues into a shared pool, and from there into the receiving engines.
// Delivering a frame can make an engine queue new ones, so the transfer runs in rounds, either in
// order or shuffled with losses of order and repeats. The tests then judge the outcome by the
// event texts and the group state that each engine reports.
ByteBuffer group_text(std::string_view value) { return library_buffer(as_bytes(value)); }

// Bluetooth is off and Wi-Fi Direct on, because collect() drains only the Wi-Fi Direct queue.
VelkorConfig group_config(std::string user) {
  VelkorConfig config = valid_config();
  config.user_id = std::move(user);
  config.ble_enabled = false;
  config.wifi_direct_enabled = true;
  config.encryption_enabled = true;
  config.auto_key_exchange = true;
  return config;
}

// A device uses two consecutive store numbers, store for the MLS data and store + 1 for the
// protocol state, so the numbers of two devices must lie at least two apart.
struct GroupDevice {
  GroupDevice(std::string label, std::uint64_t store) : engine(group_config(std::move(label))), store(store) {
    // The registrations come before initialize_mls, which passes only store numbers and relies on
    // these tables to reach the data. One table serves both interfaces, and registering it again
    // for each device changes nothing.
    bind_velkor_bind_fn_init_callback_vtable_mlsstorageprovider(memory_state_provider_table());
    bind_velkor_bind_fn_init_callback_vtable_protocolstatestorageprovider(memory_state_provider_table());
    CallStatus status = fresh_status();
    bind_velkor_bind_fn_method_velkor_initialize_mls(engine.call(), store, store + 1, &status);
    EXPECT_EQ(status.code, 0);
    address =
        take_value<std::optional<std::string>>(bind_velkor_bind_fn_method_velkor_local_address(engine.call(), &status))
            .value_or("");
    bind_velkor_bind_fn_method_velkor_start(engine.call(), &status);
    bind_velkor_bind_fn_method_velkor_wifi_direct_status_changed(engine.call(), 1, &status);
    EXPECT_EQ(status.code, 0);
  }

  // The event JSON texts raised since the last call.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    // Polling removes an event, so the loop ends at the first empty answer and a second call does
    // not see the same events again.
    for (;;) {
      CallStatus status = fresh_status();
      auto event = take_value<std::optional<std::string>>(bind_velkor_bind_fn_method_velkor_poll_event(engine.call(), &status));
      if (!event) return out;
      out.push_back(std::move(*event));
    }
  }

  Engine engine;
  std::uint64_t store;
  std::string address;
};

// A frame in the air; from and to are indexes into the fixture's devices, not addresses.
struct RadioFrame {
  std::size_t from;
  std::size_t to;
  Bytes data;
};

// Holds the devices and the pool of frames that were collected but not yet delivered. Frames enter
// the pool only through collect().
class GroupReceiveExports : public ::testing::Test {
 protected:
  void SetUp() override {
    devices.emplace_back(std::make_unique<GroupDevice>("a", 931));
    devices.emplace_back(std::make_unique<GroupDevice>("b", 941));
    devices.emplace_back(std::make_unique<GroupDevice>("c", 951));
    for (auto& device : devices) ASSERT_FALSE(device->address.empty());
    // Each device is told of each other one separately, so three devices make six calls.
    for (std::size_t i = 0; i < devices.size(); ++i) {
      for (std::size_t j = 0; j < devices.size(); ++j) {
        if (i == j) continue;
        CallStatus status = fresh_status();
        bind_velkor_bind_fn_method_velkor_wifi_direct_peer_connected(devices[i]->engine.call(),
                                                                     group_text(devices[j]->address), &status);
        EXPECT_EQ(status.code, 0);
      }
    }
    // Lets the traffic caused by the connections run out, so that a test begins with engines that
    // have already exchanged it.
    settle_in_order();
  }
  // The provider's memory lives outside the engines, and the next test uses the same store numbers
  // again, so leftovers would show up there.
  void TearDown() override { memory_state_provider_clear(); }

  std::optional<std::size_t> index_of(const std::string& address) const {
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (devices[i]->address == address) return i;
    }
    return std::nullopt;
  }

  // Takes every frame the devices queued into the pool.
  void collect() {
    for (std::size_t i = 0; i < devices.size(); ++i) {
      for (;;) {
        CallStatus status = fresh_status();
        auto packet = take_value<std::optional<OutboundPacket>>(
            bind_velkor_bind_fn_method_velkor_wifi_direct_get_next_message(devices[i]->engine.call(), &status));
        if (!packet) break;
        // A frame for an address that belongs to none of the devices is dropped.
        if (auto to = index_of(packet->peer)) pool.push_back(RadioFrame{i, *to, std::move(packet->data)});
      }
    }
  }

  // Takes the frame by const reference and lowers a new copy of the data, which lets
  // shuffled_round deliver the same frame twice.
  void deliver(const RadioFrame& frame) {
    CallStatus status = fresh_status();
    bind_velkor_bind_fn_method_velkor_wifi_direct_message_received(
        devices[frame.to]->engine.call(), group_text(devices[frame.from]->address), lowered(frame.data), &status);
    EXPECT_EQ(status.code, 0);
    if (status.code != 0) take(status.error_buf);
  }

  void settle_in_order() {
    // The limit ends the loop even if the engines keep answering one another; frames they queue
    // after that wait for the next collect().
    for (int round = 0; round < 16; ++round) {
      collect();
      if (pool.empty()) return;
      // The pool is emptied before delivery, so the next round holds only the frames that this
      // round gave rise to.
      std::vector<RadioFrame> now = std::move(pool);
      pool.clear();
      for (const RadioFrame& frame : now) deliver(frame);
    }
  }

  // One round of the radio: every queued frame is shuffled, a fifth of them
  // held back for a later round, a fifth delivered twice.
  void shuffled_round(std::mt19937& rng) {
    collect();
    std::shuffle(pool.begin(), pool.end(), rng);
    std::vector<RadioFrame> held;
    std::uniform_int_distribution<int> fate(0, 9);
    for (RadioFrame& frame : pool) {
      // Of the ten values, 0 and 1 hold the frame back, 2 to 7 deliver it once, and 8 and 9
      // deliver it twice in a row. The generator's numbers are fixed by the seed, but shuffle and
      // the distribution may use them differently in another standard library.
      const int f = fate(rng);
      if (f < 2) {
        held.push_back(std::move(frame));
        continue;
      }
      deliver(frame);
      if (f >= 8) deliver(frame);
    }
    // Held frames join the next round's shuffle and may be held again, so a delay can last several
    // rounds.
    pool = std::move(held);
  }

  std::string create_group(GroupDevice& admin) {
    CallStatus status = fresh_status();
    auto details = take_value<GroupDetails>(
        bind_velkor_bind_fn_method_velkor_create_group(admin.engine.call(), group_text("Three"), &status));
    EXPECT_EQ(status.code, 0);
    return details.group_id;
  }

  // Returns false when the engine refuses; the error text is freed unread, since the tests ask
  // only whether it was refused.
  bool invite(GroupDevice& admin, const std::string& group, const GroupDevice& invitee) {
    CallStatus status = fresh_status();
    bind_velkor_bind_fn_method_velkor_invite_to_group(admin.engine.call(), group_text(group), group_text(invitee.address), &status);
    if (status.code != 0) take(status.error_buf);
    return status.code == 0;
  }

  // The members the device's group state holds, 0 before it joined.
  std::size_t member_count(GroupDevice& device, const std::string& group) {
    CallStatus status = fresh_status();
    auto details = take_value<std::optional<GroupDetails>>(
        bind_velkor_bind_fn_method_velkor_get_group_info(device.engine.call(), group_text(group), &status));
    return details ? details->members.size() : 0;
  }

  bool send(GroupDevice& device, const std::string& group, const std::string& content) {
    CallStatus status = fresh_status();
    // One zero byte is the wire form of an optional without a value. The braces matter, as
    // Bytes(0) would be empty. Each of the two arguments needs a buffer of its own, because the
    // library frees both.
    Bytes absent{0};
    ByteBuffer ids = bind_velkor_bind_fn_method_velkor_send_group_message(
        device.engine.call(), group_text(group), group_text(content), library_buffer(absent), library_buffer(absent), &status);
    if (status.code != 0) {
      take(status.error_buf);
      return false;
    }
    take(ids);
    return true;
  }

  // Held by pointer because Engine can be neither copied nor moved, which a vector of plain
  // devices would need when it grows.
  std::vector<std::unique_ptr<GroupDevice>> devices;
  std::vector<RadioFrame> pool;
};

TEST_F(GroupReceiveExports, ShuffledDuplicatedAndDelayedTrafficIsDeliveredExactlyOnce) {
  constexpr int kMessagesEach = 3;
  // The seeds run on the same three engines, each with a new group, so later runs also meet
  // whatever state the earlier ones left.
  for (const std::uint32_t seed : {7U, 1234U, 99991U}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    GroupDevice& admin = *devices[0];
    const std::string group = create_group(admin);
    // Nothing is delivered between the two invitations, so the frames of both membership changes
    // are shuffled together.
    ASSERT_TRUE(invite(admin, group, *devices[1]));
    ASSERT_TRUE(invite(admin, group, *devices[2]));
    std::vector<int> sent(devices.size(), 0);
    std::map<std::string, std::size_t> expected_from;  // content -> sender index
    for (int round = 0; round < 200; ++round) {
      for (std::size_t i = 0; i < devices.size(); ++i) {
        // A device speaks once its own state holds all three members, so
        // every copy it sends can be read by the others.
        if (sent[i] < kMessagesEach && member_count(*devices[i], group) == devices.size()) {
          // The seed, device and counter make each text unique, for example "s7-d1-m0", so that a
          // count can belong to one message only.
          const std::string content = "s" + std::to_string(seed) + "-d" + std::to_string(i) + "-m" + std::to_string(sent[i]);
          ASSERT_TRUE(send(*devices[i], group, content));
          expected_from[content] = i;
          ++sent[i];
        }
      }
      shuffled_round(rng);
      const bool all_sent = std::all_of(sent.begin(), sent.end(), [](int n) { return n == kMessagesEach; });
      // An empty pool means no frame was held back, but the last deliveries may have queued new
      // ones inside the engines; settle_in_order() below fetches those.
      if (all_sent && pool.empty()) break;
    }
    settle_in_order();
    for (std::size_t i = 0; i < devices.size(); ++i) {
      SCOPED_TRACE(i);
      std::map<std::string, int> received;
      for (const std::string& event : devices[i]->events()) {
        if (event.find("\"type\":\"group_message_received\"") == std::string::npos) continue;
        for (const auto& [content, from] : expected_from) {
          // The closing quote is part of the search, so a text cannot match one that merely begins
          // with it.
          if (event.find("\"content\":\"" + content + "\"") != std::string::npos) ++received[content];
        }
      }
      for (const auto& [content, from] : expected_from) {
        // A message that never arrived counts as 0, since the lookup creates the entry. For
        // "s7-d1-m0", devices 0 and 2 must count 1 and device 1, its sender, 0.
        EXPECT_EQ(received[content], from == i ? 0 : 1) << content;
      }
    }
  }
}

TEST_F(GroupReceiveExports, ACommitFromAMemberWhoIsNotAdminIsReported) {
  GroupDevice& admin = *devices[0];
  GroupDevice& member = *devices[1];
  GroupDevice& newcomer = *devices[2];
  const std::string group = create_group(admin);
  ASSERT_TRUE(invite(admin, group, member));
  settle_in_order();
  (void)admin.events();
  ASSERT_FALSE(invite(member, group, newcomer));  // refused while the member knows it is none

  // The member's host rewrites its own device's role record.
  const MlsStorageProviderVTable* table = memory_state_provider_table();
  CallStatus status = fresh_status();
  ByteBuffer loaded{};
  table->load(member.store, group_text("group_metadata"), group_text(group), &loaded, &status);
  ASSERT_EQ(status.code, 0);
  // Two layers to check: the outer one says whether the buffer could be decoded, the inner one
  // whether a record exists under that key.
  auto record = lift_whole<std::optional<Bytes>>(take(loaded));
  ASSERT_TRUE(record.has_value() && record->has_value());
  std::string json(as_text(**record));
  // The search expects the JSON without a space after the colon; if the format changes, the
  // assertion below prints the record.
  const std::string member_role = "\"" + member.address + "\":\"member\"";
  const auto at = json.find(member_role);
  ASSERT_NE(at, std::string::npos) << json;
  json.replace(at, member_role.size(), "\"" + member.address + "\":\"admin\"");
  std::uint8_t ok = 0;
  table->store(member.store, group_text("group_metadata"), group_text(group), lowered(Bytes(json.begin(), json.end())), &ok,
               &status);
  ASSERT_EQ(status.code, 0);

  // The same call was refused before the rewrite, so the member's engine now goes by the altered
  // record.
  ASSERT_TRUE(invite(member, group, newcomer));
  settle_in_order();
  // The admin's earlier events were discarded above, so this counts only what the forged
  // invitation caused: exactly one report, naming the member.
  int reports = 0;
  for (const std::string& event : admin.events()) {
    if (event.find("\"type\":\"group_unauthorized_membership_change\"") == std::string::npos) continue;
    ++reports;
    EXPECT_NE(event.find("\"committer\":\"" + member.address + "\""), std::string::npos) << event;
  }
  EXPECT_EQ(reports, 1);
  // The admin's own roles stay as they were: the newcomer gets none, and the member is still a
  // plain member there.
  auto roles = take_value<std::map<std::string, std::string>>(
      bind_velkor_bind_fn_method_velkor_get_group_roles(admin.engine.call(), group_text(group), &status));
  EXPECT_FALSE(roles.contains(newcomer.address));
  EXPECT_EQ(roles.at(member.address), "member");
}

}  // namespace
}  // namespace velkor::ffi::testing
