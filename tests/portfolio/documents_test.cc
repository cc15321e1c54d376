/*
 * Pins down two lookups over hand-built datasets: which user a requested file name belongs to, and
 * whether a request may open that document. The owner cases come first, and the access cases build
 * on them, since a name without an owner is refused even to an administrator or with a known code.
 * Each table runs against one const dataset, so no row can influence another. A failing row prints
 * its label and the remaining rows still run.
 */
#include "portfolio/documents.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace meritbook::portfolio {
namespace {

models::UserDoc Doc(int64_t id, std::string vy_id, std::string link, int64_t deleted = 0) {
  models::UserDoc d;
  d.ID = id;
  d.VyID = std::move(vy_id);
  d.LinkURL = std::move(link);
  d.IsDeleted = deleted;
  return d;
}

// Row order is part of the data, because two pairs of rows share a base name. Row 8 separates the
// two ways of finding an owner: its link is 900004_1.pdf but it is deleted, so its user 900006 is
// passed over and the prefix of the name gives 900004.
models::DataStore OwnershipData() {
  models::DataStore d;
  d.UserDocs = std::vector<models::UserDoc>{
      Doc(1, "900001", "900001_1700000000.pdf"),
      Doc(2, "900002", "/uploads/portfolio_docs/shared.pdf"),
      Doc(3, "900003", "shared.pdf"),  // same base name, stored later: never decides
      Doc(4, "900004", "gone.pdf", 1),
      Doc(5, "111", "dup.pdf", 1),  // deleted first, live second: the live one decides
      Doc(6, "222", "dup.pdf"),
      Doc(7, "900005", ""),
      Doc(8, "900006", "900004_1.pdf", 1),
      Doc(9, "900007", "odd.pdf", 2),  // any non-zero IsDeleted counts as deleted
  };
  return d;
}

TEST(DocOwnerForFilename, Table) {
  const models::DataStore d = OwnershipData();
  struct Case {
    const char* label;
    std::string name;
    std::string owner;
  };
  // The prefix has to fit int64 yet is returned as text: 9223372036854775807 is accepted and one
  // more gives no owner, while 0900001 keeps its zero and so differs from user 900001.
  const Case cases[] = {
      {"bare stored name of a document", "900001_1700000000.pdf", "900001"},
      {"request with a path", "/x/y/900001_1700000000.pdf", "900001"},
      {"request with dot-dot", "../../900001_1700000000.pdf", "900001"},
      {"request with trailing slash", "900001_1700000000.pdf/", "900001"},
      {"link is a longer path", "shared.pdf", "900002"},
      {"deleted document, no name form", "gone.pdf", ""},
      {"IsDeleted 2 is deleted", "odd.pdf", ""},
      {"first live document wins", "dup.pdf", "222"},
      {"deleted doc, name form decides", "900004_1.pdf", "900004"},
      {"stored-upload form, no document", "900009_1700000000.pdf", "900009"},
      {"zero-padded prefix as written", "0900001_1.pdf", "0900001"},
      {"negative prefix", "-5_1.pdf", "-5"},
      {"plus prefix as written", "+5_1.pdf", "+5"},
      {"first underscore splits", "12_34_56.pdf", "12"},
      {"int64 max", "9223372036854775807_1.pdf", "9223372036854775807"},
      {"int64 min", "-9223372036854775808_1.pdf", "-9223372036854775808"},
      {"above int64 max", "9223372036854775808_1.pdf", ""},
      {"below int64 min", "-9223372036854775809_1.pdf", ""},
      {"underscore first", "_1700000000.pdf", ""},
      {"prefix not a number", "abc_1.pdf", ""},
      {"sign without digits", "-_1.pdf", ""},
      {"digits then letters", "12a_1.pdf", ""},
      {"no underscore", "900001.pdf", ""},
      {"dot matches an empty link", ".", "900005"},
      {"empty name is dot", "", "900005"},
      {"dot-dot", "..", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DocOwnerForFilename(d, c.name), c.owner) << c.label;
  }
}

// Without documents only the form of the name can decide, and an absent collection has to read
// like an empty one.
TEST(DocOwnerForFilename, EmptyDataset) {
  models::DataStore d;  // collections absent
  EXPECT_EQ(DocOwnerForFilename(d, "900001_1.pdf"), "900001");
  EXPECT_EQ(DocOwnerForFilename(d, "x.pdf"), "");
}

// User 900003 owns c.pdf and has an Ext row but no user record, so the case that opens c.pdf with
// zzz shows that a code needs no record of the owner.
models::DataStore AccessData() {
  models::DataStore d;
  d.UserDocs = std::vector<models::UserDoc>{Doc(1, "900001", "a.pdf"), Doc(2, "900003", "c.pdf")};
  models::UserMap users;
  auto add = [&](std::string id, std::string admin, std::string tutor = "0") {
    models::User u;
    u.VyID = id;
    u.Admin = std::move(admin);
    u.Tutor = std::move(tutor);
    // The id is copied, not moved, into VyID above because it is needed again here as the map key.
    users[id] = u;
  };
  add("900001", "0");
  add("900002", "0");
  add("77", "1");
  add("78", "2");
  add("79", " 1");
  add("80", "0", "1");
  d.Users = users;
  d.Ext = std::vector<models::ExtRow>{
      {"900001", "selfportfolio", "900001", "abcabcabcabc", "2024-01-01T10:00:00Z"},
      {"900002", "selfportfolio", "900002", "defdefdefdef", "2024-01-01T10:00:00Z"},
      {"900003", "other", "", "zzz", ""},
  };
  return d;
}

TEST(CanAccessDocument, Table) {
  const models::DataStore d = AccessData();
  struct Case {
    const char* label;
    std::string name;
    std::string key;
    std::optional<std::string> caller;
    bool allowed;
  };
  // A non-empty key settles the request alone, before the caller is looked at. User 900001 opens
  // a.pdf with an empty key, but is refused with defdefdefdef, which belongs to 900002, and also
  // with three blanks, which count as a key although nothing is left after trimming.
  const Case cases[] = {
      {"owner by token", "a.pdf", "", "900001", true},
      {"owner by stored-upload name", "900001_5.pdf", "", "900001", true},
      {"other user", "a.pdf", "", "900002", false},
      {"anonymous", "a.pdf", "", std::nullopt, false},
      {"owner's code, anonymous", "a.pdf", "abcabcabcabc", std::nullopt, true},
      {"code with blanks around", "a.pdf", "  abcabcabcabc\t", std::nullopt, true},
      {"code in upper case", "a.pdf", "ABCABCABCABC", std::nullopt, false},
      {"share code beats owner token", "a.pdf", "defdefdefdef", "900001", false},
      {"unknown code beats admin", "a.pdf", "nope", "77", false},
      {"blank code opens nothing", "a.pdf", "   ", "900001", false},
      {"row of another kind opens", "c.pdf", "zzz", std::nullopt, true},
      {"admin exactly 1", "a.pdf", "", "77", true},
      {"admin 2", "a.pdf", "", "78", false},
      {"admin with blanks", "a.pdf", "", "79", false},
      {"tutor grants nothing", "a.pdf", "", "80", false},
      {"caller without record", "a.pdf", "", "555", false},
      {"no owner, admin", "abc_1.pdf", "", "77", false},
      {"no owner, code", "abc_1.pdf", "abcabcabcabc", std::nullopt, false},
  };
  for (const Case& c : cases) {
    std::optional<models::AuthUser> caller;
    // The optional lives until the end of the iteration, so the pointer passed below stays valid
    // during the call; a null pointer stands for an anonymous request.
    if (c.caller) caller = models::AuthUser{*c.caller, "login"};
    EXPECT_EQ(CanAccessDocument(d, c.name, c.key, caller ? &*caller : nullptr), c.allowed)
        << c.label;
  }
}

}  // namespace
}  // namespace meritbook::portfolio
