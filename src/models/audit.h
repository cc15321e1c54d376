// audit.h: what a change did to one object, field by field, as the audit trail records it
// (models::Event, models::EventChange).
//
//   std::vector<models::EventChange> c = models::ChangesOf(&old_doc, &new_doc);
//   if (c.empty()) ...  // the change changed nothing: no event
//   models::ChangesOf<models::UserDoc>(nullptr, &added);   // every field, "old" absent
//   models::ChangesOf(&user, &changed, {"points"});        // leaving a derived field out
//
// The fields are the record's texts and integers under their JSON keys, in the order of its
// JSON form (models::ColumnsOf: the one description of the record). Texts longer than
// kMaxEventValueChars characters are cut to that many, their whole length noted.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/records.h"

namespace meritbook::models {

// ChangesOf lists the fields whose values differ between `before` and `after` (null: the
// object did not exist, or no longer does), leaving out the fields keyed in `skip`. When
// both are null, or nothing differs, the list is empty. Defined for User, UserDoc, DocType,
// Faq, ExtRow and Session; not for Account, whose password hash an event must never show.
template <class R>
std::vector<EventChange> ChangesOf(const R* before, const R* after,
                                   std::initializer_list<std::string_view> skip = {});

// Actor: who makes a change and from where: a user (id and login name) or, from the command
// line, "-" and the tool's name; the client's address as the access log sees it ("" for
// the command line).
struct Actor {
  std::string id;
  std::string login;
  std::string client;
};

// AuditLog gathers the events of one update function: each Record compares an object before
// and after the change and keeps an event when a field differs. The store starts the log
// again (Clear) each time it runs the function, stamps the events' times and ids when the
// change is stored, and stores them with it.
//
//   models::AuditLog audit({.id = caller.VyID, .login = caller.Login, .client = client});
//   store.Update([&](models::DataStore& d) { ...; audit.Record("document.edit", "document",
//       std::to_string(doc.ID), doc.VyID, &before, &doc); ... }, &audit);
class AuditLog {
 public:
  explicit AuditLog(Actor actor) : actor_(std::move(actor)) {}

  // Record keeps an event of `action` on the object of `kind` and `id` (owned by `owner`, ""
  // for none) when ChangesOf(before, after, skip) is not empty; gives whether it did.
  template <class R>
  bool Record(std::string_view action, std::string_view kind, std::string id, std::string owner,
              const R* before, const R* after, std::initializer_list<std::string_view> skip = {}) {
    std::vector<EventChange> changes = ChangesOf(before, after, skip);
    if (changes.empty()) return false;
    Add(action, kind, std::move(id), std::move(owner), std::move(changes));
    return true;
  }

  // Add keeps an event whose fields the caller gives (none, for an action that changes no
  // field of a record: a logout, say).
  void Add(std::string_view action, std::string_view kind, std::string id, std::string owner,
           std::vector<EventChange> changes = {});

  void Clear() { events_.clear(); }
  const Actor& actor() const { return actor_; }
  std::vector<Event>& events() { return events_; }

 private:
  Actor actor_;
  std::vector<Event> events_;
};

}  // namespace meritbook::models
