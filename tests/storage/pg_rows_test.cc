// The rows a change writes to the PostgreSQL store, worked out from the datasets before and
// after it, without a server.
#include "storage/pg_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "models/records.h"
#include "storage/pg_schema.h"

namespace meritbook::storage {
namespace {

using models::DataStore;

models::Faq Question(int64_t id, std::string text) {
  models::Faq f;
  f.ID = id;
  f.Name = std::move(text);
  return f;
}

// Before: two catalogue rows, two FAQ entries, no extension rows, two users, one session,
// and documents enough to fill one chunk of the document list and start a second.
DataStore Before() {
  DataStore d;
  d.NextTypeID = 2;
  d.NextFaqID = 2;
  d.NextDocID = models::DocList::kChunkSize + 2;
  std::vector<models::DocType> types(2);
  types[0].Name = "olympiad";
  types[1].ID = 1;
  types[1].Name = "article";
  d.UserDocTypes = std::move(types);
  d.Faqs = std::vector<models::Faq>{Question(0, "how?"), Question(1, "why?")};
  models::UserMap users;
  users["900001"].VyFio = "Ivanov";
  users["900002"].VyFio = "Petrova";
  d.Users = std::move(users);
  models::SessionMap sessions;
  sessions["digest-1"].VyID = "900001";
  d.Sessions = std::move(sessions);
  std::vector<models::UserDoc> docs(models::DocList::kChunkSize + 2);
  for (size_t i = 0; i < docs.size(); ++i) {
    docs[i].ID = static_cast<int64_t>(i);
    docs[i].VyID = "900001";
  }
  d.UserDocs = std::move(docs);
  return d;
}

// Items: the elements of an array parameter ({"a","b"}), as ArrayLiteral writes them.
std::vector<std::string> Items(const std::string& literal) {
  std::vector<std::string> out;
  bool in = false;
  for (size_t i = 1; i + 1 < literal.size(); ++i) {
    const char c = literal[i];
    if (c == '"') {
      if (!in) out.emplace_back();
      in = !in;
    } else if (in) {
      out.back() += c == '\\' ? literal[++i] : c;
    }
  }
  return out;
}

// Summaries: a statement in short, a line for each thing it writes: "counter
// <name>=<value>", "put <table> <key>" (one for each row a statement puts), "erase <table>
// <key>" or "cut <table> <from>", so that a case lists its writes in a line each.
void Summaries(const Statement& st, std::vector<std::string>& out) {
  auto word_after = [&](std::string_view prefix) {
    const size_t from = prefix.size();
    return st.sql.substr(from, st.sql.find(' ', from) - from);
  };
  const std::string first = st.params.empty() || !st.params[0] ? "" : *st.params[0];
  if (st.sql.starts_with("UPDATE counters")) {
    out.push_back("counter " + first + "=" + *st.params[1]);
  } else if (st.sql.starts_with("INSERT INTO ")) {
    for (const std::string& key : Items(first)) {
      out.push_back("put " + word_after("INSERT INTO ") + " " + key);
    }
  } else if (st.sql.ends_with("ord >= $1")) {
    out.push_back("cut " + word_after("DELETE FROM ") + " " + first);
  } else if (st.sql.starts_with("DELETE FROM ")) {
    out.push_back("erase " + word_after("DELETE FROM ") + " " + first);
  } else {
    out.push_back(st.sql);
  }
}

TEST(PgRowsTest, AChangeWritesTheRowsThatDifferAndLogsTheirKeys) {
  struct Case {
    const char* name;
    std::function<void(DataStore&)> change;
    std::vector<std::string> writes;  // Summaries of the statements, in order
    std::set<std::string> whole;      // collections the other instances read again in full
    std::set<std::string> absent;
  } cases[] = {
      {"nothing changed", [](DataStore&) {}, {}, {}, {"ext"}},
      {"a counter and a catalogue row",
       [](DataStore& d) {
         d.NextTypeID = 3;
         d.UserDocTypes.mut()[1].Value = 4;
       },
       {"counter next_type_id=3", "put user_doc_types 1"},
       {},
       {"ext"}},
      {"an entry appended to a list",
       [](DataStore& d) { d.Faqs.mut().push_back(Question(2, "when?")); },
       {"put faqs 2"},
       {},
       {"ext"}},
      {"a list shortened is cut at its new length and read again whole",
       [](DataStore& d) { d.Faqs.mut().pop_back(); },
       {"cut faqs 1"},
       {"faqs"},
       {"ext"}},
      {"a collection that goes missing is emptied",
       [](DataStore& d) { d.UserDocTypes.reset(); },
       {"cut user_doc_types 0"},
       {"user_doc_types"},
       {"ext", "user_doc_types"}},
      {"a collection that appears",
       [](DataStore& d) { d.Ext = std::vector<models::ExtRow>(1); },
       {"put ext 0"},
       {},
       {}},
      {"a user added and one removed, in key order",
       [](DataStore& d) {
         d.Users.mut().erase("900001");
         d.Users.mut()["900003"].VyFio = "Sidorov";
       },
       {"erase users 900001", "put users 900003"},
       {},
       {"ext"}},
      {"only the changed document of a shared list",
       [](DataStore& d) { d.UserDocs.mut().Mutable(models::DocList::kChunkSize + 1).Name = "x"; },
       {"put user_docs " + std::to_string(models::DocList::kChunkSize + 1)},
       {},
       {"ext"}},
      {"the lists before the maps",
       [](DataStore& d) {
         d.Sessions.mut()["digest-2"].VyID = "900002";
         d.Users.mut()["900002"].Points = 8;
         d.UserDocs.mut().Mutable(0).IsDeleted = 1;
         d.Faqs.mut()[0].Value = "so";
       },
       {"put faqs 0", "put user_docs 0", "put users 900002", "put sessions digest-2"},
       {},
       {"ext"}},
  };
  const DataStore before = Before();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataStore after = before;
    c.change(after);
    const Writes w = DiffAll(before, after);
    ASSERT_FALSE(w.error);
    std::vector<std::string> writes;
    for (const Statement& st : w.statements) Summaries(st, writes);
    EXPECT_EQ(writes, c.writes);
    EXPECT_EQ(w.whole, c.whole);
    EXPECT_EQ(AbsentCollections(after), c.absent);
    // Every row written by key is in the change log under its collection.
    for (const std::string& s : writes) {
      if (!s.starts_with("put ") && !s.starts_with("erase ")) continue;
      const size_t table_at = s.find(' ') + 1;
      const size_t key_at = s.find(' ', table_at) + 1;
      const std::string table = s.substr(table_at, key_at - 1 - table_at);
      const auto keys = w.keys.find(table);
      ASSERT_NE(keys, w.keys.end()) << s;
      EXPECT_NE(std::find(keys->second.begin(), keys->second.end(), s.substr(key_at)),
                keys->second.end())
          << s;
    }
  }
}

// The rows a change puts into one table go in one statement, whose arrays hold them row by
// row; a statement of another kind in between starts a new one.
TEST(PgRowsTest, RowsPutIntoOneTableGoInOneStatement) {
  const DataStore before = Before();
  DataStore after = before;
  after.Users.mut()["900001"].Points = 3;
  after.Users.mut()["900002"].VyFio = "Petrova \"P\"\\";
  after.Sessions.mut()["digest-0"].VyID = "900002";
  after.Sessions.mut().erase("digest-1");
  after.Sessions.mut()["digest-2"].VyID = "900001";
  const Writes w = DiffAll(before, after);
  ASSERT_FALSE(w.error);
  ASSERT_EQ(w.statements.size(), 4u);
  const Statement& users = w.statements[0];
  EXPECT_EQ(users.sql, UpsertRowsSql(std::get<3>(kCollections).table));
  const auto cols = models::ColumnsOf<models::User>();
  ASSERT_EQ(users.params.size(), cols.size() + 1);
  EXPECT_EQ(Items(*users.params[0]), (std::vector<std::string>{"900001", "900002"}));
  for (size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].key != "vy_fio") continue;
    EXPECT_EQ(Items(*users.params[i + 1]), (std::vector<std::string>{"Ivanov", "Petrova \"P\"\\"}));
  }
  std::vector<std::string> rest;
  for (size_t i = 1; i < w.statements.size(); ++i) Summaries(w.statements[i], rest);
  EXPECT_EQ(rest, (std::vector<std::string>{"put sessions digest-0", "erase sessions digest-1",
                                            "put sessions digest-2"}));
}

// A text the database cannot hold fails the change before anything is sent.
TEST(PgRowsTest, ATextWithANulByteIsRefused) {
  const DataStore before = Before();
  DataStore after = before;
  after.Users.mut()["900001"].VyFio = std::string("Iva\0nov", 7);
  const Writes w = DiffAll(before, after);
  ASSERT_TRUE(w.error);
  EXPECT_EQ(w.error->error().code, models::ErrorCode::kInvalidArgument);
}

}  // namespace
}  // namespace meritbook::storage
