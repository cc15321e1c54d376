// records.h: the records every module shares, as plain values.
//
// Their JSON form (keys, order, omission rules) is described once in codec.h/codec.cc;
// reading and writing both walk that description.
//
// The dataset's collections are held in `Shared<T>`: a copy-on-write handle that can also
// be absent (written as null), as distinct from present and empty. Copying a DataStore is
// cheap (it shares every collection); the first `mut()` on a copy clones that collection
// alone. A snapshot (`std::shared_ptr<const DataStore>`) is therefore never changed by
// anybody, and an update pays only for the collections it touches.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace meritbook::models {

// Shared is a copy-on-write, possibly absent value of T.
// Thread-safety: a Shared may be copied from several threads at once (the pointee is
// immutable while shared); `mut()` is for the single owner of a working copy.
template <class T>
class Shared {
 public:
  Shared() = default;  // absent
  Shared(T v) : p_(std::make_shared<T>(std::move(v))) {}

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

// User: one person, student or staff. Flag texts hold "1" or "0"; only "1" counts as set.
struct User {
  std::string VyID;
  std::string VyFio;
  std::string Code;
  std::string Tutor;
  std::string Admin;
  std::string Faculty;
  std::string VyLvl;
  std::string VyForm;
  std::string VyFaculty;
  std::string VyCurs;
  std::string VyGt;
  std::string VyGtName;
  int64_t Points = 0;
  std::string IsPublished;
  std::string IsPublic;
  std::string Img;
  friend bool operator==(const User&, const User&) = default;
};

// FlagText is the stored text of a flag.
inline std::string FlagText(bool on) { return on ? "1" : "0"; }

// UserDoc: one achievement document with its proof file.
struct UserDoc {
  int64_t ID = 0;
  std::string VyID;
  std::string Name;
  std::string Desc;
  std::string Date;
  int64_t Type = 0;
  std::string LinkURL;
  int64_t IsDeleted = 0;
  friend bool operator==(const UserDoc&, const UserDoc&) = default;
};

// DocType: one achievement type of the catalogue.
struct DocType {
  int64_t ID = 0;
  int64_t GroupNum = 0;
  int64_t CriteriaNum = 0;
  std::string Name;
  int64_t Value = 0;
  int64_t IsDeleted = 0;
  friend bool operator==(const DocType&, const DocType&) = default;
};

// Faq: one FAQ entry.
struct Faq {
  int64_t ID = 0;
  int64_t Order = 0;
  std::string Name;
  std::string Value;
  int64_t IsDeleted = 0;
  friend bool operator==(const Faq&, const Faq&) = default;
};

// ExtRow: one extension row; share codes have Type "selfportfolio".
struct ExtRow {
  std::string VyID;
  std::string Type;
  std::string Value;
  std::string Code;
  std::string CreatedAt;
  friend bool operator==(const ExtRow&, const ExtRow&) = default;
};

// Session: what a stored token stands for.
struct Session {
  std::string VyID;
  std::string Login;
  friend bool operator==(const Session&, const Session&) = default;
};

using UserMap = std::map<std::string, User>;
using SessionMap = std::map<std::string, Session>;

// DataStore: the whole persisted dataset, the root object of data.json.
struct DataStore {
  int64_t NextTypeID = 0;
  int64_t NextDocID = 0;
  int64_t NextFaqID = 0;
  Shared<std::vector<DocType>> UserDocTypes;
  Shared<UserMap> Users;
  Shared<std::vector<UserDoc>> UserDocs;
  Shared<std::vector<Faq>> Faqs;
  Shared<std::vector<ExtRow>> Ext;
  Shared<SessionMap> Sessions;
};

// AuthUser: the authenticated caller of a request; never stored.
struct AuthUser {
  std::string VyID;
  std::string Login;
  friend bool operator==(const AuthUser&, const AuthUser&) = default;
};

// ShareCodeInfo: one entry of a share-code list in replies.
struct ShareCodeInfo {
  std::string Code;
  std::string CreatedAt;
  friend bool operator==(const ShareCodeInfo&, const ShareCodeInfo&) = default;
};

// LoginUserResponse: the "user" object of a successful login reply.
struct LoginUserResponse {
  std::string ID;
  std::string Login;
  std::string Fio;
  std::string Code;
  std::string Tutor;
  std::string Admin;
  std::string Faculty;
  std::string Type;
};

// StorageDiag: the storage report of the status endpoints.
struct StorageDiag {
  std::string Dir;
  std::string File;
  bool DirWritable = false;
  bool WriteTestOK = false;
  bool FileExists = false;
  bool FileWritable = false;
  std::optional<std::string> ConfigStorageDir;  // never filled: written as null
  std::vector<std::string> Candidates;          // never filled: left out when empty
  bool OK = false;
};

}  // namespace meritbook::models
