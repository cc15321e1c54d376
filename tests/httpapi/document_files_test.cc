/*
 * Checks, on a real temporary directory, which file a document name leads to and how an upload
 * directory gets made. The fixture lays out files, directories and symbolic links, then asks
 * ResolveDocumentPath with an uploads root and a static root; the answer is a full path, or an
 * empty string when nothing fits. The case tables hold expected paths relative to the temp dir and
 * join them to it just before comparing. The UploadDir tests do without the fixture and look at
 * the returned path and the permission bits on disk.
 */
#include "httpapi/document_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/testutil.h"

namespace meritbook::httpapi {
namespace {

namespace fs = std::filesystem;
using meritbook::test_support::TempDir;
using meritbook::test_support::WriteFile;

class ResolveDocumentPathTest : public ::testing::Test {
 protected:
  void Put(const std::string& rel) {
    const std::string p = dir_ / rel;
    fs::create_directories(fs::path(p).parent_path());
    WriteFile(p, rel);
  }
  void MkDir(const std::string& rel) { fs::create_directories(dir_ / rel); }
  std::string Resolve(const std::string& name) {
    return ResolveDocumentPath({dir_ / "uploads", dir_ / "static"}, name);
  }

  TempDir dir_;
};

TEST_F(ResolveDocumentPathTest, CandidateOrderAndDirectoriesSkipped) {
  Put("uploads/portfolio_docs/both.pdf");
  Put("uploads/avatars/both.pdf");
  Put("uploads/avatars/face.png");
  Put("uploads/sd/old.pdf");
  Put("static/logo.svg");
  // A directory bearing a document's name sits in the place searched first, so the lookup has to
  // pass over it and go on to the regular file in avatars.
  MkDir("uploads/portfolio_docs/dir.pdf");
  Put("uploads/avatars/dir.pdf");
  MkDir("uploads/portfolio_docs/onlydir");
  Put("data/data.json");  // the data directory is never searched

  struct Case {
    const char* label;
    std::string name;
    std::string want;  // relative to the temp dir, "" for none
  };
  const Case cases[] = {
      {"portfolio_docs before avatars", "both.pdf", "uploads/portfolio_docs/both.pdf"},
      {"avatars", "face.png", "uploads/avatars/face.png"},
      {"sd", "old.pdf", "uploads/sd/old.pdf"},
      {"static last", "logo.svg", "static/logo.svg"},
      {"directory skipped", "dir.pdf", "uploads/avatars/dir.pdf"},
      {"only a directory", "onlydir", ""},
      {"missing", "nothing.pdf", ""},
      {"dot-dot path reduced", "../../../both.pdf", "uploads/portfolio_docs/both.pdf"},
      {"absolute path reduced", "/etc/face.png", "uploads/avatars/face.png"},
      {"absolute path outside", "/etc/passwd", ""},
      {"data dir not searched", "data.json", ""},
      {"dot", ".", ""},
      {"dot-dot", "..", ""},
      {"root", "/", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Resolve(c.name), c.want.empty() ? "" : dir_ / c.want) << c.label;
  }
}

// Symbolic links are followed only as far as they stay inside the directory searched: a link
// planted in the static directory must not serve /etc/passwd.
TEST_F(ResolveDocumentPathTest, FollowsSymlinksOnlyInsideTheDirectorySearched) {
  Put("elsewhere/real.pdf");
  Put("uploads/portfolio_docs/inner/real.pdf");
  Put("static/img/logo-v2.png");
  // These two share their names with links made below in portfolio_docs, which is searched
  // earlier, so a refused link shows up as a fall through to avatars.
  Put("uploads/avatars/outside.pdf");
  Put("uploads/avatars/dangling.pdf");
  MkDir("uploads/sd");
  auto link = [&](const std::string& to, const std::string& at) {
    fs::create_symlink(to, dir_ / at);
  };
  link(dir_ / "elsewhere/real.pdf", "uploads/portfolio_docs/outside.pdf");
  link(dir_ / "nowhere.pdf", "uploads/portfolio_docs/dangling.pdf");
  link(dir_ / "uploads/portfolio_docs/inner/real.pdf", "uploads/portfolio_docs/inside.pdf");
  // A relative target counts from the directory holding the link, so this one leads to
  // uploads/portfolio_docs/inner/real.pdf.
  link("inner/real.pdf", "uploads/portfolio_docs/relative.pdf");
  link("/etc/passwd", "static/passwd");
  // The target exists, so an empty answer for up.pdf comes from leaving static, not from a missing
  // file.
  link("../elsewhere/real.pdf", "static/up.pdf");
  link(dir_ / "uploads/avatars/outside.pdf", "uploads/sd/sideways.pdf");  // another root
  link("img/logo-v2.png", "static/logo.png");
  // A document directory that is itself a link (a volume mounted elsewhere) serves as ever.
  Put("volume/docs/mounted.pdf");
  fs::create_directories(dir_ / "static2");
  fs::create_symlink(dir_ / "volume/docs", dir_ / "static2/docs");

  struct Case {
    const char* label;
    std::string name;
    std::string want;  // relative to the temp dir, "" for none
  };
  const Case cases[] = {
      {"link out of the directory skipped, next candidate found", "outside.pdf",
       "uploads/avatars/outside.pdf"},
      {"dangling link skipped", "dangling.pdf", "uploads/avatars/dangling.pdf"},
      {"absolute link inside followed", "inside.pdf", "uploads/portfolio_docs/inside.pdf"},
      {"relative link inside followed", "relative.pdf", "uploads/portfolio_docs/relative.pdf"},
      {"static link to /etc/passwd refused", "passwd", ""},
      {"static link upwards refused", "up.pdf", ""},
      {"link into another document directory refused", "sideways.pdf", ""},
      {"static link inside followed", "logo.png", "static/logo.png"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Resolve(c.name), c.want.empty() ? "" : dir_ / c.want) << c.label;
  }
  // The answer keeps the path as configured, through the link static2/docs, rather than the
  // resolved volume/docs.
  EXPECT_EQ(ResolveDocumentPath({dir_ / "uploads", dir_ / "static2/docs"}, "mounted.pdf"),
            dir_ / "static2/docs/mounted.pdf");
}

TEST(UploadDir, CreatesMissingParentsWithMode0775) {
  TempDir dir;
  // The umask removes bits from the mode of new directories: under 022, a requested 0775 would end
  // as 0755. It belongs to the whole process, so it is put back right after the call, before an
  // assertion can leave the test.
  const mode_t old = ::umask(0);
  const std::string got = UploadDir(dir / "a/b/uploads/", "avatars");
  ::umask(old);
  EXPECT_EQ(got, dir / "a/b/uploads/avatars");
  struct stat st;
  ASSERT_EQ(::stat(got.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0775u);
  // The topmost created parent gets the same mode as the leaf, not just the last directory.
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0775u);
  // Existing directory: same answer, no error.
  EXPECT_EQ(UploadDir(dir / "a/b/uploads", "avatars"), got);
}

TEST(UploadDir, FileInTheWayIsIgnored) {
  TempDir dir;
  // A regular file where the parent directory should be makes creation impossible; the caller
  // still gets the path it would have had.
  WriteFile(dir / "uploads", "not a directory");
  EXPECT_EQ(UploadDir(dir / "uploads", "portfolio_docs"), dir / "uploads/portfolio_docs");
  EXPECT_FALSE(fs::exists(dir / "uploads/portfolio_docs"));
}

}  // namespace
}  // namespace meritbook::httpapi
