/*
 * Turns the difference between two states of a record into the field list of an audit event, and
 * appends events to the log. ChangesOf walks the columns of the record type, has TextOf render
 * each side as text, and compares the whole texts before EventValue shortens them.
 * AuditLog::Record passes a non-empty result to Add, which joins it with the log's actor.
 */
#include "models/audit.h"

#include <algorithm>
#include <optional>
#include <string>
#include <variant>

#include "base/text.h"
#include "models/codec.h"

namespace meritbook::models {

void AuditLog::Add(std::string_view action, std::string_view kind, std::string id,
                   std::string owner, std::vector<EventChange> changes) {
  Event& e = events_.emplace_back();
  // The actor is copied, not moved, because the same log puts it on each later event too.
  e.ActorID = actor_.id;
  e.Actor = actor_.login;
  e.Client = actor_.client;
  e.Action = std::string(action);
  e.ObjectKind = std::string(kind);
  e.ObjectID = std::move(id);
  e.OwnerID = std::move(owner);
  e.Changes = std::move(changes);
}

namespace {

// EventValue gives a text as an event keeps it: cut to kMaxEventValueChars characters, with
// the whole length in characters in `chars` when cut (else 0).
std::string EventValue(std::string_view text, int64_t& chars) {
  chars = 0;
  // Counting is only needed for a text that may be past the limit in characters.
  if (text.size() <= kMaxEventValueChars) return std::string(text);
  // Were the limit 100, a text of 80 two-byte characters would take 160 bytes, reach this count
  // and still be kept whole, with `chars` left at 0.
  const size_t n = base::CountChars(text);
  if (n <= kMaxEventValueChars) return std::string(text);
  chars = static_cast<int64_t>(n);
  return base::CutToChars(text, kMaxEventValueChars);
}

template <class R>
std::string TextOf(const R& r, const ScalarMember<R>& member) {
  return std::visit(
      [&](auto m) -> std::string {
        // The choice must fall at compile time: std::to_string takes no std::string, so a plain if
        // would not compile for text members.
        if constexpr (std::is_same_v<decltype(m), std::string R::*>) {
          return r.*m;
        } else {
          return std::to_string(r.*m);
        }
      },
      member);
}

}  // namespace

template <class R>
std::vector<EventChange> ChangesOf(const R* before, const R* after,
                                   std::initializer_list<std::string_view> skip) {
  std::vector<EventChange> out;
  if (before == nullptr && after == nullptr) return out;
  for (const Column<R>& c : ColumnsOf<R>()) {
    if (std::find(skip.begin(), skip.end(), c.key) != skip.end()) continue;
    // An absent object stays distinct from an empty text: for an added record, nullopt differs
    // from "", so even its empty fields are listed.
    std::optional<std::string> old_text, new_text;
    if (before != nullptr) old_text = TextOf(*before, c.member);
    if (after != nullptr) new_text = TextOf(*after, c.member);
    // Texts that differ only past the limit still count as a change, though their cut values then
    // look alike.
    if (old_text == new_text) continue;
    EventChange e;
    e.Field = std::string(c.key);
    if (old_text) e.Old = EventValue(*old_text, e.OldChars);
    if (new_text) e.New = EventValue(*new_text, e.NewChars);
    out.push_back(std::move(e));
  }
  return out;
}

// The template's body is visible only here, so other sources link against these instantiations; a
// further record type needs its own.
template std::vector<EventChange> ChangesOf<User>(const User*, const User*,
                                                  std::initializer_list<std::string_view>);
template std::vector<EventChange> ChangesOf<UserDoc>(const UserDoc*, const UserDoc*,
                                                     std::initializer_list<std::string_view>);
template std::vector<EventChange> ChangesOf<DocType>(const DocType*, const DocType*,
                                                     std::initializer_list<std::string_view>);
template std::vector<EventChange> ChangesOf<Faq>(const Faq*, const Faq*,
                                                 std::initializer_list<std::string_view>);
template std::vector<EventChange> ChangesOf<ExtRow>(const ExtRow*, const ExtRow*,
                                                    std::initializer_list<std::string_view>);
template std::vector<EventChange> ChangesOf<Session>(const Session*, const Session*,
                                                     std::initializer_list<std::string_view>);

}  // namespace meritbook::models
