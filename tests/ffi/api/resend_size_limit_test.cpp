// Sealed texts and group messages near BLE's size limit, seen from the
// hosts. BLE takes a message's first send only with room for every later
// one: a resend sealed anew carries a 9-byte longer id text, and its seal's
// length may differ. So whatever is accepted at send arrives once the air
// is clean, sealed anew under the mark when its first seal no longer opens,
// and what would not leave that room is refused at send, texts and group
// messages alike. A new seal the links refuse for its size gives way to the
// bytes they took before only while those still open at the peer; bytes the
// peer can no longer open are never sent again, and a text accepted before
// its sender restarts goes after it in the forms its peer takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "host_mesh.h"
#include "protocol/protocol_config.h"
#include "transport/ble/fragment_frame.h"
#include "transport/ble/send_marks.h"

namespace velkor::ffi::resend_size_limit {
namespace {

using testing::Air;
using testing::CarriedFrame;
using testing::confirmed;
using testing::count_mentioning;
using testing::HostMesh;
using testing::HostNode;
using testing::kBleAndWifiDirect;
using testing::kBleOnly;
using testing::kWholeScheduleSecs;
using testing::mentions;
using testing::Sealing;
using transport::ble::parse_fragment;

// Transmissions a sealed text keeps its first seal for before a resend
// seals it anew: half the default retry schedule's, and one.
constexpr std::uint32_t kPerSeal = protocol::RetryConfig{}.max_retries / 2 + 1;
// What a first send may take, as the header states it: 512 fragments of
// the frame size less 59 bytes.
constexpr std::size_t kFirstSendLimit185 = 64'512;
constexpr std::size_t kFirstSendLimit512 = 231'936;

// N of a refusal "Message too large: N bytes exceeds limit of L bytes"; 0
// when the text is not one.
std::size_t refused_size(const std::string& refusal) {
  constexpr std::string_view kLead = "Message too large: ";
  const std::size_t at = refusal.find(kLead);
  if (at == std::string::npos) return 0;
  std::size_t size = 0;
  const char* begin = refusal.data() + at + kLead.size();
  std::from_chars(begin, refusal.data() + refusal.size(), size);
  return size;
}

std::string limit_text(std::size_t limit) { return "exceeds limit of " + std::to_string(limit) + " bytes"; }

// Whether Alice heard the verdict on her text `id`.
bool has_verdict(const HostNode& alice, const std::string& id) {
  return mentions(alice.events_of("message_delivered"), id) || mentions(alice.events_of("message_failed"), id);
}

// Alice's text `id` to Bob arrived once and she heard it delivered; or,
// where `failure` names texts, it failed with a reason mentioning each, and
// Bob never had it.
void expect_text_outcome(const HostNode& alice, const HostNode& bob, const std::string& id, const std::string& text,
                         const std::vector<std::string>& failure) {
  const auto failed = alice.events_of("message_failed");
  if (failure.empty()) {
    for (const std::string& event : failed) ADD_FAILURE() << event;
    EXPECT_TRUE(mentions(alice.events_of("message_delivered"), id));
    EXPECT_EQ(count_mentioning(bob.events_of("message_received"), text), 1U);
    return;
  }
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_TRUE(mentions(failed, id));
  for (const std::string& part : failure) EXPECT_TRUE(mentions(failed, part)) << failed.front();
  EXPECT_EQ(count_mentioning(bob.events_of("message_received"), text), 0U);
}

// Alice, who seals with the compact forms (or the JSON ones), reaches Bob
// over BLE alone and Carol over Wi-Fi Direct alone; Alice and Bob have
// their session.
class BleToBobWifiDirectToCarol {
 public:
  explicit BleToBobWifiDirectToCarol(bool acknowledge_unopened = false, bool compact = true) {
    mesh.use_compact_forms(compact);
    mesh.acknowledge_unopened_copies(acknowledge_unopened);
    alice = &mesh.add_mls_node(kBleAndWifiDirect, Sealing::Required);
    bob = &mesh.add_mls_node(kBleOnly, Sealing::Required);
    carol = &mesh.add_node("carol", kBleAndWifiDirect);
    mesh.link_ble(alice->user_id, bob->user_id);
    mesh.link_wifi(alice->user_id, carol->user_id);
    run_until([&] { return confirmed(*alice, *bob) && confirmed(*bob, *alice); }, 30);
    EXPECT_TRUE(confirmed(*alice, *bob) && confirmed(*bob, *alice));
  }

  // Host life in one-second steps until `done` or `max_secs` have passed.
  template <typename Done>
  void run_until(Done done, int max_secs) {
    mesh.run_hosts({alice, bob, carol}, done, max_secs);
  }

  std::string send_text(const std::string& text) {
    auto id = alice->api->send_message(bob->user_id, text, core::MessagePriority::Medium, std::nullopt);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().display());
    return id.value_or("");
  }
  std::size_t received(const std::string& text) const {
    return count_mentioning(bob->events_of("message_received"), text);
  }
  bool delivered(const std::string& id) const { return mentions(alice->events_of("message_delivered"), id); }
  bool failed(const std::string& id) const { return mentions(alice->events_of("message_failed"), id); }
  std::size_t retrying(const std::string& id) const {
    return count_mentioning(alice->events_of("message_retrying"), id);
  }
  // Runs until the text `id` has its verdict at Alice, or the whole retry
  // schedule passed; whether she was told it delivered before `arrived`.
  template <typename Arrived>
  bool run_until_verdict(const std::string& id, Arrived arrived) {
    bool told_before_received = false;
    run_until(
        [&] {
          told_before_received = told_before_received || (delivered(id) && !arrived());
          return has_verdict(*alice, id);
        },
        kWholeScheduleSecs);
    return told_before_received;
  }

  // Whether a BLE frame Alice sends Bob is a fragment of a message of more
  // fragments than `count`.
  bool alice_to_bob(const CarriedFrame& frame, std::uint16_t count) const {
    if (frame.air != Air::Ble || frame.from != alice->user_id || frame.to != bob->user_id) return false;
    const auto view = parse_fragment(frame.data);
    return view && view->count > count;
  }

  // Both hosts report the other's frames as large as BLE writes them.
  void use_largest_frames() {
    ASSERT_TRUE(alice->api->ble_set_peer_mtu(bob->user_id, 512).has_value());
    ASSERT_TRUE(bob->api->ble_set_peer_mtu(alice->user_id, 512).has_value());
  }

  HostMesh mesh;
  HostNode* alice = nullptr;
  HostNode* bob = nullptr;
  HostNode* carol = nullptr;
};

// Every transmission of a text up to the last of its first seal is lost;
// Alice meanwhile forgets that Bob takes the compact sealed envelope, so
// the resend sealed anew comes out in the JSON one, three times as long
// and too long for BLE. Wi-Fi Direct cannot reach Bob. The first seal
// still opens at Bob, so the text goes on with the bytes BLE took before
// and arrives; nothing says it is too large.
TEST(ResendSizeLimit, ANewSealTooLongForBleGivesWayToTheBytesBleTookBefore) {
  BleToBobWifiDirectToCarol air;
  HostNode& alice = *air.alice;
  const std::string bob = air.bob->user_id;
  // The first fragment's payload of each transmission Alice sends.
  auto firsts = std::make_shared<std::vector<Bytes>>();
  air.mesh.set_drop([&air, firsts](const CarriedFrame& frame) {
    if (!air.alice_to_bob(frame, 100)) return false;
    const auto view = parse_fragment(frame.data);
    if (view->index == 0) firsts->emplace_back(view->payload.begin(), view->payload.end());
    return firsts->size() <= kPerSeal;
  });
  const std::string text = "long sealed text " + std::string(30'000, 'x');
  const std::string id = air.send_text(text);
  air.run_until([&] { return firsts->size() >= kPerSeal; }, kWholeScheduleSecs);
  ASSERT_EQ(firsts->size(), kPerSeal);
  ASSERT_TRUE(alice.api
                  ->run_shared([&bob](engine::Velkor& core) -> std::expected<void, protocol::ProtocolError> {
                    core.mls_state().capabilities.envelope_v1_peers.erase(bob);
                    return {};
                  })
                  .has_value());

  air.run_until([&] { return air.delivered(id) || air.failed(id); }, kWholeScheduleSecs);
  for (const std::string& event : alice.events_of("message_failed")) ADD_FAILURE() << event;
  EXPECT_TRUE(air.delivered(id));
  EXPECT_EQ(air.received(text), 1U);
  EXPECT_FALSE(mentions(alice.events->events(), "Message too large"));
  ASSERT_GT(firsts->size(), kPerSeal);
  for (const Bytes& first : *firsts) EXPECT_EQ(first, firsts->front());
}

// The same, but while its transmissions are lost Alice forgets the compact
// envelope before she sends Bob 40 later texts, which he opens: the first
// seal no longer opens at him, and he consumes and acknowledges a copy
// that does not open. Its new seal is too long for BLE, and the first
// seal's bytes, which Bob would acknowledge unopened, never go again: the
// text fails for its size, and Alice is never told it delivered.
TEST(ResendSizeLimit, ANewSealTooLongForBleNeverGivesWayToBytesThePeerCannotOpen) {
  BleToBobWifiDirectToCarol air(/*acknowledge_unopened=*/true);
  HostNode& alice = *air.alice;
  const std::string bob = air.bob->user_id;
  auto lossy = std::make_shared<bool>(true);
  // The first fragment's payload of the first transmission, and how often
  // it went again once the air was clean.
  auto first = std::make_shared<std::optional<Bytes>>();
  auto first_again = std::make_shared<std::uint32_t>(0);
  air.mesh.set_drop([&air, lossy, first, first_again](const CarriedFrame& frame) {
    if (!air.alice_to_bob(frame, 100)) return false;
    const auto view = parse_fragment(frame.data);
    const Bytes payload(view->payload.begin(), view->payload.end());
    if (view->index == 0 && !*first) *first = payload;
    if (view->index == 0 && !*lossy && payload == **first) ++*first_again;
    return *lossy;
  });
  const std::string text = "long sealed text " + std::string(30'000, 'x');
  const std::string id = air.send_text(text);
  air.run_until([] { return false; }, 2);
  ASSERT_TRUE(alice.api
                  ->run_shared([&bob](engine::Velkor& core) -> std::expected<void, protocol::ProtocolError> {
                    core.mls_state().capabilities.envelope_v1_peers.erase(bob);
                    return {};
                  })
                  .has_value());
  for (int i = 0; i < 40; ++i) air.send_text("later " + std::to_string(i));
  air.run_until([&] { return air.received("later 39") > 0; }, 30);
  ASSERT_EQ(air.received("later 39"), 1U);
  *lossy = false;

  EXPECT_FALSE(air.run_until_verdict(id, [&] { return air.received(text) > 0; }));
  EXPECT_EQ(*first_again, 0U);
  EXPECT_FALSE(air.delivered(id));
  EXPECT_EQ(air.received(text), 0U);
  const auto failed = alice.events_of("message_failed");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_TRUE(mentions(failed, id));
  EXPECT_TRUE(mentions(failed, "Message too large"));
}

// A text whose first seal is over what BLE carries to Bob at 185-byte
// frames, even under its plain id, or over what a first send may take
// there. Sent while Bob is in range it is refused at send. Sent while he is
// away (so no link could say yet) it waits; when he is back, the first pass
// is its first transmission unless Carol, in Wi-Fi Direct range, took a
// copy to carry at its send. A first transmission fails for its size
// naming the first send's limit, a later one only past what BLE's
// fragments hold at all; either way never retried without end.
TEST(ResendSizeLimit, ATextNoLinkReachingItsPeerCanCarryGetsItsVerdict) {
  const struct {
    std::size_t size;
    std::size_t limit;        // the one a refusal at send names
    std::size_t later_limit;  // the one a failure names once Carol took a copy; 0: it arrives
  } cases[] = {{75'000, 71'168, 71'168}, {66'000, kFirstSendLimit185, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string text = "too long for BLE " + std::string(c.size, 'y');
    {
      SCOPED_TRACE("Bob in range at send");
      BleToBobWifiDirectToCarol air;
      auto refused =
          air.alice->api->send_message(air.bob->user_id, text, core::MessagePriority::Medium, std::nullopt);
      ASSERT_FALSE(refused.has_value());
      EXPECT_NE(refused.error().display().find("Message too large"), std::string::npos) << refused.error().display();
      EXPECT_NE(refused.error().display().find(limit_text(c.limit)), std::string::npos) << refused.error().display();
      EXPECT_TRUE(air.alice->events_of("message_deferred").empty());
    }
    for (const bool carol_in_range : {false, true}) {
      SCOPED_TRACE(carol_in_range ? "Bob away at send, Carol in range, Bob back later"
                                  : "Bob and Carol away at send, Bob back later");
      BleToBobWifiDirectToCarol air;
      HostNode& alice = *air.alice;
      HostNode& bob = *air.bob;
      ASSERT_TRUE(alice.api->ble_peer_lost(bob.user_id).has_value());
      ASSERT_TRUE(bob.api->ble_peer_lost(alice.user_id).has_value());
      air.mesh.part_air(alice.user_id, bob.user_id);
      if (!carol_in_range) air.mesh.unlink_wifi(alice.user_id, air.carol->user_id);
      const std::string id = air.send_text(text);
      air.run_until([] { return false; }, 60);
      const std::size_t retried_while_away = air.retrying(id);
      EXPECT_FALSE(air.failed(id));
      air.mesh.heal_air(alice.user_id, bob.user_id);
      air.mesh.link_ble(alice.user_id, bob.user_id);
      const std::size_t limit = carol_in_range ? c.later_limit : c.limit;
      if (limit == 0) {
        EXPECT_FALSE(air.run_until_verdict(id, [&] { return air.received(text) > 0; }));
        expect_text_outcome(alice, bob, id, text, {});
        continue;
      }
      air.run_until([&] { return air.failed(id); }, 600);
      SCOPED_TRACE(std::to_string(air.retrying(id) - retried_while_away) + " passes since Bob is back");
      expect_text_outcome(alice, bob, id, text, {"Message too large", limit_text(limit)});
      air.run_until([] { return false; }, 600);
      EXPECT_EQ(air.retrying(id), retried_while_away);
      EXPECT_EQ(air.received(text), 0U);
    }
  }
}

// A text or a group message Alice sends Bob, and how its sizes map to the
// encoded bytes BLE carries.
enum class Kind { Text, Group };

struct LongSends {
  explicit LongSends(BleToBobWifiDirectToCarol& air, Kind kind) : air(air), kind(kind) {
    if (kind == Kind::Group) {
      group = air.mesh.form_group(air.alice->user_id, {air.bob->user_id});
      EXPECT_FALSE(group.empty());
    }
  }

  // The message's content: `size` bytes.
  static std::string content(std::size_t size) { return std::string(size, 'z'); }

  // Alice's send of `size` bytes: the id of Bob's copy, or the refusal.
  std::expected<std::string, std::string> send(std::size_t size) {
    if (kind == Kind::Text) {
      auto id = air.alice->api->send_message(air.bob->user_id, content(size), core::MessagePriority::Medium,
                                             std::nullopt);
      if (!id) return std::unexpected(id.error().display());
      return *id;
    }
    auto ids = air.alice->api->send_group_message(group, content(size), std::nullopt, std::nullopt);
    if (!ids) return std::unexpected(ids.error().display());
    EXPECT_EQ(ids->size(), 1U);
    return ids->empty() ? "" : ids->front();
  }
  void send_short(const std::string& text) {
    if (kind == Kind::Text) {
      air.send_text(text);
    } else {
      EXPECT_TRUE(air.alice->api->send_group_message(group, text, std::nullopt, std::nullopt).has_value());
    }
  }
  std::size_t received(const std::string& text) const {
    return count_mentioning(air.bob->events_of(kind == Kind::Text ? "message_received" : "group_message_received"),
                            '"' + text + '"');
  }

  // The first text Alice's sends find whose encoding in the JSON sealed
  // envelope fits `limit`, within a few dozen bytes (each byte of a text
  // takes 2 to 4 bytes there, a ciphertext byte's digits and comma), those
  // before it refused for their size: its size and the id of Bob's copy.
  std::pair<std::size_t, std::string> send_json_text_within(std::size_t limit) {
    std::size_t size = limit / 3;
    for (int tries = 0; tries < 20; ++tries) {
      auto sent = send(size);
      if (sent) return {size, *sent};
      const std::size_t encoded = refused_size(sent.error());
      EXPECT_GT(encoded, limit) << sent.error();
      if (encoded <= limit) break;
      size -= std::max<std::size_t>(1, (encoded - limit) / 4);
    }
    return {0, ""};
  }

  // The largest size whose encoding fits `limit`, found from what a send
  // over it is refused as. A text's encoding grows with it byte for byte;
  // a group message's by 4 bytes in every 3 (its ciphertext in base64).
  std::size_t largest_within(std::size_t limit) {
    const std::size_t probe = limit + 12'000;
    auto refused = send(probe);
    EXPECT_FALSE(refused.has_value()) << probe << " bytes accepted";
    const std::size_t encoded = refused ? 0 : refused_size(refused.error());
    EXPECT_GT(encoded, limit) << (refused ? "" : refused.error());
    if (encoded <= limit) return 0;
    if (kind == Kind::Text) return probe - (encoded - limit);
    return probe - 3 * ((encoded - limit + 3) / 4);
  }
  // The step that takes an encoding of that size past `limit`.
  std::size_t step() const { return kind == Kind::Text ? 1 : 3; }
  // A size whose encoding is about `bytes` longer than that of `size`.
  std::size_t grown(std::size_t size, std::size_t bytes) const {
    return kind == Kind::Text ? size + bytes : size + 3 * (bytes / 4);
  }

  BleToBobWifiDirectToCarol& air;
  Kind kind;
  std::string group;
};

std::string kind_name(Kind kind) { return kind == Kind::Text ? "text" : "group message"; }

// At both frame sizes, a text or group message whose encoding just fits
// what a first send may take is accepted and arrives; one step more is
// refused at send for its size, naming that limit.
TEST(ResendSizeLimit, WhatAFirstSendMayTakeAtEitherFrameSize) {
  for (const Kind kind : {Kind::Text, Kind::Group}) {
    for (const std::size_t frame : {185U, 512U}) {
      SCOPED_TRACE(kind_name(kind) + " at " + std::to_string(frame) + "-byte frames");
      const std::size_t limit = frame == 185 ? kFirstSendLimit185 : kFirstSendLimit512;
      BleToBobWifiDirectToCarol air;
      LongSends sends(air, kind);
      if (frame == 512) air.use_largest_frames();
      const std::size_t largest = sends.largest_within(limit);
      ASSERT_GT(largest, 0U);

      auto over = sends.send(largest + sends.step());
      ASSERT_FALSE(over.has_value()) << largest + sends.step() << " bytes accepted";
      EXPECT_GT(refused_size(over.error()), limit) << over.error();
      EXPECT_NE(over.error().find(limit_text(limit)), std::string::npos) << over.error();

      auto within = sends.send(largest);
      ASSERT_TRUE(within.has_value()) << within.error();
      air.run_until([&] { return sends.received(LongSends::content(largest)) > 0; }, 120);
      EXPECT_EQ(sends.received(LongSends::content(largest)), 1U);
      air.run_until([&] { return air.delivered(*within); }, 120);
      EXPECT_TRUE(air.delivered(*within));
      EXPECT_TRUE(air.alice->events_of("message_failed").empty());
      EXPECT_TRUE(air.alice->events_of("message_deferred").empty());
    }
  }
}

// Alice's group has Bob, whom she reaches over BLE alone, and Carol, over
// Wi-Fi Direct alone. A message whose copy is too large for BLE's first
// send at 185-byte frames goes to Carol; Bob's copy is refused at send
// (group_message_partial_failure names him) instead of failing later.
TEST(ResendSizeLimit, AGroupCopyTooLargeForOneMembersLinkIsRefusedAtSend) {
  HostMesh mesh;
  mesh.use_compact_forms(true);
  HostNode& alice = mesh.add_mls_node(kBleAndWifiDirect, Sealing::Required);
  HostNode& bob = mesh.add_mls_node(kBleOnly, Sealing::Required);
  HostNode& carol = mesh.add_mls_node(kBleAndWifiDirect, Sealing::Required);
  mesh.link_ble(alice.user_id, bob.user_id);
  mesh.link_wifi(alice.user_id, carol.user_id);
  const auto run_until = [&](auto done, int max_secs) { mesh.run_hosts({&alice, &bob, &carol}, done, max_secs); };
  run_until([&] { return confirmed(alice, bob) && confirmed(alice, carol); }, 30);
  const std::string group = mesh.form_group(alice.user_id, {bob.user_id, carol.user_id});
  ASSERT_FALSE(group.empty());

  const std::string text(50'000, 'p');
  auto sent = alice.api->send_group_message(group, text, std::nullopt, std::nullopt);
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  EXPECT_EQ(sent->size(), 1U);
  const auto partial = alice.events_of("group_message_partial_failure");
  ASSERT_EQ(partial.size(), 1U);
  EXPECT_TRUE(mentions(partial, "\"failed_members\":[\"" + bob.user_id + "\"]")) << partial.front();
  EXPECT_TRUE(mentions(partial, "\"succeeded_members\":[\"" + carol.user_id + "\"]")) << partial.front();
  const auto received = [&](const HostNode& member) {
    return count_mentioning(member.events_of("group_message_received"), text);
  };
  run_until([&] { return received(carol) > 0; }, 120);
  run_until([] { return false; }, kWholeScheduleSecs);
  EXPECT_EQ(received(carol), 1U);
  EXPECT_EQ(received(bob), 0U);
  for (const std::string& event : alice.events_of("message_failed")) ADD_FAILURE() << event;
}

// The air loses the fragment at index 300 of every transmission of a
// message of 400 fragments or more while Alice sends Bob 40 short ones of
// the same kind, which he opens: the long one's first seal no longer opens
// at him. Then the air is clean. A text or group message just within what
// a first send may take at 185-byte frames arrives, sealed anew under the
// mark, whether Bob withholds or gives the acknowledgement of a copy that
// does not open; Alice is never told it delivered before Bob has it, and
// nothing fails. So does a text sealed in the JSON envelope, whose new
// seal's length differs from the first's. In the compact forms, one a step
// over the limit is refused at send, as is one of 69,869 encoded bytes,
// which BLE took before as its plain id's 512 fragments held it.
TEST(ResendSizeLimit, AMessageAcceptedAtSendArrivesOnceTheAirIsClean) {
  const struct {
    Kind kind;
    bool compact;
  } forms[] = {{Kind::Text, true}, {Kind::Group, true}, {Kind::Text, false}};
  for (const auto& form : forms) {
    for (const bool acknowledge_unopened : {false, true}) {
      SCOPED_TRACE(kind_name(form.kind) + (form.compact ? "" : " in the JSON forms") +
                   (acknowledge_unopened ? ", a copy that does not open acknowledged" : ""));
      BleToBobWifiDirectToCarol air(acknowledge_unopened, form.compact);
      LongSends sends(air, form.kind);
      auto lossy = std::make_shared<bool>(true);
      auto lost = std::make_shared<std::uint32_t>(0);
      // Transmissions once the air is clean under a marked id text.
      auto marked = std::make_shared<std::uint32_t>(0);
      air.mesh.set_drop([&air, lossy, lost, marked](const CarriedFrame& frame) {
        if (!air.alice_to_bob(frame, 400)) return false;
        const auto view = parse_fragment(frame.data);
        if (!*lossy && view->index == 0 && view->message_id.size() > 36) ++*marked;
        if (!*lossy || view->index != 300) return false;
        ++*lost;
        return true;
      });
      std::size_t size = 0;
      std::string id;
      if (form.compact) {
        size = sends.largest_within(kFirstSendLimit185);
        ASSERT_GT(size, 0U);
        for (const std::size_t over : {size + sends.step(), sends.grown(size, 69'869 - kFirstSendLimit185)}) {
          auto refused = sends.send(over);
          ASSERT_FALSE(refused.has_value()) << over << " bytes accepted";
          EXPECT_NE(refused.error().find(limit_text(kFirstSendLimit185)), std::string::npos) << refused.error();
        }
        auto sent = sends.send(size);
        ASSERT_TRUE(sent.has_value()) << sent.error();
        id = *sent;
      } else {
        std::tie(size, id) = sends.send_json_text_within(kFirstSendLimit185);
        ASSERT_GT(size, 0U);
      }
      air.run_until([] { return false; }, 2);
      for (int i = 0; i < 40; ++i) sends.send_short("later " + std::to_string(i));
      air.run_until([&] { return sends.received("later 39") > 0; }, 60);
      ASSERT_EQ(sends.received("later 39"), 1U);
      ASSERT_GE(*lost, 1U);
      *lossy = false;

      const std::string content = LongSends::content(size);
      EXPECT_FALSE(air.run_until_verdict(id, [&] { return sends.received(content) > 0; }));
      for (const std::string& event : air.alice->events_of("message_failed")) ADD_FAILURE() << event;
      EXPECT_TRUE(air.delivered(id));
      EXPECT_EQ(sends.received(content), 1U);
      EXPECT_GE(*marked, 1U);
    }
  }
}

// The bytes a plain text of `length` characters from Alice to Bob encodes
// to, found from a send BLE refuses: Alice reaches Bob over BLE alone, which
// takes no first send of a text that long. Each character of it takes one
// byte.
std::size_t plain_text_overhead(HostNode& alice, const HostNode& bob) {
  constexpr std::size_t kProbe = 80'000;
  auto refused = alice.api->send_message(bob.user_id, std::string(kProbe, 'q'), core::MessagePriority::Medium,
                                         std::nullopt);
  EXPECT_FALSE(refused.has_value());
  const std::size_t encoded = refused ? 0 : refused_size(refused.error().display());
  EXPECT_GT(encoded, kProbe) << (refused ? "" : refused.error().display());
  return encoded > kProbe ? encoded - kProbe : 0;
}

// Alice reaches Bob over BLE and Wi-Fi Direct. A plain text too large for
// BLE's first send goes over Wi-Fi Direct, which loses it, and then parts.
// Its retry over BLE is no first transmission: BLE takes up to 512
// fragments of 139 bytes of it, 71,168 encoded bytes, under its plain id,
// and one byte more fails at once naming that limit.
TEST(ResendSizeLimit, ALaterTransmissionOverBleTakesWhatItsFragmentsHold) {
  const struct {
    std::size_t encoded;
    bool arrives;
  } cases[] = {{68'271, true}, {71'168, true}, {71'169, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    HostMesh mesh;
    HostNode& alice = mesh.add_node("alice", kBleAndWifiDirect);
    HostNode& bob = mesh.add_node("bob", kBleAndWifiDirect);
    mesh.link_ble(alice.user_id, bob.user_id);
    const std::size_t overhead = plain_text_overhead(alice, bob);
    ASSERT_GT(overhead, 0U);
    mesh.link_wifi(alice.user_id, bob.user_id);
    mesh.set_drop([](const CarriedFrame& frame) { return frame.air == Air::WifiDirect && frame.data.size() > 60'000; });
    const std::string text(c.encoded - overhead, 't');
    auto id = alice.api->send_message(bob.user_id, text, core::MessagePriority::Medium, std::nullopt);
    ASSERT_TRUE(id.has_value()) << id.error().display();
    const auto run_until = [&](auto done, int max_secs) { mesh.run_hosts({&alice, &bob}, done, max_secs); };
    run_until([] { return false; }, 2);
    ASSERT_EQ(count_mentioning(bob.events_of("message_received"), text), 0U);
    mesh.unlink_wifi(alice.user_id, bob.user_id);
    run_until([&] { return has_verdict(alice, *id); }, kWholeScheduleSecs);
    std::vector<std::string> failure;
    if (!c.arrives) {
      failure.push_back("Message too large: " + std::to_string(c.encoded) + " bytes " + limit_text(71'168));
    }
    expect_text_outcome(alice, bob, *id, text, failure);
  }
}

// Alice sends Bob, who is away, two sealed texts of 68,548 encoded bytes in
// the compact forms: over what a first transmission may take over BLE at
// 185-byte frames (64,512), within what later ones may (71,168). Wi-Fi
// Direct takes the first (and loses it) before Bob leaves its range; no
// link takes the second. Then Alice sends Carol, over Wi-Fi Direct, more
// acknowledged texts than BLE remembers sends of, and Bob comes back in BLE
// range alone. Whether BLE's transmission is a text's first depends on that
// text alone: the later one arrives; the first fails at once naming the
// first's limit, and nothing of it goes out.
TEST(ResendSizeLimit, OtherTrafficNeverTurnsAFirstTransmissionIntoALaterOne) {
  constexpr std::size_t kOtherTexts = transport::ble::MAX_REMEMBERED_SENDS + 52;
  constexpr std::size_t kBatch = 100;
  HostMesh mesh;
  mesh.use_compact_forms(true);
  HostNode& alice = mesh.add_mls_node(kBleAndWifiDirect, Sealing::Required);
  HostNode& bob = mesh.add_mls_node(kBleAndWifiDirect, Sealing::Required);
  HostNode& carol = mesh.add_mls_node(kBleAndWifiDirect, Sealing::Required);
  const auto run_until = [&](auto done, int max_secs) { mesh.run_hosts({&alice, &bob, &carol}, done, max_secs); };
  mesh.link_ble(alice.user_id, bob.user_id);
  run_until([&] { return confirmed(alice, bob) && confirmed(bob, alice); }, 30);
  ASSERT_TRUE(confirmed(alice, bob) && confirmed(bob, alice));
  run_until([] { return false; }, 30);
  mesh.part_air(alice.user_id, bob.user_id);
  // What Alice hands the air of the long texts: Wi-Fi Direct copies, and
  // BLE fragments by text.
  std::size_t wifi_copies = 0;
  std::map<std::string, std::size_t, std::less<>> ble_frames;
  mesh.set_watch([&](const CarriedFrame& frame) {
    if (frame.from != alice.user_id) return;
    if (frame.air == Air::WifiDirect && frame.data.size() > 60'000) ++wifi_copies;
    if (frame.air != Air::Ble) return;
    const auto view = parse_fragment(frame.data);
    if (!view) return;
    if (const auto it = ble_frames.find(transport::ble::unmarked_id(view->message_id)); it != ble_frames.end()) {
      ++it->second;
    }
  });
  const auto send_long = [&](char fill) {
    auto id = alice.api->send_message(bob.user_id, std::string(68'000, fill), core::MessagePriority::Medium,
                                      std::nullopt);
    EXPECT_TRUE(id.has_value()) << id.error().display();
    ble_frames[id.value_or("")] = 0;
    run_until([] { return false; }, 2);
    return id.value_or("");
  };
  // Wi-Fi Direct takes what Alice sends Bob; the parted air loses it.
  mesh.link_wifi(alice.user_id, bob.user_id);
  const std::string later = send_long('w');
  mesh.unlink_wifi(alice.user_id, bob.user_id);
  const std::size_t copies_of_later = wifi_copies;
  const std::string first = send_long('f');
  EXPECT_GT(copies_of_later, 0U);
  EXPECT_EQ(wifi_copies, copies_of_later);

  mesh.link_wifi(alice.user_id, carol.user_id);
  run_until([&] { return confirmed(alice, carol) && confirmed(carol, alice); }, 30);
  ASSERT_TRUE(confirmed(alice, carol) && confirmed(carol, alice));
  const std::size_t delivered_before = alice.events_of("message_delivered").size();
  for (std::size_t sent = 0; sent < kOtherTexts; sent += kBatch) {
    for (std::size_t i = sent; i < sent + kBatch; ++i) {
      ASSERT_TRUE(alice.api
                      ->send_message(carol.user_id, "other " + std::to_string(i), core::MessagePriority::Medium,
                                     std::nullopt)
                      .has_value());
    }
    const std::size_t acknowledged = delivered_before + sent + kBatch;
    run_until([&] { return alice.events_of("message_delivered").size() >= acknowledged; }, 30);
    ASSERT_GE(alice.events_of("message_delivered").size(), acknowledged);
  }
  EXPECT_FALSE(has_verdict(alice, later) || has_verdict(alice, first));
  EXPECT_EQ(ble_frames[later] + ble_frames[first], 0U);

  mesh.heal_air(alice.user_id, bob.user_id);
  mesh.link_ble(alice.user_id, bob.user_id);
  // At once: Bob's return sends what waited for him.
  run_until([&] { return has_verdict(alice, first); }, 5);
  const auto failed = alice.events_of("message_failed");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_TRUE(mentions(failed, first));
  EXPECT_TRUE(mentions(failed, "Message too large")) << failed.front();
  EXPECT_TRUE(mentions(failed, limit_text(kFirstSendLimit185))) << failed.front();
  EXPECT_EQ(ble_frames[first], 0U);
  run_until([&] { return has_verdict(alice, later); }, kWholeScheduleSecs);
  EXPECT_TRUE(mentions(alice.events_of("message_delivered"), later));
  EXPECT_GT(ble_frames[later], 0U);
  EXPECT_EQ(count_mentioning(bob.events_of("message_received"), std::string(68'000, 'w')), 1U);
  EXPECT_EQ(count_mentioning(bob.events_of("message_received"), std::string(68'000, 'f')), 0U);
  EXPECT_EQ(alice.events_of("message_failed").size(), 1U);
}

// With sends held until their session exists and the compact forms, Alice
// sends Bob, whom she reaches over BLE alone, a text before their session
// exists: it waits for the session, which forms seconds later. Sealed then,
// its transmission is its first: one that leaves the room a first send
// leaves arrives; one a byte longer, or longer than BLE's fragments hold at
// all, fails at once naming its size and the limit.
TEST(ResendSizeLimit, ATextThatWaitedForItsSessionArrivesOrFailsForItsSize) {
  std::size_t largest = 0;
  {
    BleToBobWifiDirectToCarol air;
    LongSends sends(air, Kind::Text);
    largest = sends.largest_within(kFirstSendLimit185);
    ASSERT_GT(largest, 0U);
  }
  const struct {
    std::size_t size;
    std::size_t limit;  // the one its failure names; 0: it arrives
  } cases[] = {{largest, 0}, {largest + 1, kFirstSendLimit185}, {80'000, 71'168}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    HostMesh mesh;
    mesh.use_compact_forms(true);
    HostNode& alice = mesh.add_mls_node(kBleOnly, Sealing::Queued);
    HostNode& bob = mesh.add_mls_node(kBleOnly, Sealing::Queued);
    mesh.link_ble(alice.user_id, bob.user_id);
    const std::string text = LongSends::content(c.size);
    auto id = alice.api->send_message(bob.user_id, text, core::MessagePriority::Medium, std::nullopt);
    ASSERT_TRUE(id.has_value()) << id.error().display();
    mesh.run_hosts({&alice, &bob}, [&] { return has_verdict(alice, *id); }, 120);
    EXPECT_TRUE(confirmed(alice, bob));
    std::vector<std::string> failure;
    if (c.limit != 0) failure = {"Message too large", limit_text(c.limit)};
    expect_text_outcome(alice, bob, *id, text, failure);
    for (const std::string& event : alice.events_of("message_failed")) EXPECT_GT(refused_size(event), c.limit);
  }
}

// Alice keeps her state in the built-in file stores and restarts while a
// text just within what a first send may take waits for Bob's
// acknowledgement, every frame of it lost so far. Started again she knows
// still that Bob takes the compact forms: the text goes in them, which
// BLE carries, and arrives once the air is clean.
TEST(ResendSizeLimit, ATextAcceptedBeforeItsSenderRestartsGoesInTheFormsItsPeerTakes) {
  HostMesh mesh;
  mesh.use_compact_forms(true);
  HostNode& alice = mesh.add_stored_node(kBleOnly, Sealing::Required);
  HostNode& bob = mesh.add_mls_node(kBleOnly, Sealing::Required);
  mesh.link_ble(alice.user_id, bob.user_id);
  const auto run_until = [&](auto done, int max_secs) { mesh.run_hosts({&alice, &bob}, done, max_secs); };
  run_until([&] { return confirmed(alice, bob) && confirmed(bob, alice); }, 30);
  ASSERT_TRUE(confirmed(alice, bob) && confirmed(bob, alice));
  auto lossy = std::make_shared<bool>(true);
  const std::string from = alice.user_id;
  mesh.set_drop([lossy, from](const CarriedFrame& frame) {
    const auto view = parse_fragment(frame.data);
    return *lossy && frame.from == from && view && view->count > 100;
  });
  const std::string text(kFirstSendLimit185 - 1'000, 'r');
  auto id = alice.api->send_message(bob.user_id, text, core::MessagePriority::Medium, std::nullopt);
  ASSERT_TRUE(id.has_value()) << id.error().display();
  run_until([] { return false; }, 5);

  mesh.restart(alice.user_id);
  *lossy = false;
  mesh.link_ble(alice.user_id, bob.user_id);
  run_until([&] { return mentions(alice.events_of("message_delivered"), *id); }, kWholeScheduleSecs);
  for (const std::string& event : alice.events_of("message_failed")) ADD_FAILURE() << event;
  EXPECT_TRUE(mentions(alice.events_of("message_delivered"), *id));
  EXPECT_EQ(count_mentioning(bob.events_of("message_received"), text), 1U);
}

}  // namespace
}  // namespace velkor::ffi::resend_size_limit
