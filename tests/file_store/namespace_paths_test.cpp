// The storage namespace, root resolution and overlap, the namespace
// directories, and the looks at what the two roots already hold.
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "file_store/open/store_contents.h"
#include "file_store/open/store_namespace.h"
#include "file_store/open/store_paths.h"
#include "opener_fixture.h"

namespace velkor::file_store {
namespace {

using namespace testing;

TEST(StorageNamespace, GoldenNameHashesUserIdBeforeAppId) {
  // The literal pins the derivation. The name selects the directory of an account, so a changed
  // result would make existing stores impossible to find.
  EXPECT_EQ(storage_namespace("u", "a"),
            "account-6d735388c687b2868a2d70d9f2b9f02b4a3dfb5964113212594bbaad2835ab72");
  EXPECT_NE(storage_namespace("a", "u"), storage_namespace("u", "a"));
  // The separators keep ("ua", "") apart from ("u", "a").
  EXPECT_NE(storage_namespace("ua", ""), storage_namespace("u", "a"));
  // Empty ids are not refused here; they too give a well-formed name.
  EXPECT_TRUE(is_storage_namespace(storage_namespace("", "")));
}

TEST(StorageNamespace, ValidNamesTable) {
  // A valid name is the 8 bytes of "account-" and 64 lower-case hex digits, 72 bytes in all.
  const std::string digits(64, 'a');
  struct Case {
    std::string name;
    bool valid;
  };
  // Most of the bad names keep the length of 72, so that only the check in question can reject
  // them. The path case, for example, has 8 + 62 + 2 bytes and fails on its characters alone.
  const Case cases[] = {
      {"account-" + digits, true},
      {"account-0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {"account-" + digits.substr(1), false},          // 71 bytes
      {"account-" + digits + "a", false},               // 73 bytes
      {"Account-" + digits, false},                     // prefix is case-sensitive
      {"account-" + digits.substr(1) + "A", false},     // upper-case digit
      {"account-" + digits.substr(1) + "g", false},     // not hex
      {"account_" + digits, false},
      {"account-" + digits.substr(2) + "/.", false},    // no path text gets through
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_storage_namespace(c.name), c.valid) << c.name;
}

TEST(ResolvePath, ResolvesTheExistingPartAndKeepsTheRest) {
  OpenerFixture fixture;
  FileSystem& fs = *fixture.base.fs;
  // The temporary directory may itself lie behind a link. The expected paths are built from its
  // canonical form, or they would differ from the resolved ones.
  const std::filesystem::path root = std::filesystem::canonical(fixture.base.root.path());
  std::filesystem::create_directories(root / "real" / "inner");
  std::filesystem::create_directory_symlink(root / "real", root / "link");
  struct Case {
    std::filesystem::path input;
    std::filesystem::path expected;
  };
  // Links are followed as far as the path exists, and the missing rest is appended with "." and
  // ".." worked out on the text. For link/missing/deeper, link becomes real and missing/deeper is
  // kept. In real/../link the ".." is applied first, and the link it arrives at is still followed.
  // A trailing slash is dropped.
  const Case cases[] = {
      {root / "real", root / "real"},
      {root / "link" / "inner", root / "real" / "inner"},
      {root / "link" / "missing" / "deeper", root / "real" / "missing" / "deeper"},
      {root / "missing" / "." / "x" / ".." / "y", root / "missing" / "y"},
      {root / "real" / ".." / "link", root / "real"},
      {root / "real" / "", root / "real"},
      {root / "link" / "missing" / ".." / ".." / "other", root / "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_path(fs, c.input), c.expected) << c.input;
}

TEST(ResolvePath, RelativePathsJoinTheWorkingDirectory) {
  OpenerFixture fixture;
  const std::filesystem::path root = std::filesystem::canonical(fixture.base.root.path());
  // The working directory belongs to the whole process, so it is saved here and put back at the
  // end. The checks in between are EXPECT, not ASSERT, so a failure can't skip the restore.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(root);
  FileSystem& fs = *fixture.base.fs;
  EXPECT_EQ(resolve_path(fs, "a/b"), root / "a" / "b");
  // Without a readable working directory the relative path stays as written.
  fixture.base.fs->fail_op(Op::CurrentDir, EACCES);
  // Even with no directory to join, the "." is still taken out.
  EXPECT_EQ(resolve_path(fs, "a/./b"), std::filesystem::path("a") / "b");
  std::filesystem::current_path(previous);
}

TEST(PathsNest, EqualNestedAndSeparateRoots) {
  OpenerFixture fixture;
  FileSystem& fs = *fixture.base.fs;
  // Not made canonical here, unlike in the tests above: only the verdict is compared, and both
  // paths start from the same root.
  const std::filesystem::path root = fixture.base.root.path();
  std::filesystem::create_directories(root / "m");
  std::filesystem::create_directory_symlink(root / "m", root / "m-link");
  struct Case {
    std::filesystem::path a, b;
    bool nest;
  };
  // Paths are resolved first and then compared by component. That is why m-link/s counts as inside
  // m, while m and m2, which share only text, are separate. Nesting holds in either direction, as
  // the second and third cases show, and a path need not exist.
  const Case cases[] = {
      {root / "m", root / "m", true},
      {root / "m", root / "m" / "state", true},
      {root / "m" / "state", root / "m", true},
      {root / "m-link", root / "m", true},              // an existing link to the other root
      {root / "m-link" / "s", root / "m", true},
      {root / "m", root / "m2", false},                 // a common text prefix is not nesting
      {root / "m", root / "s", false},
      {root / "x" / ".." / "m", root / "m" / "s", true},
      {root / "mls", root / "state", false},            // neither exists yet
  };
  for (const Case& c : cases) EXPECT_EQ(paths_nest(fs, c.a, c.b), c.nest) << c.a << " " << c.b;
}

TEST(ResolveNamespaceDir, CreatesOwnerOnlyDirectoriesOrRefuses) {
  OpenerFixture fixture;
  FileSystem& fs = *fixture.base.fs;
  auto dir = resolve_namespace_dir(fs, fixture.mls_root(), fixture.name_space);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, fixture.mls_dir());
  // The mask drops bits outside rwx, such as set-group-id, which some systems pass on from the
  // parent directory.
  EXPECT_EQ(std::filesystem::status(*dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  auto invalid = resolve_namespace_dir(fs, fixture.mls_root(), "../escape");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), FileStoreError::invalid_namespace());
  // The name must be refused before it is used to create a directory.
  EXPECT_FALSE(std::filesystem::exists(fixture.base.root.path() / "escape"));

  fixture.base.fs->fail_op(Op::Mkdir, EACCES);
  auto refused = resolve_namespace_dir(fs, fixture.state_root(), fixture.name_space);
  ASSERT_FALSE(refused);
  // The error names the full namespace directory, which is the path the caller asked for.
  EXPECT_EQ(refused.error(),
            FileStoreError::directory_unusable(fixture.state_dir().string(), IoError::from_errno(EACCES)));
}

// Lays out entries below a namespace directory by hand.
void make_file(const std::filesystem::path& path) {
  // Creates the type directory as well, so one call lays out a whole record path.
  std::filesystem::create_directories(path.parent_path());
  // The content is a single byte and no sealed record. The looks tested below go by names and file
  // types, and don't open what they find.
  write_file(path, bytes_of("x"));
}

TEST(StoreHasRecords, OnlyAnEntryFileInATypeDirectoryCounts) {
  // The shape of a type directory name in the state store: "t_" and 64 more characters.
  const std::string type = "t_" + std::string(64, '1');
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> layout;
    bool has_records;
  };
  // Each negative case lacks one part of the pattern: a "k_" file directly inside a "t_"
  // directory. The last case shows that a type directory may be reached through a link.
  const Case cases[] = {
      {"missing directory", [](const std::filesystem::path&) {}, false},
      {"empty directory", [](const std::filesystem::path& dir) { std::filesystem::create_directories(dir); }, false},
      {"pair and lock files only",
       [](const std::filesystem::path& dir) {
         make_file(dir / "state-store.pair");
         make_file(dir / "state-store.lock");
       },
       false},
      {"empty type directory",
       [&](const std::filesystem::path& dir) { std::filesystem::create_directories(dir / type); }, false},
      {"temporary only", [&](const std::filesystem::path& dir) { make_file(dir / type / ".write-00"); }, false},
      {"k_ directory, not a file",
       [&](const std::filesystem::path& dir) { std::filesystem::create_directories(dir / type / "k_1"); }, false},
      {"k_ file outside a type directory", [](const std::filesystem::path& dir) { make_file(dir / "k_1"); }, false},
      {"t_ file, not a directory", [&](const std::filesystem::path& dir) { make_file(dir / type); }, false},
      {"one record", [&](const std::filesystem::path& dir) { make_file(dir / type / "k_1"); }, true},
      {"type directory through a link",
       [&](const std::filesystem::path& dir) {
         // Placed beside the namespace directory, so the record can be reached only through the
         // link.
         make_file(dir.parent_path() / "elsewhere" / "k_1");
         std::filesystem::create_directory_symlink(dir.parent_path() / "elsewhere", dir / type);
       },
       true},
  };
  for (const Case& c : cases) {
    OpenerFixture fixture;
    // The directory is made for every case but the one that is about its absence. The text is
    // turned into a std::string because == on two char pointers would compare addresses.
    if (std::string(c.what) != "missing directory") std::filesystem::create_directories(fixture.state_dir());
    c.layout(fixture.state_dir());
    auto has = store_has_records(*fixture.base.fs, fixture.state_root(), fixture.name_space);
    // A missing directory is a plain false and no error, so the result has to be engaged in every
    // case.
    ASSERT_TRUE(has) << c.what << ": " << has.error().display();
    EXPECT_EQ(*has, c.has_records) << c.what;
  }
}

TEST(StoreHasRecords, UnreadableDirectoriesAreRefused) {
  OpenerFixture fixture;
  const std::filesystem::path type_dir = fixture.state_dir() / ("t_" + std::string(64, '2'));
  make_file(type_dir / "k_1");
  FileSystem& fs = *fixture.base.fs;
  // The name is checked here too, and a bad one gives its own error instead of an answer of "no
  // records".
  EXPECT_EQ(store_has_records(fs, fixture.state_root(), "account-x").error(), FileStoreError::invalid_namespace());
  struct Case {
    Op op;
    std::filesystem::path named;
  };
  // Each operation with the path its error must name. The first directory opened and read is the
  // namespace directory, while the first path that needs a stat is the type directory found in it.
  const Case cases[] = {
      {Op::OpenDirectory, fixture.state_dir()},
      {Op::NextEntry, fixture.state_dir()},
      {Op::Stat, type_dir},
  };
  for (const Case& c : cases) {
    // Clears the fault of the previous case, so that just one operation fails at a time.
    fixture.base.fs->reset();
    fixture.base.fs->fail_op(c.op, EIO);
    auto has = store_has_records(fs, fixture.state_root(), fixture.name_space);
    ASSERT_FALSE(has) << op_name(c.op);
    EXPECT_EQ(has.error(), FileStoreError::directory_unusable(c.named.string(), IoError::from_errno(EIO)));
  }
  // The second listing is the type directory's.
  fixture.base.fs->reset();
  // Failing by operation would already stop at the first listing, so the second is reached by its
  // index. Indexes count from 0, which makes 3 the fourth call.
  fixture.base.fs->fail_call(3, EACCES);
  // The index counts from the reset, so a call made in between would shift the fault to another
  // operation.
  ASSERT_EQ(fixture.base.fs->calls(), 0U);
  auto has = store_has_records(fs, fixture.state_root(), fixture.name_space);
  ASSERT_FALSE(has);
  // Confirms that the fault fell on a directory open. If the order of calls changes, this fails
  // and the index has to be adjusted.
  EXPECT_EQ(fixture.base.fs->log()[3], Op::OpenDirectory);
  EXPECT_EQ(has.error(), FileStoreError::directory_unusable(type_dir.string(), IoError::from_errno(EACCES)));
}

TEST(RefuseOrphanState, StateRecordsNeedAnIdentityBesideThem) {
  const std::string mls_type = "c_" + std::string(64, '3');
  const std::string state_type = "t_" + std::string(64, '4');
  struct Case {
    const char* what;
    bool identity;
    bool state_records;
    bool refused;
  };
  // All four combinations; the only one refused is state records with no identity. An identity
  // without state is accepted.
  const Case cases[] = {
      {"both empty", false, false, false},
      {"identity only", true, false, false},
      {"identity and state", true, true, false},
      {"state without identity", false, true, true},
  };
  for (const Case& c : cases) {
    OpenerFixture fixture;
    if (c.identity) make_file(fixture.mls_dir() / mls_type / "e_1");
    if (c.state_records) make_file(fixture.state_dir() / state_type / "k_1");
    // An MLS directory with only its key-check and pair files holds no identity.
    make_file(fixture.mls_dir() / "store-key-check");
    // Taken after the layout is complete, so the comparison at the end covers just what the check
    // itself did.
    const auto before = fixture.snapshot();
    auto refused = refuse_orphan_state(*fixture.base.fs, fixture.mls_root(), fixture.state_root(), fixture.name_space);
    // The result is false when the opening is refused, hence the negation.
    EXPECT_EQ(!refused, c.refused) << c.what;
    if (!refused) {
      // The error names the namespace directory on the state side but the root on the MLS side.
      EXPECT_EQ(refused.error(),
                FileStoreError::state_without_identity(fixture.state_dir().string(), fixture.mls_root().string()));
    }
    EXPECT_EQ(fixture.snapshot(), before) << c.what;
  }
}

TEST(RefuseOrphanState, IdentityEntriesMustBeRegularFilesInTypeDirectories) {
  OpenerFixture fixture;
  // With a state record present, the outcome depends on whether an identity is found.
  make_file(fixture.state_dir() / ("t_" + std::string(64, '5')) / "k_1");
  const std::filesystem::path mls_type = fixture.mls_dir() / ("c_" + std::string(64, '6'));
  // A near miss: the right name in the right place, but a directory.
  std::filesystem::create_directories(mls_type / "e_dir");
  // The opposite near miss: a regular file with the right name, but outside a type directory.
  // Neither may count as an identity, or the orphaned state would be accepted.
  make_file(fixture.mls_dir() / "e_loose");
  FileSystem& fs = *fixture.base.fs;
  auto refused = refuse_orphan_state(fs, fixture.mls_root(), fixture.state_root(), fixture.name_space);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FileStoreError::Kind::StateWithoutIdentity);
  // A malformed name is reported as such, not as state without an identity.
  EXPECT_EQ(refuse_orphan_state(fs, fixture.mls_root(), fixture.state_root(), "bad").error(),
            FileStoreError::invalid_namespace());
}

}  // namespace
}  // namespace velkor::file_store
