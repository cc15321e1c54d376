// config.h: the configuration record and its YAML loader.
//
//   models::Result<config::Config> cfg = config::Load("/etc/portfolio/config.yaml");
//   if (!cfg) { base::Log("config: " + cfg.error().message); return 1; }
//
// The record is read-only once loaded and shared by every request without locking.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/ip_address.h"
#include "models/dictionary.h"
#include "models/error.h"

namespace meritbook::config {

// Every member is named as its key in the YAML file; each struct is one section.
struct Organization {
  std::string name;
  std::string product_title;
  std::string support_web;    // kept, not shown
  std::string support_email;  // kept, not shown
};

struct PostgresSettings {
  // A libpq connection string or URI. The password may come from libpq's environment
  // (PGPASSWORD) or password file instead; the text is never logged nor shown.
  std::string url;
};

struct StorageSettings {
  std::string data_dir;  // default "/var/lib/portfolio/data"
  std::string backend;   // "file" (the default: data.json in data_dir) or "postgres"
  PostgresSettings postgres;
};

// Sizes and counts below: 0 turns the cap off.
struct Uploads {
  std::string base_dir;                   // default "/var/lib/portfolio/uploads"
  uint64_t max_file_size = 100ull << 20;  // bytes of one uploaded file
  uint64_t user_quota = 2ull << 30;       // bytes of one user's stored uploads
};

// Limits: caps on what one user may store in the dataset.
struct Limits {
  uint64_t name_chars = 1000;          // names, dates, links (Unicode characters)
  uint64_t text_chars = 20000;         // descriptions and FAQ answers
  uint64_t documents_per_user = 5000;  // live documents of one user
  // Bytes of all the texts of one user's live documents together.
  uint64_t text_bytes_per_user = 1ull << 20;
};

struct Cors {
  std::vector<std::string> allowed_origins;  // empty lets every origin in
};

// ServerSettings: how long a connection may take over each step of a request, how many
// connections may be open at once, and what the server tells its operators. Times are whole
// seconds or a number with a unit ("90", "90s", "15m", "8h", "30d"); 0 turns that limit off.
struct ServerSettings {
  // From the connection's start (or a later request's first byte) to its whole header.
  std::chrono::seconds header_timeout{30};
  std::chrono::seconds idle_timeout{60};  // a kept-alive connection waiting for a request
  std::chrono::seconds body_timeout{60};  // a request body that makes no progress
  std::chrono::seconds send_timeout{60};  // a reply the client does not read on
  std::chrono::seconds stop_timeout{10};  // requests in flight when a stop signal comes
  // After a stop signal, how long the instance reports itself draining while it still
  // accepts and serves, before it closes its listener: a balancer's check interval.
  std::chrono::seconds drain_delay{0};
  // 0: as many as the open-file limit allows beside the descriptors kept for requests; a
  // larger value is lowered to that too.
  uint64_t max_connections = 0;
  // Most connections one client address may hold open at once; 0: no limit. The addresses
  // in trusted_proxies are exempt; a request through them counts for its forwarded client.
  uint64_t max_connections_per_client = 64;
  // The reverse proxies whose "X-Forwarded-For" names the client (http::ClientAddress):
  // addresses or blocks ("10.0.0.0/8"). Empty: every peer is the client.
  std::vector<base::IpNetwork> trusted_proxies;
  // Bytes per second a request's header and body must average, counted over the time spent
  // receiving them, once min_receive_rate_grace of it has passed; 0 turns the check off.
  uint64_t min_receive_rate = 1024;
  std::chrono::seconds min_receive_rate_grace{10};
  // The operators' view, off unless asked for: one log line per request answered, and the
  // metrics page "/metrics" (guarded by healthcheck_key).
  bool access_log = false;
  bool metrics = false;
};

// LdapSettings: sign-in against a directory (auth::Directory). Empty `url` leaves it off.
struct LdapSettings {
  // "ldap://host[:port]" or "ldaps://host[:port]"; several, separated by spaces, are tried
  // in order.
  std::string url;
  bool start_tls = false;  // upgrade ldap:// connections with StartTLS
  std::string ca_file;     // CA certificates (PEM) to check the server's; empty: the system's
  // The service account that looks entries up; its password is the content of the file (a
  // final line feed dropped), never logged nor shown.
  std::string bind_dn;
  std::string bind_password_file;
  std::string base_dn;
  std::string filter = "(uid={login})";  // {login}: the login name, escaped (RFC 4515)
  std::string id_attribute;              // its value, decimal digits, is the user id
  // User record keys ("vy_fio", "vy_lvl", "vy_form", "vy_faculty", "vy_curs", "vy_gt",
  // "vy_gt_name") to the attribute that fills each, in key order.
  std::vector<std::pair<std::string, std::string>> attributes;
  // Groups whose "member" values list the staff: tutors, and administrators.
  std::string tutor_group;
  std::string admin_group;
  std::chrono::seconds timeout{5};  // for each sign-in's exchange with the directory
};

// AuthSettings: how long a sign-in session lasts, whether tokens of the older signed form
// still sign anyone in, and when password guessing is paused. Times as in ServerSettings; 0
// turns that limit off.
struct AuthSettings {
  std::chrono::seconds session_idle{8 * 3600};            // unused for this long: ended
  std::chrono::seconds session_lifetime{30 * 24 * 3600};  // this long after its login: ended
  // "signed_tokens": "accept" (true, the default) lets tokens signed with token_secret in;
  // "refuse" answers them 401.
  bool accept_signed_tokens = true;
  // Wrong passwords of one login name from one client address before its sign-ins pause
  // (auth::LoginThrottle; ten times as many from one address over all names); 0: no pauses.
  uint64_t login_attempts = 5;
  LdapSettings ldap;
};

// ShareCodes: the lifetime of new share codes.
struct ShareCodes {
  uint64_t max_days = 0;  // longest lifetime of a new code, in days; 0: no cap
};

// Audit: how long the audit trail keeps its events.
struct Audit {
  uint64_t keep_days = 400;  // older events are removed from time to time; 0 keeps them all
};

// Dictionaries: the university's own reference lists, each a list of `id` (a whole number)
// and `name`, kept in the order given. A list given replaces the built-in one wherever codes
// are named (the rating, the statistics and their exports, the portfolio view, the reference
// scripts); an absent or empty one keeps it.
struct Dictionaries {
  std::vector<models::DictionaryEntry> faculties;
  std::vector<models::DictionaryEntry> levels;
  std::vector<models::DictionaryEntry> forms;
};

struct Config {
  std::string listen;           // default "127.0.0.1:8080"
  std::string healthcheck_key;  // empty: the status endpoints answer 403
  std::string static_dir;       // default "/var/lib/portfolio/static"
  Organization organization;
  StorageSettings storage;
  Uploads uploads;
  Limits limits;
  Cors cors;
  ServerSettings server;
  ShareCodes share_codes;
  AuthSettings auth;
  Audit audit;
  Dictionaries dictionaries;
  std::string token_secret;
  std::string demo_password;
};

inline constexpr char kDefaultConfigPath[] = "/etc/portfolio/config.yaml";

// Load reads and parses the YAML file at `path` and applies the defaults. Errors: the file
// cannot be read (the text names the path), malformed YAML, a key repeated in one mapping,
// or a value of the wrong kind (the text names the line).
models::Result<Config> Load(const std::string& path);

// Parse is Load without the file: parses YAML text and applies the defaults.
models::Result<Config> Parse(const std::string& yaml);

}  // namespace meritbook::config
