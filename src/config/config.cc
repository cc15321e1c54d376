#include "config/config.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <libpq-fe.h>
#include <yaml-cpp/yaml.h>

#include "base/file.h"
#include "base/text.h"

namespace meritbook::config {

namespace {

using models::Error;
using models::Fail;
using models::Result;
using models::Status;

constexpr char kDefaultListen[] = "127.0.0.1:8080";
constexpr char kDefaultStaticDir[] = "/var/lib/portfolio/static";
constexpr char kDefaultDataDir[] = "/var/lib/portfolio/data";
constexpr char kDefaultUploadDir[] = "/var/lib/portfolio/uploads";

// Line gives the 1-based line of a node, or 1 when the reader has no position for it.
int Line(const YAML::Node& n) {
  int line = n.Mark().line;
  return line < 0 ? 1 : line + 1;
}

const char* KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      return "a scalar";
    default:
      return "nothing";
  }
}

Error KindError(const YAML::Node& n, std::string_view key, std::string_view want) {
  std::string msg = "line " + std::to_string(Line(n)) + ": cannot use " + KindName(n) + " as " +
                    std::string(want) + " for key \"" + std::string(key) + "\"";
  return Error::InvalidArgument(std::move(msg));
}

// A Field binds one YAML key of a mapping to the code that reads its value.
struct Field {
  std::string_view key;
  std::function<Status(const YAML::Node&)> read;
};

// ReadText takes a scalar as its literal text; null and an empty value leave it empty.
Status ReadText(const YAML::Node& n, std::string_view key, std::string& out) {
  if (n.IsNull()) {
    out.clear();
    return models::Ok();
  }
  if (!n.IsScalar()) return Fail(KindError(n, key, "text"));
  out = n.Scalar();
  return models::Ok();
}

// ReadSize takes a whole number with an optional binary unit: "1048576", "100M", "100MiB",
// "2G" (K, M, G with or without "iB", either case). Null and an empty value keep the default.
Status ReadSize(const YAML::Node& n, std::string_view key, uint64_t& out) {
  if (n.IsNull()) return models::Ok();
  if (!n.IsScalar()) return Fail(KindError(n, key, "a size"));
  std::string_view text = n.Scalar();
  if (text.empty()) return models::Ok();
  size_t digits = 0;
  while (digits < text.size() && base::IsAsciiDigit(text[digits])) ++digits;
  const std::string unit = base::AsciiLowered(text.substr(digits));
  int shift = -1;
  if (unit.empty()) shift = 0;
  if (unit == "k" || unit == "kib") shift = 10;
  if (unit == "m" || unit == "mib") shift = 20;
  if (unit == "g" || unit == "gib") shift = 30;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + digits, v);
  if (digits == 0 || shift < 0 || ec != std::errc() || (shift > 0 && v > (UINT64_MAX >> shift))) {
    return Fail(Error::InvalidArgument("line " + std::to_string(Line(n)) + ": cannot use \"" +
                                       std::string(text) + "\" as a size for key \"" +
                                       std::string(key) + "\""));
  }
  (void)end;
  out = v << shift;
  return models::Ok();
}

// ReadSeconds takes a whole number of seconds, or of the unit after it: "90", "90s", "15m",
// "8h", "30d" (either case). Null and an empty value keep the default.
Status ReadSeconds(const YAML::Node& n, std::string_view key, std::chrono::seconds& out) {
  if (n.IsNull()) return models::Ok();
  if (!n.IsScalar()) return Fail(KindError(n, key, "seconds"));
  std::string_view text = n.Scalar();
  if (text.empty()) return models::Ok();
  std::string_view digits = text;
  int64_t unit = 1;
  if (!digits.empty()) {
    switch (base::AsciiLower(digits.back())) {
      case 's':
        unit = 1;
        digits.remove_suffix(1);
        break;
      case 'm':
        unit = 60;
        digits.remove_suffix(1);
        break;
      case 'h':
        unit = 3600;
        digits.remove_suffix(1);
        break;
      case 'd':
        unit = 24 * 3600;
        digits.remove_suffix(1);
        break;
    }
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // A year is far beyond any sensible limit; the cap keeps deadlines clear of overflow.
  constexpr int64_t kMaxSeconds = 366 * 24 * 3600;
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || v < 0 ||
      v > kMaxSeconds / unit) {
    return Fail(Error::InvalidArgument("line " + std::to_string(Line(n)) + ": cannot use \"" +
                                       std::string(text) + "\" as seconds for key \"" +
                                       std::string(key) + "\""));
  }
  out = std::chrono::seconds(v * unit);
  return models::Ok();
}

// ReadBackend takes the storage backend's name: "file" or "postgres"; null and an empty
// value keep the file store.
Status ReadBackend(const YAML::Node& n, std::string& out) {
  if (Status s = ReadText(n, "backend", out); !s) return s;
  if (out.empty() || out == "file" || out == "postgres") return models::Ok();
  return Fail(Error::InvalidArgument("line " + std::to_string(Line(n)) + ": unknown backend \"" +
                                     out +
                                     "\" for key \"backend\" (use \"file\" or \"postgres\")"));
}

// ReadConnectionString takes the database's libpq connection string (a URI or key=value
// settings) and checks that libpq can read it. The error names the key, never the value, nor
// libpq's complaint, which quotes it: the text may hold a password.
Status ReadConnectionString(const YAML::Node& n, std::string& out) {
  if (Status s = ReadText(n, "url", out); !s) return s;
  if (out.empty()) return models::Ok();  // libpq's defaults and environment
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(out.c_str(), &err);
  if (err != nullptr) PQfreemem(err);
  if (opts != nullptr) {
    PQconninfoFree(opts);
    return models::Ok();
  }
  out.clear();
  return Fail(Error::InvalidArgument(
      "line " + std::to_string(Line(n)) +
      ": storage.postgres.url is not a connection string libpq can read (a URI "
      "postgresql://user:password@host:port/dbname with special characters percent-encoded, "
      "or key=value settings with values quoted in single quotes)"));
}

// ReadSignedTokens takes "accept" or "refuse"; null and an empty value keep the default.
Status ReadSignedTokens(const YAML::Node& n, bool& accept) {
  std::string text;
  if (Status s = ReadText(n, "signed_tokens", text); !s) return s;
  if (text.empty()) return models::Ok();
  if (text == "accept" || text == "refuse") {
    accept = text == "accept";
    return models::Ok();
  }
  return Fail(
      Error::InvalidArgument("line " + std::to_string(Line(n)) + ": unknown value \"" + text +
                             "\" for key \"signed_tokens\" (use \"accept\" or \"refuse\")"));
}

// ReadBool takes YAML's truth values: true or false, also yes/no, on/off and y/n, in the
// cases the YAML reader accepts. Null and an empty value keep the default.
Status ReadBool(const YAML::Node& n, std::string_view key, bool& out) {
  if (n.IsNull()) return models::Ok();
  if (!n.IsScalar()) return Fail(KindError(n, key, "true or false"));
  if (n.Scalar().empty()) return models::Ok();
  bool v = false;
  if (!YAML::convert<bool>::decode(n, v)) {
    return Fail(Error::InvalidArgument("line " + std::to_string(Line(n)) + ": cannot use \"" +
                                       n.Scalar() + "\" as true or false for key \"" +
                                       std::string(key) + "\""));
  }
  out = v;
  return models::Ok();
}

Status ReadTextList(const YAML::Node& n, std::string_view key, std::vector<std::string>& out) {
  out.clear();
  if (n.IsNull()) return models::Ok();
  if (!n.IsSequence()) return Fail(KindError(n, key, "a list"));
  for (const YAML::Node& item : n) {
    std::string text;
    if (Status s = ReadText(item, key, text); !s) return s;
    out.push_back(std::move(text));
  }
  return models::Ok();
}

// ReadNetworks takes a list of IP addresses and address blocks ("10.0.0.0/8", "::1").
Status ReadNetworks(const YAML::Node& n, std::string_view key, std::vector<base::IpNetwork>& out) {
  out.clear();
  if (n.IsNull()) return models::Ok();
  if (!n.IsSequence()) return Fail(KindError(n, key, "a list"));
  for (const YAML::Node& item : n) {
    if (!item.IsScalar()) return Fail(KindError(item, key, "an address"));
    std::optional<base::IpNetwork> net = base::IpNetwork::Parse(item.Scalar());
    if (!net) {
      return Fail(Error::InvalidArgument("line " + std::to_string(Line(item)) + ": cannot use \"" +
                                         item.Scalar() + "\" as an address or block for key \"" +
                                         std::string(key) + "\""));
    }
    out.push_back(*net);
  }
  return models::Ok();
}

Status ReadMapping(const YAML::Node& n, std::string_view key, const std::vector<Field>& fields);

// ReadDictionary takes a list of mappings with "id" (a whole number) and "name" (text), in
// order. An id given twice, or an entry without an id, is an error.
Status ReadDictionary(const YAML::Node& n, std::string_view key,
                      std::vector<models::DictionaryEntry>& out) {
  out.clear();
  if (n.IsNull()) return models::Ok();
  if (!n.IsSequence()) return Fail(KindError(n, key, "a list"));
  for (const YAML::Node& item : n) {
    if (!item.IsMap()) return Fail(KindError(item, key, "an entry with id and name"));
    std::string id_text;
    models::DictionaryEntry e;
    Status s =
        ReadMapping(item, key,
                    {{"id", [&](const YAML::Node& v) { return ReadText(v, "id", id_text); }},
                     {"name", [&](const YAML::Node& v) { return ReadText(v, "name", e.name); }}});
    if (!s) return s;
    const std::string at = "line " + std::to_string(Line(item)) + ": ";
    auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), e.id);
    if (id_text.empty() || ec != std::errc() || end != id_text.data() + id_text.size() ||
        e.id < 0) {
      return Fail(Error::InvalidArgument(at + "an entry of \"" + std::string(key) +
                                         "\" needs an \"id\" that is a whole number"));
    }
    for (const models::DictionaryEntry& before : out) {
      if (before.id == e.id) {
        return Fail(Error::InvalidArgument(at + "id " + id_text + " of \"" + std::string(key) +
                                           "\" is given twice"));
      }
    }
    out.push_back(std::move(e));
  }
  return models::Ok();
}

// ReadMapping walks one mapping: a key given twice is an error, keys without a field are
// skipped (their values are not looked at), and each known key's value goes to its reader.
// yaml-cpp keeps both entries of a repeated key, so the walk itself must notice.
Status ReadMapping(const YAML::Node& n, std::string_view key, const std::vector<Field>& fields) {
  if (n.IsNull()) return models::Ok();  // an empty section is an empty record
  if (!n.IsMap()) return Fail(KindError(n, key, "a section"));
  std::unordered_map<std::string, int> seen;  // key text -> line of its first occurrence
  // Range-for keeps each entry alive: yaml-cpp's iterator yields entries by value.
  for (const auto& entry : n) {
    const YAML::Node& k = entry.first;
    if (!k.IsScalar()) continue;  // a complex key names no field
    auto [prev, fresh] = seen.emplace(k.Scalar(), Line(k));
    if (!fresh) {
      return Fail(Error::InvalidArgument("line " + std::to_string(Line(k)) + ": mapping key \"" +
                                         k.Scalar() + "\" already defined at line " +
                                         std::to_string(prev->second)));
    }
  }
  for (const auto& entry : n) {
    if (!entry.first.IsScalar()) continue;
    for (const Field& f : fields) {
      if (f.key != entry.first.Scalar()) continue;
      if (Status s = f.read(entry.second); !s) return s;
      break;
    }
  }
  return models::Ok();
}

Field Dictionary(std::string_view key, std::vector<models::DictionaryEntry>& out) {
  return {key, [key, &out](const YAML::Node& n) { return ReadDictionary(n, key, out); }};
}

// kLdapAttributeKeys: the user record's keys a directory attribute may fill.
constexpr std::string_view kLdapAttributeKeys[] = {"vy_fio",  "vy_lvl", "vy_form",   "vy_faculty",
                                                   "vy_curs", "vy_gt",  "vy_gt_name"};

// ReadLdapUrls takes one or more "ldap://" or "ldaps://" URLs separated by spaces.
Status ReadLdapUrls(const YAML::Node& n, std::string& out) {
  if (Status s = ReadText(n, "url", out); !s) return s;
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t end = std::min(out.find(' ', pos), out.size());
    const std::string_view url = std::string_view(out).substr(pos, end - pos);
    if (!url.empty() && !url.starts_with("ldap://") && !url.starts_with("ldaps://")) {
      return Fail(Error::InvalidArgument("line " + std::to_string(Line(n)) + ": cannot use \"" +
                                         std::string(url) +
                                         "\" for key \"url\" (use ldap:// or ldaps:// URLs)"));
    }
    pos = end + 1;
  }
  return models::Ok();
}

// ReadLdapAttributes takes a mapping from user record keys to attribute names.
Status ReadLdapAttributes(const YAML::Node& n,
                          std::vector<std::pair<std::string, std::string>>& out) {
  out.clear();
  std::vector<Field> fields;
  std::vector<std::string> names(std::size(kLdapAttributeKeys));
  for (size_t i = 0; i < names.size(); ++i) {
    fields.push_back({kLdapAttributeKeys[i], [i, &names](const YAML::Node& v) {
                        return ReadText(v, kLdapAttributeKeys[i], names[i]);
                      }});
  }
  if (Status s = ReadMapping(n, "attributes", fields); !s) return s;
  if (n.IsMap()) {
    for (const auto& entry : n) {
      if (!entry.first.IsScalar()) continue;
      const std::string& key = entry.first.Scalar();
      if (std::find(std::begin(kLdapAttributeKeys), std::end(kLdapAttributeKeys), key) ==
          std::end(kLdapAttributeKeys)) {
        return Fail(Error::InvalidArgument(
            "line " + std::to_string(Line(entry.first)) + ": unknown key \"" + key +
            "\" in \"attributes\" (use vy_fio, vy_lvl, vy_form, vy_faculty, vy_curs, vy_gt or "
            "vy_gt_name)"));
      }
    }
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (!names[i].empty()) out.emplace_back(kLdapAttributeKeys[i], std::move(names[i]));
  }
  return models::Ok();
}

// CheckLdap: a directory that is switched on needs somewhere to look and an id to read, and
// a time limit, since a directory that never answers would hold sign-ins for good.
Status CheckLdap(const LdapSettings& l) {
  if (l.url.find_first_not_of(' ') == std::string::npos) return models::Ok();
  std::string missing;
  if (l.base_dn.empty()) missing = "base_dn";
  if (l.id_attribute.empty()) missing = "id_attribute";
  if (!missing.empty()) {
    return Fail(Error::InvalidArgument("auth.ldap." + missing + " is needed with auth.ldap.url"));
  }
  if (l.timeout.count() == 0) {
    return Fail(Error::InvalidArgument("auth.ldap.timeout must be above 0"));
  }
  return models::Ok();
}

Field Text(std::string_view key, std::string& out) {
  return {key, [key, &out](const YAML::Node& n) { return ReadText(n, key, out); }};
}

Field Size(std::string_view key, uint64_t& out) {
  return {key, [key, &out](const YAML::Node& n) { return ReadSize(n, key, out); }};
}

Field Seconds(std::string_view key, std::chrono::seconds& out) {
  return {key, [key, &out](const YAML::Node& n) { return ReadSeconds(n, key, out); }};
}

Field Bool(std::string_view key, bool& out) {
  return {key, [key, &out](const YAML::Node& n) { return ReadBool(n, key, out); }};
}

Field Section(std::string_view key, std::vector<Field> fields) {
  return {key, [key, fields = std::move(fields)](const YAML::Node& n) {
            return ReadMapping(n, key, fields);
          }};
}

Status Decode(const YAML::Node& root, Config& c) {
  std::vector<Field> fields = {
      Text("listen", c.listen),
      Text("healthcheck_key", c.healthcheck_key),
      Text("static_dir", c.static_dir),
      Section("organization", {Text("name", c.organization.name),
                               Text("product_title", c.organization.product_title),
                               Text("support_web", c.organization.support_web),
                               Text("support_email", c.organization.support_email)}),
      Section("storage",
              {Text("data_dir", c.storage.data_dir),
               {"backend", [&c](const YAML::Node& n) { return ReadBackend(n, c.storage.backend); }},
               Section("postgres", {{"url",
                                     [&c](const YAML::Node& n) {
                                       return ReadConnectionString(n, c.storage.postgres.url);
                                     }}})}),
      Section("uploads",
              {Text("base_dir", c.uploads.base_dir), Size("max_file_size", c.uploads.max_file_size),
               Size("user_quota", c.uploads.user_quota)}),
      Section("limits",
              {Size("name_chars", c.limits.name_chars), Size("text_chars", c.limits.text_chars),
               Size("documents_per_user", c.limits.documents_per_user),
               Size("text_bytes_per_user", c.limits.text_bytes_per_user)}),
      Section("cors", {{"allowed_origins",
                        [&c](const YAML::Node& n) {
                          return ReadTextList(n, "allowed_origins", c.cors.allowed_origins);
                        }}}),
      Section(
          "server",
          {Seconds("header_timeout", c.server.header_timeout),
           Seconds("idle_timeout", c.server.idle_timeout),
           Seconds("body_timeout", c.server.body_timeout),
           Seconds("send_timeout", c.server.send_timeout),
           Seconds("stop_timeout", c.server.stop_timeout),
           Seconds("drain_delay", c.server.drain_delay),
           Size("max_connections", c.server.max_connections),
           Size("max_connections_per_client", c.server.max_connections_per_client),
           {"trusted_proxies",
            [&c](const YAML::Node&
                     n) { return ReadNetworks(n, "trusted_proxies", c.server.trusted_proxies); }},
           Size("min_receive_rate", c.server.min_receive_rate),
           Seconds("min_receive_rate_grace", c.server.min_receive_rate_grace),
           Bool("access_log", c.server.access_log),
           Bool("metrics", c.server.metrics)}),
      Section("share_codes", {Size("max_days", c.share_codes.max_days)}),
      Section(
          "auth",
          {Seconds("session_idle", c.auth.session_idle),
           Seconds("session_lifetime", c.auth.session_lifetime),
           {"signed_tokens",
            [&c](const YAML::Node& n) { return ReadSignedTokens(n, c.auth.accept_signed_tokens); }},
           Size("login_attempts", c.auth.login_attempts),
           Section("ldap",
                   {{"url", [&c](const YAML::Node& n) { return ReadLdapUrls(n, c.auth.ldap.url); }},
                    Bool("start_tls", c.auth.ldap.start_tls),
                    Text("ca_file", c.auth.ldap.ca_file),
                    Text("bind_dn", c.auth.ldap.bind_dn),
                    Text("bind_password_file", c.auth.ldap.bind_password_file),
                    Text("base_dn", c.auth.ldap.base_dn),
                    Text("filter", c.auth.ldap.filter),
                    Text("id_attribute", c.auth.ldap.id_attribute),
                    {"attributes",
                     [&c](const YAML::Node&
                              n) { return ReadLdapAttributes(n, c.auth.ldap.attributes); }},
                    Text("tutor_group", c.auth.ldap.tutor_group),
                    Text("admin_group", c.auth.ldap.admin_group),
                    Seconds("timeout", c.auth.ldap.timeout)})}),
      Section("audit", {Size("keep_days", c.audit.keep_days)}),
      Section("dictionaries", {Dictionary("faculties", c.dictionaries.faculties),
                               Dictionary("levels", c.dictionaries.levels),
                               Dictionary("forms", c.dictionaries.forms)}),
      Text("token_secret", c.token_secret),
      Text("demo_password", c.demo_password),
  };
  if (!root.IsDefined() || root.IsNull()) return models::Ok();  // empty file or only comments
  if (!root.IsMap()) {
    return Fail(Error::InvalidArgument("line " + std::to_string(Line(root)) + ": cannot use " +
                                       KindName(root) + " as the configuration"));
  }
  if (Status s = ReadMapping(root, "", fields); !s) return s;
  return CheckLdap(c.auth.ldap);
}

void ApplyDefaults(Config& c) {
  if (c.listen.empty()) c.listen = kDefaultListen;
  if (c.static_dir.empty()) c.static_dir = kDefaultStaticDir;
  if (c.storage.data_dir.empty()) c.storage.data_dir = kDefaultDataDir;
  if (c.storage.backend.empty()) c.storage.backend = "file";
  if (c.uploads.base_dir.empty()) c.uploads.base_dir = kDefaultUploadDir;
  if (c.auth.ldap.filter.empty()) c.auth.ldap.filter = "(uid={login})";
}

}  // namespace

Result<Config> Parse(const std::string& yaml) {
  Config c;
  try {
    YAML::Node root = YAML::Load(yaml);
    if (Status s = Decode(root, c); !s) return Fail(s.error());
  } catch (const YAML::Exception& e) {
    return Fail(Error::InvalidArgument(e.what()));
  }
  ApplyDefaults(c);
  return c;
}

Result<Config> Load(const std::string& path) {
  base::FileResult<std::string> data = base::ReadWholeFile(path);
  if (!data) return Fail(models::ErrnoError(data.error()));
  return Parse(*data);
}

}  // namespace meritbook::config
