/*
 * Checks the store that keeps a dataset in data.json, mostly against real files in a temporary
 * directory. Most tests drive it through Load and Update and then compare what should agree or
 * deliberately differ: the returned status, the cached snapshot that a later Load hands out, and
 * the bytes and names on disk. A second Store on the same directory stands for a restart, since it
 * has nothing cached. Failures come either from real obstacles such as a blocked directory or from
 * FaultyFs, while RecordingFs notes the order of disk steps; both pass the work on to
 * RealFileSystem. The seed dataset holds 3 documents, so 3 cached documents mean that a change was
 * refused and 4 that it was kept.
 */
#include "storage/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <vector>

#include "base/posix.h"
#include "models/audit.h"
#include "models/codec.h"
#include "portfolio/doc_index.h"
#include "portfolio/seed.h"
#include "storage/store_internal.h"
#include "support/store_fixture.h"
#include "support/testutil.h"

namespace meritbook::storage {
namespace {

namespace fs = std::filesystem;
using models::DataStore;
using models::Error;
using models::Status;
using test_support::AddDoc;
using test_support::Named;
using test_support::ReadFile;
using test_support::StoreFileTest;
using test_support::TempDir;
using test_support::WriteFile;

// The exact bytes expected on disk whenever the untouched demo dataset has been saved, by a first
// Load, a first Update or an Install.
const std::string kDemoFile = models::RenderDataFile(portfolio::SeedData());

// Looks at the path itself without following a link, so a dangling or looping symlink still counts
// as existing. The error_code overload keeps a path that cannot be examined from throwing; such a
// path counts as absent.
bool Exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The mask drops the file type bits of st_mode and keeps the permission, setuid, setgid and sticky
// bits. If stat fails, the failure is recorded and the zeroed struct yields 0.
unsigned ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// ---- paths ----

TEST(PathTest, CleanJoinAndBase) {
  // BaseName is given the raw input, not the cleaned path, so the two columns can disagree:
  // "a/../b//c/." cleans to "b/c", yet its base is ".". A leading ".." survives in a relative
  // path, where nothing is left to cancel it, but is dropped at the root, so "/../x" becomes "/x".
  struct Case {
    const char* in;
    const char* clean;
    const char* base;
  };
  const Case cases[] = {
      {"", ".", "."},
      {"/", "/", "/"},
      {"//", "/", "/"},
      {".", ".", "."},
      {"/var/lib/portfolio/data/", "/var/lib/portfolio/data", "data"},
      {"a/../b//c/.", "b/c", "."},
      {"/../x", "/x", "x"},
      {"../x", "../x", "x"},
      {"../../a/../b", "../../b", "b"},
      {"a/b/../../..", "..", ".."},
      {"/a/./b/", "/a/b", "b"},
      {"abc", "abc", "abc"},
      {"a//b///", "a/b", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.clean);
    EXPECT_EQ(base::BaseName(c.in), c.base);
  }
  // Joining skips empty elements and cleans the result, so "." in front of a name disappears. With
  // nothing but empty elements the result is empty, whereas CleanPath turns an empty string into
  // ".".
  EXPECT_EQ(JoinPath({".", "data.json"}), "data.json");
  EXPECT_EQ(JoinPath({"/", "data.json"}), "/data.json");
  EXPECT_EQ(JoinPath({"a/", "", "b"}), "a/b");
  EXPECT_EQ(JoinPath({"", ""}), "");
}

TEST(StoreTest, ConstructionCleansPathsAndTouchesNothing) {
  struct Case {
    const char* in;
    const char* dir;
    const char* path;
  };
  const Case cases[] = {
      {"/var/lib/portfolio/data/", "/var/lib/portfolio/data", "/var/lib/portfolio/data/data.json"},
      {"a/../b//c/.", "b/c", "b/c/data.json"},
      {"", ".", "data.json"},
      {"/", "/", "/data.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Store s(c.in);
    EXPECT_EQ(s.data_dir(), c.dir);
    EXPECT_EQ(s.data_path(), c.path);
  }
  // The path has two missing levels; checking the upper one shows that the constructor makes no
  // directories at all, not even a parent.
  TempDir tmp;
  Store s(tmp / "not/yet");
  EXPECT_FALSE(Exists(tmp / "not"));
}

// ---- lifecycle ----

TEST_F(StoreFileTest, FirstLoadCreatesTheDemoFile) {
  // The process umask would take bits away from the modes checked below; 022, for instance, would
  // turn 0775 into 0755. It is put back before the first ASSERT, which can leave the test early
  // and would otherwise pass the cleared mask on to later tests.
  mode_t old = ::umask(0);
  Store store(Dir());
  auto snap = store.Load();
  ::umask(old);
  ASSERT_TRUE(snap) << snap.error().message;
  EXPECT_EQ((*snap)->Users.get(), portfolio::SeedData().Users.get());
  EXPECT_EQ(ReadFile(File()), kDemoFile);
  EXPECT_EQ(ModeOf(Dir()), 0775u);
  EXPECT_EQ(ModeOf(File()), 0664u);
  // Only the data file: no temporary, probe or backup file left.
  EXPECT_EQ(Named(Dir(), ""), std::vector<std::string>{"data.json"});

  auto again = store.Load();
  ASSERT_TRUE(again);
  // Compares the pointers, not the contents: a second read of the file would give an equal dataset
  // at another address.
  EXPECT_EQ(again->get(), snap->get()) << "a later Load hands out the same snapshot";
}

TEST_F(StoreFileTest, SnapshotsNeverChange) {
  Store store(Dir());
  // This snapshot is held across the update, so the update has to work on its own copy of what it
  // touches. The old view must still show 3 documents and 35 points after the new one shows 4 and
  // 1.
  Snapshot before = *store.Load();
  ASSERT_TRUE(store.Update([](DataStore& d) {
    d.Users.mut()["900001"].Points = 1;
    return AddDoc(d, "new");
  }));
  Snapshot after = *store.Load();
  EXPECT_EQ(before->UserDocs.get().size(), 3u);
  EXPECT_EQ(before->Users.get().at("900001").Points, 35);
  EXPECT_EQ(after->UserDocs.get().size(), 4u);
  EXPECT_EQ(after->Users.get().at("900001").Points, 1);
  // Untouched collections are shared, not copied.
  EXPECT_TRUE(after->Faqs.same(before->Faqs));
  EXPECT_EQ(ReadFile(File()), models::RenderDataFile(*after));
}

// Saves write the kept rendering of unchanged chunks: after any sequence of changes, large
// enough to span many chunks and with invalid UTF-8 repaired on the way, data.json is the
// full rendering of the dataset, and reads back as it.
TEST_F(StoreFileTest, IncrementalSavesWriteTheFullRendering) {
  Store store(Dir());
  ASSERT_TRUE(store.Update([](DataStore& d) {
    // User keys run from 1000 to 15997 in steps of three, which leaves gaps, so the later writes
    // to keys below 30000 can insert between existing users as well as replace one.
    for (int i = 0; i < 5000; ++i) {
      d.UserDocs.mut().push_back({100 + i, std::to_string(i % 400), "doc", "", "", 1, "", 0});
      d.Users.mut()[std::to_string(1000 + i * 3)].VyFio = "Студент";
    }
    return models::Ok();
  }));
  // The fixed seed gives the same sequence of changes in each run, so a failure named by its round
  // can be reproduced.
  std::mt19937 rng(5);
  for (int round = 0; round < 30; ++round) {
    // One random number picks both the kind of change, by its remainder modulo 4, and the place or
    // key it applies to.
    const uint32_t pick = rng();
    ASSERT_TRUE(store.Update([&](DataStore& d) {
      // The byte 0xFF cannot occur in valid UTF-8. It is mixed in on rounds 0, 4, 8 and so on,
      // which leaves three ordinary rounds between for comparing the file byte for byte.
      const std::string bad = round % 4 == 0 ? "\xFF" : "";
      switch (pick % 4) {
        case 0:
          return AddDoc(d, "added" + bad);
        case 1:
          d.UserDocs.mut().Mutable(pick % d.UserDocs->size()).Desc = "edited" + bad;
          break;
        case 2:
          d.Users.mut()[std::to_string(pick % 30000)].VyFio = "Имя" + bad;
          break;
        default:
          d.Sessions.mut()["token" + std::to_string(pick) + bad] = {"900001", "login"};
      }
      return models::Ok();
    })) << round;
    Snapshot now = *store.Load();
    // A round that touches only sessions leaves data.json behind the cache, so comparing the file
    // with the full rendering would fail here. The round is checked through a fresh store instead
    // and skips the rest of the loop.
    if (pick % 4 == 3) {
      // Sessions alone go to the session journal; a restart reads them back from there.
      Store again(Dir());
      auto read = again.Load();
      ASSERT_TRUE(read);
      EXPECT_EQ((*read)->Sessions.get(), now->Sessions.get()) << round;
      continue;
    }
    const std::string file = ReadFile(File());
    const std::string full = models::RenderDataFile(*now);
    // The save that brings in invalid UTF-8 writes it escaped as \ufffd, while the cache
    // holds U+FFFD itself; from the next save on the file renders the cache.
    if (round % 4 != 0 && file != full) {
      // Finds the first differing byte by hand, because a plain string comparison would print both
      // renderings of thousands of records. The message shows 120 bytes of each, starting 60
      // before the difference, or at the start of the file if it lies nearer.
      size_t at = 0;
      while (at < file.size() && at < full.size() && file[at] == full[at]) ++at;
      FAIL() << "round " << round << ": the file differs from the full rendering at byte " << at
             << ": ..." << file.substr(at > 60 ? at - 60 : 0, 120) << "... instead of ..."
             << full.substr(at > 60 ? at - 60 : 0, 120);
    }
    auto back = models::ParseDataFile(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Users.get(), now->Users.get()) << "the cache holds what the file reads as";
  }
}

// Load fills absent users, sessions and ext with empty collections, while a null faqs stays
// absent. The filling happens in the cache only, so the file keeps its original bytes until
// something is saved.
TEST_F(StoreFileTest, ExistingFileIsReadAndFilled) {
  Put(R"({"next_doc_id": 7, "faqs": null})");
  Store store(Dir());
  auto snap = store.Load();
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)->NextDocID, 7);
  EXPECT_TRUE((*snap)->Users.present());
  EXPECT_TRUE((*snap)->Sessions.present());
  EXPECT_TRUE((*snap)->Ext.present());
  EXPECT_FALSE((*snap)->Faqs.present());
  EXPECT_EQ(ReadFile(File()), R"({"next_doc_id": 7, "faqs": null})") << "reading writes nothing";
}

TEST_F(StoreFileTest, FailedUpdateLeavesFileAndReturnsItsError) {
  Store store(Dir());
  ASSERT_TRUE(store.Load());
  const std::string before = ReadFile(File());
  const Error mine = Error::NotFound("not found");
  // The callback changes its dataset before it fails, so the test shows that a half-made change is
  // thrown away: the caller gets the callback's own error, and neither the file nor the cache
  // gains the document.
  Status s = store.Update([&](DataStore& d) -> Status {
    AddDoc(d, "lost");
    return models::Fail(mine);
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), mine);
  EXPECT_EQ(ReadFile(File()), before);
  EXPECT_EQ((*store.Load())->UserDocs.get().size(), 3u);
}

// With no file present, a first Load would write the demo dataset. Here the failed Update has
// already cached it without writing, so the Load that follows finds the cache filled and leaves
// the disk alone.
TEST_F(StoreFileTest, FailedFirstUpdateCachesDemoWithoutWriting) {
  Store store(Dir());
  EXPECT_FALSE(store.Update([](DataStore&) { return models::Fail(Error::Internal("no")); }));
  EXPECT_FALSE(Exists(File()));
  ASSERT_TRUE(store.Load());
  EXPECT_FALSE(Exists(File())) << "the Load answers from the cache";
}

// An empty file counts as unreadable rather than missing: its content is kept under a new name
// before the demo dataset takes its place, and a single log line names that copy.
TEST_F(StoreFileTest, EmptyFileGivesDemoAndKeepsTheOldContent) {
  Put("");
  Store store(Dir());
  ::testing::internal::CaptureStderr();
  auto snap = store.Load();
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)->Users.get(), portfolio::SeedData().Users.get());
  EXPECT_EQ(ReadFile(File()), kDemoFile);
  auto kept = Named(Dir(), "data.json.unreadable-");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(ReadFile(Dir() + "/" + kept[0]), "");
  EXPECT_NE(log.find(Dir() + "/" + kept[0]), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  // "YYYY/MM/DD HH:MM:SS " like every log line of the process.
  ASSERT_GT(log.size(), 20u);
  // Picks out the separators of the timestamp at offsets 4, 7, 10, 13, 16 and 19. The length check
  // before it matters because substr throws when its start lies beyond the end of the string.
  EXPECT_EQ(log.substr(4, 1) + log.substr(7, 1) + log.substr(10, 1) + log.substr(13, 1) +
                log.substr(16, 1) + log.substr(19, 1),
            "// :: ")
      << log;
  EXPECT_EQ(store.Load()->get(), snap->get());
}

TEST_F(StoreFileTest, KeptCopiesAreNeverOverwritten) {
  // Several unreadable files in the same second each keep their own copy.
  for (const char* content : {"{", "[1]", "{\"next_doc_id\": 1.5}"}) {
    // The inputs are unreadable in different ways: cut short, an array instead of an object, and a
    // fraction where a whole number belongs. Each round needs a new Store, as one that has loaded
    // would answer from its cache and not read the new content.
    Put(content);
    Store store(Dir());
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(store.Load());
    ::testing::internal::GetCapturedStderr();
  }
  auto kept = Named(Dir(), "data.json.unreadable-");
  ASSERT_EQ(kept.size(), 3u);
  std::vector<std::string> contents;
  for (const auto& k : kept) contents.push_back(ReadFile(Dir() + "/" + k));
  // Sorting makes the check independent of how the copies are named. '[' comes before '{' in
  // ASCII, and the lone "{" before the longer string that starts with it.
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"[1]", "{", "{\"next_doc_id\": 1.5}"}));
}

// Unlike the case of a missing file, a failed update here does not leave the demo dataset cached,
// so the store goes back to the file on each attempt. The copy is made only when a save is about
// to replace the content, and the successful update adds its document to the 3 of the demo
// dataset.
TEST_F(StoreFileTest, UpdateOnUnreadableFileKeepsItOnceBeforeWriting) {
  Put("garbage");
  Store store(Dir());
  ::testing::internal::CaptureStderr();
  // A failing update writes nothing and keeps nothing; the file is read again next time.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(store.Update([](DataStore&) { return models::Fail(Error::Internal("no")); }));
  }
  EXPECT_TRUE(Named(Dir(), "data.json.unreadable-").empty());
  EXPECT_EQ(ReadFile(File()), "garbage");
  ASSERT_TRUE(store.Update([](DataStore& d) { return AddDoc(d, "on demo"); }));
  ::testing::internal::GetCapturedStderr();
  auto kept = Named(Dir(), "data.json.unreadable-");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(ReadFile(Dir() + "/" + kept[0]), "garbage");
  auto snap = store.Load();
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)->UserDocs.get().size(), 4u);
  EXPECT_EQ(ReadFile(File()), models::RenderDataFile(**snap));
}

TEST_F(StoreFileTest, MissingExtIsFilledByLoadButNotByUpdate) {
  const std::string file = R"({"next_doc_id": 1, "users": {}})";
  // Moves a counter so that the update really changes something and data.json is saved whole,
  // which makes the filled or unfilled members visible in the file.
  auto touch = [](DataStore& d) {
    d.NextFaqID = 3;
    return models::Ok();
  };
  Put(file);
  {
    Store store(Dir());
    ASSERT_TRUE(store.Load());
    ASSERT_TRUE(store.Update(touch));
    EXPECT_NE(ReadFile(File()).find("\"ext\": []"), std::string::npos);
  }
  Put(file);
  {
    // A new store with nothing cached, so here Update does the first read itself. It fills
    // sessions but leaves ext null, while the Load in the block above had already put an empty ext
    // into the cache that the save wrote out.
    Store store(Dir());
    ASSERT_TRUE(store.Update(touch));
    EXPECT_NE(ReadFile(File()).find("\"ext\": null"), std::string::npos);
    EXPECT_NE(ReadFile(File()).find("\"sessions\": {}"), std::string::npos);
  }
}

// A directory in the place of data.json does not stop Load, which serves the demo dataset from
// memory. Update fails at the rename, and the listing shows that the temporary file is cleaned up
// and no copy is set aside.
TEST_F(StoreFileTest, DataPathThatIsADirectory) {
  fs::create_directories(File());
  Store store(Dir());
  auto snap = store.Load();
  ASSERT_TRUE(snap) << snap.error().message;
  EXPECT_EQ((*snap)->UserDocs.get().size(), 3u);
  // The change cannot reach the disk, so it is refused rather than acknowledged.
  Status s = store.Update([](DataStore& d) { return AddDoc(d, "x"); });
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("rename"), std::string::npos) << s.error().message;
  EXPECT_TRUE(fs::is_directory(File()));
  EXPECT_EQ(Named(Dir(), "data.json"), std::vector<std::string>{"data.json"});
  EXPECT_EQ((*store.Load())->UserDocs.get().size(), 3u);
}

// A path that cannot be examined must not be taken for a missing file, since the store would then
// write the demo dataset over whatever is there. Load and Update report the same stat error, and
// the link stays as it was.
TEST_F(StoreFileTest, PathThatCannotBeExaminedIsAnErrorAndNothingIsWritten) {
  fs::create_directories(Dir());
  fs::create_symlink("data.json", File());  // a link to itself: stat fails with ELOOP
  Store store(Dir());
  auto snap = store.Load();
  ASSERT_FALSE(snap);
  EXPECT_NE(snap.error().message.find("stat " + File()), std::string::npos);
  Status s = store.Update([](DataStore& d) { return AddDoc(d, "x"); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), snap.error());
  EXPECT_TRUE(fs::is_symlink(File()));
  EXPECT_EQ(Named(Dir(), ""), std::vector<std::string>{"data.json"});
}

// A directory cannot be made below a regular file. Reading still works from memory, but a change
// that cannot be stored is refused, so callers are not told that something was saved when it was
// not.
TEST_F(StoreFileTest, DataDirBlockedByARegularFile) {
  WriteFile(tmp_ / "blocker", "x");
  Store store(tmp_ / "blocker/data");
  auto snap = store.Load();
  ASSERT_TRUE(snap) << snap.error().message;  // served from memory
  EXPECT_EQ((*snap)->UserDocs.get().size(), 3u);
  Status s = store.Update([](DataStore& d) { return AddDoc(d, "x"); });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message.starts_with("mkdir " + tmp_.path() + "/blocker"))
      << s.error().message;
  EXPECT_EQ((*store.Load())->UserDocs.get().size(), 3u) << "the cache keeps the old state";
}

TEST(StoreTest, UnwritableDataDirIsReportedByUpdate) {
  // Even root cannot create files in a /proc process directory.
  if (!fs::is_directory("/proc/self")) GTEST_SKIP() << "no /proc";
  Store store("/proc/self");
  auto snap = store.Load();
  ASSERT_TRUE(snap) << snap.error().message;
  Status s = store.Update([](DataStore& d) { return AddDoc(d, "x"); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "data dir not writable: /proc/self");
  models::StorageDiag d = store.Diag();
  EXPECT_FALSE(d.WriteTestOK);
  EXPECT_FALSE(d.DirWritable);
  EXPECT_FALSE(d.OK);
}

TEST_F(StoreFileTest, InvalidUtf8IsReplacedWhereItEntersTheDataset) {
  Store store(Dir());
  ASSERT_TRUE(store.Update([](DataStore& d) {
    // The literal is in two parts because a hex escape takes in as many hex digits as follow it:
    // written together, the "b" would become part of the escape.
    d.Faqs.mut()[0].Name =
        "a\xFF"
        "b";
    models::User u;
    u.VyID = "k\xFE";
    d.Users.mut()["k\xFE"] = u;
    return models::Ok();
  }));
  Snapshot snap = *store.Load();
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(snap->Faqs.get()[0].Name, "a" + fffd + "b");
  // The map key is repaired in the same way as the field inside the record, so a user can still be
  // found under its own id, and the key with the bad byte is gone.
  ASSERT_TRUE(snap->Users.get().contains("k" + fffd));
  EXPECT_EQ(snap->Users.get().at("k" + fffd).VyID, "k" + fffd);
  EXPECT_FALSE(snap->Users.get().contains("k\xFE"));
  EXPECT_NE(ReadFile(File()).find("\"a\\ufffdb\""), std::string::npos);
  // What a fresh store reads from the file is what the cache holds.
  Store fresh(Dir());
  Snapshot read = *fresh.Load();
  EXPECT_EQ(read->Faqs.get(), snap->Faqs.get());
  EXPECT_EQ(read->Users.get(), snap->Users.get());
  EXPECT_TRUE(snap->UserDocs.same(store.Load().value()->UserDocs));
}

// ---- saves through a file system that fails on demand ----

class FaultyFs : public FileSystem {
 public:
  // Decides the fate of a write: nullopt writes normally; otherwise only the first `n` bytes
  // are written and the write fails.
  std::function<std::optional<size_t>(const std::string& path, std::string_view data)> on_write;
  // Makes each rename fail with EBUSY while set. Like the other switches it can be changed between
  // two saves of the same store.
  bool fail_rename = false;
  bool fail_sync_dir = false;

  // A failing write still puts its first n bytes on disk through the real file system, leaving a
  // torn file for the store to deal with. An engaged optional holding 0 means that nothing is
  // written and the write fails, which differs from nullopt. Pieces written through
  // NewWritableFile are not overridden here, so the tests that match ".tmp" count on those writes
  // arriving at this method.
  Status WriteFileSync(const std::string& path, std::string_view data, unsigned mode) override {
    if (on_write) {
      if (auto n = on_write(path, data)) {
        (void)RealFileSystem().WriteFileSync(path, data.substr(0, *n), mode);
        return models::Fail(models::ErrnoError("fsync", path, EIO));
      }
    }
    return RealFileSystem().WriteFileSync(path, data, mode);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    if (fail_rename) return models::Fail(models::ErrnoError("rename", from + " " + to, EBUSY));
    return RealFileSystem().Rename(from, to);
  }
  Status SyncDir(const std::string& dir) override {
    if (fail_sync_dir) return models::Fail(models::ErrnoError("fsync", dir, EIO));
    return RealFileSystem().SyncDir(dir);
  }
};

// The store loads before a test switches any fault on, so each test starts from a saved demo file,
// kept in before_, and a filled cache. A failure can then come only from the save under test.
class StoreFaultTest : public StoreFileTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Load());
    before_ = ReadFile(File());
  }
  Status Change() {
    return store_.Update([](DataStore& d) { return AddDoc(d, "changed"); });
  }
  // Load answers from the cache here, so this shows whether a change whose save failed has leaked
  // into what readers see.
  size_t CachedDocs() { return (*store_.Load())->UserDocs.get().size(); }

  // Declared before store_ because the store is built with it and keeps using it: the faults a
  // test sets later take effect on the next save. Members are destroyed in reverse order, so it
  // also outlives the store.
  FaultyFs fs_;
  Store store_{Dir(), fs_};
  std::string before_;
};

TEST_F(StoreFaultTest, FailedTempWriteLeavesTheFileAndNoTemp) {
  fs_.on_write = [](const std::string& p, std::string_view d) -> std::optional<size_t> {
    // Half of the temporary file reaches the disk before the error. The store must remove that
    // torn file, and data.json is untouched because the rename is not reached.
    if (p.ends_with(".tmp")) return d.size() / 2;
    return std::nullopt;
  };
  Status s = Change();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "fsync " + File() + ".tmp: input/output error");
  EXPECT_EQ(ReadFile(File()), before_);
  EXPECT_EQ(Named(Dir(), ""), std::vector<std::string>{"data.json"});
  EXPECT_EQ(CachedDocs(), 3u);
}

// The directory is synced after the rename, so by then data.json may already hold the new content.
// The test therefore says nothing about the file and checks only that the update reports failure
// and the cache stays at 3 documents.
TEST_F(StoreFaultTest, FailedDirectorySyncIsReported) {
  fs_.fail_sync_dir = true;
  ASSERT_FALSE(Change());
  EXPECT_EQ(CachedDocs(), 3u);
}

// When the rename is refused, the store writes data.json in place instead. The update still
// succeeds, and neither the temporary file nor the backup made for the direct write is left.
TEST_F(StoreFaultTest, FailedRenameFallsBackToADirectWrite) {
  fs_.fail_rename = true;
  ASSERT_TRUE(Change());
  EXPECT_EQ(CachedDocs(), 4u);
  EXPECT_EQ(ReadFile(File()), models::RenderDataFile(**store_.Load()));
  EXPECT_EQ(Named(Dir(), ""), std::vector<std::string>{"data.json"});
}

TEST_F(StoreFaultTest, DirectWriteThatFailsPartWayIsUndone) {
  fs_.fail_rename = true;
  int writes = 0;
  fs_.on_write = [&](const std::string& p, std::string_view d) -> std::optional<size_t> {
    // The counter moves only for writes to data.json itself, thanks to the short circuit. The
    // first, the direct write, stops half way; the second, which puts the old content back, goes
    // through and restores before_.
    if (p == File() && writes++ == 0) return d.size() / 2;  // the direct write only
    return std::nullopt;
  };
  ASSERT_FALSE(Change());
  EXPECT_EQ(ReadFile(File()), before_);
  EXPECT_EQ(Named(Dir(), ""), std::vector<std::string>{"data.json"});
  EXPECT_EQ(CachedDocs(), 3u);
}

TEST_F(StoreFaultTest, OldContentStaysInTheBackupWhenItCannotBePutBack) {
  fs_.fail_rename = true;
  fs_.on_write = [&](const std::string& p, std::string_view d) -> std::optional<size_t> {
    // Here the write that should restore the old content fails as well, so data.json stays torn
    // and the backup is the only whole copy. That is why it has to survive and be named in the
    // log.
    if (p == File()) return d.size() / 3;
    return std::nullopt;
  };
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(Change());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ReadFile(File() + ".bak"), before_);
  EXPECT_NE(log.find(File() + ".bak"), std::string::npos);
  // A second failure keeps that backup rather than copying the torn file over it.
  ASSERT_FALSE(Change());
  EXPECT_EQ(ReadFile(File() + ".bak"), before_);
  // Once a save succeeds the file is whole and the backup goes.
  fs_.on_write = nullptr;
  fs_.fail_rename = false;
  // The two refused changes did not enter the cache, so this save stores the 3 demo documents plus
  // one, not plus three.
  ASSERT_TRUE(Change());
  EXPECT_EQ(Named(Dir(), ""), std::vector<std::string>{"data.json"});
  EXPECT_EQ(CachedDocs(), 4u);
}

TEST_F(StoreFaultTest, NoDirectWriteWithoutABackup) {
  fs_.fail_rename = true;
  fs_.on_write = [&](const std::string& p, std::string_view) -> std::optional<size_t> {
    // Fails the backup with no bytes written. Without a backup the store does not risk writing in
    // place, so it reports the original rename error and data.json keeps its content.
    if (p.ends_with(".bak")) return 0;
    return std::nullopt;
  };
  Status s = Change();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message.starts_with("rename ")) << s.error().message;
  EXPECT_EQ(ReadFile(File()), before_);
  EXPECT_EQ(Named(Dir(), ""), std::vector<std::string>{"data.json"});
}

// The copy of the unreadable content cannot be made, so writing over the file would destroy the
// only trace of it. Load still serves the demo dataset from memory, but Update is refused and the
// file stays as found.
TEST_F(StoreFileTest, UnreadableContentThatCannotBeKeptIsNotOverwritten) {
  Put("{");
  FaultyFs faulty;
  faulty.on_write = [](const std::string& p, std::string_view) -> std::optional<size_t> {
    if (p.find(".unreadable-") != std::string::npos) return 0;
    return std::nullopt;
  };
  Store store(Dir(), faulty);
  ::testing::internal::CaptureStderr();
  auto snap = store.Load();
  EXPECT_FALSE(store.Update([](DataStore& d) { return AddDoc(d, "x"); }));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)->UserDocs.get().size(), 3u);
  EXPECT_EQ(ReadFile(File()), "{");
  EXPECT_EQ(Named(Dir(), ""), std::vector<std::string>{"data.json"});
}

// ---- the order of a save's steps on disk ----

// RecordingFs writes through to the disk and records each step it is asked for: "write" and
// "sync" of a file (closing a file written in pieces syncs it), "rename", and "syncdir".
class RecordingFs : public FileSystem {
 public:
  // The defaulted comparison lets whole step lists be compared at once, and PrintTo is what
  // GoogleTest finds to print a step readably when they differ.
  struct Step {
    std::string op;
    std::string path;
    std::string to;  // a rename's target
    bool operator==(const Step&) const = default;
    friend void PrintTo(const Step& s, std::ostream* os) {
      *os << s.op << " " << s.path << (s.to.empty() ? "" : " " + s.to);
    }
  };
  std::vector<Step> steps;

  // One call both writes and syncs, so it records two steps, which makes it look the same as a
  // file written in pieces and then closed. Steps are recorded before the real call, so a step
  // that fails is still listed.
  Status WriteFileSync(const std::string& path, std::string_view data, unsigned mode) override {
    steps.push_back({"write", path, ""});
    steps.push_back({"sync", path, ""});
    return RealFileSystem().WriteFileSync(path, data, mode);
  }
  // If the file cannot be opened, the error goes back and nothing is recorded. Otherwise the real
  // file is wrapped in one that refers back to this object, which therefore has to outlive it.
  models::Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path,
                                                                unsigned mode) override {
    auto file = RealFileSystem().NewWritableFile(path, mode);
    if (!file) return file;
    return std::make_unique<RecordingFile>(*this, path, std::move(*file));
  }
  Status Rename(const std::string& from, const std::string& to) override {
    steps.push_back({"rename", from, to});
    return RealFileSystem().Rename(from, to);
  }
  Status SyncDir(const std::string& dir) override {
    steps.push_back({"syncdir", dir, ""});
    return RealFileSystem().SyncDir(dir);
  }

 private:
  class RecordingFile : public WritableFile {
   public:
    RecordingFile(RecordingFs& fs, std::string path, std::unique_ptr<WritableFile> file)
        : fs_(fs), path_(std::move(path)), file_(std::move(file)) {}
    Status Append(std::string_view data) override {
      // Pieces of one file record as one write.
      const Step write{"write", path_, ""};
      // Only the latest step is compared, so two appends and a close give one write and one sync,
      // but an append after a sync or after a step on another file is recorded as a new write and
      // would break the expected order.
      if (fs_.steps.empty() || fs_.steps.back() != write) fs_.steps.push_back(write);
      return file_->Append(data);
    }
    Status Close() override {
      fs_.steps.push_back({"sync", path_, ""});
      return file_->Close();
    }

   private:
    RecordingFs& fs_;
    std::string path_;
    std::unique_ptr<WritableFile> file_;
  };
};

// A save of data.json, the first one of the demo dataset as any later one, writes the whole
// content to a temporary file and syncs it before the rename puts it in place, and syncs the
// directory after the rename, so that a crash leaves the old file or the new one, never a
// torn or empty one. (Steps on other files are left out: they may come between.)
TEST_F(StoreFileTest, SavesWriteSyncRenameAndSyncTheDirectoryInThatOrder) {
  RecordingFs fs;
  Store store(Dir(), fs);
  // The cases share one store and run in this order: the first needs a directory without
  // data.json, so that Load writes the demo file, and the others then save changes to it.
  const struct {
    const char* label;
    std::function<bool()> save;
  } cases[] = {
      {"the first demo write", [&] { return store.Load().has_value(); }},
      {"a change",
       [&] { return store.Update([](DataStore& d) { return AddDoc(d, "x"); }).has_value(); }},
      {"another change",
       [&] { return store.Update([](DataStore& d) { return AddDoc(d, "y"); }).has_value(); }},
  };
  const std::string tmp = File() + ".tmp";
  using Step = RecordingFs::Step;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs.steps.clear();
    ASSERT_TRUE(c.save());
    std::vector<Step> data_file;
    // Starts one past the last step. If no rename is recorded, the search below for a directory
    // sync has nothing to look at and the check fails rather than accepting a sync that has no
    // rename before it.
    size_t renamed_at = fs.steps.size();
    for (size_t i = 0; i < fs.steps.size(); ++i) {
      const Step& step = fs.steps[i];
      // A rename is recorded under its source, the temporary name, so this filter keeps it
      // together with the writes. A direct write to data.json would also pass the filter and make
      // the comparison below fail.
      if (step.path != tmp && step.path != File()) continue;
      data_file.push_back(step);
      if (step.op == "rename") renamed_at = i;
    }
    EXPECT_EQ(data_file,
              (std::vector<Step>{{"write", tmp, ""}, {"sync", tmp, ""}, {"rename", tmp, File()}}));
    bool dir_synced = false;
    for (size_t i = renamed_at; i < fs.steps.size(); ++i) {
      dir_synced = dir_synced || fs.steps[i] == Step{"syncdir", Dir(), ""};
    }
    EXPECT_TRUE(dir_synced) << "the directory is not synced after the rename";
  }
  EXPECT_EQ(ReadFile(File()), models::RenderDataFile(**store.Load()));
}

// ---- writes that can be left out, and groups of updates saved together ----

// Inode, size and modification time: a rewrite changes at least the inode.
struct Identity {
  ino_t ino;
  off_t size;
  int64_t mtime_ns;
  bool operator==(const Identity&) const = default;
};
Identity IdentityOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Widens the seconds to 64 bits before multiplying, so the time in nanoseconds does not overflow
  // where time_t is narrower: 1 second and 5 nanoseconds become 1000000005.
  return {st.st_ino, st.st_size, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

TEST_F(StoreFaultTest, UpdateThatChangesNothingWritesNothing) {
  struct Case {
    const char* name;
    std::function<Status(DataStore&)> fn;
    bool saves;
  };
  // The cases run one after another on the same store, so each starts from what the one before it
  // saved.
  const Case cases[] = {
      {"does nothing", [](DataStore&) { return models::Ok(); }, false},
      {"only reads",
       [](DataStore& d) { return d.Users.get().empty() ? models::Ok() : models::Ok(); }, false},
      {"moves a counter and back",
       [](DataStore& d) {
         ++d.NextDocID;
         --d.NextDocID;
         return models::Ok();
       },
       false},
      {"moves a counter",
       [](DataStore& d) {
         ++d.NextTypeID;
         return models::Ok();
       },
       true},
      {"takes a collection for writing",
       [](DataStore& d) {
         d.Faqs.mut();
         return models::Ok();
       },
       false},
      {"changes a record and changes it back",
       [](DataStore& d) {
         // Flipping the flag twice restores its value though the record was taken for writing both
         // times. No save may follow, so the store has to compare contents and cannot go by what
         // was touched.
         d.UserDocs.mut().Mutable(0).IsDeleted ^= 1;
         d.UserDocs.mut().Mutable(0).IsDeleted ^= 1;
         return models::Ok();
       },
       false},
      {"changes a record",
       [](DataStore& d) {
         d.UserDocs.mut().Mutable(0).IsDeleted ^= 1;
         return models::Ok();
       },
       true},
  };
  int temp_writes = 0;
  // Lets each write through and only counts the temporary files, of which a full save makes one.
  // The count is reset for each case.
  fs_.on_write = [&](const std::string& p, std::string_view) -> std::optional<size_t> {
    if (p.ends_with(".tmp")) ++temp_writes;
    return std::nullopt;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Identity before = IdentityOf(File());
    temp_writes = 0;
    ASSERT_TRUE(store_.Update(c.fn));
    EXPECT_EQ(temp_writes, c.saves ? 1 : 0);
    EXPECT_EQ(IdentityOf(File()) == before, !c.saves);
    EXPECT_EQ(ReadFile(File()), models::RenderDataFile(**store_.Load()));
  }
}

// The events an update records are kept exactly when its change is stored, by a journal line
// or a full save: not when nothing is written, nor when the save fails.
TEST_F(StoreFaultTest, EventsAreKeptOnlyWithTheStoredChange) {
  struct Case {
    const char* name;
    std::function<void(DataStore&)> change;
    bool fail_save;
    int64_t kept;
  };
  const Case cases[] = {
      {"changes nothing", [](DataStore&) {}, false, 0},
      {"signs in (a journal line)",
       [](DataStore& d) {
         d.Sessions.mut()["tok"] = {"900001", "student"};
       },
       false, 1},
      {"adds a document (a full save)", [](DataStore& d) { (void)AddDoc(d, "kept"); }, false, 1},
      {"adds a document, the save fails", [](DataStore& d) { (void)AddDoc(d, "lost"); }, true, 0},
  };
  int64_t total = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the last case turns the fault on. The store is shared by all cases, so the stored
    // events add up and the expected totals are 0, 1, 2 and 2.
    fs_.fail_sync_dir = c.fail_save;
    models::AuditLog log({"1", "admin", "test"});
    Status s = store_.Update(
        [&](DataStore& d) {
          // The event is added before the change, and also in the case that changes nothing, so
          // whether it is kept depends on the save alone.
          log.Add("document.add", "document", "1", "900001");
          c.change(d);
          return models::Ok();
        },
        &log);
    EXPECT_EQ(s.has_value(), !c.fail_save);
    total += c.kept;
    auto page = store_.Events({}, 0, 100);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total, total);
  }
}

TEST_F(StoreFileTest, FileChangedBehindTheStoreIsRewrittenEvenWithoutChange) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"written over in place", [&] { WriteFile(File(), "{}"); }},
      {"replaced by another file of the same size",
       [&] {
         // The bytes and the size stay the same and only the file is another one, so comparing
         // contents would miss the change; the store has to notice that this is not the file it
         // wrote.
         const std::string same = ReadFile(File());
         WriteFile(File() + ".other", same);
         fs::rename(File() + ".other", File());
       }},
      {"removed", [&] { fs::remove(File()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir());
    Store store(Dir());
    ASSERT_TRUE(store.Load());
    const std::string mine = ReadFile(File());
    c.change();
    // A removed file has no identity to read, so an all-zero one stands in for it and differs from
    // that of the rewritten file.
    const Identity changed = Exists(File()) ? IdentityOf(File()) : Identity{};
    ASSERT_TRUE(store.Update([](DataStore&) { return models::Ok(); }));
    EXPECT_EQ(ReadFile(File()), mine) << "the store's dataset wins, as with any save";
    EXPECT_NE(IdentityOf(File()), changed);
    // Now it is ours again: the next unchanged update leaves it alone.
    const Identity rewritten = IdentityOf(File());
    ASSERT_TRUE(store.Update([](DataStore&) { return models::Ok(); }));
    EXPECT_EQ(IdentityOf(File()), rewritten);
  }
}

TEST_F(StoreFileTest, UnchangedFirstUpdateStillWritesTheDemoFile) {
  // No file yet: the demo dataset is not on disk, so even an update that changes nothing
  // writes it, as a first save always did.
  Store store(Dir());
  ASSERT_TRUE(store.Update([](DataStore&) { return models::Ok(); }));
  EXPECT_EQ(ReadFile(File()), kDemoFile);
}

TEST_F(StoreFileTest, MissingListStaysNullUntilSomethingIsAdded) {
  // data.json after a sign-in on a file without the catalogue, FAQ and document lists, with
  // the given FAQ counter and list.
  auto file_with = [](const char* next_faq_id, const char* faqs) {
    // Builds the expected file in full, down to the indentation, with only the FAQ counter and the
    // FAQ list left open. Members the input did not give for the user appear with empty or zero
    // values.
    return std::string(R"({
  "next_type_id": 0,
  "next_doc_id": 1,
  "next_faq_id": )") +
           next_faq_id + R"(,
  "user_doc_types": null,
  "users": {
    "900001": {
      "vy_id": "900001",
      "code": "",
      "tutor": "",
      "admin": "",
      "faculty": "",
      "points": 0,
      "isPublished": "1",
      "isPublic": "",
      "img": ""
    }
  },
  "user_docs": null,
  "faqs": )" +
           faqs +
           R"(,
  "ext": null,
  "sessions": {
    "token": {
      "vy_id": "900001",
      "login": "student"
    }
  }
})";
  };
  // The edits of an entry that does not exist, as the handlers make them: each takes its
  // list for writing, finds nothing and adds nothing.
  auto mark_deleted = [](auto& list, int64_t id) {
    auto& items = list.mut();
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].ID == id) {
        // The document list is changed through Mutable, and the other lists by plain indexing. The
        // requires test chooses the branch for each list type at compile time, which works because
        // the lambda is generic. The search itself only reads, so Mutable is called just for a
        // matching entry.
        if constexpr (requires { items.Mutable(i); }) {
          items.Mutable(i).IsDeleted = 1;
        } else {
          items[i].IsDeleted = 1;
        }
      }
    }
  };
  struct Case {
    const char* name;
    std::function<Status(DataStore&)> fn;
    const char* next_faq_id;  // the file's members afterwards
    const char* faqs;
  };
  const Case cases[] = {
      {"FAQ delete of a missing entry",
       [&](DataStore& d) {
         mark_deleted(d.Faqs, 3);
         return models::Ok();
       },
       "0", "null"},
      {"FAQ update of a missing entry",
       [](DataStore& d) {
         for (models::Faq& f : d.Faqs.mut()) {
           if (f.ID == 3) f.Name = "edited";
         }
         return models::Ok();
       },
       "0", "null"},
      {"achievement type delete of a missing entry",
       [&](DataStore& d) {
         mark_deleted(d.UserDocTypes, 3);
         return models::Ok();
       },
       "0", "null"},
      {"achievement type update of a missing entry",
       [](DataStore& d) {
         for (models::DocType& t : d.UserDocTypes.mut()) {
           if (t.ID == 3) t.Value = 5;
         }
         return models::Ok();
       },
       "0", "null"},
      {"document delete of a missing entry",
       [&](DataStore& d) {
         mark_deleted(d.UserDocs, 3);
         return models::Ok();
       },
       "0", "null"},
      {"FAQ create",
       [](DataStore& d) {
         // The post-increment gives the new entry the old counter value, so the id is 0 and the
         // saved counter 1. Adding an entry is what turns the null list into an array.
         d.Faqs.mut().push_back({d.NextFaqID++, 2, "Q", "A", 0});
         return models::Ok();
       },
       "1", R"([
    {
      "id": 0,
      "order": 2,
      "name": "Q",
      "value": "A",
      "isDeleted": 0
    }
  ])"},
  };
  // In the first pass an update that changes nothing may leave the file alone, which could hide a
  // list that turned from null to empty in memory. The second pass forces a save, so such a list
  // would show up in the file as [].
  for (const bool replaced : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (replaced ? ", file replaced behind the store" : ""));
      fs::remove_all(Dir());
      Put(R"({"users":{"900001":{"vy_id":"900001","isPublished":"1"}}})");
      Store store(Dir());
      // A sign-in with a counter moved: a save of data.json (not of the session journal
      // alone) that writes the missing lists as null.
      ASSERT_TRUE(store.Update([](DataStore& d) {
        d.Sessions.mut()["token"] = {"900001", "student"};
        d.NextDocID = 1;
        return models::Ok();
      }));
      const std::string signed_in = ReadFile(File());
      ASSERT_EQ(signed_in, file_with("0", "null"));
      if (replaced) {
        // The same bytes in another file: not the one the store wrote, so the next update
        // saves even when it changes nothing.
        WriteFile(File() + ".other", signed_in);
        fs::rename(File() + ".other", File());
      }

      ASSERT_TRUE(store.Update(c.fn));
      EXPECT_EQ(ReadFile(File()), file_with(c.next_faq_id, c.faqs));
      EXPECT_EQ(models::RenderDataFile(**store.Load()), ReadFile(File())) << "the cache agrees";
    }
  }
}

// ---- documents by user ----

TEST_F(StoreFileTest, DocumentsOfAUserThroughTheChunkIndexes) {
  Store store(Dir());
  // Enough documents for several chunks, so that a change leaves most indexes shared.
  ASSERT_TRUE(store.Update([](DataStore& d) {
    // The remainders spread owners, links and deletions independently: every third document
    // belongs to the same user, every seventh has the link and every fifth is deleted. Among
    // these, i = 0 has the link but is deleted, so the first live one is i = 7, owned by 900002;
    // when that user is skipped it is i = 14, owned by 900003.
    for (int i = 0; i < 2500; ++i) {
      d.UserDocs.mut().push_back({d.NextDocID++, std::to_string(900001 + i % 3),
                                  "n" + std::to_string(i), "", "", 1,
                                  i % 7 == 0 ? "shared.pdf" : "", i % 5 == 0});
    }
    return models::Ok();
  }));
  // A plain walk over the documents serves as the reference for the indexed lookup. It counts
  // deleted documents too, and the order of the ids matters in the comparison.
  auto scan = [](const DataStore& d, const std::string& id) {
    std::vector<int64_t> ids;
    for (const models::UserDoc& doc : d.UserDocs.get()) {
      if (doc.VyID == id) ids.push_back(doc.ID);
    }
    return ids;
  };
  auto each = [](const DataStore& d, const std::string& id) {
    std::vector<int64_t> ids;
    portfolio::ForEachDocOf(d.UserDocs, id,
                            [&](const models::UserDoc& doc) { ids.push_back(doc.ID); });
    return ids;
  };
  // The reference for FirstLiveDocLinking: the first document in list order that is not deleted,
  // has the link and belongs to someone other than the skipped user, or -1 if there is none.
  auto first_linker = [](const DataStore& d, std::string_view skip) -> int64_t {
    for (const models::UserDoc& doc : d.UserDocs.get()) {
      if (doc.IsDeleted == 0 && doc.VyID != skip && doc.LinkURL == "shared.pdf") return doc.ID;
    }
    return -1;
  };
  auto check = [&](const DataStore& d) {
    for (const std::string id : {"900001", "900002", "900003", "nobody", ""}) {
      EXPECT_EQ(each(d, id), scan(d, id)) << id;
      const std::string_view skip = id;
      const models::UserDoc* doc = portfolio::FirstLiveDocLinking(d.UserDocs, "shared.pdf", &skip);
      EXPECT_EQ(doc == nullptr ? -1 : doc->ID, first_linker(d, id)) << id;
    }
  };

  Snapshot before = *store.Load();
  check(*before);
  // Refers into the snapshot held by before, which stays alive to the end of the test, so the old
  // chunks can be compared with the new ones by address.
  const auto& chunks = before->UserDocs->chunks();
  // The update below changes the first chunk and appends at the end, so at least three chunks are
  // needed for chunk 1 to be one that neither change touches.
  ASSERT_GE(chunks.size(), 3u);
  ASSERT_NE(chunks.front()->derived.load(), nullptr) << "a lookup keeps its index";

  ASSERT_TRUE(store.Update([&](DataStore& d) {
    d.UserDocs.mut().Mutable(0).IsDeleted = 1;  // the first chunk changes
    AddDoc(d, "added");
    // Runs the lookups on the dataset while it is being changed: the indexes built for the old
    // snapshot must not answer for chunks that now differ.
    check(d);
    return models::Ok();
  }));
  Snapshot after = *store.Load();
  check(*after);
  EXPECT_EQ(after->UserDocs->chunks()[1]->derived.load(), chunks[1]->derived.load())
      << "an unchanged chunk shares its index";
  EXPECT_NE(after->UserDocs->chunks()[0], chunks[0]);
  // The count grows by exactly one for the added document. Marking a document as deleted does not
  // lower it, since ForEachDocOf visits deleted ones as well.
  EXPECT_EQ(each(*after, "900001").size(), each(*before, "900001").size() + 1);
}

// ---- diagnosis and installation ----

TEST_F(StoreFileTest, DiagCases) {
  // FileWritable is also expected to be true when there is no regular data file, as long as the
  // directory takes writes. A directory named data.json does not count as an existing file.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool write_test_ok, dir_writable, file_exists, file_writable;
  };
  const Case cases[] = {
      {"missing directory that can be made", [] {}, true, true, false, true},
      {"writable data file", [&] { Put("{}"); }, true, true, true, true},
      {"directory named data.json", [&] { fs::create_directories(File()); }, true, true, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir());
    c.prepare();
    Store store(Dir());
    models::StorageDiag d = store.Diag();
    EXPECT_EQ(d.Dir, Dir());
    EXPECT_EQ(d.File, File());
    EXPECT_EQ(d.WriteTestOK, c.write_test_ok);
    EXPECT_EQ(d.DirWritable, c.dir_writable);
    EXPECT_EQ(d.FileExists, c.file_exists);
    EXPECT_EQ(d.FileWritable, c.file_writable);
    EXPECT_EQ(d.OK, c.write_test_ok);
    // The diagnosis creates the data directory if it is missing, as in the first case, and removes
    // the probe file that it writes there.
    EXPECT_TRUE(fs::is_directory(Dir()));
    EXPECT_FALSE(Exists(Dir() + "/" + kProbeFileName));
    EXPECT_FALSE(d.ConfigStorageDir.has_value());
  }
}

TEST_F(StoreFileTest, DiagOfBlockedDirectory) {
  WriteFile(tmp_ / "blocker", "x");
  Store store(tmp_ / "blocker/data");
  models::StorageDiag d = store.Diag();
  EXPECT_FALSE(d.WriteTestOK);
  EXPECT_FALSE(d.DirWritable);
  EXPECT_FALSE(d.FileExists);
  EXPECT_FALSE(d.FileWritable);
  EXPECT_FALSE(d.OK);
}

TEST_F(StoreFileTest, DiagOfReadOnlyDataFile) {
  if (test_support::RunningAsRoot()) GTEST_SKIP() << "root may write a read-only file";
  Put("{}");
  fs::permissions(File(), fs::perms::owner_read);
  models::StorageDiag d = Store(Dir()).Diag();
  EXPECT_TRUE(d.FileExists);
  EXPECT_FALSE(d.FileWritable);
  // OK follows the write test of the directory and not the mode of the data file. Replacing a file
  // by rename needs write permission on the directory only, so a read-only data.json does not
  // count against it.
  EXPECT_TRUE(d.OK);
}

TEST_F(StoreFileTest, InstallTwiceGivesTheDemoDataset) {
  Store store(Dir());
  // Puts in a session, an ext entry and a document, so that the first round shows Install
  // discarding them and the second shows it repeating cleanly on a fresh installation.
  ASSERT_TRUE(store.Update([](DataStore& d) {
    d.Sessions.mut()["tok"] = {"900001", "student"};
    d.Ext.mut().push_back({"900001", "selfportfolio", "900001", "0123456789ab", ""});
    return AddDoc(d, "gone");
  }));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    InstallReport r = store.Install();
    ASSERT_FALSE(r.error.has_value()) << r.error->message;
    // The directory step is listed on both rounds, although the directory already exists by then.
    EXPECT_EQ(r.steps, (std::vector<std::string>{"mkdir data: " + Dir(), "data.json initialized"}));
    EXPECT_TRUE(r.ok);
    ASSERT_TRUE(r.storage.has_value());
    EXPECT_TRUE(r.storage->FileExists);
    EXPECT_EQ(ReadFile(File()), kDemoFile);
    EXPECT_EQ(ReadFile(Dir() + "/.htaccess"), "Deny from all\n");
    // The full listing shows that installing leaves no temporary, backup, probe or journal file
    // behind.
    EXPECT_EQ(Named(Dir(), ""), (std::vector<std::string>{".htaccess", "data.json"}));
    Snapshot snap = *store.Load();
    EXPECT_EQ(snap->UserDocs.get().size(), 3u);
    EXPECT_TRUE(snap->Sessions.get().empty());
    EXPECT_TRUE(snap->Ext.get().empty());
  }
}

// The steps tell how far an installation got: none when the directory cannot be made, and just the
// directory step when it exists but takes no files. In both cases the error is set and no storage
// diagnosis is attached.
TEST_F(StoreFileTest, InstallFailures) {
  WriteFile(tmp_ / "blocker", "x");
  InstallReport blocked = Store(tmp_ / "blocker/data").Install();
  EXPECT_TRUE(blocked.steps.empty());
  ASSERT_TRUE(blocked.error.has_value());
  EXPECT_FALSE(blocked.storage.has_value());

  // Returns instead of skipping, because the first half has already been checked and GTEST_SKIP
  // would report the whole test as skipped.
  if (!fs::is_directory("/proc/self")) return;
  InstallReport unwritable = Store("/proc/self").Install();
  EXPECT_EQ(unwritable.steps, std::vector<std::string>{"mkdir data: /proc/self"});
  EXPECT_FALSE(unwritable.ok);
  ASSERT_TRUE(unwritable.error.has_value());
  EXPECT_EQ(unwritable.error->message, "data dir not writable: /proc/self");
  EXPECT_FALSE(unwritable.storage.has_value());
}

}  // namespace
}  // namespace meritbook::storage
