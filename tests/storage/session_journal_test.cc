#include "storage/session_journal.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "models/codec.h"
#include "storage/store.h"
#include "support/testutil.h"

namespace meritbook::storage {
namespace {

namespace fs = std::filesystem;
using models::DataStore;
using models::Session;
using models::Status;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

int64_t InodeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return static_cast<int64_t>(st.st_ino);
}

uint32_t CrcOf(const std::string& bytes) { return libdeflate_crc32(0, bytes.data(), bytes.size()); }

class SessionJournalTest : public ::testing::Test {
 protected:
  std::string Dir() const { return tmp_ / "data"; }
  std::string File() const { return tmp_ / "data/data.json"; }
  std::string Journal() const { return tmp_ / "data/sessions.journal"; }

  // The sessions a fresh store on the directory reads: what a restart sees.
  std::vector<std::string> KeysAfterRestart() const {
    Store again(Dir());
    auto snap = again.Load();
    EXPECT_TRUE(snap) << snap.error().message;
    std::vector<std::string> keys;
    if (snap) {
      for (const auto& [k, s] : (*snap)->Sessions.get()) keys.push_back(k + "=" + s.VyID);
    }
    return keys;
  }

  static Status SignIn(Store& store, const std::string& key, const std::string& vy_id) {
    return store.Update([&](DataStore& d) {
      d.Sessions.mut()[key] = Session{vy_id, "login"};
      return models::Ok();
    });
  }
  static Status End(Store& store, const std::string& key) {
    return store.Update([&](DataStore& d) {
      d.Sessions.mut().erase(key);
      return models::Ok();
    });
  }

  TempDir tmp_;
};

// Sessions alone go to the journal and leave data.json as it is; a restart reads them back;
// a change of anything else folds them into data.json.
TEST_F(SessionJournalTest, SessionChangesAreJournalledAndFoldedIntoTheNextSave) {
  Store store(Dir());
  ASSERT_TRUE(store.Load());
  const std::string demo = ReadFile(File());
  const int64_t inode = InodeOf(File());

  ASSERT_TRUE(SignIn(store, "sha256:aa", "900001"));
  ASSERT_TRUE(SignIn(store, "sha256:bb", "900002"));
  ASSERT_TRUE(End(store, "sha256:aa"));
  EXPECT_EQ(ReadFile(File()), demo) << "data.json is not rewritten for sessions";
  EXPECT_EQ(InodeOf(File()), inode);
  const std::string journal = ReadFile(Journal());
  EXPECT_EQ(journal,
            SessionJournalHeadLine(static_cast<int64_t>(demo.size()), CrcOf(demo)) +
                "{\"sessions\":{\"sha256:aa\":{\"vy_id\":\"900001\",\"login\":\"login\"}}}\n"
                "{\"sessions\":{\"sha256:bb\":{\"vy_id\":\"900002\",\"login\":\"login\"}}}\n"
                "{\"sessions\":{},\"ended\":[\"sha256:aa\"]}\n");
  EXPECT_EQ(KeysAfterRestart(), std::vector<std::string>{"sha256:bb=900002"});

  // Anything else saves data.json whole, sessions included.
  ASSERT_TRUE(store.Update([](DataStore& d) {
    ++d.NextFaqID;
    return models::Ok();
  }));
  const std::string saved = ReadFile(File());
  EXPECT_NE(saved.find("sha256:bb"), std::string::npos);
  EXPECT_FALSE(fs::exists(Journal())) << "the folded journal goes";
  EXPECT_EQ(KeysAfterRestart(), std::vector<std::string>{"sha256:bb=900002"});

  // The next session change begins a journal for the new data.json.
  ASSERT_TRUE(End(store, "sha256:bb"));
  EXPECT_EQ(ReadFile(Journal()),
            SessionJournalHeadLine(static_cast<int64_t>(saved.size()), CrcOf(saved)) +
                "{\"sessions\":{},\"ended\":[\"sha256:bb\"]}\n");
  EXPECT_EQ(KeysAfterRestart(), std::vector<std::string>{});
}

// Installing the demo dataset twice writes the same data.json twice: the sessions begun in
// between are gone with the second install, also after a restart.
TEST_F(SessionJournalTest, ASecondInstallEndsTheSessionsBegunSinceTheFirst) {
  Store store(Dir());
  ASSERT_FALSE(store.Install().error);
  const std::string demo = ReadFile(File());
  ASSERT_TRUE(SignIn(store, "sha256:aa", "900001"));
  ASSERT_FALSE(store.Install().error);
  EXPECT_EQ(ReadFile(File()), demo);
  EXPECT_EQ((*store.Load())->Sessions.get().count("sha256:aa"), 0u);
  const std::vector<std::string> demo_sessions = KeysAfterRestart();
  for (const std::string& k : demo_sessions) EXPECT_NE(k, "sha256:aa=900001");
}

// What a crash can leave on disk, and what a restart makes of it.
TEST_F(SessionJournalTest, RestartAfterACrash) {
  DataStore d;
  d.Users = models::UserMap{};
  d.Sessions = models::SessionMap{{"sha256:old", Session{"900001", "a"}}};
  const std::string file = models::RenderDataFile(d);
  const std::string head = SessionJournalHeadLine(static_cast<int64_t>(file.size()), CrcOf(file));
  const std::string add_new =
      "{\"sessions\":{\"sha256:new\":{\"vy_id\":\"900002\",\"login\":\"b\"}}}\n";
  const std::string end_old = "{\"sessions\":{},\"ended\":[\"sha256:old\"]}\n";
  struct Case {
    const char* name;
    std::string journal;  // empty: no journal file
    std::vector<std::string> keys;
    bool next_change_saves_data_json;
  };
  const Case cases[] = {
      {"no journal", "", {"sha256:old=900001"}, false},
      {"whole journal", head + add_new + end_old, {"sha256:new=900002"}, false},
      // A full save landed and the crash came before a new journal was begun: the journal
      // is older than data.json, which holds what it says, and must not undo later changes.
      {"journal of another data file",
       SessionJournalHeadLine(static_cast<int64_t>(file.size()), CrcOf(file) ^ 1) + end_old,
       {"sha256:old=900001"},
       false},
      {"journal of a longer data file",
       SessionJournalHeadLine(static_cast<int64_t>(file.size()) + 1, CrcOf(file)) + end_old,
       {"sha256:old=900001"},
       false},
      {"last change cut short",
       head + add_new + end_old.substr(0, 20),
       {"sha256:new=900002", "sha256:old=900001"},
       true},
      {"unreadable line in the middle",
       head + "{\"sessions\":7}\n" + end_old,
       {"sha256:old=900001"},
       true},
      {"head alone", head, {"sha256:old=900001"}, false},
      {"head cut short", head.substr(0, 10), {"sha256:old=900001"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir());
    fs::create_directories(Dir());
    WriteFile(File(), file);
    if (!c.journal.empty()) WriteFile(Journal(), c.journal);
    EXPECT_EQ(KeysAfterRestart(), c.keys);

    Store store(Dir());
    ASSERT_TRUE(store.Load());
    ASSERT_TRUE(SignIn(store, "sha256:zz", "900003"));
    EXPECT_EQ(ReadFile(File()) != file, c.next_change_saves_data_json);
    std::vector<std::string> after = c.keys;
    after.push_back("sha256:zz=900003");
    EXPECT_EQ(KeysAfterRestart(), after);
  }
}

// A journal that cannot be written costs the change nothing: data.json is saved whole.
TEST_F(SessionJournalTest, FailingJournalFallsBackToAFullSave) {
  struct FailingAppends : FileSystem {
    int appends = 0;
    Status WriteFileSync(const std::string& path, std::string_view data, unsigned mode) override {
      return RealFileSystem().WriteFileSync(path, data, mode);
    }
    Status AppendSync(const std::string& path, std::string_view) override {
      ++appends;
      return models::Fail(models::ErrnoError("write", path, ENOSPC));
    }
    Status Rename(const std::string& from, const std::string& to) override {
      return RealFileSystem().Rename(from, to);
    }
    Status SyncDir(const std::string& dir) override { return RealFileSystem().SyncDir(dir); }
  } failing;
  Store store(Dir(), failing);
  ASSERT_TRUE(store.Load());
  ASSERT_TRUE(SignIn(store, "sha256:aa", "900001"));
  ASSERT_TRUE(SignIn(store, "sha256:bb", "900002"));
  EXPECT_EQ(failing.appends, 2);
  EXPECT_NE(ReadFile(File()).find("sha256:bb"), std::string::npos);
  EXPECT_EQ(KeysAfterRestart(), (std::vector<std::string>{"sha256:aa=900001", "sha256:bb=900002"}));
}

}  // namespace
}  // namespace meritbook::storage
