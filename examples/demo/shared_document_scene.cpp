/*
 * Plays five scenes in a fixed order with three devices on one simulated air, and reports each
 * outcome through the check callback. A scene acts on a device or its document store, then ticks
 * the air until the expected events or document contents show up or patience runs out. Each scene
 * builds on what the last one left: the group id, the documents, and which devices are in range of
 * each other. The first scene to return false ends the run, after which whatever was brought up is
 * still shut down.
 */
#include "shared_document_scene.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "digest.h"
#include "document_store.h"
#include "file_stores.h"
#include "host_codec.h"

namespace demo {
namespace {

using namespace std::chrono_literals;

using Check = std::function<void(const char*, bool)>;
using Prepare = std::function<void(Device&)>;

// The order matches the slots of members_, and the arrays of views and counts below use the same
// indexes.
constexpr const char* kNames[] = {"A", "B", "C"};
// The document all three edit, in the group's space, and the one A and C
// share in their one-to-one space.
constexpr const char* kGroupDoc = "trip";
constexpr const char* kPairDoc = "notes";
// However busy the air, a wait ends after this long.
constexpr auto kPatience = 30s;
// The air counts as still once nothing moved for this long.
constexpr auto kStill = 1500ms;

// The text of a JSON string member, as it appears (the demo's texts need
// no unescaping); empty when absent.
std::string text_member(std::string_view json, std::string_view name) {
  // Looks for the quoted name, a colon and an opening quote with no space between, at any depth,
  // and takes the first hit: name hash in {"hash":"ab12"} gives ab12. A member that isn't a string
  // is not found.
  const std::string key = json_quoted(name) + ":\"";
  const std::size_t start = json.find(key);
  if (start == std::string_view::npos) return {};
  const std::size_t from = start + key.size();
  const std::size_t end = json.find('"', from);
  return end == std::string_view::npos ? std::string() : std::string(json.substr(from, end - from));
}

// Map entries are passed as JSON tagged with a kind; the photo entry in scene 8 uses the same
// shape with kind attachment.
std::string text_value(std::string_view text) { return "{\"kind\":\"text\",\"value\":" + json_quoted(text) + "}"; }

// A device and its documents; the store goes before the engine.
struct Member {
  // Borrowed from air_, which can remove the device, so this must be cleared when that happens.
  // Null until bring_up has succeeded.
  Device* device = nullptr;
  std::unique_ptr<DocumentStore> documents;
};

// Runs the scenes once over state they share. It keeps references to the two callbacks, so both
// must outlive it.
class Scene {
 public:
  Scene(const Check& check, const Prepare& prepare) : check_(check), prepare_(prepare) {}

  void run();

 private:
  bool bring_up(const std::string& name);
  bool open_documents(const std::string& name);
  // Dereferences without a test, as documents() does: call them only after bring_up and
  // open_documents have succeeded for that name.
  Device& device(const std::string& name) { return *member(name).device; }
  DocumentStore& documents(const std::string& name) { return *member(name).documents; }
  // Any name other than A or B lands in C's slot.
  Member& member(const std::string& name) { return members_[name == "A" ? 0 : name == "B" ? 1 : 2]; }
  // Depends on the name alone, so a restarted device gets the same key again. For A it is 0x40 +
  // 0x41 = 0x81, for B 0x82.
  std::uint8_t key_fill(const std::string& name) const { return static_cast<std::uint8_t>(0x40 + name[0]); }

  // Ticks all three until `done` holds and nothing moved for a while.
  bool settle(const std::function<bool()>& done) {
    // Stillness is tested first, so `done` is called only when the air is quiet; a condition that
    // fills variables may never run before the wait gives up.
    return air_.run_until([&] { return air_.quiet_for(kStill) && done(); }, kPatience);
  }

  bool meet_and_form_group();
  bool converge_apart();
  bool fetch_attachment();
  bool restart_c();
  bool hold_in_custody();

  const Check& check_;
  const Prepare& prepare_;
  // Members are destroyed in reverse order: the document stores in members_ first, then the air
  // with its devices, then the directory their files lie in.
  StoreDirectory roots_;
  Air air_;
  Member members_[3];
  // Set when A creates the group; the later scenes use it as the name of the group's document
  // space.
  std::string group_;
};

bool Scene::bring_up(const std::string& name) {
  Device& device = air_.add(name, {.sealed = true, .documents = true, .custodian = name == "B"});
  device.shown_events = {
      "secure_session_established", "group_member_added",       "group_message_received",     "data_changed",
      "data_attachment_requested",  "data_attachment_received", "data_attachment_unavailable"};
  // The stores are opened before the device starts, in a directory named after it. An empty string
  // means success, otherwise it is the reason for the refusal.
  const std::string refused = open_file_stores(device, roots_.path() / name, key_fill(name));
  if (!refused.empty()) {
    std::printf("  %s could not open its stores: %s\n", name.c_str(), refused.c_str());
    return false;
  }
  start(device, prepare_);
  // Recorded only now, so the clean-up in run() skips a device whose stores never opened.
  member(name).device = &device;
  std::printf("  %s is %s%s\n", name.c_str(), device.id().c_str(), name == "B" ? " (custodian)" : "");
  return true;
}

bool Scene::open_documents(const std::string& name) {
  member(name).documents = std::make_unique<DocumentStore>(device(name));
  return member(name).documents->ok();
}

// Scene 6: sessions, a group of three with a message round, and the first
// sync of A and C's one-to-one space.
bool Scene::meet_and_form_group() {
  std::printf("\nscene 6: A, B and C meet, set up sessions and form a group\n");
  for (const char* name : kNames) {
    if (!bring_up(name)) return false;
  }
  air_.set_in_range("A", "B", true);
  air_.set_in_range("A", "C", true);
  air_.set_in_range("B", "C", true);
  // Looks at the event log of `self` only, so each pair is judged from one side.
  const auto session_with = [&](const std::string& self, const std::string& peer) {
    return device(self).count_events({"\"secure_session_established\"", json_quoted(device(peer).id())}) > 0;
  };
  const bool sessions = air_.run_until(
      [&] { return session_with("A", "B") && session_with("A", "C") && session_with("B", "C"); }, kPatience);
  std::printf("  sessions A-B, A-C, B-C: %s\n", sessions ? "established" : "NOT established");
  check_("every pair set up a secure session", sessions);
  if (!sessions) return false;

  CallStatus status{};
  // GroupDetails: the group id first.
  group_ =
      Decoder(take(bind_velkor_bind_fn_method_velkor_create_group(device("A").ref(), text_argument("Trip"), &status)))
          .text();
  if (!device("A").report("create_group", status)) return false;
  for (const char* invitee : {"B", "C"}) {
    bind_velkor_bind_fn_method_velkor_invite_to_group(device("A").ref(), text_argument(group_),
                                                      text_argument(device(invitee).id()), &status);
    device("A").report("invite_to_group", status);
  }
  // The second name is the member who was added. B and C each look for their own id, while A must
  // see both.
  const auto added = [&](const std::string& name, const std::string& member) {
    return device(name).count_events(
               {"\"group_member_added\"", json_quoted(group_), "\"user_id\":" + json_quoted(device(member).id())}) > 0;
  };
  const bool joined = air_.run_until(
      [&] { return added("A", "B") && added("A", "C") && added("B", "B") && added("C", "C"); }, kPatience);
  std::printf("  A created %s and invited B and C: %s\n", group_.c_str(), joined ? "both joined" : "NOT joined");
  check_("B and C each got group_member_added, and A one for each", joined);
  if (!joined) return false;

  const auto send_in_group = [&](const std::string& from, const std::string& text) {
    take(bind_velkor_bind_fn_method_velkor_send_group_message(device(from).ref(), text_argument(group_),
                                                              text_argument(text), Encoder().u8(0).buffer(),
                                                              Encoder().u8(0).buffer(), &status));
    device(from).report("send_group_message", status);
  };
  const auto received = [&](const std::string& name, const std::string& text) {
    return device(name).count_events({"\"group_message_received\"", json_quoted(text)});
  };
  const std::string hello = "A: the trip document is open";
  const std::string answer = "C: on it";
  send_in_group("A", hello);
  air_.run_until([&] { return received("B", hello) > 0 && received("C", hello) > 0; }, kPatience);
  send_in_group("C", answer);
  // Waits for the air to fall still, not just for the answer to arrive, so that a repeated
  // delivery has time to show before the checks for exactly one.
  settle([&] { return received("A", answer) > 0 && received("B", answer) > 0; });
  std::printf("  A's message reached B %zu and C %zu time(s); C's answer reached A %zu and B %zu time(s)\n",
              received("B", hello), received("C", hello), received("A", answer), received("B", answer));
  check_("B and C each received A's group message once", received("B", hello) == 1 && received("C", hello) == 1);
  check_("A and B each received C's answer once", received("A", answer) == 1 && received("B", answer) == 1);
  for (const char* name : kNames) {
    if (!open_documents(name)) return false;
  }
  std::printf("  each device opened its documents (a DataStore)\n");

  const std::string a_space = device("C").id();  // A's name for the space it shares with C
  documents("A").text_insert(a_space, kPairDoc, "body", 0, "shared between A and C");
  documents("A").flush(a_space, kPairDoc);
  const bool paired = settle([&] {
    // The same one-to-one space has a different name on each side, the other device's id, so C
    // looks for A's id.
    return device("C").count_events({"\"data_changed\"", json_quoted(device("A").id()), json_quoted(kPairDoc)}) > 0;
  });
  std::printf("  A and C synced their one-to-one space: C holds %s\n",
              documents("C").doc_json(device("A").id(), kPairDoc).c_str());
  check_("C got data_changed for the one-to-one document", paired);
  return paired;
}

// Scene 7: A and C out of each other's range edit the group document at
// once; B passes the changes on.
bool Scene::converge_apart() {
  std::printf("\nscene 7: A and C, out of each other's range, edit the group's document at once\n");
  // B is still in range of both, so from here A's and C's changes can reach each other only
  // through B.
  air_.set_in_range("A", "C", false);
  const auto changes = [&](const char* name) {
    return device(name).count_events({"\"data_changed\"", json_quoted(group_), json_quoted(kGroupDoc)});
  };
  std::size_t changes_before[3];
  // Counts taken beforehand, so that only events from this scene's edits are measured.
  for (int i = 0; i < 3; ++i) changes_before[i] = changes(kNames[i]);
  struct Edit {
    const char* name;
    const char* note;
    const char* words;
    double votes;
  };
  // The edits collide on purpose: both insert at position 0 of the same text and raise the same
  // counter, while their map entries use different keys. One flush closes each device's three
  // edits.
  for (const Edit& edit : {Edit{"A", "bring the map", "A was here. ", 1}, Edit{"C", "book the train", "C too. ", 2}}) {
    DocumentStore& store = documents(edit.name);
    store.map_set(group_, kGroupDoc, "notes", edit.name, text_value(edit.note));
    store.text_insert(group_, kGroupDoc, "story", 0, edit.words);
    store.counter_increment(group_, kGroupDoc, "votes", edit.votes);
    store.flush(group_, kGroupDoc);
  }
  std::vector<std::string> views(3);
  const bool settled = settle([&] {
    // Fills views as a side effect, so the texts printed and checked afterwards are the ones last
    // compared.
    for (int i = 0; i < 3; ++i) views[i] = documents(kNames[i]).doc_json(group_, kGroupDoc);
    return views[0] == views[1] && views[1] == views[2];
  });
  for (int i = 0; i < 3; ++i) std::printf("  %s: %s\n", kNames[i], views[i].c_str());
  // Equal views could still have lost an edit, so both notes must be there, and votes must be 1 +
  // 2 = 3, which shows that neither increment overwrote the other.
  const bool complete = views[0].find("bring the map") != std::string::npos &&
                        views[0].find("book the train") != std::string::npos &&
                        views[0].find("\"votes\":3") != std::string::npos;
  check_("the three views agree and hold both edits", settled && complete);
  // A and C each: their own commit and the other's; B: both.
  bool all_changed = true;
  for (int i = 0; i < 3; ++i) all_changed = all_changed && changes(kNames[i]) >= changes_before[i] + 2;
  check_("A, B and C each got data_changed for both edits", all_changed);
  // The event counts are reported but don't stop the run; the later scenes need only the converged
  // document.
  if (!settled || !complete) return false;
  std::printf("document converged on A, B and C\n");
  return true;
}

// Makes 49152 bytes from a fixed starting state, so every run has the same photo and hash. The
// unsigned arithmetic wraps at 32 bits, and each byte comes from bits 16 to 23 because the lowest
// bits of such a generator repeat quickly.
std::vector<std::uint8_t> photo_bytes() {
  std::vector<std::uint8_t> bytes(48 * 1024);
  std::uint32_t state = 0x1234567;
  for (std::uint8_t& byte : bytes) {
    state = state * 1103515245U + 12345U;
    byte = static_cast<std::uint8_t>(state >> 16);
  }
  return bytes;
}

// Scene 8: the document names a photo whose bytes B's host holds; C fetches
// them from B.
bool Scene::fetch_attachment() {
  std::printf("\nscene 8: the document names B's photo; C fetches its bytes from B\n");
  const std::vector<std::uint8_t> photo = photo_bytes();
  const std::string hash = documents("B").attachment_hash(photo);
  // The entry carries only the hash, size, name and type; the bytes stay with B until C asks for
  // them.
  documents("B").map_set(group_, kGroupDoc, "files", "photo.jpg",
                         "{\"kind\":\"attachment\",\"hash\":" + json_quoted(hash) + ",\"size\":" +
                             std::to_string(photo.size()) + ",\"name\":\"photo.jpg\",\"mime\":\"image/jpeg\"}");
  documents("B").flush(group_, kGroupDoc);
  std::optional<std::string> named;
  // The condition assigns `named` on each try, so the entry that ended the wait is still at hand
  // afterwards, and it is empty if patience ran out.
  air_.run_until(
      [&] { return (named = documents("C").map_get_json(group_, kGroupDoc, "files", "photo.jpg")).has_value(); },
      kPatience);
  const std::string wanted = named ? text_member(*named, "hash") : std::string();
  std::printf("  C reads files/photo.jpg: %s\n", named ? named->c_str() : "(nothing)");
  check_("C learned the photo's hash from the document", !wanted.empty() && wanted == hash);
  if (wanted.empty() || !documents("C").fetch_attachment_from(group_, device("B").id(), wanted)) return false;

  // The request must name both the wanted hash and C, since B's answer is addressed to that
  // device.
  const auto requested = [&] {
    return device("B").count_events(
               {"\"data_attachment_requested\"", json_quoted(wanted), json_quoted(device("C").id())}) > 0;
  };
  const bool asked = air_.run_until(requested, kPatience);
  check_("B's host got data_attachment_requested from C", asked);
  if (!asked) return false;
  std::printf("  B's host answers with the %zu bytes it holds\n", photo.size());
  documents("B").provide_attachment(group_, device("C").id(), wanted, photo);

  std::string arrived;
  air_.run_until(
      [&] {
        // Searches the whole log on each try and keeps the last match, because the payload is
        // needed, not just a count.
        for (const std::string& event : device("C").events) {
          if (event.find("\"data_attachment_received\"") != std::string::npos &&
              event.find(wanted) != std::string::npos) {
            arrived = event;
          }
        }
        return !arrived.empty();
      },
      kPatience);
  const std::optional<std::vector<std::uint8_t>> bytes = base64_decode(text_member(arrived, "data"));
  // Hashes the bytes that arrived instead of trusting the event, so a damaged payload would fail
  // the comparison.
  const std::string got = bytes ? documents("C").attachment_hash(*bytes) : std::string();
  std::printf("  C received %zu bytes hashing to %s\n", bytes ? bytes->size() : 0,
              got.empty() ? "(nothing)" : got.c_str());
  check_("C got data_attachment_received and the bytes hash to the named hash", got == wanted);
  return got == wanted;
}

// Scene 9: C switches off and comes back over the same stores and key.
bool Scene::restart_c() {
  std::printf("\nscene 9: C stops, closes its stores and is freed; a new engine opens them again\n");
  // Both values are read before anything is torn down, as they come from the engine that is about
  // to go.
  const std::string before = documents("C").doc_json(group_, kGroupDoc);
  const std::string address = device("C").id();
  // A and C have been apart since scene 7, so this leaves C alone: what it shows after the restart
  // can come only from its own stores.
  air_.set_in_range("B", "C", false);
  member("C").documents.reset();
  call(device("C"), "stop", bind_velkor_bind_fn_method_velkor_stop);
  call(device("C"), "close_file_stores", bind_velkor_bind_fn_method_velkor_close_file_stores);
  air_.remove("C");
  // Clears the pointer to the removed device. If bring_up then fails, the slot stays null and
  // run() passes over it.
  member("C") = Member{};
  if (!bring_up("C") || !open_documents("C")) {
    check_("C came back over its stores", false);
    return false;
  }
  const std::string after = documents("C").doc_json(group_, kGroupDoc);
  std::printf("  C after the restart: %s\n", after.c_str());
  check_("C kept its address", device("C").id() == address);
  // Two empty readings would also be equal, so the earlier text must not be empty.
  check_("C reopened the same document", !before.empty() && after == before);
  if (after != before) return false;
  std::printf("C restarted: document kept\n");
  return true;
}

struct CustodyFigures {
  std::uint64_t held = 0;
  std::uint64_t taken = 0;
  std::uint64_t delivered = 0;
};

// Asks the engine afresh on each call, so it can serve as a wait condition. The reply is read in
// sequence, and a field that isn't wanted must still be read to reach the next.
CustodyFigures custody_figures(const Device& device) {
  CallStatus status{};
  Decoder stats(take(bind_velkor_bind_fn_method_velkor_get_custody_stats(device.ref(), &status)));
  CustodyFigures figures;
  figures.held = stats.u64();
  stats.u64();  // held bytes
  figures.taken = stats.u64();
  figures.delivered = stats.u64();
  return figures;
}

// Scene 10: C is out of everyone's range; A's change to their one-to-one
// document waits with B, who hands it to C when they meet.
bool Scene::hold_in_custody() {
  std::printf("\nscene 10: C out of everyone's range; A's change for C waits in B's custody\n");
  const std::string a_space = device("C").id();
  const std::string c_space = device("A").id();
  // C may already have events for this space, so only a count above this one shows that the new
  // change was applied.
  const std::size_t changes_before = device("C").count_events({"\"data_changed\"", json_quoted(c_space)});
  documents("A").text_insert(a_space, kPairDoc, "body", 0, "while you were away: ");
  documents("A").flush(a_space, kPairDoc);
  // A can still reach B but not C, so the frame for C ends up with B. The wait accepts one or
  // more, while the check below wants exactly one.
  const bool deposited = air_.run_until([&] { return custody_figures(device("B")).taken >= 1; }, kPatience);
  const CustodyFigures held = custody_figures(device("B"));
  std::printf("  B's custody: %llu held, %llu taken\n", static_cast<unsigned long long>(held.held),
              static_cast<unsigned long long>(held.taken));
  check_("B took A's sync frame into custody (taken 1)", deposited && held.taken == 1);

  std::printf("  C comes into B's range\n");
  // A and C stay out of range of each other, so the change can reach C only by way of B.
  air_.set_in_range("B", "C", true);
  const auto applied = [&] {
    return device("C").count_events({"\"data_changed\"", json_quoted(c_space)}) > changes_before;
  };
  // Waits for both ends, C's event and B's counter, so that neither is read too early.
  const bool handed =
      air_.run_until([&] { return applied() && custody_figures(device("B")).delivered >= 1; }, kPatience);
  const CustodyFigures after = custody_figures(device("B"));
  const std::string body = documents("C").doc_json(c_space, kPairDoc);
  std::printf("  B's custody: %llu delivered; C holds %s\n", static_cast<unsigned long long>(after.delivered),
              body.c_str());
  check_("C applied the change (data_changed) and B delivered it (delivered 1)",
         handed && after.delivered == 1 && body.find("while you were away") != std::string::npos);
  if (!handed || after.delivered != 1) return false;
  std::printf("custody: held by B, delivered to C\n");
  return true;
}

void Scene::run() {
  if (!roots_.ok()) {
    check_("a temporary directory for the stores", false);
    return;
  }
  // The chain stops at the first scene that fails, since the next ones would use a group, document
  // or device that may not be there.
  const bool finished =
      meet_and_form_group() && converge_apart() && fetch_attachment() && restart_c() && hold_in_custody();
  check_("the shared-document scenes ran to the end", finished);
  // Runs after a failure too. A slot can be empty if its device never came up or did not come back
  // in scene 9.
  for (Member& m : members_) {
    m.documents.reset();
    if (m.device == nullptr) continue;
    call(*m.device, "stop", bind_velkor_bind_fn_method_velkor_stop);
    call(*m.device, "close_file_stores", bind_velkor_bind_fn_method_velkor_close_file_stores);
  }
}

}  // namespace

// The temporary Scene lives until run() returns, within the lifetime of the two callbacks it
// refers to.
void scene_shared_documents(const Check& check, const Prepare& prepare) { Scene(check, prepare).run(); }

}  // namespace demo
