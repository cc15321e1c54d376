#include "storage/utf8_repair.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace meritbook::storage
