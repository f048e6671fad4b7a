// The manager's own records besides key packages: group metadata with its
// legacy-role migration and roles, and the WelcomeMessage JSON form.
#include <gtest/gtest.h>

#include "installs.h"
#include "mls/manager/group_metadata.h"
#include "mls/manager/welcome_message.h"
#include "mls/storage/mls_namespaces.h"

namespace velkor::mls {
namespace {

using testing::must;
using testing::text_bytes;
namespace log = platform::log;

// Exercises the records that the manager keeps besides key packages: group metadata, the
// WelcomeMessage JSON and the epoch marker of each group. The JSON tests call the readers and
// writers directly and compare exact text, so key order, nulls and error wording are part of what
// is fixed. The store tests plant raw records in an install's backend, act through the manager,
// and then look at the backend's entries again. Their steps build on each other, so moving one
// changes what the later ones see.
TEST(GroupMetadataJson, FormAndReadingRules) {
  platform::time::ManualClock clock;
  clock.set_unix_millis(7);
  GroupMetadata fresh = GroupMetadata::create(std::nullopt, clock);
  // An absent name or creator is written as null and an empty custom map as {}, but an empty roles
  // map is left out altogether.
  EXPECT_EQ(fresh.to_json(), R"({"name":null,"created_at_ms":7,"last_activity_ms":7,"custom":{},"created_by":null})");
  // Naming a creator also makes that user an admin, which is why roles appears in the text below.
  GroupMetadata created = GroupMetadata::with_creator("team", "alice", clock);
  created.custom["k"] = "v";
  EXPECT_EQ(created.to_json(), R"({"name":"team","created_at_ms":7,"last_activity_ms":7,"custom":{"k":"v"},)"
                               R"("created_by":"alice","roles":{"alice":"admin"}})");
  EXPECT_EQ(GroupMetadata::from_json(created.to_json()).value(), created);

  // Only the two timestamps are required; the unknown key "other" is skipped without an error.
  auto minimal = GroupMetadata::from_json(R"({"created_at_ms":1,"last_activity_ms":2,"other":true})");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_FALSE(minimal->name || minimal->created_by);
  EXPECT_TRUE(minimal->custom.empty() && minimal->roles.empty());
  struct Case {
    const char* json;
    const char* error;
  };
  for (const Case& c :
       {Case{R"({"created_at_ms":1})", "missing field `last_activity_ms`"},
        Case{R"({"created_at_ms":1,"last_activity_ms":2,"name":"a","name":"b"})", "duplicate field `name`"},
        Case{R"({"created_at_ms":1,"last_activity_ms":2,"roles":{"a":"owner"}})",
             "unknown variant `owner`, expected `admin` or `member`"},
        Case{R"("text")", "invalid type: string \"text\", expected struct GroupMetadata"}}) {
    auto read = GroupMetadata::from_json(c.json);
    ASSERT_FALSE(read.has_value()) << c.json;
    EXPECT_EQ(read.error().display(), c.error);
  }
}

TEST(GroupMetadataJson, RolesParseAndMigrate) {
  EXPECT_EQ(parse_group_role("AdMiN"), GroupRole::Admin);
  EXPECT_EQ(parse_group_role("member"), GroupRole::Member);
  // The error value is the rejected text itself.
  EXPECT_EQ(parse_group_role("owner").error(), "owner");

  GroupMetadata m;
  // "role:A" matches whatever its case, "boss" is no known role and falls back to Member, and
  // "role:" yields a role for the empty user id. "theme" lacks the prefix and stays in custom.
  m.custom = {{"role:A", "ADMIN"}, {"role:B", "boss"}, {"role:", "admin"}, {"theme", "dark"}};
  m.migrate_legacy_roles();
  EXPECT_EQ(m.roles, (std::map<std::string, GroupRole>{
                         {"A", GroupRole::Admin}, {"B", GroupRole::Member}, {"", GroupRole::Admin}}));
  EXPECT_EQ(m.custom, (std::map<std::string, std::string>{{"theme", "dark"}}));
  // The old entry is dropped even when it loses to an existing role, so nothing is left over to
  // migrate again.
  GroupMetadata kept;
  kept.roles["A"] = GroupRole::Member;
  kept.custom["role:A"] = "admin";
  kept.migrate_legacy_roles();
  EXPECT_EQ(kept.roles.at("A"), GroupRole::Member) << "an existing role wins";
  EXPECT_TRUE(kept.custom.empty());
}

TEST(GroupMetadataStore, LoadMigratesOnceAndSettersKeepTheirRules) {
  auto clock = testing::start_clock();
  testing::Install alice(clock);
  // The old form: a role kept as a custom entry, and no roles field.
  const std::string legacy = R"({"created_at_ms":1,"last_activity_ms":2,"custom":{"role:x":"Admin","a":"b"}})";
  ASSERT_TRUE(alice.backend->store(kNsGroupMetadata, "group:g", as_bytes(legacy)).has_value());
  GroupMetadata migrated = must(alice->load_group_metadata("group:g")).value();
  EXPECT_EQ(migrated.roles.at("x"), GroupRole::Admin);
  // Loading alone wrote the migrated form back.
  EXPECT_EQ(std::string(as_text(alice.backend->entries.at({"group_metadata", "group:g"}))), migrated.to_json());
  // The migration does not count as activity, so the old timestamp survives.
  EXPECT_EQ(migrated.last_activity_ms, 2u);

  // A record with a role is never migrated; a failing write-back only warns.
  ASSERT_TRUE(alice.backend->store(kNsGroupMetadata, "group:h", as_bytes(legacy)).has_value());
  // Only stores fail, so the record can still be read. The caller must get the migrated roles even
  // though the backend keeps the old form.
  alice.backend->failure = [](const testing::TestBackend::Call& c) -> std::optional<MlsStorageError> {
    if (c.op == "store") return MlsStorageError{MlsStorageError::Kind::StoreFailed, "read-only"};
    return std::nullopt;
  };
  log::ScopedCapture capture;
  EXPECT_EQ(must(alice->load_group_metadata("group:h")).value().roles.at("x"), GroupRole::Admin);
  EXPECT_TRUE(testing::logged(capture.sink(), "Failed to persist legacy role migration"));
  // The setters below have to write, so the failure hook must go first.
  alice.backend->failure = nullptr;

  // No metadata exists for this group yet; setting a role creates the record, without a name or a
  // creator.
  must(alice->set_member_role("group:new", "bob", GroupRole::Member));
  GroupMetadata fresh = must(alice->group_metadata("group:new")).value();
  EXPECT_EQ(fresh.roles, (std::map<std::string, GroupRole>{{"bob", GroupRole::Member}}));
  EXPECT_FALSE(fresh.name || fresh.created_by);
  must(alice->set_group_creator("group:new", "bob"));
  // The first creator stays; a later call succeeds and changes nothing.
  must(alice->set_group_creator("group:new", "carol"));
  EXPECT_EQ(must(alice->group_metadata("group:new"))->created_by, "bob");
  // Removing a role that nobody holds is no error.
  must(alice->remove_member_role("group:new", "nobody"));
  must(alice->remove_member_role("group:new", "bob"));
  // Time has to move before the rename, or the check below could not tell a refreshed
  // last_activity_ms from the one set at creation.
  clock->advance_millis(5);
  must(alice->set_group_name("group:new", "renamed"));
  GroupMetadata renamed = must(alice->group_metadata("group:new")).value();
  EXPECT_EQ(renamed.name, "renamed");
  EXPECT_TRUE(renamed.roles.empty());
  EXPECT_EQ(renamed.last_activity_ms, renamed.created_at_ms + 5);
}

TEST(WelcomeMessageJson, FormAndReadingRules) {
  // The payload is written as an array of numbers, so the bytes cover both ends of the range, 0
  // and 255.
  WelcomeMessage welcome{"session:a:b", Bytes{0, 1, 255}, "a", std::nullopt, 42};
  const std::string json =
      R"({"group_id":"session:a:b","welcome_data":[0,1,255],"inviter_id":"a","group_name":null,"timestamp_ms":42})";
  EXPECT_EQ(welcome.to_json(), json);
  EXPECT_EQ(WelcomeMessage::from_json(" \n" + json + "\t ").value(), welcome);
  // The reader also takes an array holding the fields in their declared order.
  EXPECT_EQ(WelcomeMessage::from_json(R"(["session:a:b",[0,1,255],"a",null,42])").value(), welcome);
  // Keys may come in any order, "x" is ignored, and a missing group_name reads the same as null.
  EXPECT_EQ(WelcomeMessage::from_json(
                R"({"timestamp_ms":42,"x":[1],"inviter_id":"a","welcome_data":[0,1,255],"group_id":"session:a:b"})")
                .value(),
            welcome);
  struct Case {
    const char* json;
    const char* error;
  };
  // The second row lacks other fields too, yet the duplicate is what gets reported, because it is
  // met while the object is still being read. Only the start of each message is compared, as more
  // text may follow it.
  for (const Case& c :
       {Case{R"({"group_id":"g","welcome_data":[],"inviter_id":"a","group_name":null})",
             "missing field `timestamp_ms`"},
        Case{R"({"group_id":"g","group_id":"h"})", "duplicate field `group_id`"},
        Case{R"({"group_id":"g","welcome_data":[],"inviter_id":"a","timestamp_ms":1} x)", "trailing characters"}}) {
    auto read = WelcomeMessage::from_json(c.json);
    ASSERT_FALSE(read.has_value()) << c.json;
    EXPECT_TRUE(read.error().display().starts_with(c.error)) << read.error().display();
  }

  // A stored pending Welcome that cannot be read.
  auto clock = testing::start_clock();
  testing::Install alice(clock);
  // Planted directly, because the manager itself would not write a Welcome without its timestamp.
  // Reading it must give an error, not pass for an empty slot.
  ASSERT_TRUE(alice.backend
                  ->store(kNsPendingWelcome, "bob",
                          as_bytes(R"({"group_id":"g","welcome_data":[],"inviter_id":"a","group_name":null})"))
                  .has_value());
  EXPECT_EQ(alice->pending_welcome("bob").error().display(), "Deserialization failed: missing field `timestamp_ms`");
}

TEST(GroupStoreMarkers, MarkersDecideWhatIsStored) {
  auto clock = testing::start_clock();
  testing::Install alice(clock);
  const std::string group = must(alice->create_group(std::nullopt)).group_id;
  // The marker is the group's epoch as eight little-endian bytes: all zero for a new group, then 1
  // and 2 in the first byte after the first and second self_update.
  EXPECT_EQ(alice.backend->entries.at({"group_state", group}), Bytes(8, 0));
  must(alice->self_update(group));
  EXPECT_EQ(alice.backend->entries.at({"group_state", group}), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));

  // A message leaves the epoch and its marker as they are: only the
  // message secrets are written. The next commit writes the new epoch.
  alice.backend->calls.clear();
  must(alice->encrypt_group_message(group, text_bytes("hello")));
  EXPECT_EQ(alice.backend->stores_of("group_state"), 0u);
  EXPECT_EQ(alice.backend->stores_of("message_secrets"), 1u);
  EXPECT_EQ(alice.backend->entries.at({"group_state", group}), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  must(alice->self_update(group));
  // The calls were last cleared before the message was sent, so a count of 1 covers both steps:
  // none from the message, one from this commit.
  EXPECT_EQ(alice.backend->stores_of("group_state"), 1u);
  EXPECT_EQ(alice.backend->entries.at({"group_state", group}), (Bytes{2, 0, 0, 0, 0, 0, 0, 0}));

  // Two planted markers: one whose id contains a slash and so cannot be a group id, and one with a
  // usable id but no group state behind it.
  ASSERT_TRUE(alice.backend->store(kNsGroupState, "group:a/b", Bytes(8)).has_value());
  ASSERT_TRUE(alice.backend->store(kNsGroupState, "group:orphan", Bytes(8)).has_value());
  log::ScopedCapture capture;
  auto ids = must(alice->list_group_ids());
  // The created group and the orphan are listed; the orphan's missing state goes unnoticed until
  // something loads it.
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_TRUE(testing::logged(capture.sink(), "Skipping stored group with invalid id"));
  EXPECT_TRUE(alice.backend->entries.contains({"group_state", "group:a/b"})) << "never deleted";
  // An orphan reads as no roster instead of an error, with the log record telling why.
  EXPECT_FALSE(must(alice->group_roster("group:orphan")).has_value());
  EXPECT_TRUE(testing::logged(capture.sink(), "Group not found in crypto storage"));
  // Leaving works without any crypto state and removes the marker, so an orphan can be cleared
  // this way. For an id that was never stored, leaving simply succeeds.
  must(alice->leave_group("group:orphan"));
  EXPECT_FALSE(alice.backend->entries.contains({"group_state", "group:orphan"}));
  must(alice->leave_group("group:never"));

  // This is a case-sensitive prefix test; the bare prefix already counts as a session id.
  EXPECT_TRUE(is_session_group_id("session:"));
  EXPECT_FALSE(is_session_group_id("sessio"));
  EXPECT_FALSE(is_session_group_id("Session:a:b"));
  EXPECT_EQ(alice->self_update("group:never").error().display(), "Group not found: group:never");
}

}  // namespace
}  // namespace velkor::mls
