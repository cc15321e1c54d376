// Compressed replies through real sockets: the rating list of a dataset large enough to be
// compressed, asked for with and without gzip on one keep-alive connection; a refused gzip,
// HEAD, a small reply and a file download are sent as they are.
#include <libdeflate.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/gunzip.h"
#include "models/codec.h"
#include "portfolio/seed.h"
#include "support/loopback_fixture.h"

namespace meritbook::test_support {
namespace {

constexpr char kRating[] = "/export/get-students.php";

// VaryNamesAcceptEncoding tells whether the reply's Vary names Accept-Encoding (beside Origin,
// which the cross-origin layer names).
bool VaryNamesAcceptEncoding(const Reply& r) {
  std::optional<std::string> vary = r.Header("Vary");
  if (!vary) return false;
  std::string lower;
  for (char c : *vary) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("accept-encoding") != std::string::npos;
}

// WithHeader inserts one header field into a request built by HttpRequest.
std::string WithHeader(std::string request, const std::string& field) {
  request.insert(request.find("\r\n") + 2, field + "\r\n");
  return request;
}

// CompressionTest serves 80 published students (a rating list of some KiB) and one text file
// recorded as the first student's proof.
class CompressionTest : public LoopbackTest {
 protected:
  static constexpr char kProof[] = "proof.txt";

  void Configure(config::Config& cfg) override {
    models::DataStore d = portfolio::SeedData();
    std::map<std::string, models::User> users;
    for (int i = 1; i <= 80; ++i) {
      const std::string id = std::to_string(900000 + i);
      users.emplace(id, models::User{.VyID = id,
                                     .VyFio = "Студент Номер " + id,
                                     .Code = "0",
                                     .Tutor = "0",
                                     .Admin = "0",
                                     .Faculty = "0",
                                     .VyLvl = "1",
                                     .VyForm = "1",
                                     .VyFaculty = "8",
                                     .VyCurs = "2",
                                     .VyGt = "101",
                                     .VyGtName = "09.03.01 ИВТ — ПО СВТ",
                                     .Points = i,
                                     .IsPublished = "1",
                                     .IsPublic = "1",
                                     .Img = ""});
    }
    d.Users = users;
    d.UserDocs =
        std::vector<models::UserDoc>{{1, "900001", "Proof", "text", "2024-01-02", 1, kProof, 0}};
    d.NextDocID = 2;
    std::filesystem::create_directories(cfg.storage.data_dir);
    WriteFile(cfg.storage.data_dir + "/data.json", models::RenderDataFile(d));
    std::filesystem::create_directories(cfg.static_dir);
    WriteFile(cfg.static_dir + "/" + kProof, ProofText());
  }

  static std::string ProofText() {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "line " + std::to_string(i) + " of the proof\n";
    return s;
  }
};

TEST_F(CompressionTest, RatingListGzipRoundTripsToThePlainBytes) {
  auto c = Connect();
  const std::string post = HttpRequest("POST", kRating, Token());
  auto plain = c->Roundtrip(post);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->status, 200) << plain->body;
  ASSERT_GT(plain->body.size(), 1024u) << "the list must be large enough to be compressed";
  EXPECT_FALSE(plain->Header("Content-Encoding"));
  EXPECT_TRUE(VaryNamesAcceptEncoding(*plain));

  // Twice: the second reply is sent from the gzip form the first one made.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto gz = c->Roundtrip(WithHeader(post, "Accept-Encoding: gzip, deflate, br"));
    ASSERT_TRUE(gz);
    ASSERT_EQ(gz->status, 200);
    EXPECT_EQ(gz->Header("Content-Encoding"), "gzip");
    EXPECT_TRUE(VaryNamesAcceptEncoding(*gz));
    EXPECT_EQ(gz->Header("Content-Type"), plain->Header("Content-Type"));
    EXPECT_LT(gz->body.size(), plain->body.size());
    EXPECT_TRUE(Gunzip(gz->body) == plain->body);
  }
}

// Replies that keep their bytes although the request accepts gzip (or refuses it).
TEST_F(CompressionTest, RefusedHeadSmallAndDownloadAreSentAsTheyAre) {
  auto c = Connect();
  const std::string t = Token();
  auto plain = c->Roundtrip(HttpRequest("POST", kRating, t));
  ASSERT_TRUE(plain && plain->status == 200);

  auto refused =
      c->Roundtrip(WithHeader(HttpRequest("POST", kRating, t), "Accept-Encoding: gzip;q=0"));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->Header("Content-Encoding"));
  EXPECT_TRUE(VaryNamesAcceptEncoding(*refused));
  EXPECT_TRUE(refused->body == plain->body);

  auto head = c->Roundtrip(WithHeader(HttpRequest("HEAD", kRating, t), "Accept-Encoding: gzip"),
                           /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_FALSE(head->Header("Content-Encoding"));
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(plain->body.size()));

  // A reply under 1 KiB keeps its headers and bytes.
  auto small_plain = c->Roundtrip(HttpRequest("GET", "/portfolio/stip.php"));
  auto small =
      c->Roundtrip(WithHeader(HttpRequest("GET", "/portfolio/stip.php"), "Accept-Encoding: gzip"));
  ASSERT_TRUE(small_plain && small);
  EXPECT_EQ(small->status, 200);
  EXPECT_EQ(small->headers.size(), small_plain->headers.size());
  EXPECT_EQ(small->Header("Vary"), small_plain->Header("Vary"));
  EXPECT_FALSE(VaryNamesAcceptEncoding(*small));
  EXPECT_FALSE(small->Header("Content-Encoding"));
  EXPECT_EQ(small->body, small_plain->body);

  // A stored document of a textual type is streamed from its file as it is.
  auto file = c->Roundtrip(
      WithHeader(HttpRequest("GET", std::string("/export/getDocument.php?file=") + kProof, t),
                 "Accept-Encoding: gzip"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200) << file->body;
  EXPECT_FALSE(file->Header("Content-Encoding"));
  EXPECT_EQ(file->body, ProofText());
}

}  // namespace
}  // namespace meritbook::test_support
