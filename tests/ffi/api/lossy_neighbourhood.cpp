/*
 * Simulates a group of sealing engines, each linked to all the others over a BLE air that loses,
 * reorders and repeats frames, and tallies what became of the texts they send each other. Each
 * step hands over the texts still unsent, moves the air, ticks the engines and reads their events,
 * and only then advances the clock. Two maps tie the events to the texts: arrivals are found by
 * content, sender verdicts by message id.
 */
#include "lossy_neighbourhood.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host_mesh.h"

namespace velkor::ffi::testing {

namespace {

// Must divide 1000: the loss is switched off when the elapsed time exactly equals a whole number
// of seconds.
constexpr std::uint64_t kStepMillis = 250;

// The text of a string member of an event's JSON text; the members read
// here hold no escapes.
std::string member_of(std::string_view json, std::string_view name) {
  std::string key = "\"";
  key.append(name).append("\":\"");
  const std::size_t start = json.find(key);
  // An absent member gives an empty string, which callers look up like any other and do not find.
  if (start == std::string_view::npos) return {};
  const std::size_t begin = start + key.size();
  return std::string(json.substr(begin, json.find('"', begin) - begin));
}

struct Text {
  std::size_t copies = 0;
  bool failed = false;
  bool delivered = false;
  // A delivery notice alone does not settle a text; only an arrival or a failure does.
  bool settled() const { return copies > 0 || failed; }
};

}  // namespace

NeighbourhoodOutcome run_lossy_neighbourhood(const NeighbourhoodRun& run) {
  HostMesh mesh;
  mesh.seed_message_ids(run.seed);
  mesh.use_compact_forms(run.compact_forms);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < run.devices; ++i) ids.push_back(mesh.add_mls_node(kBleOnly, Sealing::Required).user_id);
  // Taking j above i links each pair once: three devices get three links.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    for (std::size_t j = i + 1; j < ids.size(); ++j) mesh.link_ble(ids[i], ids[j]);
  }
  if (run.mtu) {
    for (const std::string& a : ids) {
      for (const std::string& b : ids) {
        if (a != b) (void)mesh.node(a).api->ble_set_peer_mtu(b, *run.mtu);
      }
    }
  }
  // Set before the first step, so the sessions are set up under the loss too.
  mesh.set_loss(run.loss, run.seed);
  mesh.set_disorder({.shuffle = run.shuffle, .hold_back = run.hold_back, .duplicate = run.duplicate}, run.seed);

  NeighbourhoodOutcome outcome;
  std::map<std::string, Text, std::less<>> texts;              // by content
  std::map<std::string, std::string, std::less<>> content_of;  // by message id
  // What each sender still has to hand to its engine: a send that finds no
  // session ready yet is tried again at the next step, as a host would.
  struct Unsent {
    std::size_t from = 0;
    std::size_t to = 0;
    std::size_t next = 0;
  };
  std::vector<Unsent> unsent;
  for (std::size_t from = 0; from < ids.size(); ++from) {
    for (std::size_t to = 0; to < ids.size(); ++to) {
      if (to != from && run.texts_per_peer > 0) unsent.push_back({.from = from, .to = to});
    }
  }
  const auto content_for = [](const Unsent& pair) {
    return "text " + std::to_string(pair.from) + ">" + std::to_string(pair.to) + " #" + std::to_string(pair.next);
  };
  const auto hand_over_unsent = [&] {
    // A pair leaves the list once all its texts were accepted. A refused send keeps the pair with
    // its count unchanged, so the same text is tried first at the next step and the pair's order
    // holds.
    std::erase_if(unsent, [&](Unsent& pair) {
      while (pair.next < run.texts_per_peer) {
        std::string content = content_for(pair);
        auto id = mesh.node(ids[pair.from])
                      .api->send_message(ids[pair.to], content, core::MessagePriority::Medium, std::nullopt);
        if (!id) return false;
        // The content is copied here because the next line moves it away.
        content_of.emplace(*id, content);
        texts.emplace(std::move(content), Text{});
        ++outcome.sent;
        ++pair.next;
      }
      return true;
    });
  };

  const std::int64_t start_ms = mesh.clock().now_unix_millis();
  const auto seconds_since_start = [&] {
    return static_cast<double>(mesh.clock().now_unix_millis() - start_ms) / 1000.0;
  };
  const auto all_confirmed = [&] {
    for (const std::string& a : ids) {
      for (const std::string& b : ids) {
        if (a == b) continue;
        auto state = mesh.node(a).api->get_establishment_state(b);
        if (!state || *state != protocol::EstablishmentState::SessionConfirmed) return false;
      }
    }
    return true;
  };
  // Counts ordered pairs: 4 devices with 2 texts per peer make 4 * 3 * 2 = 24.
  const std::size_t expected = run.devices * (run.devices - 1) * run.texts_per_peer;
  std::size_t settled = 0;  // texts received or failed
  std::size_t judged = 0;   // texts whose sender heard a verdict
  const auto done = [&] {
    return run.sender_verdicts ? outcome.sent == expected && judged == expected : settled == expected;
  };
  const auto sent_text = [&](std::string_view event) -> Text* {
    const auto found = content_of.find(member_of(event, "message_id"));
    // Null for messages that are not texts of this run.
    return found == content_of.end() ? nullptr : &texts[found->second];
  };
  for (std::uint64_t elapsed = 0; elapsed <= run.limit_secs * 1000 && !done(); elapsed += kStepMillis) {
    if (run.loss_secs && elapsed == *run.loss_secs * 1000) mesh.set_loss(0.0, run.seed);
    hand_over_unsent();
    mesh.route();
    for (const std::string& id : ids) {
      HostNode& node = mesh.node(id);
      (void)node.api->process();
      const std::vector<std::string> events = node.events->events();
      // Cleared after the copy, so each event is counted in one step only.
      node.events->clear();
      for (const std::string& event : events) {
        const std::string type = event_type_of(event);
        if (type == "message_decryption_failed") ++outcome.decryption_failures;
        bool newly_settled = false;
        bool newly_judged = false;
        if (type == "message_received") {
          const auto found = texts.find(member_of(event, "content"));
          if (found == texts.end()) continue;
          Text& text = found->second;
          // The first arrival finds a count of 0; each later one is a duplicate.
          if (text.copies++ > 0) ++outcome.duplicates;
          // A text counts as settled once, whichever comes first: its arrival, or its sender's
          // failure verdict.
          newly_settled = text.copies == 1 && !text.failed;
        } else if (type == "message_failed" || type == "message_delivered") {
          Text* text = sent_text(event);
          // Only the sender's first verdict counts; a later one, even a different one, is ignored.
          if (text == nullptr || text->failed || text->delivered) continue;
          (type == "message_failed" ? text->failed : text->delivered) = true;
          newly_settled = text->failed && text->copies == 0;
          newly_judged = true;
        }
        if (newly_settled) {
          ++settled;
          outcome.last_verdict_secs = seconds_since_start();
        }
        if (newly_judged) {
          ++judged;
          outcome.last_sender_verdict_secs = seconds_since_start();
        }
      }
    }
    if (!outcome.all_confirmed_secs && all_confirmed()) outcome.all_confirmed_secs = seconds_since_start();
    mesh.clock().advance_millis(kStepMillis);
  }

  // Texts no engine accepted are counted here, and the loop adds those accepted but unsettled:
  // with 24 expected, 20 sent and 3 of them unsettled, the result is 4 + 3 = 7.
  outcome.without_verdict = expected - outcome.sent;
  for (const auto& [content, text] : texts) {
    if (text.copies > 0) ++outcome.received;
    if (text.failed) ++outcome.failed;
    // Such a text is also in both the received and the failed count, so those two can add up to
    // more than were sent.
    if (text.failed && text.copies > 0) ++outcome.failed_but_received;
    if (text.delivered) ++outcome.delivered;
    if (!text.settled()) ++outcome.without_verdict;
  }
  for (const std::string& a : ids) {
    for (const std::string& b : ids) {
      // Counts each side's own view, so one session held at both ends adds 2.
      if (a != b && mesh.node(a).api->mls_has_session(b)) ++outcome.sessions;
    }
  }
  outcome.frames_carried = mesh.ble_fragments_moved();
  return outcome;
}

}  // namespace velkor::ffi::testing
