#include "storage/utf8_repair.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/codec.h"

namespace meritbook::storage {
namespace {

using models::DataStore;

// Bad gives a text with a stray byte, different per call site.
std::string Bad(const char* text) { return std::string(text) + "\xFF"; }

// Changed gives a dataset whose every collection differs from `base`, with an invalid byte
// in every text field of every kind of record and in the map keys.
DataStore Changed(const DataStore& base) {
  DataStore d = base;
  d.UserDocTypes.mut().push_back({.ID = 1, .Name = Bad("type")});
  d.Users.mut()[Bad("user")] = {
      .VyID = Bad("id"),
      .VyFio = Bad("fio"),
      .Code = Bad("code"),
      .Tutor = Bad("tutor"),
      .Admin = Bad("admin"),
      .Faculty = Bad("faculty"),
      .VyLvl = Bad("lvl"),
      .VyForm = Bad("form"),
      .VyFaculty = Bad("vyfac"),
      .VyCurs = Bad("curs"),
      .VyGt = Bad("gt"),
      .VyGtName = Bad("gtname"),
      .Points = 3,
      .IsPublished = Bad("pub"),
      .IsPublic = Bad("public"),
      .Img = Bad("img"),
  };
  d.UserDocs.mut().push_back({.ID = 1,
                              .VyID = Bad("owner"),
                              .Name = Bad("name"),
                              .Desc = Bad("desc"),
                              .Date = Bad("date"),
                              .LinkURL = Bad("link")});
  d.Faqs.mut().push_back({.ID = 1, .Name = Bad("question"), .Value = Bad("answer")});
  d.Ext.mut().push_back({.VyID = Bad("ext"),
                         .Type = Bad("type"),
                         .Value = Bad("value"),
                         .Code = Bad("code"),
                         .CreatedAt = Bad("at")});
  d.Sessions.mut()[Bad("token")] = {.VyID = Bad("sid"), .Login = Bad("login")};
  return d;
}

TEST(RepairChangedTextsTest, RepairedDatasetIsWhatTheFileReadsBack) {
  const DataStore base;
  DataStore d = Changed(base);
  RepairChangedTexts(d, base);
  auto read = models::ParseDataFile(models::RenderDataFile(d));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(d.UserDocTypes.get(), read->UserDocTypes.get());
  EXPECT_EQ(d.Users.get(), read->Users.get());
  EXPECT_EQ(d.UserDocs.get(), read->UserDocs.get());
  EXPECT_EQ(d.Faqs.get(), read->Faqs.get());
  EXPECT_EQ(d.Ext.get(), read->Ext.get());
  EXPECT_EQ(d.Sessions.get(), read->Sessions.get());
  EXPECT_EQ(d.Users.get().begin()->first, "user\xEF\xBF\xBD");
}

TEST(RepairChangedTextsTest, LeavesSharedAndValidCollectionsAlone) {
  // The stored dataset itself holds invalid bytes: collections still shared with it are
  // not looked at, however they read.
  const DataStore base = Changed(DataStore{});
  DataStore d = base;
  d.Faqs.mut() = {{.ID = 1, .Name = "valid", .Value = "too"}};
  const models::Shared<std::vector<models::Faq>> faqs = d.Faqs;
  RepairChangedTexts(d, base);
  EXPECT_TRUE(d.Faqs.same(faqs)) << "a changed collection with nothing to repair is not copied";
  EXPECT_TRUE(d.Users.same(base.Users));
  EXPECT_TRUE(d.UserDocs.same(base.UserDocs));
  EXPECT_EQ(d.UserDocs.get()[0].Name, Bad("name"));
}

// In collections of many chunks, a change's new chunks are told from those it shares with
// the stored dataset wherever they fall: at the start, between shared ones, at the end,
// after a chunk split in two or one removed.
TEST(RepairChangedTextsTest, FindsNewChunksAmongManySharedOnes) {
  DataStore base;
  auto key = [](int i) { return std::to_string(100000 + i); };
  for (int i = 0; i < 400; i += 2) base.Sessions.mut()[key(i)] = {.VyID = "1", .Login = "a"};
  models::UserDoc doc;
  doc.Name = "doc";
  for (int i = 0; i < 3000; ++i) base.UserDocs.mut().push_back(doc);
  const struct {
    const char* name;
    std::vector<int> added;  // sessions added with a bad text
    std::vector<int> erased;
  } cases[] = {
      {"first chunk", {1}, {}},
      {"a middle chunk", {201}, {}},
      {"last chunk", {399}, {}},
      {"after every key", {1001}, {}},
      {"several chunks, one split", {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 201, 399}, {}},
      {"beside a removed chunk", {251}, {200, 202, 204, 206, 208, 210, 212, 214, 216, 218}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataStore d = base;
    for (int i : c.erased) d.Sessions.mut().erase(key(i));
    for (int i : c.added) d.Sessions.mut()[key(i)] = {.VyID = Bad("id"), .Login = "b"};
    d.UserDocs.mut().Mutable(1500).Name = Bad("doc");
    RepairChangedTexts(d, base);
    for (int i : c.added) EXPECT_EQ(d.Sessions.get().at(key(i)).VyID, "id\xEF\xBF\xBD") << i;
    EXPECT_EQ(d.UserDocs.get()[1500].Name, "doc\xEF\xBF\xBD");
    EXPECT_EQ(d.Sessions.get().size(),
              base.Sessions.get().size() + c.added.size() - c.erased.size());
  }
}

}  // namespace
}  // namespace meritbook::storage
