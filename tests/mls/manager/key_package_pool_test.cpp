// The pool of the install's own key packages: what a created package is,
// then one table over the pool's selections, marks, expiry, pruning and
// purging on a manual clock, each case asserting what it writes.
#include <gtest/gtest.h>

#include <functional>

#include "manager_fixture.h"
#include "mls/storage/mls_namespaces.h"
#include "platform/codec/uuid.h"
#include "platform/mls/leaf_validation.h"

namespace velkor::mls {
namespace {

namespace lib = platform::mls;
namespace log = platform::log;
using testing::ManagerFixture;

// Bundles count in milliseconds, while the lifetime constant and the lifetime inside the key
// package are in seconds.
constexpr std::uint64_t kLifetimeMs = kKeyPackageLifetimeSecs * 1000;

// The value of a call that must succeed.
template <typename T>
T ok(std::expected<T, MlsError> result) {
  // Throws because gtest's ASSERT macros cannot be used in a function that returns a value.
  // PoolCases catches the exception and reports it under the case's name.
  if (!result) throw std::runtime_error(result.error().display());
  // A void result has no value to move out, and without if constexpr the move would not compile
  // for it.
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Runs once for an ordinary and once for a reserved package. The two must differ in nothing
// checked here but the bundle's flag, and each creation must reference its private part in the
// library's storage.
TEST(MlsKeyPackagePool, CreatedPackagesAreValidAndReferencedByTheirBundle) {
  ManagerFixture f;
  MlsManager& manager = f.launch();
  MlsStorageAdapter adapter(f.backend);
  const std::uint64_t now_secs = testing::kStartMs / 1000;
  for (bool reserved : {false, true}) {
    f.backend->calls.clear();
    log::ScopedCapture capture;
    KeyPackageBundle bundle = ok(manager.create_key_package(reserved));
    // The private part is stored before the bundle. If the second store failed, a key without a
    // record would remain; the other order could leave a bundle whose init key is missing.
    EXPECT_EQ(f.writes(), (std::vector<std::string>{"store mlslib_key_package", "store key_package"}));

    auto key_package = lib::decode<lib::KeyPackage>(bundle.key_package_data);
    ASSERT_TRUE(key_package.has_value());
    lib::LeafContext context;
    context.now_seconds = now_secs;
    EXPECT_TRUE(lib::validate_key_package(*key_package, context).has_value());
    EXPECT_TRUE(manager.validate_key_package(bundle.key_package_data).has_value());
    // Validity starts an hour (3600 s) before creation, so a peer whose clock runs up to an hour
    // behind still finds the package valid.
    EXPECT_EQ(*key_package->leaf_node.source.get_if<lib::Lifetime>(),
              (lib::Lifetime{now_secs - 3600, now_secs + kKeyPackageLifetimeSecs}));
    EXPECT_TRUE(key_package->extensions.empty());
    EXPECT_TRUE(key_package->leaf_node.extensions.empty());
    EXPECT_EQ(key_package->leaf_node.credential.get_if<lib::BasicCredential>()->identity,
              Bytes(manager.user_id().begin(), manager.user_id().end()));
    EXPECT_EQ(key_package->leaf_node.signature_key, *manager.identity_public_key());

    const Bytes reference = lib::make_key_package_ref(*key_package);
    ASSERT_TRUE(bundle.provider_hash_ref.has_value());
    // The bundle keeps the reference in encoded form, so it has to be decoded before it can be
    // compared with the freshly computed one.
    EXPECT_EQ(lib::decode<Bytes>(*bundle.provider_hash_ref).value(), reference);
    // The call log was cleared at the top of the loop and creation reads nothing first, so entries
    // 0 and 1 are the two stores. The library's entry is keyed by the package's hash reference,
    // the bundle's by its package id.
    EXPECT_EQ(f.backend->calls[0].key, storage_key(lib::KeyPackageRefKey{reference}));
    auto private_part = lib::load_key_package(adapter, reference);
    // There are two layers to check: the outer one fails on a storage error, the inner one is
    // empty when there is no such entry.
    ASSERT_TRUE(private_part.has_value() && private_part->has_value());
    EXPECT_EQ((*private_part)->key_package, *key_package);

    auto uuid = platform::codec::Uuid::parse(bundle.package_id);
    ASSERT_TRUE(uuid.has_value());
    // Printing the parsed id again must give the same text, which shows the id is already in
    // canonical form.
    EXPECT_EQ(uuid->to_string(), bundle.package_id);
    // The high four bits of byte 6 hold a UUID's version: a byte of 0x4A shifted right by four
    // gives 4.
    EXPECT_EQ(uuid->bytes[6] >> 4, 4) << "version 4";
    EXPECT_EQ(f.backend->calls[1].key, bundle.package_id);
    // The returned bundle must match the stored record byte for byte, so a caller and a later load
    // see the same package.
    EXPECT_EQ(std::string(as_text(f.backend->entries.at({"key_package", bundle.package_id}))), bundle.to_json());

    EXPECT_EQ(bundle.user_id, manager.user_id());
    EXPECT_EQ(bundle.created_at_ms, static_cast<std::uint64_t>(testing::kStartMs));
    EXPECT_EQ(bundle.expires_at_ms, bundle.created_at_ms + kLifetimeMs);
    EXPECT_EQ(bundle.reserved_for_publication, reserved);
    EXPECT_FALSE(bundle.synced);
    EXPECT_FALSE(bundle.assigned_peer.has_value());

    auto records = capture.sink().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "Generated new key package");
    EXPECT_EQ(records[0].level, log::Level::Debug);
    EXPECT_EQ(records[0].fields[0].value, bundle.package_id);
  }
}

// Declared ahead because PoolCase's functions take a Pool by reference, for which an incomplete
// type is enough.
struct Pool;

// One pool case: arranged, then acted on with the backend's call log and
// the log capture cleared; `writes` are the act's mutating backend calls.
struct PoolCase {
  const char* name;
  // May be null for a case that starts from an empty pool; the loop checks before calling it.
  std::function<void(Pool&)> arrange;
  std::function<void(Pool&)> act;
  // Compared as a whole, so the order and the number of calls matter. Each entry is the operation
  // followed by the namespace.
  std::vector<std::string> writes;
};

// A launched manager together with direct access to the backend's entries. The helpers that touch
// the entries bypass the manager and leave no trace in the call log, while live(), pending_ids()
// and push_to_peers() go through it.
struct Pool : ManagerFixture {
  // The base class is built before the members, so launch() already has a complete fixture to work
  // with.
  Pool() : manager(launch()) {}

  // Reads the record as stored. A missing or unreadable record throws, which ends the case as a
  // failure.
  KeyPackageBundle stored(const std::string& id) const {
    auto it = backend->entries.find({"key_package", id});
    if (it == backend->entries.end()) throw std::runtime_error("no record " + id);
    return KeyPackageBundle::from_json(as_text(it->second)).value();
  }
  bool has_record(const std::string& id) const { return backend->entries.contains({"key_package", id}); }
  // The private part is found by hash reference and not by package id. A bundle from which no
  // reference can be had throws here.
  std::pair<std::string, std::string> library_slot(const KeyPackageBundle& b) const {
    return {std::string(kNsLibKeyPackage), storage_key(lib::KeyPackageRefKey{b.hash_ref().value()})};
  }
  bool has_private_part(const KeyPackageBundle& b) const { return backend->entries.contains(library_slot(b)); }
  // Plants any bytes as a record, which is how cases get old formats and broken packages past the
  // manager.
  void put(const std::string& id, std::string_view raw) {
    backend->entries[{"key_package", id}] = Bytes(raw.begin(), raw.end());
  }
  // This is more than a read: the manager may prune, purge, convert or complete the record on the
  // way, so calls to it can add to the case's expected writes.
  std::optional<KeyPackageBundle> live(const std::string& id) { return ok(manager.load_live_key_package(id)); }
  std::vector<std::string> pending_ids() {
    std::vector<std::string> ids;
    for (const auto& b : ok(manager.pending_key_packages())) ids.push_back(b.package_id);
    return ids;
  }
  // Fills the push pool with `n` packages, each pushed to its own peer,
  // one millisecond apart; returns the last.
  KeyPackageBundle push_to_peers(int n) {
    KeyPackageBundle last;
    // The peers must differ, since a second push to the same peer returns the same package. The
    // clock step gives each package its own creation time, so which one is newest is not left to
    // chance; push_to_peers(64) returns the one for "peer-63".
    for (int i = 0; i < n; ++i) {
      last = ok(manager.key_package_for_push("peer-" + std::to_string(i))).bundle;
      clock->advance_millis(1);
    }
    return last;
  }

  MlsManager& manager;
  // Null until the loop sets it just before the act, so arrange steps must not use it.
  log::CaptureSink* log = nullptr;
  KeyPackageBundle b;  // the case's main bundle
};

TEST(MlsKeyPackagePool, PoolCases) {
  // What a push writes when it has to create a package: the private part, the new bundle, then the
  // bundle again with its assigned peer.
  const std::vector<std::string> kCreateAndAssign{"store mlslib_key_package", "store key_package", "store key_package"};
  const PoolCase cases[] = {
      {"empty pool: get-or-create creates one, then returns it",
       nullptr,
       [](Pool& p) {
         EXPECT_TRUE(p.pending_ids().empty());
         KeyPackageBundle first = ok(p.manager.get_or_create_key_package());
         EXPECT_FALSE(first.reserved_for_publication || first.assigned_peer || first.synced);
         // The second call finds the first call's package still pending, so the expected writes
         // hold a single creation.
         EXPECT_EQ(ok(p.manager.get_or_create_key_package()), first);
         EXPECT_EQ(p.pending_ids(), std::vector<std::string>{first.package_id});
       },
       {"store mlslib_key_package", "store key_package"}},
      {"synced leaves the pending list and the push path; syncing again writes nothing",
       [](Pool& p) { p.b = ok(p.manager.generate_key_package()); },
       [](Pool& p) {
         ok(p.manager.mark_key_package_synced(p.b.package_id));
         EXPECT_TRUE(p.stored(p.b.package_id).synced);
         EXPECT_TRUE(p.pending_ids().empty());
         ok(p.manager.mark_key_package_synced(p.b.package_id));
         EXPECT_EQ(std::ranges::count(testing::messages(*p.log), "Marked key package as synced"), 1);
         // The synced package is no longer eligible, so the push creates a new one. The expected
         // list is therefore one store for the first mark, none for the second and three for the
         // push.
         EXPECT_NE(ok(p.manager.key_package_for_push("P")).bundle.package_id, p.b.package_id);
       },
       {"store key_package", "store mlslib_key_package", "store key_package", "store key_package"}},
      {"marking an id without a record synced succeeds and writes nothing",
       nullptr,
       [](Pool& p) {
         ok(p.manager.mark_key_package_synced("5f0c3a0e-0000-4000-8000-000000000000"));
         // A missing record is not an error for the caller; the log line is the one sign that
         // nothing was marked.
         EXPECT_TRUE(testing::logged(*p.log, "No live key package to mark synced"));
       },
       {}},
      {"a package handed to a peer and then synced warns and is not pushed again",
       [](Pool& p) { p.b = ok(p.manager.key_package_for_push("P")).bundle; },
       [](Pool& p) {
         // The mark goes through in spite of the warning, which is why the expected writes begin
         // with a store of the bundle.
         ok(p.manager.mark_key_package_synced(p.b.package_id));
         auto records = p.log->records();
         const auto* warning =
             testing::find_record(records, "Marking a key package synced that the push path already handed to a peer");
         ASSERT_NE(warning, nullptr);
         EXPECT_EQ(warning->level, log::Level::Warn);
         EXPECT_EQ(warning->fields[1].value, "P");
         // Being synced outweighs the earlier assignment: the package still names "P", yet the
         // same peer gets a new one.
         EXPECT_NE(ok(p.manager.key_package_for_push("P")).bundle.package_id, p.b.package_id);
       },
       {"store key_package", "store mlslib_key_package", "store key_package", "store key_package"}},
      {"pushing to one peer twice gives the same package and creates it once", nullptr,
       [](Pool& p) {
         PushKeyPackage first = ok(p.manager.key_package_for_push("P"));
         // The assignment is stored with the bundle, so the second push recognizes the peer's
         // package and writes nothing.
         PushKeyPackage second = ok(p.manager.key_package_for_push("P"));
         EXPECT_EQ(second.bundle, first.bundle);
         EXPECT_EQ(first.bundle.assigned_peer, "P");
         EXPECT_FALSE(first.shared_at_capacity || second.shared_at_capacity);
         EXPECT_TRUE(p.pending_ids().empty()) << "an assigned package is never pending";
       },
       kCreateAndAssign},
      {"a push takes the newest unassigned package and assigns it",
       [](Pool& p) {
         ok(p.manager.generate_key_package());
         // Without the step both packages would have the same creation time and "newest" would not
         // be defined.
         p.clock->advance_millis(1);
         p.b = ok(p.manager.generate_key_package());
       },
       [](Pool& p) {
         PushKeyPackage pushed = ok(p.manager.key_package_for_push("P"));
         EXPECT_EQ(pushed.bundle.package_id, p.b.package_id);
         // Taking an existing package costs a single store, the one that records the peer.
         EXPECT_EQ(p.stored(p.b.package_id).assigned_peer, "P");
         EXPECT_TRUE(testing::logged(*p.log, "Assigned key package to peer"));
       },
       {"store key_package"}},
      {"63 push-eligible packages, all assigned elsewhere: a push creates the 64th",
       [](Pool& p) { p.push_to_peers(63); },
       [](Pool& p) {
         // With 63 packages, all assigned to others, nothing is free to take, but the pool is
         // still below its limit of 64 and may grow by one.
         PushKeyPackage pushed = ok(p.manager.key_package_for_push("new peer"));
         EXPECT_FALSE(pushed.shared_at_capacity);
         EXPECT_EQ(pushed.bundle.assigned_peer, "new peer");
         EXPECT_EQ(p.backend->count("key_package"), 64u);
       },
       kCreateAndAssign},
      {"64 push-eligible packages: the newest is shared and nothing is created",
       [](Pool& p) { p.b = p.push_to_peers(64); },
       [](Pool& p) {
         PushKeyPackage pushed = ok(p.manager.key_package_for_push("new peer"));
         EXPECT_TRUE(pushed.shared_at_capacity);
         // Sharing changes nothing in the record: the returned bundle equals the one stored for
         // its first peer, and the case expects no writes.
         EXPECT_EQ(pushed.bundle, p.b);
         EXPECT_EQ(pushed.bundle.assigned_peer, "peer-63") << "it stays its first peer's";
         auto records = p.log->records();
         const auto* line =
             testing::find_record(records, "Push key-package pool at capacity; reusing an existing package");
         ASSERT_NE(line, nullptr);
         EXPECT_EQ(line->level, log::Level::Debug);
         EXPECT_EQ(line->fields[0].value, "new peer");
         EXPECT_EQ(line->fields[1].name, "live");
         EXPECT_EQ(line->fields[1].value, "64");
       },
       {}},
      {"reserved packages are never pending, counted or pushed",
       [](Pool& p) {
         // Exactly as many as the pool's limit. If reserved packages counted, the push below would
         // report a shared package and create nothing.
         for (int i = 0; i < 64; ++i) ok(p.manager.generate_publication_key_package());
       },
       [](Pool& p) {
         EXPECT_TRUE(p.pending_ids().empty());
         PushKeyPackage pushed = ok(p.manager.key_package_for_push("P"));
         EXPECT_FALSE(pushed.shared_at_capacity);
         EXPECT_FALSE(pushed.bundle.reserved_for_publication);
       },
       kCreateAndAssign},
      {"expiry at exactly expires_at_ms; purge at exactly seven days later",
       [](Pool& p) { p.b = ok(p.manager.generate_key_package()); },
       [](Pool& p) {
         // The expiry stamp is exclusive: one millisecond before it the package is live with 1 ms
         // left, and at the stamp itself it is not.
         p.clock->set_unix_millis(static_cast<std::int64_t>(p.b.expires_at_ms) - 1);
         EXPECT_TRUE(p.live(p.b.package_id).has_value());
         EXPECT_EQ(p.b.remaining_validity_ms(*p.clock), 1u);
         p.clock->advance_millis(1);
         EXPECT_FALSE(p.live(p.b.package_id).has_value());
         EXPECT_EQ(p.b.remaining_validity_ms(*p.clock), 0u);
         EXPECT_TRUE(p.pending_ids().empty());
         // One millisecond short of expiry plus grace the package is not live, but its record and
         // init key are both still there.
         p.clock->set_unix_millis(static_cast<std::int64_t>(p.b.expires_at_ms + kKeyPackageGraceMs) - 1);
         EXPECT_FALSE(p.live(p.b.package_id).has_value());
         EXPECT_TRUE(p.has_record(p.b.package_id) && p.has_private_part(p.b)) << "kept through the grace period";
         // The purge happens inside the next load after the grace period ends. The init key is
         // deleted first and the record second.
         p.clock->advance_millis(1);
         EXPECT_EQ(p.b.remaining_validity_ms(*p.clock), 0u) << "saturates";
         EXPECT_FALSE(p.live(p.b.package_id).has_value());
         EXPECT_FALSE(p.has_record(p.b.package_id) || p.has_private_part(p.b));
         EXPECT_TRUE(testing::logged(*p.log, "Purged key package and its init key"));
       },
       {"delete mlslib_key_package", "delete key_package"}},
      {"an init key removed behind the pool's back prunes the bundle",
       [](Pool& p) {
         p.b = ok(p.manager.generate_key_package());
         // Leaves a record whose reference points at nothing. There is no init key to remove, so
         // the expected writes hold the record's deletion alone.
         p.backend->entries.erase(p.library_slot(p.b));
       },
       [](Pool& p) {
         EXPECT_FALSE(p.live(p.b.package_id).has_value());
         EXPECT_FALSE(p.has_record(p.b.package_id));
         auto records = p.log->records();
         const auto* warning = testing::find_record(
             records, "Key package private key no longer in provider storage, pruning stale entry");
         ASSERT_NE(warning, nullptr);
         EXPECT_EQ(warning->level, log::Level::Warn);
         EXPECT_EQ(warning->fields[0].value, p.b.package_id);
       },
       {"delete key_package"}},
      {"an unreadable init key prunes the bundle too",
       [](Pool& p) {
         p.b = ok(p.manager.generate_key_package());
         // An empty JSON object loads without a storage error but is no key package, so it is
         // treated like a missing init key. The next case shows the contrast, where the load
         // itself fails.
         p.backend->entries[p.library_slot(p.b)] = Bytes{'{', '}'};
       },
       [](Pool& p) { EXPECT_FALSE(p.live(p.b.package_id).has_value()); },
       {"delete key_package"}},
      {"a failing init-key load is returned and keeps the bundle",
       [](Pool& p) {
         p.b = ok(p.manager.generate_key_package());
         p.backend->failure = [](const testing::TestBackend::Call& c) -> std::optional<MlsStorageError> {
           // Limited to the library's namespace, so the bundle's record still loads and the
           // failure strikes when its init key is looked up.
           if (c.op == "load" && c.name_space == kNsLibKeyPackage) {
             return MlsStorageError{MlsStorageError::Kind::LoadFailed, "disk busy"};
           }
           return std::nullopt;
         };
       },
       [](Pool& p) {
         // Called directly because live() would throw on the error that this case wants to
         // inspect.
         auto failed = p.manager.load_live_key_package(p.b.package_id);
         ASSERT_FALSE(failed.has_value());
         EXPECT_EQ(failed.error().display(), "Storage error: Failed to load data: disk busy");
         EXPECT_TRUE(p.has_record(p.b.package_id) && p.has_private_part(p.b));
         p.backend->failure = nullptr;
         // A failed load says nothing about whether the key exists, so nothing may be pruned. Once
         // storage answers again, the same package is live.
         EXPECT_EQ(p.live(p.b.package_id)->package_id, p.b.package_id);
       },
       {}},
      {"a failing init-key delete keeps the record for a retry",
       [](Pool& p) {
         p.b = ok(p.manager.generate_key_package());
         // Sets the clock to the first moment at which a load purges the package.
         p.clock->set_unix_millis(static_cast<std::int64_t>(p.b.expires_at_ms + kKeyPackageGraceMs));
         p.backend->failure = [](const testing::TestBackend::Call& c) -> std::optional<MlsStorageError> {
           if (c.op == "delete" && c.name_space == kNsLibKeyPackage) {
             return MlsStorageError{MlsStorageError::Kind::DeleteFailed, "disk busy"};
           }
           return std::nullopt;
         };
       },
       [](Pool& p) {
         // The failed deletion is logged and not returned: the caller just learns that there is no
         // live package.
         EXPECT_FALSE(p.live(p.b.package_id).has_value());
         // The record has to outlive the init key, because it holds the reference by which the key
         // is found. If the record went first, a retry could no longer locate the key.
         EXPECT_TRUE(p.has_record(p.b.package_id) && p.has_private_part(p.b));
         auto records = p.log->records();
         const auto* warning = testing::find_record(
             records, "Failed to delete a key package's private init key; keeping the record to retry");
         ASSERT_NE(warning, nullptr);
         EXPECT_EQ(warning->fields[1].name, "error");
         EXPECT_EQ(warning->fields[1].value, "Storage error: Failed to delete data: disk busy");
         p.backend->failure = nullptr;
         // With the hook removed the next load repeats the purge. The refused deletion is in the
         // call log too, so the expected writes show two library deletions and one of the record.
         EXPECT_FALSE(p.live(p.b.package_id).has_value());
         EXPECT_FALSE(p.has_record(p.b.package_id) || p.has_private_part(p.b)) << "the retry purges";
       },
       {"delete mlslib_key_package", "delete mlslib_key_package", "delete key_package"}},
      {"bytes that no longer parse prune the bundle",
       [](Pool& p) {
         // Three bytes that decode to no key package, so no reference can be derived from them and
         // there is no library entry to delete.
         KeyPackageBundle broken =
             KeyPackageBundle::create("broken", p.manager.user_id(), Bytes{1, 2, 3}, kKeyPackageLifetimeSecs, *p.clock);
         p.put("broken", broken.to_json());
       },
       [](Pool& p) {
         EXPECT_FALSE(p.live("broken").has_value());
         EXPECT_FALSE(p.has_record("broken"));
         EXPECT_TRUE(
             testing::logged(*p.log, "Key package bytes no longer parse as a key package, pruning stale entry"));
       },
       {"delete key_package"}},
      {"a legacy raw-bytes record becomes a bundle with 30 days from now",
       [](Pool& p) {
         p.b = ok(p.manager.generate_key_package());
         // Replaces the JSON bundle with the bare key package bytes under the same id, which
         // leaves the user id, the stamps and the reference for the load to supply.
         p.put(p.b.package_id, as_text(p.b.key_package_data));
         // Ten days pass so that "from now" differs from the package's creation: the new bundle is
         // stamped day 10 and expires on day 40.
         p.clock->advance_secs(10 * 86'400);
       },
       [](Pool& p) {
         std::optional<KeyPackageBundle> live = p.live(p.b.package_id);
         ASSERT_TRUE(live.has_value());
         EXPECT_EQ(live->key_package_data, p.b.key_package_data);
         EXPECT_EQ(live->user_id, p.manager.user_id());
         EXPECT_EQ(live->created_at_ms, p.clock->now_unix_millis_u64());
         EXPECT_EQ(live->expires_at_ms, live->created_at_ms + kLifetimeMs);
         // Explains the two expected stores: one writes the converted bundle, the other adds the
         // reference computed from the package bytes.
         EXPECT_EQ(live->provider_hash_ref, p.b.provider_hash_ref) << "back-filled";
         EXPECT_EQ(p.stored(p.b.package_id), *live);
       },
       {"store key_package", "store key_package"}},
      {"a bundle without a hash reference gains it once",
       [](Pool& p) {
         p.b = ok(p.manager.generate_key_package());
         KeyPackageBundle old = p.b;
         old.provider_hash_ref.reset();
         p.put(old.package_id, old.to_json());
       },
       [](Pool& p) {
         EXPECT_EQ(p.live(p.b.package_id), p.b);
         // The first load stored the completed bundle, so the second finds the reference in place
         // and writes nothing.
         EXPECT_EQ(p.live(p.b.package_id), p.b);
       },
       {"store key_package"}},
      {"reclaiming purges a bundle, a raw record and nothing at all alike",
       [](Pool& p) {
         p.b = ok(p.manager.generate_publication_key_package());
         KeyPackageBundle raw = ok(p.manager.generate_publication_key_package());
         // Moves the package's bare bytes to another id, and the erase below drops its bundle, so
         // reclaiming has to compute the reference from the raw bytes to find the init key.
         p.put("raw", as_text(raw.key_package_data));
         p.backend->entries.erase({"key_package", raw.package_id});
       },
       [](Pool& p) {
         ok(p.manager.reclaim_key_package(p.b.package_id));
         ok(p.manager.reclaim_key_package("raw"));
         // An id without a record succeeds and deletes nothing, hence two pairs of deletions for
         // three calls.
         ok(p.manager.reclaim_key_package("absent"));
         EXPECT_EQ(p.backend->count("key_package"), 0u);
         EXPECT_EQ(p.backend->count(kNsLibKeyPackage), 0u);
       },
       {"delete mlslib_key_package", "delete key_package", "delete mlslib_key_package", "delete key_package"}},
      {"a failing listing ends every scan with a storage error",
       [](Pool& p) {
         ok(p.manager.generate_key_package());
         p.backend->failure = [](const testing::TestBackend::Call& c) -> std::optional<MlsStorageError> {
           if (c.op == "list") return MlsStorageError{MlsStorageError::Kind::LoadFailed, "no listing"};
           return std::nullopt;
         };
       },
       [](Pool& p) {
         // A failed listing must not pass for an empty pool. Otherwise the second and third call
         // would create a new package; the empty list of writes shows that they do not.
         for (auto failed : {p.manager.pending_key_packages().error(), p.manager.get_or_create_key_package().error(),
                             p.manager.key_package_for_push("P").error()}) {
           EXPECT_EQ(failed.display(), "Storage error: Failed to load data: no listing");
         }
       },
       {}},
  };
  for (const PoolCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own backend, clock and manager, so no package or failure hook carries
    // over to the next.
    Pool pool;
    try {
      if (c.arrange) c.arrange(pool);
      // Clearing the calls and opening the capture after the arrange step keeps its traffic out of
      // the checks. A failure hook set there stays active for the act.
      pool.backend->calls.clear();
      log::ScopedCapture capture;
      pool.log = &capture.sink();
      // A failing ASSERT inside the act leaves just that lambda, so the writes are still compared
      // afterwards.
      c.act(pool);
      EXPECT_EQ(pool.writes(), c.writes);
    } catch (const std::exception& e) {
      // Records the exception as a failure of this case and lets the loop go on with the remaining
      // ones.
      ADD_FAILURE() << "unexpected failure: " << e.what();
    }
  }
}

}  // namespace
}  // namespace velkor::mls
