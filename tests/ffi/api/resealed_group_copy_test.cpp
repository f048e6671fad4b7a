// Who can open a group copy its sender sealed anew for one member. A
// member that joined after a message was sent holds none of the keys it
// was sealed with; a copy of it sealed again in a later epoch must not
// open there either, whether that member carries the frame, overhears it
// or is handed it. When nobody joined since, the copy may be sealed anew
// and reaches its member.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/mls/mls_handle.h"
#include "engine/velkor.h"
#include "host_mesh.h"
#include "mls/manager/mls_manager.h"
#include "platform/codec/base64.h"
#include "sealed/envelope.h"

namespace velkor::ffi {
namespace {

using testing::HostMesh;
using testing::HostNode;
using testing::Sealing;

// The base64 group ciphertexts a frame carries, however its content is
// quoted in it.
std::vector<Bytes> group_ciphertexts(const Bytes& frame) {
  const std::string_view text(reinterpret_cast<const char*>(frame.data()), frame.size());
  constexpr std::string_view kKey = "ciphertext";
  std::vector<Bytes> found;
  for (std::size_t at = text.find(kKey); at != std::string_view::npos; at = text.find(kKey, at + 1)) {
    std::size_t begin = at + kKey.size();
    while (begin < text.size() && (text[begin] == '"' || text[begin] == '\\' || text[begin] == ':')) ++begin;
    std::size_t end = begin;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) != 0 || text[end] == '+' ||
                                 text[end] == '/' || text[end] == '=')) {
      ++end;
    }
    if (auto bytes = platform::codec::base64_decode(text.substr(begin, end - begin)); bytes && !bytes->empty()) {
      found.push_back(std::move(*bytes));
    }
  }
  return found;
}

// a, b, c and d over Wi-Fi Direct alone (BLE and the relay reported down),
// all connected; a makes a group of `members`. Every frame a sends c is kept.
class ResealedCopyMesh : public ::testing::Test {
 protected:
  void make_group(Sealing sealing, const std::vector<std::string*>& invited) {
    for (std::string* member : {&a, &b, &c, &d}) {
      HostNode& added = mesh.add_mls_node({}, sealing);
      EXPECT_TRUE(added.api->ble_status_changed(false).has_value());
      EXPECT_TRUE(added.api->internet_status_changed(false).has_value());
      *member = added.user_id;
    }
    const std::vector<std::string> all{a, b, c, d};
    for (std::size_t i = 0; i < all.size(); ++i) {
      for (std::size_t j = i + 1; j < all.size(); ++j) mesh.link_wifi(all[i], all[j]);
    }
    mesh.settle();
    std::vector<std::string> invitees;
    for (const std::string* member : invited) invitees.push_back(*member);
    group = mesh.form_group(a, invitees);
    ASSERT_FALSE(group.empty());
    for (const std::string& member : all) mesh.node(member).events->clear();
    mesh.set_drop([this](const testing::CarriedFrame& frame) {
      if (frame.from != a || frame.to != c) return false;
      frames_a_to_c.push_back(frame.data);
      const bool copy = !group_ciphertexts(frame.data).empty();
      if (copy && lose_next_copy_to_c) {
        lose_next_copy_to_c = false;
        return true;
      }
      return false;
    });
  }

  VelkorApi& api(const std::string& member) { return *mesh.node(member).api; }

  void away(const std::string& member) {
    for (const std::string* other : {&a, &b, &c, &d}) {
      if (*other != member) mesh.unlink_wifi(member, *other);
    }
  }
  void back(const std::string& member) {
    for (const std::string* other : {&a, &b, &c, &d}) {
      if (*other != member) mesh.link_wifi(member, *other);
    }
    mesh.settle();
  }
  void tick(std::uint64_t millis) {
    mesh.clock().advance_millis(millis);
    for (const std::string* member : {&a, &b, &c, &d}) EXPECT_TRUE(api(*member).process().has_value());
    mesh.settle();
  }

  // The group texts `member`'s MLS opens among every group ciphertext a
  // sent c, as a member that carries or overhears those frames would try.
  std::vector<std::string> opened_by(const std::string& member) {
    std::vector<Bytes> ciphertexts;
    for (const Bytes& frame : frames_a_to_c) {
      for (Bytes& ciphertext : group_ciphertexts(frame)) ciphertexts.push_back(std::move(ciphertext));
    }
    std::vector<std::string> opened;
    auto tried = api(member).run_shared([&](engine::Velkor& core) -> std::expected<void, protocol::ProtocolError> {
      auto manager = core.mls_manager()->read();
      EXPECT_TRUE(manager.has_value());
      if (!manager) return {};
      for (const Bytes& ciphertext : ciphertexts) {
        const sealed::EncryptedMessage envelope{.group_id = *sealed::GroupId::create(group),
                                                .message_type = sealed::MlsMessageType::Application,
                                                .epoch = 0,
                                                .ciphertext = ciphertext,
                                                .sender_id = a,
                                                .timestamp_ms = 0};
        auto plaintext = (**manager)->decrypt_group_message(envelope, a);
        if (plaintext && *plaintext) opened.emplace_back(as_text(**plaintext));
      }
      return {};
    });
    EXPECT_TRUE(tried.has_value());
    return opened;
  }

  // How many of `member`'s received group messages carry `text`.
  std::size_t received(const std::string& member, std::string_view text) {
    return testing::count_mentioning(mesh.node(member).events_of("group_message_received"),
                                     R"("content":")" + std::string(text) + '"');
  }

  HostMesh mesh;
  std::string a, b, c, d;
  std::string group;
  std::vector<Bytes> frames_a_to_c;
  bool lose_next_copy_to_c = false;
};

class LaterMember : public ResealedCopyMesh, public ::testing::WithParamInterface<Sealing> {};

// c is away while a writes to the group and then adds d; when c comes
// back, what a sends it opens at c and nowhere at d.
TEST_P(LaterMember, OpensNoCopyOfAMessageSentBeforeItJoined) {
  make_group(GetParam(), {&b, &c});
  away(c);
  ASSERT_TRUE(api(a).send_group_message(group, "secret before D", std::nullopt, std::nullopt).has_value());
  mesh.settle();
  ASSERT_TRUE(api(a).invite_to_group(group, d).has_value());
  mesh.settle();
  ASSERT_EQ(received(b, "secret before D"), 1U);
  back(c);
  for (int i = 0; i < 10; ++i) tick(1'000);

  EXPECT_EQ(received(c, "secret before D"), 1U);
  EXPECT_EQ(received(d, "secret before D"), 0U);
  EXPECT_EQ(opened_by(d), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Sealings, LaterMember, ::testing::Values(Sealing::Off, Sealing::Required),
                         [](const auto& info) { return info.param == Sealing::Off ? "Unsealed" : "Sealed"; });

// What the group's membership did after a's message, whose copy for c was
// lost while c took the commit that followed it: the copy no longer opens
// at c.
struct ChangeAfterTheMessage {
  const char* label;
  bool d_joined;  // else b was removed
};

class CopyThatMissedItsEpoch : public ResealedCopyMesh, public ::testing::WithParamInterface<ChangeAfterTheMessage> {};

// With nobody added since, the copy is sealed anew and reaches c once;
// with d added, it is left as it was and ends in "message_failed" at a.
TEST_P(CopyThatMissedItsEpoch, IsSealedAnewOnlyWhenNobodyJoinedSince) {
  const ChangeAfterTheMessage change = GetParam();
  if (change.d_joined) {
    make_group(Sealing::Off, {&b, &c});
  } else {
    make_group(Sealing::Off, {&b, &c, &d});
  }
  lose_next_copy_to_c = true;
  auto sent = api(a).send_group_message(group, "secret", std::nullopt, std::nullopt);
  ASSERT_TRUE(sent.has_value());
  mesh.settle();
  ASSERT_FALSE(lose_next_copy_to_c);
  if (change.d_joined) {
    ASSERT_TRUE(api(a).invite_to_group(group, d).has_value());
  } else {
    ASSERT_TRUE(api(a).remove_from_group(group, b).has_value());
  }
  mesh.settle();
  ASSERT_EQ(received(c, "secret"), 0U);
  for (int i = 0; i < 1'500 && mesh.node(a).events_of("message_failed").empty() && received(c, "secret") == 0;
       ++i) {
    tick(1'000);
  }
  for (int i = 0; i < 10; ++i) tick(1'000);

  EXPECT_EQ(received(c, "secret"), change.d_joined ? 0U : 1U);
  EXPECT_EQ(mesh.node(a).events_of("message_failed").size(), change.d_joined ? 1U : 0U);
  if (change.d_joined) {
    EXPECT_EQ(opened_by(d), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, CopyThatMissedItsEpoch,
                         ::testing::Values(ChangeAfterTheMessage{"MemberAdded", true},
                                           ChangeAfterTheMessage{"MemberRemoved", false}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace velkor::ffi
