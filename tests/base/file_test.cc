// Whole-file reading, file replacement and temporary files, on real files in a temporary
// directory.
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/testutil.h"

namespace meritbook::base {
namespace {

using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// CreateIn makes a TempFile with $TMPDIR set to `dir`, and puts $TMPDIR back.
FileResult<TempFile> CreateIn(const std::string& dir) {
  const char* old = std::getenv("TMPDIR");
  const std::string kept = old != nullptr ? old : "";
  ::setenv("TMPDIR", dir.c_str(), 1);
  FileResult<TempFile> made = TempFile::Create("meritbook-test-");
  if (old != nullptr) {
    ::setenv("TMPDIR", kept.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  return made;
}

// Sizes around the read's first block (the file's size and 64 KiB spare), where a read that
// stops one block early or one late would show.
TEST(ReadWholeFileTest, ReadsEveryByteOfFilesOfEverySize) {
  TempDir dir;
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{3 << 20}}) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    const std::string path = dir / ("f" + std::to_string(size));
    WriteFile(path, data);
    FileResult<std::string> got = ReadWholeFile(path);
    ASSERT_TRUE(got) << size;
    EXPECT_TRUE(*got == data) << size;

    // From the start whatever the position, which stays where it was.
    ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const off_t at = static_cast<off_t>(size / 2);
    ASSERT_EQ(::lseek(fd.get(), at, SEEK_SET), at);
    got = ReadWholeFd(fd.get(), path);
    ASSERT_TRUE(got) << size;
    EXPECT_TRUE(*got == data) << size;
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), at);
  }
}

// A FIFO has no size and cannot be read by position: a configuration given as one still
// reads whole.
TEST(ReadWholeFileTest, ReadsAFifo) {
  TempDir dir;
  const std::string path = dir / "fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const std::string data(100000, 'y');
  std::thread writer([&] { WriteFile(path, data); });
  FileResult<std::string> got = ReadWholeFile(path);
  writer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), data.size());
}

TEST(ReadWholeFileTest, ErrorsNameTheCallAndThePath) {
  TempDir dir;
  const struct {
    std::string path;
    const char* op;
    int err;
  } cases[] = {
      {dir / "missing", "open", ENOENT},
      {dir.path(), "read", EISDIR},
  };
  for (const auto& c : cases) {
    FileResult<std::string> got = ReadWholeFile(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().op, c.op) << c.path;
    EXPECT_EQ(got.error().path, c.path);
    EXPECT_EQ(got.error().err, c.err) << c.path;
  }
}

TEST(FileReplacementTest, CommitPutsTheNewContentInPlaceWhole) {
  TempDir dir;
  const std::string path = dir / "data.json";
  WriteFile(path, "old");
  auto out = FileReplacement::Begin(path, 0640);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->Append("new "));
  EXPECT_EQ(ReadFile(path), "old");  // readers see the old file until the rename
  ASSERT_TRUE(out->Append("content"));
  ASSERT_TRUE(out->Commit());
  EXPECT_EQ(ReadFile(path), "new content");
  EXPECT_FALSE(Exists(path + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
}

TEST(FileReplacementTest, AnUncommittedReplacementLeavesTheOldFile) {
  TempDir dir;
  const std::string path = dir / "data.json";
  WriteFile(path, "old");
  {
    auto out = FileReplacement::Begin(path, 0664);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->Append("half"));
    EXPECT_TRUE(Exists(path + ".tmp"));
  }
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_FALSE(Exists(path + ".tmp"));
}

TEST(FileReplacementTest, FailuresNameTheCallAndThePath) {
  TempDir dir;
  // No folder to write in.
  auto out = FileReplacement::Begin(dir / "missing/data.json", 0664);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().op, "open");
  EXPECT_EQ(out.error().path, dir / "missing/data.json.tmp");
  EXPECT_EQ(out.error().err, ENOENT);

  // A directory in the way of the rename: the temporary file goes.
  const std::string path = dir / "taken";
  ASSERT_EQ(::mkdir(path.c_str(), 0775), 0);
  {
    auto blocked = FileReplacement::Begin(path, 0664);
    ASSERT_TRUE(blocked);
    ASSERT_TRUE(blocked->Append("x"));
    FileResult<void> committed = blocked->Commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().op, "rename");
    EXPECT_EQ(committed.error().path, path);
    EXPECT_EQ(committed.error().err, EISDIR);
  }
  EXPECT_FALSE(Exists(path + ".tmp"));
}

TEST(TempFileTest, TheNameGoesWithTheObjectAndTheContentWithTheDescriptor) {
  TempDir dir;
  FileResult<TempFile> made = CreateIn(dir.path());
  ASSERT_TRUE(made);
  const std::string name = made->path();
  EXPECT_EQ(name.rfind(dir / "meritbook-test-", 0), 0u) << name;
  EXPECT_EQ(name.size(), (dir / "meritbook-test-").size() + 6);
  struct stat st {};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // private whatever the umask

  ASSERT_EQ(::write(made->fd().get(), "kept", 4), 4);
  TempFile moved = std::move(*made);
  EXPECT_EQ(made->path(), "");
  made->Remove();  // a moved-from file holds nothing to remove
  EXPECT_TRUE(Exists(name));
  ScopedFd fd(moved.fd().release());
  moved = TempFile();
  EXPECT_FALSE(Exists(name));
  char buf[8];
  EXPECT_EQ(::pread(fd.get(), buf, sizeof buf, 0), 4);  // the released descriptor keeps it

  FileResult<TempFile> failed = CreateIn(dir / "missing");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().op, "mkstemp");
  EXPECT_EQ(failed.error().path.rfind(dir / "missing/meritbook-test-", 0), 0u)
      << failed.error().path;
  EXPECT_EQ(failed.error().err, ENOENT);
}

}  // namespace
}  // namespace meritbook::base
