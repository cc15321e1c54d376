// records.h: the records every module shares, as plain values.
//
// Their JSON form (keys, order, omission rules) is described once in codec.h/codec.cc;
// reading and writing both walk that description. Each field is named after its JSON key
// ("next_doc_id" is NextDocID, "isPublished" IsPublished), so a key found in data.json
// leads straight to its field. The "Vy" of VyID, VyFio, VyLvl, ... is part of those keys:
// the data file writes a person's id, name and study attributes under "vy_" keys, and the
// fields keep the prefix for that reason alone; it means nothing further.
//
// The dataset's collections are held in `Shared<T>`: a copy-on-write handle that can also
// be absent (written as null), as distinct from present and empty. Copying a DataStore is
// cheap (it shares every collection); the first `mut()` on a copy clones that collection
// alone. A snapshot (`std::shared_ptr<const DataStore>`) is therefore never changed by
// anybody, and an update pays only for the collections it touches.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "models/chunked.h"
#include "models/error.h"

namespace meritbook::models {

// Shared is a copy-on-write, possibly absent value of T.
// Thread-safety: a Shared may be copied from several threads at once (the pointee is
// immutable while shared); `mut()` is for the single owner of a working copy.
template <class T>
class Shared {
 public:
  Shared() = default;  // absent
  Shared(T v) : p_(std::make_shared<T>(std::move(v))) {}
  // Anything T is made from (a std::vector for a ChunkedList, say) makes a present value.
  template <class U>
  requires(std::constructible_from<T, U&&> && !std::same_as<std::remove_cvref_t<U>, T> &&
           !std::same_as<std::remove_cvref_t<U>, Shared>) Shared(U&& v)
      : p_(std::make_shared<T>(std::forward<U>(v))) {}

  bool present() const { return p_ != nullptr; }
  // get returns the value, or an empty T when absent.
  const T& get() const { return p_ ? *p_ : Empty(); }
  const T* operator->() const { return &get(); }
  const T& operator*() const { return get(); }
  // mut makes the value present and private to this handle, cloning it if any other handle
  // shares it. A use count of one means no other handle can see the value, and none can
  // start sharing it behind our back, since that needs this handle. Write access alone
  // changes nothing stored: Store::Update puts back an absent value left empty and the
  // stored handle of a value left equal.
  T& mut() {
    if (!p_) {
      p_ = std::make_shared<T>();
    } else if (p_.use_count() != 1) {
      p_ = std::make_shared<T>(Clone(*p_));
    }
    return *p_;
  }
  void reset() { p_.reset(); }
  // same tells whether both handles share one value (or are both absent): an unchanged
  // collection after an update that did not touch it.
  bool same(const Shared& o) const { return p_ == o.p_; }

 private:
  // Clone copies the value for writing. A list gets room to grow, so that the append that
  // usually follows does not move the whole fresh copy once more.
  static T Clone(const T& v) {
    if constexpr (requires(T & t) { t.reserve(v.size()); }) {
      T c;
      c.reserve(v.size() + v.size() / 64 + 16);
      c.insert(c.end(), v.begin(), v.end());
      return c;
    } else {
      return v;
    }
  }
  static const T& Empty() {
    static const T empty{};
    return empty;
  }
  std::shared_ptr<T> p_;
};

// User: one person, student or staff, kept in DataStore::Users under its VyID. Flag texts
// hold "1" or "0"; only "1" counts as set. The study attributes (VyFio to VyGtName) are left
// out of the JSON form when empty, as they are for staff.
struct User {
  std::string VyID;   // the user's id, decimal digits ("900001")
  std::string VyFio;  // full name, for display
  // Category: "0" for students, "4" on the built-in staff accounts; the login reply's
  // "type" is derived from it.
  std::string Code;
  // "0" for students, "3" on the built-in staff accounts; any value but "" and "0" makes
  // the user staff.
  std::string Tutor;
  std::string Admin;      // flag: an administrator, who may read every stored document
  std::string Faculty;    // staff faculty code ("0" in the built-in data); passed on only
  std::string VyLvl;      // education level code: "1", "2" or "3"
  std::string VyForm;     // study form code: "1" or "2"
  std::string VyFaculty;  // faculty code: "1", "3" or "8"
  std::string VyCurs;     // year of study, "1" upwards
  std::string VyGt;       // id of the study group ("101")
  std::string VyGtName;   // name of the study group: programme code and title
  // Stored points of the portfolio, rewritten by the points rule (portfolio/points.h)
  // whenever the user's documents change or the portfolio view is built.
  int64_t Points = 0;
  std::string IsPublished;  // flag: the portfolio is published
  std::string IsPublic;     // flag: the published portfolio is open to everybody
  // The avatar as the portfolio settings set it: normally the file name its upload
  // returned; empty when there is none.
  std::string Img;
  friend bool operator==(const User&, const User&) = default;
};

// FlagText is the stored text of a flag.
inline std::string FlagText(bool on) { return on ? "1" : "0"; }

// UserDoc: one achievement document with its proof file. Documents are never removed:
// deleting one sets IsDeleted.
struct UserDoc {
  int64_t ID = 0;    // taken from DataStore::NextDocID
  std::string VyID;  // id of the owning user
  std::string Name;  // title of the achievement
  std::string Desc;  // description
  std::string Date;  // "YYYY-MM-DD", compared as text
  int64_t Type = 0;  // ID of its DocType
  // Name of the stored proof file (normally one an upload returned), or a longer path
  // ending in it; owners and files are matched by its last path element.
  std::string LinkURL;
  int64_t IsDeleted = 0;  // 0 live, 1 deleted
  friend bool operator==(const UserDoc&, const UserDoc&) = default;
};

// DocType: one achievement type of the catalogue. Never removed: deleting one sets
// IsDeleted.
struct DocType {
  int64_t ID = 0;           // taken from DataStore::NextTypeID
  int64_t GroupNum = 0;     // activity group, 1 to 7 (portfolio/dictionaries.h)
  int64_t CriteriaNum = 0;  // number of the criterion within its group; shown only
  std::string Name;         // display name
  int64_t Value = 0;        // points that one document of this type earns
  int64_t IsDeleted = 0;    // 0 live, 1 deleted
  friend bool operator==(const DocType&, const DocType&) = default;
};

// Faq: one FAQ entry. Never removed: deleting one sets IsDeleted.
struct Faq {
  int64_t ID = 0;  // taken from DataStore::NextFaqID
  // Display position as given; stored and returned, but entries are listed in creation
  // order, never sorted by it.
  int64_t Order = 0;
  std::string Name;       // the question
  std::string Value;      // the answer
  int64_t IsDeleted = 0;  // 0 live, 1 deleted
  friend bool operator==(const Faq&, const Faq&) = default;
};

// ExtRow: one extension row. The only kind written is the share code (Type
// "selfportfolio", portfolio/share_codes.h); rows of other kinds are carried along unchanged.
struct ExtRow {
  std::string VyID;   // id of the user who owns the row
  std::string Type;   // kind of row
  std::string Value;  // for a share code: the owner's id once more
  std::string Code;   // for a share code: the code, 12 lower-case hex digits
  // Creation time as RFC 3339 text to the second, in local time; left out of the JSON form
  // when empty.
  std::string CreatedAt;
  // For a share code: the moment it stops opening anything, in the form of CreatedAt;
  // empty for a code that lives until revoked. Left out of the JSON form when empty. (The
  // initialisers let a row be written with the first five members alone.)
  std::string ExpiresAt = {};
  // For a share code: the owner's note on whom it was given to; left out when empty.
  std::string Label = {};
  friend bool operator==(const ExtRow&, const ExtRow&) = default;
};

// Session: what a stored token stands for, kept in DataStore::Sessions. Sessions that
// logins hand out today are kept under a digest of their token (auth/sessions.h), never
// under the token itself; older ones, and those other systems put in the file, under the
// whole token text. The four members after Login are left out of the JSON form when
// empty, so a session stored without them keeps its bytes. (The initialisers let a session
// be written with the first two members alone.)
struct Session {
  std::string VyID;   // id of the signed-in user
  std::string Login;  // the login name used
  // When the login was, RFC 3339 text to the second in local time; empty on sessions of
  // the older form, which never end by time.
  std::string Created = {};
  std::string LastUsed = {};  // when it was last seen in use, in the form of Created
  std::string Client = {};    // the client's address at the login
  std::string Agent = {};     // the client's User-Agent at the login, cut to 200 characters
  friend bool operator==(const Session&, const Session&) = default;
};

// The large collections are chunked (chunked.h), so that a change copies a chunk of them.
using UserMap = ChunkedMap<User>;
// Sessions are written at random keys (token digests): small chunks, so that a sign-in
// copies, checks and compares about a dozen of them, not a thousand.
using SessionMap = ChunkedMap<Session, 8>;
using DocList = ChunkedList<UserDoc>;

// DataStore: the whole persisted dataset, the root object of data.json. Writers take ids
// from the three counters, raising each by one after use, so no id is given twice.
struct DataStore {
  int64_t NextTypeID = 0;                     // id of the next achievement type
  int64_t NextDocID = 0;                      // id of the next achievement document
  int64_t NextFaqID = 0;                      // id of the next FAQ entry
  Shared<std::vector<DocType>> UserDocTypes;  // the catalogue, in creation order
  Shared<UserMap> Users;                      // by VyID
  Shared<DocList> UserDocs;                   // every user's documents, in creation order
  Shared<std::vector<Faq>> Faqs;              // in creation order
  Shared<std::vector<ExtRow>> Ext;            // extension rows: the share codes
  Shared<SessionMap> Sessions;                // by token digest, or by the older whole token
};

// SessionJournalHead: the first line of the file store's session journal, naming the data
// file whose content the journal's entries apply to by its size and CRC-32.
struct SessionJournalHead {
  int64_t DataFileSize = 0;
  int64_t DataFileCrc32 = 0;
};

// SessionJournalEntry: one line of the session journal, the sessions one stored change
// made or changed (by key, as in DataStore::Sessions) and the keys of those it removed.
struct SessionJournalEntry {
  Shared<SessionMap> Sessions;
  std::vector<std::string> Ended;
};

// EventChange: one field of an object as a change left it, in the audit trail. Values are
// texts (integers in decimal); a text longer than kMaxEventValueChars characters is cut to
// that many, its whole length in characters noted beside it.
struct EventChange {
  std::string Field;               // the field's JSON key ("name", "isPublished")
  std::optional<std::string> Old;  // absent: the object did not exist before
  int64_t OldChars = 0;            // the whole old text's length when Old was cut, else 0
  std::optional<std::string> New;  // absent: the object is gone
  int64_t NewChars = 0;            // likewise for New
  friend bool operator==(const EventChange&, const EventChange&) = default;
};
inline constexpr size_t kMaxEventValueChars = 500;

// Event: one change of one object, as the audit trail keeps it: when (RFC 3339 with
// milliseconds in the server's zone), who (the user, or "-" and the tool's name for the
// command line), from where (the client's address as the access log sees it), what
// ("document.edit"), to which object (kind, id, and the user owning it where there is one),
// and the fields that changed.
struct Event {
  int64_t ID = 0;  // ascending in the order the changes were stored
  std::string Time;
  std::string ActorID;
  std::string Actor;
  std::string Client;
  std::string Action;
  std::string ObjectKind;
  std::string ObjectID;
  std::string OwnerID;
  std::vector<EventChange> Changes;
  friend bool operator==(const Event&, const Event&) = default;
};

// EventBatch: a line of the file store's event file that either begins a batch of events
// (with `LandsAs`, naming the stored state that the batch's change leaves behind) or settles
// one (with `Outcome`: "landed", or "not_landed" for a change that was never stored, whose
// events are then kept but never shown). `Batch` is the id of the batch's first event.
struct EventBatch {
  int64_t Batch = 0;
  std::string LandsAs;
  std::string Outcome;
  friend bool operator==(const EventBatch&, const EventBatch&) = default;
};

// TakeId gives the id that the counter `next` (named `counter` in data.json) holds and
// raises the counter by one. Errors: kInternal when the counter is at the largest 64-bit
// value, which no id may pass: wrapping would hand out negative ids and then old ones.
inline Result<int64_t> TakeId(int64_t& next, std::string_view counter) {
  if (next == std::numeric_limits<int64_t>::max()) {
    return Fail(Error::Internal("no id left: " + std::string(counter) + " is at " +
                                std::to_string(next) + ", the largest id there is"));
  }
  return next++;
}

// Account: a local account, one that signs in with a password kept by this system rather
// than by a directory. Accounts are kept apart from the dataset (accounts.json beside
// data.json, or the table "accounts"), never in data.json and never in a reply; their key
// is the login name.
struct Account {
  std::string VyID;  // the user the account signs in as
  // "student", "tutor" or "admin": sets the user record's Code, Tutor and Admin as the
  // built-in accounts of that kind carry them (auth/local_accounts.h).
  std::string Role;
  std::string Fio;         // full name for the user record the account creates
  std::string Hash;        // the password as an Argon2id hash string ("$argon2id$...")
  int64_t Disabled = 0;    // 1: the account is refused and its sessions end
  std::string Created;     // RFC 3339 text to the second, in local time
  std::string LastSignIn;  // when it last signed in, in the form of Created; "" never
  friend bool operator==(const Account&, const Account&) = default;
};

using AccountMap = ChunkedMap<Account>;

// AccountFile: the root object of accounts.json.
struct AccountFile {
  Shared<AccountMap> Accounts;  // by login name
};

// AuthUser: the authenticated caller of a request; never stored.
struct AuthUser {
  std::string VyID;   // the user id
  std::string Login;  // the login name
  friend bool operator==(const AuthUser&, const AuthUser&) = default;
};

// ShareCodeInfo: one entry of a share-code list in replies. Code and CreatedAt are always
// written; ExpiresAt and Label only when not empty.
struct ShareCodeInfo {
  std::string Code;            // ExtRow::Code
  std::string CreatedAt;       // ExtRow::CreatedAt
  std::string ExpiresAt = {};  // ExtRow::ExpiresAt
  std::string Label = {};      // ExtRow::Label
  friend bool operator==(const ShareCodeInfo&, const ShareCodeInfo&) = default;
};

// SessionInfo: one entry of a user's list of their live sessions in replies; every field
// always written, times in local time as RFC 3339 text ("" when the session has none).
struct SessionInfo {
  std::string ID;        // derived from the stored key: neither the token nor its digest
  std::string Created;   // Session::Created
  std::string LastUsed;  // Session::LastUsed, or Created when it was never recorded since
  std::string Client;    // Session::Client
  std::string Agent;     // Session::Agent
  bool Current = false;  // the session of the token that asks
};

// LoginUserResponse: the "user" object of a successful login reply; every field always
// written. Code, Tutor, Admin and Faculty are the account's.
struct LoginUserResponse {
  std::string ID;     // the user id
  std::string Login;  // the login name sent, surrounding white space removed
  std::string Fio;    // the full name, or the login when the name is empty
  std::string Code;
  std::string Tutor;
  std::string Admin;
  std::string Faculty;
  std::string Type;  // "student" or "employee"
};

// StorageDiag: the storage report of the status endpoints, filled by Store::Diag.
struct StorageDiag {
  std::string Dir;   // the data directory
  std::string File;  // the data file's path
  bool DirWritable = false;
  bool WriteTestOK = false;
  bool FileExists = false;
  bool FileWritable = false;
  std::optional<std::string> ConfigStorageDir;  // never filled: written as null
  std::vector<std::string> Candidates;          // never filled: left out when empty
  bool OK = false;
};

}  // namespace meritbook::models
