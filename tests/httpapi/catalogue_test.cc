// The catalogue endpoints: achievement types and FAQ entries in the jTable grid protocol.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpapi/api_fixture.h"
#include "models/records.h"

namespace meritbook::httpapi {
namespace {

// Tests append "?action=..." or jTable parameters to these paths, so the action normally travels
// in the query and the fields in the posted body.
constexpr char kTypes[] = "/export/achTypesActions.php";
constexpr char kFaqs[] = "/export/faqsActions.php";
// The reply bodies are compared whole, so the newline that ends each reply is part of what is
// checked.
constexpr char kUnauthorized[] = "{\"error\":\"Unauthorized\"}\n";
constexpr char kOK[] = "{\"Result\":\"OK\"}\n";

// Call asks SignIn for the id of the account in login_, and SignIn makes sure a staff account has
// a stored record first. GoogleTest builds a new fixture object for each test, so login_ starts
// again as "admin" and signed_up_ starts empty.
class CatalogueTest : public test_support::APITest {
 protected:
  // Call sends a request with an URL-encoded body, signed in as the demo account `login_`
  // unless `signed_in` is false.
  http::Response Call(const std::string& target, const std::string& body = "",
                      bool signed_in = true) {
    // SignIn runs before Fetch is entered, so the staff record exists by the time the request is
    // handled. With signed_in false it is not called at all, and the request carries no id.
    return Fetch(target, body, signed_in ? std::optional(SignIn(login_)) : std::nullopt);
  }

  // SignIn gives the id of the demo account `login`. Staff rights come from the stored
  // record, which the account's first sign-in creates.
  std::string SignIn(const std::string& login) {
    static const std::map<std::string, std::string> kIds = {
        {"student", "900001"}, {"tutor", "800001"}, {"admin", "700001"}};
    // insert(...).second is true only for a name not yet in the set, so each staff account signs
    // in once per test however often Call runs. The student is left out because it needs no staff
    // rights.
    if (login != "student" && signed_up_.insert(login).second) {
      Fetch("/export2/login.php", "login=" + login + "&password=pw");
    }
    // at() throws for a login missing from kIds, so a new account has to be added to the map
    // before a test can use it.
    return kIds.at(login);
  }

  // There is no IsDeleted filter here. Comparing two results therefore shows rows added, dropped
  // or reordered, but not a row that was merely marked deleted.
  std::vector<int64_t> FaqIds() {
    std::vector<int64_t> ids;
    for (const auto& f : Snap()->Faqs.get()) ids.push_back(f.ID);
    return ids;
  }

  // A test may reassign this halfway through, and the next Call then acts as the new account.
  std::string login_ = "admin";
  std::set<std::string> signed_up_;
};

// This is a plain substring search, so callers include the delimiter after a number: "\"id\":2,"
// does not match id 20, and "\"TotalRecordCount\":8}" does not match 80.
bool Has(const std::string& body, const std::string& part) {
  return body.find(part) != std::string::npos;
}

MERITBOOK_ON_EVERY_STORE(CatalogueTest);

TEST_P(CatalogueTest, TypeListNeedsCallerFaqListDoesNot) {
  // No action is given in this request or the next, and both endpoints treat that as a request to
  // list.
  http::Response types = Call(kTypes, "", false);
  EXPECT_EQ(types.status, 401);
  EXPECT_EQ(types.body, kUnauthorized);

  http::Response faqs = Call(kFaqs, "", false);
  EXPECT_EQ(faqs.status, 200);
  EXPECT_EQ(faqs.headers.Get("Content-Type"), "application/json; charset=utf-8");
  // Only the start and the end are pinned, which fixes the first record, the key order and the
  // total without repeating the question texts.
  EXPECT_TRUE(faqs.body.starts_with("{\"Records\":[{\"id\":1,\"order\":1,")) << faqs.body;
  EXPECT_TRUE(faqs.body.ends_with("],\"Result\":\"OK\",\"TotalRecordCount\":5}\n")) << faqs.body;

  http::Response listed = Call(std::string(kTypes) + "?action=list");
  EXPECT_EQ(listed.status, 200);
  EXPECT_TRUE(Has(listed.body, "\"TotalRecordCount\":8}")) << listed.body;
}

TEST_P(CatalogueTest, TypeCreateWithoutFieldsStoresZeros) {
  // The unknown field x is ignored. Eight types are stored at the start, so the new row takes id
  // 9, with 0 for the missing numbers and an empty name.
  http::Response w = Call(std::string(kTypes) + "?action=create", "x=1");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            "{\"Record\":{\"id\":9,\"group_num\":0,\"criteria_num\":0,\"name\":\"\",\"value\":0,"
            "\"isDeleted\":0},\"Result\":\"OK\"}\n");
  EXPECT_EQ(Snap()->NextTypeID, 10);
  // DocType's values run in the order of the reply's keys: id, group_num, criteria_num, name,
  // value, isDeleted.
  EXPECT_EQ(Snap()->UserDocTypes.get().back(), (models::DocType{9, 0, 0, "", 0, 0}));

  // %26 has to be decoded after the body is split into fields, or the name would end at "A". The
  // reply writes the & as it is, and a negative value is accepted.
  http::Response full = Call(std::string(kTypes) + "?action=create",
                             "group_num=3&criteria_num=2&name=A%26B&value=-7");
  EXPECT_EQ(full.body,
            "{\"Record\":{\"id\":10,\"group_num\":3,\"criteria_num\":2,\"name\":\"A&B\","
            "\"value\":-7,\"isDeleted\":0},\"Result\":\"OK\"}\n");
}

TEST_P(CatalogueTest, TypeActionOnlyFromQuery) {
  // A posted action is not read: this lists and creates nothing.
  http::Response w = Call(kTypes, "action=create&name=x");
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(Has(w.body, "\"TotalRecordCount\":8}")) << w.body;
  // A create moves this counter from 9 to 10, as the test above shows, so 9 means that none ran.
  EXPECT_EQ(Snap()->NextTypeID, 9);
}

TEST_P(CatalogueTest, TypeUpdateOverwritesEveryField) {
  // Only the name is sent, and group_num, criteria_num and value fall to 0 instead of keeping
  // their stored numbers. A client must therefore send the whole row on each update.
  http::Response w = Call(std::string(kTypes) + "?action=update", "id=2&name=Renamed");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, kOK);
  EXPECT_EQ(Snap()->UserDocTypes.get()[1], (models::DocType{2, 0, 0, "Renamed", 0, 0}));

  // Deleted rows are updated too, and stay deleted.
  Call(std::string(kTypes) + "?action=delete", "id=3");
  Call(std::string(kTypes) + "?action=update", "id=3&group_num=7&criteria_num=1&name=n&value=5");
  // Ids start at 1 without gaps, so row 3 sits at index 2. The final 1 is the deleted flag, which
  // the update left alone while it replaced the other fields.
  EXPECT_EQ(Snap()->UserDocTypes.get()[2], (models::DocType{3, 7, 1, "n", 5, 1}));
}

TEST_P(CatalogueTest, TypeDeleteHidesRowAndIdsAreNotReused) {
  // Deleting an id that no row has is answered like a successful delete.
  EXPECT_EQ(Call(std::string(kTypes) + "?action=delete", "id=999").body, kOK);
  EXPECT_EQ(Call(std::string(kTypes) + "?action=delete", "id=9").body, kOK);  // not yet made

  EXPECT_EQ(Call(std::string(kTypes) + "?action=delete", "id=2").body, kOK);
  http::Response list = Call(kTypes);
  EXPECT_TRUE(Has(list.body, "\"TotalRecordCount\":7}")) << list.body;
  EXPECT_FALSE(Has(list.body, "\"id\":2,")) << list.body;
  // The row keeps its place in the stored list and only its flag changes, so positions such as [1]
  // stay valid after a delete.
  EXPECT_EQ(Snap()->UserDocTypes.get()[1].IsDeleted, 1);

  // Seven rows are visible now, yet the new id is 9: it comes from the counter, not from the
  // number of rows or from the freed id 2. The earlier delete of id 9 left nothing behind that
  // affects this row.
  http::Response created = Call(std::string(kTypes) + "?action=create", "name=new");
  EXPECT_TRUE(created.body.starts_with("{\"Record\":{\"id\":9,")) << created.body;
}

TEST_P(CatalogueTest, UnknownTypeActionChangesNothing) {
  // Action names are matched by case, so "Create" and "LIST" are as unknown as "remove".
  for (const char* action : {"remove", "Create", "LIST"}) {
    http::Response w = Call(std::string(kTypes) + "?action=" + action, "id=1&name=x");
    EXPECT_EQ(w.status, 400) << action;
    EXPECT_EQ(w.body, "{\"error\":\"unknown action\"}\n") << action;
  }
  // The body carried id=1 and name=x, so an action mistaken for an update would have renamed this
  // row.
  EXPECT_EQ(Snap()->UserDocTypes.get()[0].Name, "Грамота за успехи в учёбе");
  EXPECT_EQ(Snap()->NextTypeID, 9);
}

// A counter at the largest 64-bit id hands out that id's predecessor last: the next create is
// refused with a clear error, and nothing wraps to negative (and then old) ids.
TEST_P(CatalogueTest, IdsNeverPassTheLargest) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* label;
    std::string target;
    // A pointer to member lets one loop drive both counters: d.*c.counter is NextTypeID in the
    // first case and NextFaqID in the second.
    int64_t models::DataStore::*counter;
    std::string error;
  };
  const Case cases[] = {
      {"types", std::string(kTypes) + "?action=create", &models::DataStore::NextTypeID,
       "{\"error\":\"no id left: next_type_id is at 9223372036854775807, the largest id there "
       "is\"}\n"},
      {"FAQ", std::string(kFaqs) + "?action=create", &models::DataStore::NextFaqID,
       "{\"error\":\"no id left: next_faq_id is at 9223372036854775807, the largest id there "
       "is\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The counter is set directly in the store, since no run of creates could bring it this far.
    ASSERT_TRUE(api_->store().Update([&](models::DataStore& d) -> models::Status {
      d.*c.counter = kMax - 1;
      return models::Ok();
    }));
    http::Response last = Call(c.target, "name=last");
    EXPECT_EQ(last.status, 200) << last.body;
    EXPECT_TRUE(Has(last.body, "\"id\":9223372036854775806,")) << last.body;
    // Taken after the last successful create and compared after the refused one, so a refusal that
    // had already written something would show.
    const std::string before = Stored();
    http::Response refused = Call(c.target, "name=past");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, c.error);
    EXPECT_EQ(Stored(), before);
    // The first create took 9223372036854775806 and moved the counter to the maximum, where the
    // refusal leaves it. Handing out the maximum itself would need a following value that int64_t
    // cannot hold.
    EXPECT_EQ((*Snap()).*c.counter, kMax);
  }
}

TEST_P(CatalogueTest, FaqActionFromQueryThenForm) {
  // Form action used when the query has none.
  http::Response w = Call(kFaqs, "action=create&order=3&name=Q&value=A");
  EXPECT_EQ(w.status, 200);
  // Five entries are stored at the start, so this one is number 6.
  EXPECT_EQ(w.body,
            "{\"Record\":{\"id\":6,\"order\":3,\"name\":\"Q\",\"value\":\"A\",\"isDeleted\":0},"
            "\"Result\":\"OK\"}\n");
  EXPECT_EQ(Snap()->NextFaqID, 7);

  // The query wins: this lists.
  http::Response listed = Call(std::string(kFaqs) + "?action=list", "action=create&name=Z");
  // The total is the five initial entries plus the one created above. A create here would have
  // given a Record reply and moved the counter to 8.
  EXPECT_TRUE(Has(listed.body, "\"TotalRecordCount\":6}")) << listed.body;
  EXPECT_EQ(Snap()->NextFaqID, 7);

  // A change through the form still needs a caller.
  http::Response anon = Call(kFaqs, "action=create&name=Z", false);
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.body, kUnauthorized);
}

TEST_P(CatalogueTest, UnknownFaqActionSucceedsWithoutChange) {
  const std::vector<int64_t> before = FaqIds();
  // The type endpoint answers 400 to the same action; this one answers OK and does nothing.
  http::Response w = Call(std::string(kFaqs) + "?action=remove", "id=1");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, kOK);
  EXPECT_EQ(FaqIds(), before);
  // FaqIds would not notice a row marked deleted, so the flag is checked separately.
  EXPECT_EQ(Snap()->Faqs.get()[0].IsDeleted, 0);

  // Only listing is open to everyone: even an action that changes nothing needs a signed-in
  // caller.
  http::Response anon = Call(std::string(kFaqs) + "?action=remove", "id=1", false);
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.body, kUnauthorized);
}

TEST_P(CatalogueTest, FaqUpdateDeleteAndStoredOrder) {
  EXPECT_EQ(Call(std::string(kFaqs) + "?action=update", "id=1&order=99&name=N").body, kOK);
  // The update sent no value, so the stored answer becomes empty, just as missing fields do for
  // types.
  EXPECT_EQ(Snap()->Faqs.get()[0], (models::Faq{1, 99, "N", "", 0}));
  EXPECT_EQ(Call(std::string(kFaqs) + "?action=delete", "id=2").body, kOK);

  // Listed in stored order whatever "order" says; deleted rows left out; paged.
  http::Response all = Call(kFaqs, "", false);
  EXPECT_TRUE(all.body.starts_with("{\"Records\":[{\"id\":1,\"order\":99,")) << all.body;
  EXPECT_TRUE(Has(all.body, "\"TotalRecordCount\":4}")) << all.body;
  EXPECT_FALSE(Has(all.body, "\"id\":2,")) << all.body;

  // The visible rows are 1, 3, 4 and 5. Start index 1 skips one of them and page size 2 takes 3
  // and 4, so deleted rows are dropped before paging. The total stays 4 because it counts the
  // visible rows, not the page.
  http::Response page = Call(std::string(kFaqs) + "?jtStartIndex=1&jtPageSize=2", "", false);
  EXPECT_TRUE(page.body.starts_with("{\"Records\":[{\"id\":3,")) << page.body;
  EXPECT_TRUE(Has(page.body, "},{\"id\":4,")) << page.body;
  EXPECT_FALSE(Has(page.body, "\"id\":5,")) << page.body;
  EXPECT_TRUE(Has(page.body, "\"TotalRecordCount\":4}")) << page.body;
}

// The catalogues set everybody's points and the FAQ anonymous visitors read: a student
// changes neither, while listing stays open as before.
TEST_P(CatalogueTest, OnlyStaffChangeCatalogues) {
  const std::string kStaffOnly =
      "{\"error\":\"Only tutors and administrators may change this list\"}\n";
  // Each change of both catalogues is tried, and the last row sends its action in the form, so the
  // role check cannot depend on the query alone.
  const struct {
    const char* target;
    const char* body;
  } kChanges[] = {
      {"/export/achTypesActions.php?action=create", "name=x&value=1000"},
      {"/export/achTypesActions.php?action=update", "id=1&value=-1000"},
      {"/export/achTypesActions.php?action=delete", "id=1"},
      {"/export/faqsActions.php?action=create", "name=%3Cimg+src%3Dx+onerror%3Dalert(1)%3E"},
      {"/export/faqsActions.php?action=update", "id=1&value=%3Cscript%3E"},
      {"/export/faqsActions.php?action=delete", "id=1"},
      {"/export/faqsActions.php", "action=create&name=x"},
  };
  // Held across all the refused requests and compared after the loop, so a change let through by
  // one of them fails the test even if its reply said 403.
  const storage::Snapshot before = Snap();
  login_ = "student";
  for (const auto& c : kChanges) {
    http::Response w = Call(c.target, c.body);
    EXPECT_EQ(w.status, 403) << c.target << " " << c.body;
    EXPECT_EQ(w.body, kStaffOnly) << c.target << " " << c.body;
  }
  EXPECT_EQ(Snap()->UserDocTypes.get(), before->UserDocTypes.get());
  EXPECT_EQ(Snap()->Faqs.get(), before->Faqs.get());
  EXPECT_EQ(Snap()->NextTypeID, before->NextTypeID);
  EXPECT_EQ(Snap()->NextFaqID, before->NextFaqID);
  EXPECT_EQ(Call(kTypes).status, 200);
  // The role check covers the real changes only. An unknown FAQ action from a student still gets
  // the plain OK instead of 403.
  EXPECT_EQ(Call(std::string(kFaqs) + "?action=remove", "id=1").body, kOK);

  // The tutor account (tutor flag "3") may change them, like the administrator.
  login_ = "tutor";
  http::Response w = Call(std::string(kTypes) + "?action=update", "id=1&name=t&value=11");
  EXPECT_EQ(w.body, kOK);
  EXPECT_EQ(Snap()->UserDocTypes.get()[0].Value, 11);
}

TEST_P(CatalogueTest, OverlongTextsAreRefused) {
  // The limits are lowered while the API is already set up and no Restart() follows, so they have
  // to take effect on the next request.
  cfg_.limits.name_chars = 5;
  cfg_.limits.text_chars = 8;
  // Each text is one character over its limit: six letters of two bytes each, then "abcdef"
  // against 5, then nine digits against 8. Creates and updates are both held to the limits.
  const struct {
    const char* target;
    const char* body;
    const char* error;
  } kCases[] = {
      {"/export/achTypesActions.php?action=create", "name=%D0%AF%D0%AF%D0%AF%D0%AF%D0%AF%D0%AF",
       "Field name is too long (at most 5 characters)"},
      {"/export/faqsActions.php?action=update", "id=1&name=abcdef",
       "Field name is too long (at most 5 characters)"},
      {"/export/faqsActions.php?action=create", "name=a&value=123456789",
       "Field value is too long (at most 8 characters)"},
  };
  const storage::Snapshot before = Snap();
  for (const auto& c : kCases) {
    http::Response w = Call(c.target, c.body);
    EXPECT_EQ(w.status, 400) << c.body;
    EXPECT_EQ(w.body, "{\"error\":\"" + std::string(c.error) + "\"}\n") << c.body;
  }
  EXPECT_EQ(Snap()->UserDocTypes.get(), before->UserDocTypes.get());
  EXPECT_EQ(Snap()->Faqs.get(), before->Faqs.get());
  // Five Cyrillic letters are five characters, though ten bytes.
  EXPECT_EQ(
      Call(std::string(kTypes) + "?action=create", "name=%D0%AF%D0%AF%D0%AF%D0%AF%D0%AF").status,
      200);
}

// ListedIds reads the ids of a list reply's records, in order.
std::vector<int64_t> ListedIds(const std::string& body) {
  std::vector<int64_t> ids;
  // The opening brace belongs to the mark, so only an id that comes first in its object is found.
  const std::string mark = "{\"id\":";
  for (size_t at = body.find(mark); at != std::string::npos; at = body.find(mark, at + 1)) {
    // stoll stops at the first character that is not part of the number, here the comma after the
    // id, so the rest of the body can be passed along.
    ids.push_back(std::stoll(body.substr(at + mark.size())));
  }
  return ids;
}

TEST_P(CatalogueTest, ListsSortBeforePaging) {
  struct Case {
    const char* label;
    std::string target;
    std::vector<int64_t> want;
    // The number of rows in the whole list, which stays 8 even when want holds a page of two.
    int total;
  };
  // Type values by id: 10 15 20 12 8 10 15 5; groups 1 1 2 3 4 5 6 7. FAQ orders are their ids.
  const std::string types = std::string(kTypes) + "?jtSorting=";
  const std::string faqs = std::string(kFaqs) + "?jtSorting=";
  // Sorting by value gives 20, 15, 15, 12, 10, 10, 8, 5, so the ties 2 and 7, then 1 and 6, keep
  // their stored order. The page from index 1 of size 2 is then {2, 7}; paging first would have
  // taken rows 2 and 3 and returned {3, 2}. In the two-term case only group 1 has a tie, which
  // value settles as 2 before 1.
  const Case cases[] = {
      {"types by value, ties in stored order", types + "value%20DESC", {3, 2, 7, 4, 1, 6, 5, 8}, 8},
      {"a page of the sorted list", types + "value+DESC&jtStartIndex=1&jtPageSize=2", {2, 7}, 8},
      {"two terms", types + "group_num%20ASC%2Cvalue%20DESC", {2, 1, 3, 4, 5, 6, 7, 8}, 8},
      {"with the action named",
       std::string(kTypes) + "?action=list&jtSorting=id+DESC",
       {8, 7, 6, 5, 4, 3, 2, 1},
       8},
      {"FAQ by order", faqs + "order%20DESC", {5, 4, 3, 2, 1}, 5},
      // Д < К < Р < Т, and "Как д..." before "Как о...".
      {"FAQ by question", faqs + "name%20ASC&jtPageSize=10", {3, 1, 2, 5, 4}, 5},
  };
  for (const Case& c : cases) {
    http::Response w = Call(c.target);
    EXPECT_EQ(w.status, 200) << c.label << ": " << w.body;
    EXPECT_EQ(ListedIds(w.body), c.want) << c.label;
    EXPECT_TRUE(w.body.ends_with("\"TotalRecordCount\":" + std::to_string(c.total) + "}\n"))
        << c.label << ": " << w.body;
  }
}

TEST_P(CatalogueTest, BadSortingIs400) {
  struct Case {
    std::string target;
    bool signed_in;
    const char* want;
  };
  // Each list knows only its own fields, so group_num is unknown to the FAQ list. A direction has
  // no default, and a trailing comma counts as one more, empty term. The FAQ cases go unsigned
  // because that list is open.
  const Case cases[] = {
      {std::string(kTypes) + "?jtSorting=nope%20ASC", true,
       R"({"error":"jtSorting: unknown field \"nope\""})"},
      {std::string(kTypes) + "?action=list&jtSorting=name", true,
       R"({"error":"jtSorting: the direction after \"name\" must be ASC or DESC, not \"\""})"},
      {std::string(kFaqs) + "?jtSorting=group_num%20ASC", false,
       R"({"error":"jtSorting: unknown field \"group_num\""})"},
      {std::string(kFaqs) + "?jtSorting=name%20ASC,", false,
       R"({"error":"jtSorting: empty sort term"})"},
  };
  for (const Case& c : cases) {
    http::Response w = Call(c.target, "", c.signed_in);
    EXPECT_EQ(w.status, 400) << c.target;
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8") << c.target;
    EXPECT_EQ(w.body, std::string(c.want) + "\n") << c.target;
  }
  // The caller is checked first.
  EXPECT_EQ(Call(std::string(kTypes) + "?jtSorting=nope", "", false).status, 401);
}

TEST_P(CatalogueTest, ListsWithoutSortingKeepTheirBytes) {
  const std::string want =
      R"({"Records":[{"id":1,"group_num":1,"criteria_num":1,"name":"Грамота за успехи в учёбе","value":10,"isDeleted":0},)"
      R"({"id":2,"group_num":1,"criteria_num":2,"name":"Участие в олимпиаде","value":15,"isDeleted":0},)"
      R"({"id":3,"group_num":2,"criteria_num":1,"name":"Публикация в сборнике","value":20,"isDeleted":0},)"
      R"({"id":4,"group_num":3,"criteria_num":1,"name":"Волонтёрский проект","value":12,"isDeleted":0},)"
      R"({"id":5,"group_num":4,"criteria_num":1,"name":"Участие в конкурсе","value":8,"isDeleted":0},)"
      R"({"id":6,"group_num":5,"criteria_num":1,"name":"Спортивное соревнование","value":10,"isDeleted":0},)"
      R"({"id":7,"group_num":6,"criteria_num":1,"name":"Производственная практика","value":15,"isDeleted":0},)"
      R"({"id":8,"group_num":7,"criteria_num":1,"name":"Дополнительный курс","value":5,"isDeleted":0}],)"
      R"("Result":"OK","TotalRecordCount":8})"
      "\n";
  EXPECT_EQ(Call(kTypes).body, want);
  EXPECT_EQ(Call(std::string(kTypes) + "?jtSorting=").body, want) << "empty is none";
  const std::string faqs = Call(kFaqs, "", false).body;
  EXPECT_EQ(ListedIds(faqs), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  // The FAQ reply is compared with the one made without the parameter, so this test fixes its ids
  // but not its texts.
  EXPECT_EQ(Call(std::string(kFaqs) + "?jtSorting=", "", false).body, faqs);
}

// A data file that is a symbolic link to itself cannot be examined, so both the snapshot of
// a list and every transaction fail.
class BrokenStorageCatalogueTest : public CatalogueTest {
 protected:
  void SetUp() override {
    // The base set-up goes first, and the link is added to its directory afterwards.
    CatalogueTest::SetUp();
    std::filesystem::create_directories(dir_ / "data");
    // A relative link target is resolved from the link's own directory, so "data.json" leads back
    // to the link. Opening it fails with a loop error, which differs from the "not found" of a
    // store that has no file yet. create_symlink throws if the name is already taken.
    std::filesystem::create_symlink("data.json", dir_ / "data/data.json");
  }
};

MERITBOOK_ON_FILE_STORE(BrokenStorageCatalogueTest);

TEST_P(BrokenStorageCatalogueTest, StorageErrorsAre500) {
  // Even action=other, which answers OK on a working store, must report the failure here.
  const std::string cases[] = {
      std::string(kTypes),
      std::string(kTypes) + "?action=create",
      std::string(kFaqs),
      std::string(kFaqs) + "?action=create",
      std::string(kFaqs) + "?action=other",
  };
  for (const std::string& target : cases) {
    // The sign-in inside Call meets the same broken store, but SignIn drops that reply and returns
    // the fixed id, so the catalogue request is still sent.
    http::Response w = Call(target, "name=x");
    EXPECT_EQ(w.status, 500) << target;
    EXPECT_TRUE(w.body.starts_with("{\"error\":\"")) << target << ": " << w.body;
  }
}

}  // namespace
}  // namespace meritbook::httpapi
