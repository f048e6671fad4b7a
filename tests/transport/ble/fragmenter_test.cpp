#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "transport/ble/ble_fixture.h"

namespace velkor::transport::ble {
namespace {

using testing::BleFixture;
using testing::cut_others;
using testing::message_of_size;

struct Header {
  std::string id;
  std::uint16_t index;
  std::uint16_t count;
  std::size_t payload;
};

Header header_of(const Bytes& frame) {
  auto view = parse_fragment(frame);
  EXPECT_TRUE(view);
  return {std::string(view->message_id), view->index, view->count, view->payload.size()};
}

TEST(BleFragmenter, FrameLayoutIsExact) {
  const Bytes frame = encode_fragment("ab", 0x0102, 0x0304, as_bytes("xyz"));
  EXPECT_EQ(frame, (Bytes{0x56, 0x4B, 1, 2, 'a', 'b', 0x02, 0x01, 0x04, 0x03, 3, 0, 'x', 'y', 'z'}));
}

TEST(BleFragmenter, DefaultSizeCarries139PayloadBytes) {
  BleFixture f;
  const auto one = f.link.fragment_message("p1", message_of_size(139));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1U);
  EXPECT_EQ((*one)[0].size(), 185U);
  const Header h = header_of((*one)[0]);
  EXPECT_EQ(h.id.size(), 36U);
  EXPECT_EQ(h.index, 0);
  EXPECT_EQ(h.count, 1);
  EXPECT_EQ(h.payload, 139U);

  const auto two = f.link.fragment_message("p1", message_of_size(140, "p1", 2));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2U);
  EXPECT_EQ(header_of((*two)[0]).payload, 139U);
  EXPECT_EQ(header_of((*two)[1]).payload, 1U);
  EXPECT_EQ((*two)[1].size(), 47U);
}

TEST(BleFragmenter, FragmentsJoinBackToTheEncoding) {
  BleFixture f;
  for (bool wire : {false, true}) {
    core::Message m = message_of_size(5000, "p1", wire ? 2 : 1);
    m.use_wire_v1 = wire;
    const Bytes encoding = *serialize_for_transport(m);
    const auto frames = f.link.fragment_message("p1", m);
    ASSERT_TRUE(frames);
    Bytes joined;
    for (std::size_t i = 0; i < frames->size(); ++i) {
      const Header h = header_of((*frames)[i]);
      EXPECT_EQ(h.id, m.id.to_string());
      EXPECT_EQ(h.index, i);
      EXPECT_EQ(h.count, frames->size());
      auto view = parse_fragment((*frames)[i]);
      joined.insert(joined.end(), view->payload.begin(), view->payload.end());
    }
    EXPECT_EQ(joined, encoding);
  }
}

TEST(BleFragmenter, FragmentCountLimit) {
  BleFixture f;
  EXPECT_EQ(f.link.fragment_message("p1", message_of_size(512 * 139, "p1", 1))->size(), 512U);
  const auto refused = f.link.fragment_message("p1", message_of_size(512 * 139 + 1, "p1", 2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TransportError::other("Message would require too many BLE fragments"));

  f.link.set_peer_mtu("p1", 512);
  EXPECT_EQ(f.link.fragment_message("p1", message_of_size(512 * 466, "p1", 3))->size(), 512U);
  EXPECT_FALSE(f.link.fragment_message("p1", message_of_size(512 * 466 + 1, "p1", 4)));
}

TEST(BleFragmenter, StoredSizeIsTheWholeFrame) {
  BleFixture f;
  f.link.set_peer_mtu("p1", 200);
  const auto frames = f.link.fragment_message("p1", message_of_size(1000));
  ASSERT_TRUE(frames);
  for (const Bytes& frame : *frames) EXPECT_LE(frame.size(), 200U);
  EXPECT_EQ(header_of(frames->front()).payload, 154U);
  EXPECT_EQ(f.link.fragment_fallback_count(), 0U);
}

TEST(BleFragmenter, FallbackCountedOncePerMessageForConnectedPeers) {
  BleFixture f;
  f.connect("p1");
  ASSERT_EQ(f.link.fragment_message("p1", message_of_size(1000))->size(), 8U);
  EXPECT_EQ(f.link.fragment_fallback_count(), 1U);
  ASSERT_TRUE(f.link.fragment_message("stranger", message_of_size(1000)));
  EXPECT_EQ(f.link.fragment_fallback_count(), 1U);
}

TEST(BleFragmenter, KeyMaterialNeverLeaves) {
  BleFixture f;
  core::Message m = message_of_size(300);
  m.media_metadata = core::MediaMetadata{};
  m.media_metadata->encryption_key = "SECRET";
  const auto frames = f.link.fragment_message("p1", m);
  ASSERT_TRUE(frames);
  Bytes joined;
  for (const Bytes& frame : *frames) {
    auto view = parse_fragment(frame);
    joined.insert(joined.end(), view->payload.begin(), view->payload.end());
  }
  EXPECT_EQ(as_text(joined).find("SECRET"), std::string_view::npos);
}

// The mark a send cut otherwise than the send before it carries after the
// id, as a link that started after the message was made (and so marks every
// send of it) gives it for a cut at `frame_size`.
std::string mark_of(const core::Message& m, std::uint16_t frame_size = DEFAULT_MAX_FRAGMENT_SIZE) {
  const auto clock =
      std::make_shared<platform::time::ManualClock>((m.timestamp + 1) * std::int64_t{1'000'000});
  BleTransport link(clock);
  link.add_peer({"p1", clock->now_monotonic(), -60});
  link.set_peer_mtu("p1", frame_size);
  const std::string frame_id(parse_fragment(link.fragment_message("p1", m)->front())->message_id);
  const std::string id = m.id.to_string();
  EXPECT_TRUE(frame_id.starts_with(id));
  return frame_id.substr(std::min(id.size(), frame_id.size()));
}

// The mark is "~" and 8 lower-case hex digits, the same for the same cut
// on any link (also after a restart), and another for other bytes or
// another frame size.
TEST(BleFragmenter, TheMarkTellsTheBytesAndTheFrameSize) {
  const core::Message m = message_of_size(1000);
  core::Message resealed = m;
  resealed.content.front() = ':';
  std::set<std::string> marks;
  for (const core::Message* sent : std::initializer_list<const core::Message*>{&m, &resealed}) {
    for (const std::uint16_t frame_size : {185, 186, 250, 512}) {
      const std::string mark = mark_of(*sent, frame_size);
      EXPECT_EQ(mark, mark_of(*sent, frame_size));
      ASSERT_EQ(mark.size(), SEND_MARK_LEN);
      EXPECT_EQ(mark[0], '~');
      EXPECT_TRUE(std::ranges::all_of(mark.substr(1), [](char c) { return std::isxdigit(c) && !std::isupper(c); }))
          << mark;
      marks.insert(mark);
    }
  }
  EXPECT_EQ(marks.size(), 8U);
}

// The id text every frame of `frames` carries, or "" when they differ.
std::string frame_id_of(const std::vector<Bytes>& frames) {
  const std::string id = header_of(frames.front()).id;
  for (const Bytes& frame : frames) {
    if (header_of(frame).id != id) return "";
  }
  return id;
}

// Each send of one message in turn: the first goes out under the plain id,
// a send of the same bytes keeps the id text of the send before it, and one
// whose bytes changed is marked (its frames carry 9 payload bytes less).
TEST(BleFragmenter, ASendWhoseBytesDifferFromTheSendBeforeItIsMarked) {
  BleFixture f;
  const core::Message first = message_of_size(1000);
  core::Message resealed = first;
  resealed.content.front() = ':';
  core::Message binary = first;
  binary.use_wire_v1 = true;
  const std::string id = first.id.to_string();
  const struct {
    const core::Message* send;
    std::string id_text;
  } sends[] = {
      {&first, id},
      {&first, id},
      {&resealed, id + mark_of(resealed)},
      {&resealed, id + mark_of(resealed)},
      {&binary, id + mark_of(binary)},
      {&first, id + mark_of(first)},  // its bytes again, but not those of the send before
      {&first, id + mark_of(first)},
  };
  for (std::size_t i = 0; i < std::size(sends); ++i) {
    SCOPED_TRACE(::testing::Message() << "send " << i);
    const auto frames = f.link.fragment_message("p1", *sends[i].send);
    ASSERT_TRUE(frames);
    EXPECT_EQ(frame_id_of(*frames), sends[i].id_text);
    const std::size_t capacity = DEFAULT_MAX_FRAGMENT_SIZE - kFragmentFixedHeader - sends[i].id_text.size();
    EXPECT_EQ(header_of(frames->front()).payload, capacity);
    Bytes joined;
    for (const Bytes& frame : *frames) {
      EXPECT_LE(frame.size(), DEFAULT_MAX_FRAGMENT_SIZE);
      const ByteView payload = parse_fragment(frame)->payload;
      joined.insert(joined.end(), payload.begin(), payload.end());
    }
    EXPECT_EQ(joined, *serialize_for_transport(*sends[i].send));
  }
  EXPECT_EQ(mark_of(first).size(), SEND_MARK_LEN);
  EXPECT_NE(mark_of(first), mark_of(resealed));
}

// The host reporting another frame size for the peer cuts the same bytes
// into other fragments (another count, or the same count with other
// bounds): a send at another size than the send before it is marked by its
// bytes and its size, and keeps that id text while the size stays.
TEST(BleFragmenter, ASendAtAnotherFrameSizeIsMarked) {
  BleFixture f;
  f.link.start();
  f.connect("p1");
  const core::Message m = message_of_size(1000);
  const std::string id = m.id.to_string();
  const struct {
    std::uint16_t frame_size;
    std::string id_text;
  } sends[] = {
      {185, id},
      {185, id},
      {250, id + mark_of(m, 250)},
      {250, id + mark_of(m, 250)},
      {186, id + mark_of(m, 186)},  // the count of the cut at 185, other bounds
      {185, id + mark_of(m, 185)},
  };
  for (std::size_t i = 0; i < std::size(sends); ++i) {
    SCOPED_TRACE(::testing::Message() << "send " << i << " at " << sends[i].frame_size);
    f.link.set_peer_mtu("p1", sends[i].frame_size);
    const auto frames = f.link.fragment_message("p1", m);
    ASSERT_TRUE(frames);
    EXPECT_EQ(frame_id_of(*frames), sends[i].id_text);
    EXPECT_EQ(header_of(frames->front()).payload, sends[i].frame_size - kFragmentFixedHeader - sends[i].id_text.size());
  }
  EXPECT_EQ(f.link.fragment_message("p1", m)->size(), 8U);
  f.link.set_peer_mtu("p1", 186);
  EXPECT_EQ(f.link.fragment_message("p1", m)->size(), 8U);
  EXPECT_EQ(f.link.fragment_fallback_count(), 0U);
}

// A relay's copy of a message (its hop count above 0) differs from the
// origin's bytes: it is marked from its first send on, and every relay that
// cuts the same bytes gives the same id text, so that their copies add up.
TEST(BleFragmenter, ARelaysCopyIsMarkedByItsBytes) {
  core::Message relayed = message_of_size(500);
  relayed.hop_count = 1;
  relayed.ttl = 7;
  core::Message further = relayed;
  further.hop_count = 2;
  const std::string id = relayed.id.to_string();
  BleFixture one;
  BleFixture other;
  EXPECT_EQ(frame_id_of(*one.link.fragment_message("p1", relayed)), id + mark_of(relayed));
  EXPECT_EQ(frame_id_of(*one.link.fragment_message("p1", relayed)), id + mark_of(relayed));
  EXPECT_EQ(frame_id_of(*other.link.fragment_message("p2", relayed)), id + mark_of(relayed));
  EXPECT_EQ(frame_id_of(*other.link.fragment_message("p2", further)), id + mark_of(further));
  EXPECT_NE(mark_of(relayed), mark_of(further));
}

// A message made before the link started (an engine restarted over its
// outbox) may have gone out before under its plain id with other bytes: it
// is marked by its bytes from its first send here on.
TEST(BleFragmenter, AMessageMadeBeforeTheLinkStartedIsMarked) {
  BleFixture f;
  const std::int64_t started_ms = f.clock->now_unix_millis();
  core::Message before = message_of_size(500, "p1", 1);
  before.timestamp = started_ms - 1;
  core::Message since = message_of_size(500, "p1", 2);
  since.timestamp = started_ms;
  for (int send = 0; send < 2; ++send) {
    EXPECT_EQ(frame_id_of(*f.link.fragment_message("p1", before)), before.id.to_string() + mark_of(before));
    EXPECT_EQ(frame_id_of(*f.link.fragment_message("p1", since)), since.id.to_string());
  }
}

// The table remembers the sends cut last: a message is forgotten once as
// many others were cut after it as the table holds. Its next send is then
// marked, and so is the first send of any message no younger than it (it
// may have been forgotten too); a younger one is not.
TEST(BleFragmenter, TheSendCutLongestAgoIsForgottenFirst) {
  for (const std::size_t others : {MAX_REMEMBERED_SENDS - 1, MAX_REMEMBERED_SENDS}) {
    SCOPED_TRACE(others);
    const bool forgotten = others == MAX_REMEMBERED_SENDS;
    BleFixture f;
    const core::Message m = message_of_size(500, "p1", 1);
    const core::Message as_old = message_of_size(500, "p1", 2);
    EXPECT_EQ(frame_id_of(*f.link.fragment_message("p1", m)), m.id.to_string());
    f.clock->advance_secs(1);
    cut_others(f, others);
    EXPECT_EQ(frame_id_of(*f.link.fragment_message("p1", m)), m.id.to_string() + (forgotten ? mark_of(m) : ""));
    EXPECT_EQ(frame_id_of(*f.link.fragment_message("p1", as_old)),
              as_old.id.to_string() + (forgotten ? mark_of(as_old) : ""));
    f.clock->advance_millis(1);
    core::Message younger = message_of_size(500, "p1", 4);
    younger.timestamp = f.clock->now_unix_millis();
    EXPECT_EQ(frame_id_of(*f.link.fragment_message("p1", younger)), younger.id.to_string());
  }
}

}  // namespace
}  // namespace velkor::transport::ble
