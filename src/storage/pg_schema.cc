// pg_schema.cc: the schema's migrations and the SQL text helpers of the PostgreSQL store
// (pg_schema.h).
#include "storage/pg_schema.h"

#include "storage/postgres.h"

namespace meritbook::storage {

const int kSchemaVersion = 5;

namespace {

constexpr Migration kMigrations[] = {
    {1, R"sql(
CREATE TABLE counters (name text PRIMARY KEY, value bigint NOT NULL);
INSERT INTO counters (name, value) VALUES
  ('version', 0), ('changes_from', 1),
  ('next_type_id', 0), ('next_doc_id', 0), ('next_faq_id', 0);
CREATE TABLE absent_collections (name text PRIMARY KEY);
INSERT INTO absent_collections (name) VALUES
  ('user_doc_types'), ('users'), ('user_docs'), ('faqs'), ('ext'), ('sessions');
CREATE TABLE changes (version bigint NOT NULL, collection text NOT NULL, key text);
CREATE INDEX changes_by_version ON changes (version);
CREATE TABLE user_doc_types (
  ord bigint PRIMARY KEY, "id" bigint NOT NULL, "group_num" bigint NOT NULL,
  "criteria_num" bigint NOT NULL, "name" text NOT NULL, "value" bigint NOT NULL,
  "isDeleted" bigint NOT NULL);
CREATE TABLE users (
  "key" text PRIMARY KEY, "vy_id" text NOT NULL, "vy_fio" text NOT NULL, "code" text NOT NULL,
  "tutor" text NOT NULL, "admin" text NOT NULL, "faculty" text NOT NULL,
  "vy_lvl" text NOT NULL, "vy_form" text NOT NULL, "vy_faculty" text NOT NULL,
  "vy_curs" text NOT NULL, "vy_gt" text NOT NULL, "vy_gt_name" text NOT NULL,
  "points" bigint NOT NULL, "isPublished" text NOT NULL, "isPublic" text NOT NULL,
  "img" text NOT NULL);
CREATE TABLE user_docs (
  ord bigint PRIMARY KEY, "id" bigint NOT NULL, "vy_id" text NOT NULL, "name" text NOT NULL,
  "desc" text NOT NULL, "date" text NOT NULL, "type" bigint NOT NULL,
  "link_url" text NOT NULL, "isDeleted" bigint NOT NULL);
CREATE INDEX user_docs_by_owner ON user_docs ("vy_id");
CREATE TABLE faqs (
  ord bigint PRIMARY KEY, "id" bigint NOT NULL, "order" bigint NOT NULL, "name" text NOT NULL,
  "value" text NOT NULL, "isDeleted" bigint NOT NULL);
CREATE TABLE ext (
  ord bigint PRIMARY KEY, "vy_id" text NOT NULL, "type" text NOT NULL, "value" text NOT NULL,
  "code" text NOT NULL, "created_at" text NOT NULL, "expires_at" text NOT NULL,
  "label" text NOT NULL);
CREATE TABLE sessions ("token" text PRIMARY KEY, "vy_id" text NOT NULL, "login" text NOT NULL);
)sql"},
    // Sessions gain their times and client. The key column keeps its name, so instances of
    // the previous schema still run beside these during an upgrade: it holds a digest of
    // the token for new sessions and the whole token only for rows of the older form.
    {2, R"sql(
ALTER TABLE sessions ADD COLUMN "created" text NOT NULL DEFAULT '',
  ADD COLUMN "last_used" text NOT NULL DEFAULT '', ADD COLUMN "client" text NOT NULL DEFAULT '',
  ADD COLUMN "agent" text NOT NULL DEFAULT '';
)sql"},
    // Local accounts, kept apart from the dataset: no change log, no notification.
    {3, R"sql(
CREATE TABLE accounts (
  "login" text PRIMARY KEY, "vy_id" text NOT NULL, "role" text NOT NULL, "fio" text NOT NULL,
  "hash" text NOT NULL, "disabled" bigint NOT NULL, "created" text NOT NULL,
  "last_sign_in" text NOT NULL);
)sql"},
    // The audit trail: only ever added to, in the transaction of its change, and trimmed by
    // age. The line is the event's JSON form; the other columns are what searches filter on.
    // The counter holds how many there are, which count(*) would read the table for.
    {4, R"sql(
CREATE TABLE events (
  "id" bigserial PRIMARY KEY, "at" bigint NOT NULL, "actor_id" text NOT NULL,
  "owner_id" text NOT NULL, "action" text NOT NULL, "object" text NOT NULL,
  "object_id" text NOT NULL, "line" text NOT NULL);
CREATE INDEX events_by_actor ON events ("actor_id", "id");
CREATE INDEX events_by_owner ON events ("owner_id", "id");
CREATE INDEX events_by_object ON events ("object", "object_id", "id");
CREATE INDEX events_by_time ON events ("at");
INSERT INTO counters (name, value) VALUES ('events', 0);
)sql"},
    // Most events are a user's own doing, owned by that user: the actor index finds them
    // already. The owner index keeps only the events someone else did, which spares most
    // changes one index entry at a random place (searches say "owned by another" in the
    // words of this predicate).
    {5, R"sql(
DROP INDEX events_by_owner;
CREATE INDEX events_by_owner ON events ("owner_id", "id") WHERE "owner_id" <> "actor_id";
)sql"},
};

}  // namespace

std::span<const Migration> Migrations() { return kMigrations; }

std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

std::set<std::string> AbsentCollections(const models::DataStore& d) {
  std::set<std::string> absent;
  ForEachCollection([&](const auto& c) {
    if (!(d.*c.member).present()) absent.insert(c.table.name);
  });
  return absent;
}

void CopyText(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace meritbook::storage
