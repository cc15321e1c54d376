#include "auth/directory.h"

#include <fcntl.h>
#include <ldap.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "auth/sign_in_log.h"
#include "base/log.h"
#include "base/posix.h"
#include "base/text.h"
#include "models/codec.h"

namespace meritbook::auth {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kUnavailableText[] = "Sign-in service unavailable";
// The longest id accepted: 20 digits, as many as a 64-bit number has.
constexpr size_t kMaxIdDigits = 20;

struct LdapCloser {
  void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
using LdapHandle = std::unique_ptr<LDAP, LdapCloser>;

struct MessageFreer {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};

// Fault: why an exchange with the directory failed. It goes to the log, never to a client.
using Fault = std::string;
template <class T>
using Exchange = std::expected<T, Fault>;

std::string LdapText(int rc) { return ldap_err2string(rc); }

// DirectoryFault tells the results that say nothing about the password: the connection
// failed or timed out, or the server could not do what was asked.
bool DirectoryFault(int rc) {
  return rc < 0 || rc == LDAP_BUSY || rc == LDAP_UNAVAILABLE || rc == LDAP_OTHER ||
         rc == LDAP_OPERATIONS_ERROR || rc == LDAP_PROTOCOL_ERROR ||
         rc == LDAP_TIMELIMIT_EXCEEDED || rc == LDAP_ADMINLIMIT_EXCEEDED;
}

berval Berval(std::string_view s) {
  return berval{static_cast<ber_len_t>(s.size()), const_cast<char*>(s.data())};
}

// ReadPasswordFile gives the file's content without its final line break.
Exchange<std::string> ReadPasswordFile(const std::string& path) {
  base::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(models::ErrnoError("open", path).message);
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = base::ReadRetry(fd.get(), buf, sizeof buf);
    if (n < 0) return std::unexpected(models::ErrnoError("read", path).message);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (data.ends_with('\n')) data.pop_back();
  if (data.ends_with('\r')) data.pop_back();
  return data;
}

// ExpandFilter puts the escaped login name in place of every "{login}" of `filter`.
std::string ExpandFilter(std::string_view filter, std::string_view login) {
  constexpr std::string_view kSlot = "{login}";
  const std::string value = EscapeFilterValue(login);
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = filter.find(kSlot, pos)) != std::string_view::npos;
       pos = at + kSlot.size()) {
    out.append(filter.substr(pos, at - pos)).append(value);
  }
  out.append(filter.substr(pos));
  return out;
}

// Values gives the values of `attr` in `entry`.
std::vector<std::string> Values(LDAP* ld, LDAPMessage* entry, const std::string& attr) {
  std::vector<std::string> out;
  berval** vals = ldap_get_values_len(ld, entry, attr.c_str());
  if (vals == nullptr) return out;
  for (berval** v = vals; *v != nullptr; ++v) out.emplace_back((*v)->bv_val, (*v)->bv_len);
  ldap_value_free_len(vals);
  return out;
}

bool IsUsableId(const std::vector<std::string>& values) {
  if (values.size() != 1) return false;
  const std::string& id = values.front();
  return id.size() <= kMaxIdDigits && base::IsAsciiDigits(id);
}

// Cutter shuts down the sockets of connections still being opened past their deadline: the
// TLS handshake of an ldaps:// connection blocks on its socket and heeds no library timeout.
class Cutter {
 public:
  Cutter() : thread_([this] { Run(); }) {}
  ~Cutter() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Watch(int fd, Clock::time_point deadline) {
    {
      std::lock_guard lock(mu_);
      fds_[fd] = deadline;
    }
    cv_.notify_all();
  }
  // Forget must come before the socket is closed, so that no other socket gets the number.
  void Forget(int fd) {
    std::lock_guard lock(mu_);
    fds_.erase(fd);
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (fds_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = std::min_element(fds_.begin(), fds_.end(), [](const auto& a, const auto& b) {
        return a.second < b.second;
      });
      // A copy: the entry may be erased while this thread waits.
      const Clock::time_point deadline = first->second;
      if (Clock::now() < deadline) {
        cv_.wait_until(lock, deadline);
        continue;
      }
      ::shutdown(first->first, SHUT_RDWR);
      fds_.erase(first);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, Clock::time_point> fds_;
  bool stop_ = false;
  std::thread thread_;
};

// The connection being opened on this thread: its deadline and cutter, which OnConnect hands
// the new socket to, and that socket.
thread_local Clock::time_point opening_deadline;
thread_local Cutter* opening_cutter = nullptr;
thread_local int opening_fd = -1;

int OnConnect(LDAP*, Sockbuf* sb, LDAPURLDesc*, sockaddr*, ldap_conncb*) {
  ber_socket_t fd = -1;
  if (opening_cutter == nullptr || ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd) != 1 || fd < 0) {
    return 0;
  }
  if (opening_fd >= 0) opening_cutter->Forget(opening_fd);  // a URL before it failed
  opening_fd = fd;
  opening_cutter->Watch(fd, opening_deadline);
  return 0;
}
void OnDisconnect(LDAP*, Sockbuf*, ldap_conncb*) {}
ldap_conncb kConnectCallbacks = {OnConnect, OnDisconnect, nullptr};

// Opening: while it lives, the socket of the connection being opened is cut at `deadline`.
// Declared after the handle, so that it ends before the handle closes the socket.
struct Opening {
  Opening(Cutter& cutter, Clock::time_point deadline) {
    opening_cutter = &cutter;
    opening_deadline = deadline;
    opening_fd = -1;
  }
  ~Opening() {
    if (opening_fd >= 0) opening_cutter->Forget(opening_fd);
    opening_fd = -1;
    opening_cutter = nullptr;
  }
  Opening(const Opening&) = delete;
  Opening& operator=(const Opening&) = delete;
};

// Found: what the search found for one login name.
struct Found {
  std::vector<std::string> dns;  // every matching entry; the others are of the first
  std::vector<std::string> id_values;
  std::vector<std::vector<std::string>> mapped_values;  // in the order of `attributes`
};

}  // namespace

std::string EscapeFilterValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '*':
        out += "\\2a";
        break;
      case '(':
        out += "\\28";
        break;
      case ')':
        out += "\\29";
        break;
      case '\\':
        out += "\\5c";
        break;
      case '\0':
        out += "\\00";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

struct Directory::Impl {
  explicit Impl(const config::LdapSettings& s) : settings(s) {}

  // Pool: idle connections of one kind, at most kDirectoryCallsAtOnce of them.
  struct Pool {
    std::mutex mu;
    std::vector<LdapHandle> idle;

    LdapHandle Take() {
      std::lock_guard lock(mu);
      if (idle.empty()) return nullptr;
      LdapHandle ld = std::move(idle.back());
      idle.pop_back();
      return ld;
    }
    void Give(LdapHandle ld) {
      std::lock_guard lock(mu);
      if (idle.size() < static_cast<size_t>(kDirectoryCallsAtOnce)) idle.push_back(std::move(ld));
    }
  };

  // SetTimeouts limits the handle's next calls to the time left before `deadline`.
  Exchange<void> SetTimeouts(LDAP* ld, Clock::time_point deadline) const {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(NoAnswer());
    timeval tv{static_cast<time_t>(left.count() / 1000000),
               static_cast<suseconds_t>(left.count() % 1000000)};
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv);
    return {};
  }

  Fault NoAnswer() const {
    return "no answer within " + std::to_string(settings.timeout.count()) + " s";
  }

  // Open connects; a service connection is bound as the service account (anonymous when no
  // bind_dn is configured: searching needs no more where the directory allows it).
  Exchange<LdapHandle> Open(bool service, Clock::time_point deadline) {
    LDAP* raw = nullptr;
    int rc = ldap_initialize(&raw, settings.url.c_str());
    if (rc != LDAP_SUCCESS) return std::unexpected("initialize: " + LdapText(rc));
    LdapHandle ld(raw);
    const int version = LDAP_VERSION3;
    ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    if (!settings.ca_file.empty()) {
      const int demand = LDAP_OPT_X_TLS_DEMAND;
      const int is_server = 0;
      if (ldap_set_option(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, settings.ca_file.c_str()) !=
              LDAP_OPT_SUCCESS ||
          ldap_set_option(ld.get(), LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) != LDAP_OPT_SUCCESS ||
          (rc = ldap_set_option(ld.get(), LDAP_OPT_X_TLS_NEWCTX, &is_server)) != LDAP_OPT_SUCCESS) {
        return std::unexpected("TLS settings from " + settings.ca_file + ": " + LdapText(rc));
      }
    }
    ldap_set_option(ld.get(), LDAP_OPT_CONNECT_CB, &kConnectCallbacks);
    const Opening opening(cutter, deadline);
    if (Exchange<void> t = SetTimeouts(ld.get(), deadline); !t) return std::unexpected(t.error());
    // Connecting first shows whether an ldaps:// URL has already brought TLS.
    if (rc = ldap_connect(ld.get()); rc != LDAP_SUCCESS) {
      if (Clock::now() >= deadline) return std::unexpected(NoAnswer());
      return std::unexpected("connect: " + Diagnosis(ld.get(), rc));
    }
    if (settings.start_tls && !ldap_tls_inplace(ld.get())) {
      if (Exchange<void> t = SetTimeouts(ld.get(), deadline); !t) return std::unexpected(t.error());
      if (rc = ldap_start_tls_s(ld.get(), nullptr, nullptr); rc != LDAP_SUCCESS) {
        return std::unexpected("StartTLS: " + Diagnosis(ld.get(), rc));
      }
    }
    if (service && !settings.bind_dn.empty()) {
      Exchange<std::string> password = ReadPasswordFile(settings.bind_password_file);
      if (!password) return std::unexpected(password.error());
      if (Exchange<void> t = SetTimeouts(ld.get(), deadline); !t) return std::unexpected(t.error());
      berval cred = Berval(*password);
      rc = ldap_sasl_bind_s(ld.get(), settings.bind_dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr,
                            nullptr, nullptr);
      if (rc != LDAP_SUCCESS) {
        return std::unexpected("bind as the service account: " + Diagnosis(ld.get(), rc));
      }
    }
    return ld;
  }

  // Diagnosis: the result's text, and the library's detail when it has one.
  std::string Diagnosis(LDAP* ld, int rc) const {
    if (rc == LDAP_TIMEOUT) return NoAnswer();
    std::string text = LdapText(rc);
    char* detail = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &detail) == LDAP_OPT_SUCCESS &&
        detail != nullptr) {
      if (*detail != '\0') text += std::string(" (") + detail + ")";
      ldap_memfree(detail);
    }
    return text;
  }

  // Run runs `op` on a connection of `pool` (opening one when none is idle) and gives its
  // result code. A kept connection the server has closed meanwhile is replaced once; a
  // connection whose call failed on the client's side is closed, for it may still carry
  // the unanswered request.
  Exchange<int> Run(Pool& pool, bool service, Clock::time_point deadline,
                    const std::function<int(LDAP*)>& op) {
    for (int tries = 0;; ++tries) {
      LdapHandle ld = tries == 0 ? pool.Take() : nullptr;
      const bool kept = ld != nullptr;
      if (!ld) {
        Exchange<LdapHandle> opened = Open(service, deadline);
        if (!opened) return std::unexpected(opened.error());
        ld = std::move(*opened);
      }
      if (Exchange<void> t = SetTimeouts(ld.get(), deadline); !t) return std::unexpected(t.error());
      const int rc = op(ld.get());
      if (rc < 0) {
        if (kept && rc == LDAP_SERVER_DOWN) continue;
        return std::unexpected(Diagnosis(ld.get(), rc));
      }
      pool.Give(std::move(ld));
      return rc;
    }
  }

  // Search finds the entries of `login`, reading the id and the mapped attributes.
  Exchange<Found> Search(std::string_view login, Clock::time_point deadline) {
    const std::string filter = ExpandFilter(settings.filter, login);
    std::vector<char*> attrs;
    attrs.push_back(const_cast<char*>(settings.id_attribute.c_str()));
    for (const auto& [key, attr] : settings.attributes)
      attrs.push_back(const_cast<char*>(attr.c_str()));
    attrs.push_back(nullptr);
    Found found;
    Exchange<int> rc = Run(search_pool, true, deadline, [&](LDAP* ld) {
      found = Found{};
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      timeval tv{static_cast<time_t>(left.count() / 1000000),
                 static_cast<suseconds_t>(std::max<int64_t>(left.count() % 1000000, 1))};
      LDAPMessage* raw = nullptr;
      // Two entries are enough to tell that a name is ambiguous.
      const int rc =
          ldap_search_ext_s(ld, settings.base_dn.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                            attrs.data(), 0, nullptr, nullptr, &tv, 2, &raw);
      std::unique_ptr<LDAPMessage, MessageFreer> res(raw);
      if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) return rc;
      for (LDAPMessage* e = ldap_first_entry(ld, raw); e != nullptr; e = ldap_next_entry(ld, e)) {
        char* dn = ldap_get_dn(ld, e);
        found.dns.emplace_back(dn != nullptr ? dn : "");
        ldap_memfree(dn);
        if (found.dns.size() > 1) continue;
        found.id_values = Values(ld, e, settings.id_attribute);
        for (const auto& [key, attr] : settings.attributes) {
          found.mapped_values.push_back(Values(ld, e, attr));
        }
      }
      return rc;
    });
    if (!rc) return std::unexpected(rc.error());
    if (*rc != LDAP_SUCCESS && *rc != LDAP_SIZELIMIT_EXCEEDED) {
      return std::unexpected("search below \"" + settings.base_dn + "\": " + LdapText(*rc));
    }
    return found;
  }

  // CheckPassword binds as `dn`: true when the password is the entry's.
  Exchange<bool> CheckPassword(const std::string& dn, std::string_view password,
                               Clock::time_point deadline) {
    berval cred = Berval(password);
    Exchange<int> rc = Run(bind_pool, false, deadline, [&](LDAP* ld) {
      return ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
    });
    if (!rc) return std::unexpected(rc.error());
    if (DirectoryFault(*rc)) return std::unexpected("bind: " + LdapText(*rc));
    return *rc == LDAP_SUCCESS;
  }

  // IsMember tells whether `group` lists `dn` among its "member" values; a group that does
  // not exist has no members.
  Exchange<bool> IsMember(const std::string& group, const std::string& dn,
                          Clock::time_point deadline) {
    berval value = Berval(dn);
    Exchange<int> rc = Run(search_pool, true, deadline, [&](LDAP* ld) {
      return ldap_compare_ext_s(ld, group.c_str(), "member", &value, nullptr, nullptr);
    });
    if (!rc) return std::unexpected(rc.error());
    switch (*rc) {
      case LDAP_COMPARE_TRUE:
        return true;
      case LDAP_COMPARE_FALSE:
      case LDAP_NO_SUCH_OBJECT:
      case LDAP_NO_SUCH_ATTRIBUTE:
        return false;
      default:
        return std::unexpected("membership in \"" + group + "\": " + LdapText(*rc));
    }
  }

  // Judge is one sign-in's exchange with the directory.
  Exchange<DirectorySignIn> Judge(std::string_view login, std::string_view password,
                                  Clock::time_point deadline) {
    DirectorySignIn out;
    Exchange<Found> found = Search(login, deadline);
    if (!found) return std::unexpected(found.error());
    if (found->dns.empty()) return out;
    out.verdict = DirectorySignIn::Verdict::kRefused;
    if (found->dns.size() > 1) {
      base::Log("directory: login " + QuotedForLog(login) + " matches several entries, " +
                QuotedForLog(found->dns[0]) + " and " + QuotedForLog(found->dns[1]) + "; refused");
      return out;
    }
    const std::string& dn = found->dns.front();
    Exchange<bool> matches = CheckPassword(dn, password, deadline);
    if (!matches) return std::unexpected(matches.error());
    if (!*matches) return out;
    if (!IsUsableId(found->id_values)) {
      base::Log("directory: entry " + QuotedForLog(dn) + " has no usable " + settings.id_attribute +
                " (one value of decimal digits); refused");
      return out;
    }
    bool admin = false;
    bool tutor = false;
    if (!settings.admin_group.empty()) {
      Exchange<bool> m = IsMember(settings.admin_group, dn, deadline);
      if (!m) return std::unexpected(m.error());
      admin = *m;
    }
    if (!admin && !settings.tutor_group.empty()) {
      Exchange<bool> m = IsMember(settings.tutor_group, dn, deadline);
      if (!m) return std::unexpected(m.error());
      tutor = *m;
    }
    out.verdict = DirectorySignIn::Verdict::kSignedIn;
    models::User& u = out.user;
    u.VyID = found->id_values.front();
    // Staff carry the category codes of the built-in tutor and administrator.
    u.Code = admin || tutor ? "4" : "0";
    u.Tutor = admin || tutor ? "3" : "0";
    u.Admin = admin ? "1" : "0";
    u.Faculty = "0";
    out.set_keys = {"code", "tutor", "admin"};
    for (size_t i = 0; i < settings.attributes.size(); ++i) {
      const std::string& key = settings.attributes[i].first;
      for (const models::Column<models::User>& c : models::ColumnsOf<models::User>()) {
        auto* text = std::get_if<std::string models::User::*>(&c.member);
        if (c.key != key || text == nullptr) continue;
        const std::vector<std::string>& values = found->mapped_values[i];
        u.*(*text) = values.empty() ? "" : values.front();
        out.set_keys.push_back(c.key);
      }
    }
    return out;
  }

  // NoteFault logs the start of an outage; NoteAnswer its end.
  void NoteFault(const Fault& why) {
    if (!down.exchange(true)) {
      base::Log("directory: out of reach (" + why + "); its sign-ins answer 503 until it answers");
    }
  }
  void NoteAnswer() {
    if (down.load(std::memory_order_relaxed) && down.exchange(false)) {
      base::Log("directory: answering again");
    }
  }

  const config::LdapSettings settings;
  Cutter cutter;
  Pool search_pool;
  Pool bind_pool;
  std::counting_semaphore<kDirectoryCallsAtOnce> slots{kDirectoryCallsAtOnce};
  std::atomic<bool> down{false};
  std::atomic<std::ptrdiff_t> waiting{0};  // sign-ins queued for a free call
};

namespace {

// InitLibrary sets up the client library's global options once. The library does that on
// its first use without a lock, so two sign-ins opening the first connections at once would
// both write them.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    int debug = 0;
    (void)ldap_get_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &debug);
  });
}

}  // namespace

Directory::Directory(const config::LdapSettings& settings)
    : impl_(std::make_unique<Impl>(settings)) {
  InitLibrary();
}

Directory::~Directory() = default;

models::Result<DirectorySignIn> Directory::SignIn(std::string_view login,
                                                  std::string_view password) {
  // An empty password would make the bind anonymous, which proves nothing.
  if (password.empty()) {
    DirectorySignIn refused;
    refused.verdict = DirectorySignIn::Verdict::kRefused;
    return refused;
  }
  if (login.empty()) return DirectorySignIn{};
  const Clock::time_point deadline = Clock::now() + impl_->settings.timeout;
  const models::Error unavailable = models::Error::Unavailable(kUnavailableText);
  // A few sign-ins may queue for a free call. Beyond them, and while the directory is out of
  // reach (the calls under way are enough to notice its return), waiting would only hold
  // threads that other requests need.
  if (!impl_->slots.try_acquire()) {
    if (impl_->down.load()) return models::Fail(unavailable);
    if (impl_->waiting.fetch_add(1) >= kDirectoryWaitersAtOnce) {
      impl_->waiting.fetch_sub(1);
      return models::Fail(unavailable);
    }
    const bool got = impl_->slots.try_acquire_until(deadline);
    impl_->waiting.fetch_sub(1);
    if (!got) return models::Fail(unavailable);
  }
  Exchange<DirectorySignIn> verdict = impl_->Judge(login, password, deadline);
  impl_->slots.release();
  if (!verdict) {
    impl_->NoteFault(verdict.error());
    return models::Fail(unavailable);
  }
  impl_->NoteAnswer();
  return std::move(*verdict);
}

}  // namespace meritbook::auth
