// The audit trail's view of a change: which fields changed, cut as events keep them, and the
// one-line form of an event.
#include "models/audit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/codec.h"

namespace meritbook::models {
namespace {

// Counts copies of s, not bytes: "я" takes two bytes in UTF-8, so 600 copies make 600 characters
// in 1200 bytes, which lets the tests below tell a cut by characters from a cut by bytes.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Renders changes compactly for comparing: field=old>new, "-" for absent, ~N for a cut text.
std::string Show(const std::vector<EventChange>& changes) {
  std::string out;
  for (const EventChange& c : changes) {
    if (!out.empty()) out += "; ";
    // Old and New are tested for presence before they are read, so an absent value and an empty
    // text come out differently: "desc=->" goes from absent to empty, "desc=>-" from empty to
    // absent.
    out += c.Field + "=" + (c.Old ? *c.Old : "-");
    // A count of 0 means the text was kept whole, so the mark appears only after a cut: a text of
    // 600 characters is followed by "~600".
    if (c.OldChars != 0) out += "~" + std::to_string(c.OldChars);
    out += ">" + (c.New ? *c.New : "-");
    if (c.NewChars != 0) out += "~" + std::to_string(c.NewChars);
  }
  return out;
}

TEST(AuditTest, ChangesOfADocument) {
  const UserDoc doc{.ID = 7,
                    .VyID = "900001",
                    .Name = "Olympiad",
                    .Desc = "",
                    .Date = "2026-05-01",
                    .Type = 3,
                    .LinkURL = "a.pdf",
                    .IsDeleted = 0};
  UserDoc edited = doc;
  edited.Name = "Olympiad, 1st place";
  edited.Type = 12;
  UserDoc deleted = doc;
  deleted.IsDeleted = 1;
  struct Case {
    std::string name;
    // A null pointer stands for a record that isn't there: null before is an addition, null after
    // a removal. The pointers refer to the locals above, which outlive the table.
    const UserDoc* before;
    const UserDoc* after;
    std::string want;
  } cases[] = {
      {"unchanged: nothing", &doc, &doc, ""},
      {"neither: nothing", nullptr, nullptr, ""},
      {"edited: the fields that differ, integers in decimal", &doc, &edited,
       "name=Olympiad>Olympiad, 1st place; type=3>12"},
      {"flagged deleted", &doc, &deleted, "isDeleted=0>1"},
      {"added: every field, old absent (empty texts too)", nullptr, &doc,
       "id=->7; vy_id=->900001; name=->Olympiad; desc=->; date=->2026-05-01; type=->3; "
       "link_url=->a.pdf; isDeleted=->0"},
      {"gone: every field, new absent", &doc, nullptr,
       "id=7>-; vy_id=900001>-; name=Olympiad>-; desc=>-; date=2026-05-01>-; type=3>-; "
       "link_url=a.pdf>-; isDeleted=0>-"},
  };
  for (const Case& c : cases) EXPECT_EQ(Show(ChangesOf(c.before, c.after)), c.want) << c.name;
}

TEST(AuditTest, SkippedFieldsAndLongTexts) {
  User u;
  u.VyID = "900001";
  u.Points = 10;
  u.IsPublished = "0";
  User v = u;
  v.Points = 25;  // derived from the documents: their own events say why
  // Points is the only field that differs and it is named in the skip list, so nothing is left to
  // report. The next check shows that skipping it doesn't hide another field's change.
  EXPECT_EQ(Show(ChangesOf(&u, &v, {"points"})), "");
  v.IsPublished = "1";
  EXPECT_EQ(Show(ChangesOf(&u, &v, {"points"})), "isPublished=0>1");

  // Cut to 500 characters, never inside one, the whole length noted; 500 itself stays whole.
  const std::string long_text = Repeat("я", 600);
  const std::string limit_text = Repeat("я", 500);
  DocType t{.ID = 1, .Name = limit_text};
  DocType w = t;
  w.Name = long_text;
  std::vector<EventChange> c = ChangesOf(&t, &w);
  // Stops the test on any other count, because the lines below index c[0].
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(*c[0].Old, limit_text);
  // The old text sits exactly at the limit, so it carries no count. The new one is cut to those
  // same 500 characters, and only its count of 600 tells the two apart.
  EXPECT_EQ(c[0].OldChars, 0);
  EXPECT_EQ(*c[0].New, limit_text);
  EXPECT_EQ(c[0].NewChars, 600);
}

TEST(AuditTest, LogKeepsOnlyChangesThatChangeSomething) {
  // The actor is given once, to the log, and the checks on the first event expect it there
  // although Record is never passed it.
  AuditLog log({.id = "900001", .login = "student", .client = "10.0.0.7"});
  const Faq before{.ID = 3, .Name = "Q", .Value = "A"};
  Faq after = before;
  // The two records are still equal here, so Record returns false and adds no event. That is why
  // the log holds two events below and not three.
  EXPECT_FALSE(log.Record("faq.update", "faq", "3", "", &before, &after));
  after.Value = "A, at length";
  EXPECT_TRUE(log.Record("faq.update", "faq", "3", "", &before, &after));
  // Add takes no records to compare, so its event is kept even though its Changes stay empty.
  log.Add("logout", "session", "abc", "900001");
  ASSERT_EQ(log.events().size(), 2u);
  // This refers to an event held by the log, so it is read only before Clear.
  const Event& e = log.events()[0];
  EXPECT_EQ(e.ActorID + " " + e.Actor + " " + e.Client, "900001 student 10.0.0.7");
  EXPECT_EQ(e.Action + " " + e.ObjectKind + " " + e.ObjectID, "faq.update faq 3");
  EXPECT_EQ(Show(e.Changes), "value=A>A, at length");
  EXPECT_EQ(log.events()[1].OwnerID, "900001");
  EXPECT_TRUE(log.events()[1].Changes.empty());
  log.Clear();  // the store runs the function again
  EXPECT_TRUE(log.events().empty());
}

TEST(AuditTest, EventLineRoundTrip) {
  Event e;
  e.ID = 42;
  e.Time = "2026-12-18T10:15:30.123+03:00";
  e.ActorID = "900001";
  e.Actor = "student";
  e.Client = "10.0.0.7";
  e.Action = "document.edit";
  e.ObjectKind = "document";
  e.ObjectID = "7";
  e.OwnerID = "900001";
  // The three changes cover the shapes a line can hold: both values present, an old value that was
  // cut and has its count, and a new value with no old one.
  e.Changes.resize(3);
  e.Changes[0].Field = "name";
  e.Changes[0].Old = "a";
  e.Changes[0].New = "b";
  e.Changes[1].Field = "desc";
  e.Changes[1].Old = "x";
  e.Changes[1].OldChars = 600;
  e.Changes[1].New = "y";
  e.Changes[2].Field = "id";
  e.Changes[2].New = "7";
  const std::string line = RenderEventLine(e);
  EXPECT_EQ(line,
            R"({"id":42,"time":"2026-12-18T10:15:30.123+03:00","actor_id":"900001",)"
            R"("actor":"student","client":"10.0.0.7","action":"document.edit",)"
            R"("object":"document","object_id":"7","owner_id":"900001","changes":[)"
            R"({"field":"name","old":"a","new":"b"},{"field":"desc","old":"x","old_chars":600,)"
            R"("new":"y"},{"field":"id","new":"7"}]})"
            "\n");
  // The rendered line ends in a newline, which is dropped before parsing. The view points into
  // line, which stays alive through the call.
  Result<Event> back = ParseEventLine(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, e);

  // No owner and no fields (a sign-in from the command line, say): both left out.
  Event bare;
  bare.ID = 1;
  bare.Time = "t";
  bare.ActorID = "-";
  bare.Actor = "meritbook -import-users";
  bare.Action = "users.import";
  bare.ObjectKind = "user";
  bare.ObjectID = "5";
  // The client is empty too, yet it is still written as "", unlike the owner and the changes,
  // which disappear from the line.
  EXPECT_EQ(RenderEventLine(bare),
            R"({"id":1,"time":"t","actor_id":"-","actor":"meritbook -import-users","client":"",)"
            R"("action":"users.import","object":"user","object_id":"5"})"
            "\n");
  // Parsing reports failure through its result: first for an id that is a text and not a number,
  // then for an object that is never closed.
  EXPECT_FALSE(ParseEventLine(R"({"id":"x"})"));
  EXPECT_FALSE(ParseEventLine("{\"id\":1"));
}

}  // namespace
}  // namespace meritbook::models
