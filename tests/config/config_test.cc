#include "config/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace meritbook::config {
namespace {

constexpr char kFull[] = R"(listen: "0.0.0.0:9000"
healthcheck_key: hk
static_dir: /s
organization:
  name: Org
  product_title: Prod
  support_web: https://w
  support_email: e@x
storage:
  data_dir: /d
  backend: postgres
  postgres:
    url: "host=/run/postgresql dbname=m"
uploads:
  base_dir: /u
limits:
  text_bytes_per_user: 2MiB
cors:
  allowed_origins: ["https://a", https://b]
server:
  header_timeout: 5
  idle_timeout: 7s
  body_timeout: 0
  send_timeout: 90
  stop_timeout: 3
  max_connections: 500
  max_connections_per_client: 8
  trusted_proxies: ["10.0.0.0/8", "::1", 192.0.2.7]
  min_receive_rate: 2K
  min_receive_rate_grace: 4
  access_log: true
  metrics: on
share_codes:
  max_days: 30
audit:
  keep_days: 0
auth:
  login_attempts: 8
token_secret: "0123456789012345678901234567"
demo_password: pw
)";

TEST(ConfigParse, FullFileFillsEveryField) {
  auto c = Parse(kFull);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->listen, "0.0.0.0:9000");
  EXPECT_EQ(c->healthcheck_key, "hk");
  EXPECT_EQ(c->static_dir, "/s");
  EXPECT_EQ(c->organization.name, "Org");
  EXPECT_EQ(c->organization.product_title, "Prod");
  EXPECT_EQ(c->organization.support_web, "https://w");
  EXPECT_EQ(c->organization.support_email, "e@x");
  EXPECT_EQ(c->storage.data_dir, "/d");
  EXPECT_EQ(c->storage.backend, "postgres");
  EXPECT_EQ(c->storage.postgres.url, "host=/run/postgresql dbname=m");
  EXPECT_EQ(c->uploads.base_dir, "/u");
  EXPECT_EQ(c->limits.text_bytes_per_user, 2u << 20);
  EXPECT_EQ(c->cors.allowed_origins, (std::vector<std::string>{"https://a", "https://b"}));
  EXPECT_EQ(c->server.header_timeout, std::chrono::seconds(5));
  EXPECT_EQ(c->server.idle_timeout, std::chrono::seconds(7));
  EXPECT_EQ(c->server.body_timeout, std::chrono::seconds(0));
  EXPECT_EQ(c->server.send_timeout, std::chrono::seconds(90));
  EXPECT_EQ(c->server.stop_timeout, std::chrono::seconds(3));
  EXPECT_EQ(c->server.max_connections, 500u);
  EXPECT_EQ(c->server.max_connections_per_client, 8u);
  EXPECT_EQ(c->server.trusted_proxies,
            (std::vector<base::IpNetwork>{*base::IpNetwork::Parse("10.0.0.0/8"),
                                          *base::IpNetwork::Parse("::1"),
                                          *base::IpNetwork::Parse("192.0.2.7")}));
  EXPECT_EQ(c->server.min_receive_rate, 2048u);
  EXPECT_EQ(c->server.min_receive_rate_grace, std::chrono::seconds(4));
  EXPECT_TRUE(c->server.access_log);
  EXPECT_TRUE(c->server.metrics);
  EXPECT_EQ(c->share_codes.max_days, 30u);
  EXPECT_EQ(c->audit.keep_days, 0u);  // kept for ever
  EXPECT_EQ(c->auth.login_attempts, 8u);
  EXPECT_EQ(c->token_secret, "0123456789012345678901234567");
  EXPECT_EQ(c->demo_password, "pw");
}

// Inputs that must load with every field at its default (or empty where there is none).
TEST(ConfigParse, EmptyInputsTakeDefaults) {
  struct Case {
    const char* label;
    const char* yaml;
  } cases[] = {
      {"empty file", ""},
      {"only comments", "# nothing here\n   # nor here\n"},
      {"document marker only", "---\n"},
      {"null document", "~\n"},
      {"empty values", "listen:\nstatic_dir: \"\"\nstorage:\nuploads: ~\ncors:\n"},
      {"empty nested values", "storage:\n  data_dir:\nuploads:\n  base_dir: null\n"},
      {"empty list", "cors:\n  allowed_origins: []\n"},
      {"empty server values",
       "server:\n  header_timeout:\n  stop_timeout: \"\"\n  access_log:\n  metrics: \"\"\n"},
      {"null list", "cors:\n  allowed_origins:\n"},
      {"empty proxy list", "server:\n  trusted_proxies: []\n  min_receive_rate:\n"},
      {"empty auth values", "auth:\n  login_attempts:\n"},
      {"unknown keys at every level",
       "extra: 1\nnested: {a: [1, 2], b: {c: d}}\norganization:\n  founded: 1900\n"
       "storage:\n  engine: [x]\ncors:\n  allow_all: {yes: no}\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    auto c = Parse(tc.yaml);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->listen, "127.0.0.1:8080");
    EXPECT_EQ(c->static_dir, "/var/lib/portfolio/static");
    EXPECT_EQ(c->storage.data_dir, "/var/lib/portfolio/data");
    EXPECT_EQ(c->uploads.base_dir, "/var/lib/portfolio/uploads");
    EXPECT_TRUE(c->cors.allowed_origins.empty());
    EXPECT_EQ(c->healthcheck_key, "");
    EXPECT_EQ(c->token_secret, "");
    EXPECT_EQ(c->demo_password, "");
    EXPECT_EQ(c->organization.name, "");
    EXPECT_EQ(c->server.header_timeout, std::chrono::seconds(30));
    EXPECT_EQ(c->server.idle_timeout, std::chrono::seconds(60));
    EXPECT_EQ(c->server.body_timeout, std::chrono::seconds(60));
    EXPECT_EQ(c->server.send_timeout, std::chrono::seconds(60));
    EXPECT_EQ(c->server.stop_timeout, std::chrono::seconds(10));
    EXPECT_EQ(c->server.max_connections, 0u);
    EXPECT_EQ(c->server.max_connections_per_client, 64u);
    EXPECT_TRUE(c->server.trusted_proxies.empty());
    EXPECT_EQ(c->server.min_receive_rate, 1024u);
    EXPECT_EQ(c->server.min_receive_rate_grace, std::chrono::seconds(10));
    EXPECT_FALSE(c->server.access_log);  // the log and the page are asked for, never assumed
    EXPECT_FALSE(c->server.metrics);
    EXPECT_EQ(c->share_codes.max_days, 0u);  // codes live until revoked
    EXPECT_EQ(c->audit.keep_days, 400u);
    EXPECT_EQ(c->auth.login_attempts, 5u);
    EXPECT_EQ(c->limits.text_bytes_per_user, 1u << 20);
    EXPECT_EQ(c->auth.session_idle, std::chrono::hours(8));
    EXPECT_EQ(c->auth.session_lifetime, std::chrono::hours(30 * 24));
    EXPECT_TRUE(c->auth.accept_signed_tokens);
    EXPECT_EQ(c->storage.backend, "file");
    EXPECT_EQ(c->storage.postgres.url, "");
  }
}

// Every time of the configuration takes whole seconds or a unit.
TEST(ConfigParse, TimesTakeSecondsOrAUnit) {
  struct Case {
    const char* label;
    const char* value;
    int64_t seconds;
  } cases[] = {
      {"bare seconds", "90", 90},
      {"seconds", "90s", 90},
      {"minutes", "15m", 900},
      {"hours", "8h", 8 * 3600},
      {"days", "30d", 30 * 86400},
      {"capital unit", "2H", 7200},
      {"off", "0", 0},
      {"off with a unit", "0d", 0},
      {"a year", "366d", 366 * 86400},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    const std::string v = tc.value;
    auto c = Parse("server:\n  idle_timeout: " + v + "\nauth:\n  session_idle: " + v +
                   "\n  session_lifetime: " + v + "\n");
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->server.idle_timeout.count(), tc.seconds);
    EXPECT_EQ(c->auth.session_idle.count(), tc.seconds);
    EXPECT_EQ(c->auth.session_lifetime.count(), tc.seconds);
  }
}

TEST(ConfigParse, SignedTokensAcceptedOrRefused) {
  auto refuse = Parse("auth:\n  signed_tokens: refuse\n");
  ASSERT_TRUE(refuse) << refuse.error().message;
  EXPECT_FALSE(refuse->auth.accept_signed_tokens);
  auto accept = Parse("auth:\n  signed_tokens: accept\n");
  ASSERT_TRUE(accept) << accept.error().message;
  EXPECT_TRUE(accept->auth.accept_signed_tokens);
}

TEST(ConfigParse, DirectorySettings) {
  auto c = Parse(
      "auth:\n  ldap:\n    url: \"ldaps://a.example ldap://b.example:389\"\n"
      "    start_tls: yes\n    ca_file: /etc/ca.pem\n    bind_dn: cn=reader,dc=x\n"
      "    bind_password_file: /etc/pw\n    base_dn: dc=x\n    id_attribute: uidNumber\n"
      "    attributes:\n      vy_gt: ou\n      vy_fio: displayName\n"
      "    tutor_group: cn=t,dc=x\n    admin_group: cn=a,dc=x\n    timeout: 2s\n");
  ASSERT_TRUE(c) << c.error().message;
  const config::LdapSettings& l = c->auth.ldap;
  EXPECT_EQ(l.url, "ldaps://a.example ldap://b.example:389");
  EXPECT_TRUE(l.start_tls);
  EXPECT_EQ(l.ca_file, "/etc/ca.pem");
  EXPECT_EQ(l.bind_dn, "cn=reader,dc=x");
  EXPECT_EQ(l.bind_password_file, "/etc/pw");
  EXPECT_EQ(l.base_dn, "dc=x");
  EXPECT_EQ(l.filter, "(uid={login})");
  EXPECT_EQ(l.id_attribute, "uidNumber");
  // In the record's key order, whatever the file's.
  const std::vector<std::pair<std::string, std::string>> attributes = {{"vy_fio", "displayName"},
                                                                       {"vy_gt", "ou"}};
  EXPECT_EQ(l.attributes, attributes);
  EXPECT_EQ(l.tutor_group, "cn=t,dc=x");
  EXPECT_EQ(l.admin_group, "cn=a,dc=x");
  EXPECT_EQ(l.timeout, std::chrono::seconds(2));

  auto off = Parse("");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->auth.ldap.url, "");
  EXPECT_EQ(off->auth.ldap.filter, "(uid={login})");
  EXPECT_EQ(off->auth.ldap.timeout, std::chrono::seconds(5));
}

TEST(ConfigParse, ScalarsAreTakenAsTheirLiteralText) {
  struct Case {
    const char* label;
    const char* yaml;
    const char* want;
  } cases[] = {
      {"integer", "demo_password: 1234\n", "1234"},
      {"leading zeros", "demo_password: 007\n", "007"},
      {"hex", "demo_password: 0x1F\n", "0x1F"},
      {"float", "demo_password: 1.50\n", "1.50"},
      {"boolean", "demo_password: true\n", "true"},
      {"yes", "demo_password: yes\n", "yes"},
      {"quoted null", "demo_password: \"null\"\n", "null"},
      {"single quoted", "demo_password: 'it''s'\n", "it's"},
      {"surrounding blanks kept when quoted", "demo_password: \" pw \"\n", " pw "},
      {"tagged", "demo_password: !!str 12\n", "12"},
      {"alias", "a: &x secret\ndemo_password: *x\n", "secret"},
      {"utf-8", "demo_password: пароль\n", "пароль"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    auto c = Parse(tc.yaml);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->demo_password, tc.want);
  }
}

TEST(ConfigParse, ListItemsAreTextAndNullItemsEmpty) {
  auto c = Parse("cors:\n  allowed_origins:\n    - https://a\n    - 8080\n    -\n");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->cors.allowed_origins, (std::vector<std::string>{"https://a", "8080", ""}));
}

TEST(ConfigParse, DictionariesKeepTheirOrder) {
  auto c = Parse(
      "dictionaries:\n"
      "  faculties:\n"
      "    - id: 12\n"
      "      name: Институт права\n"
      "    - {id: 2, name: \"Факультет «А»\"}\n"
      "  levels: []\n");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->dictionaries.faculties,
            (std::vector<models::DictionaryEntry>{{12, "Институт права"}, {2, "Факультет «А»"}}));
  EXPECT_TRUE(c->dictionaries.levels.empty());
  EXPECT_TRUE(c->dictionaries.forms.empty());
}

// Each rejected input and a piece of text its error must hold (the line, the key).
TEST(ConfigParse, RejectsWithALineNumber) {
  struct Case {
    const char* label;
    const char* yaml;
    std::vector<std::string> want;
  } cases[] = {
      {"duplicate top-level key",
       "listen: a\ntoken_secret: x\nlisten: b\n",
       {"line 3", "\"listen\"", "already defined at line 1"}},
      {"duplicate unknown key", "x: 1\nx: 2\n", {"line 2", "\"x\""}},
      {"duplicate nested key", "storage:\n  data_dir: a\n  data_dir: b\n", {"line 3", "data_dir"}},
      {"list for text", "listen:\n  - a\n", {"line 2", "listen", "list"}},
      {"mapping for text", "demo_password: {a: 1}\n", {"line 1", "demo_password", "mapping"}},
      {"mapping for nested text", "organization:\n  name:\n    first: a\n", {"line 3", "name"}},
      {"scalar for section", "\n\nstorage: /d\n", {"line 3", "storage"}},
      {"list for section", "cors: [a]\n", {"line 1", "cors"}},
      {"scalar for list", "cors:\n  allowed_origins: https://a\n", {"line 2", "allowed_origins"}},
      {"mapping for list", "cors:\n  allowed_origins: {a: b}\n", {"line 2", "allowed_origins"}},
      {"list inside list", "cors:\n  allowed_origins:\n    - a\n    - [b]\n", {"line 4"}},
      {"top level list", "- a\n- b\n", {"line 1"}},
      {"top level scalar", "hello\n", {"line 1"}},
      {"malformed yaml", "listen: a\nstorage: b: c\n", {"line 2"}},
      {"unclosed flow list", "cors:\n  allowed_origins: [a, b\n", {"line"}},
      {"bad indentation", "storage:\n  data_dir: a\n bad: b\n", {"line 3"}},
      {"negative seconds", "server:\n  idle_timeout: -1\n", {"line 2", "idle_timeout", "-1"}},
      {"fraction of seconds", "server:\n\n  send_timeout: 1.5\n", {"line 3", "send_timeout"}},
      {"unknown unit", "server:\n  stop_timeout: 2w\n", {"line 2", "stop_timeout", "2w"}},
      {"unit before the number", "auth:\n  session_idle: h8\n", {"line 2", "session_idle"}},
      {"days beyond a year", "auth:\n  session_lifetime: 367d\n", {"line 2", "367d"}},
      {"unknown signed-token rule",
       "auth:\n  signed_tokens: maybe\n",
       {"line 2", "signed_tokens", "maybe"}},
      {"only a unit", "server:\n  header_timeout: s\n", {"line 2", "header_timeout"}},
      {"seconds beyond a year", "server:\n  body_timeout: 99999999999\n", {"line 2"}},
      {"list for seconds", "server:\n  body_timeout: [1]\n", {"line 2", "body_timeout"}},
      {"word for a count", "server:\n  max_connections: many\n", {"line 2", "max_connections"}},
      {"proxy not an address",
       "server:\n  trusted_proxies:\n    - 10.0.0.1\n    - proxy.example\n",
       {"line 4", "trusted_proxies", "\"proxy.example\""}},
      {"proxy block too long",
       "server:\n  trusted_proxies: [10.0.0.0/33]\n",
       {"line 2", "10.0.0.0/33"}},
      {"proxy with a port", "server:\n  trusted_proxies: [\"10.0.0.1:80\"]\n", {"line 2"}},
      {"proxy list as text", "server:\n  trusted_proxies: 10.0.0.1\n", {"line 2", "list"}},
      {"word for a rate", "server:\n  min_receive_rate: fast\n", {"line 2", "min_receive_rate"}},
      {"negative days", "share_codes:\n  max_days: -7\n", {"line 2", "max_days", "-7"}},
      {"unknown backend", "storage:\n\n  backend: sqlite\n", {"line 3", "backend", "sqlite"}},
      {"backend of another case", "storage:\n  backend: Postgres\n", {"line 2", "Postgres"}},
      {"list for the database", "storage:\n  postgres:\n    url: [a]\n", {"line 3", "url"}},
      {"word for a switch", "server:\n  access_log: maybe\n", {"line 2", "access_log", "maybe"}},
      {"number for a switch", "server:\n\n  metrics: 1\n", {"line 3", "metrics", "\"1\""}},
      {"list for a switch", "server:\n  metrics: [true]\n", {"line 2", "metrics", "list"}},
      {"dictionary entry without an id",
       "dictionaries:\n  faculties:\n    - name: A\n",
       {"line 3", "faculties", "\"id\""}},
      {"dictionary id not a number",
       "dictionaries:\n  levels:\n    - {id: 1, name: A}\n    - {id: two, name: B}\n",
       {"line 4", "levels"}},
      {"dictionary id given twice",
       "dictionaries:\n  forms:\n    - {id: 1, name: A}\n    - {id: 1, name: B}\n",
       {"line 4", "id 1", "forms", "twice"}},
      {"dictionary entry as text", "dictionaries:\n  forms: [Очная]\n", {"line 2", "forms"}},
      {"dictionary as text", "dictionaries:\n  faculties: ИТ\n", {"line 2", "faculties", "list"}},
      {"directory URL of another scheme",
       "auth:\n  ldap:\n    url: ldap://a http://b\n",
       {"line 3", "\"http://b\"", "ldap://"}},
      {"directory attribute for no field",
       "auth:\n  ldap:\n    attributes:\n      vy_fio: cn\n      points: x\n",
       {"line 5", "points"}},
      {"directory without a base",
       "auth:\n  ldap:\n    url: ldap://a\n    id_attribute: uidNumber\n",
       {"auth.ldap.base_dn"}},
      {"directory without an id",
       "auth:\n  ldap:\n    url: ldap://a\n    base_dn: dc=x\n",
       {"auth.ldap.id_attribute"}},
      {"directory without a time limit",
       "auth:\n  ldap:\n    url: ldap://a\n    base_dn: dc=x\n    id_attribute: n\n"
       "    timeout: 0\n",
       {"auth.ldap.timeout"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    auto c = Parse(tc.yaml);
    ASSERT_FALSE(c);
    for (const std::string& piece : tc.want) {
      EXPECT_NE(c.error().message.find(piece), std::string::npos)
          << "error \"" << c.error().message << "\" lacks \"" << piece << "\"";
    }
  }
}

// A database connection string that libpq cannot read is a configuration error that names
// the key, never the value (which may hold a password), nor libpq's complaint (which
// quotes it). Readable ones, of either form, load as written.
TEST(ConfigParse, ConnectionStringIsCheckedWithoutShowingIt) {
  struct Case {
    const char* label;
    std::string url;
    std::vector<std::string> hidden;  // none of these in the error
  };
  const Case refused[] = {
      {"malformed escape in a URI password",
       "postgresql://role1:pa%zzsecret@db1:5433/x",
       {"pa%zzsecret", "secret", "role1", "db1", "5433"}},
      {"escape cut short", "postgresql://role2:secret2%4@db2/x", {"secret2", "role2", "db2"}},
      {"forbidden %00", "postgresql://role3:sec%00ret3@db3/x", {"sec%00ret3", "ret3", "role3"}},
      {"blank inside an unquoted password",
       "host=db4 user=role4 password=half secret4",
       {"half", "secret4", "role4", "db4"}},
      {"unterminated quote", "host=db5 user=role5 password='secret5", {"secret5", "role5", "db5"}},
      {"unknown setting", "host=db6 passwort=secret6", {"secret6", "passwort", "db6"}},
      {"unknown URI parameter", "postgresql://db7/x?pass=secret7", {"secret7", "db7"}},
  };
  for (const Case& tc : refused) {
    SCOPED_TRACE(tc.label);
    auto c = Parse("storage:\n  backend: postgres\n  postgres:\n    url: \"" + tc.url + "\"\n");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code, models::ErrorCode::kInvalidArgument);
    EXPECT_NE(c.error().message.find("line 4"), std::string::npos) << c.error().message;
    EXPECT_NE(c.error().message.find("storage.postgres.url"), std::string::npos)
        << c.error().message;
    for (const std::string& piece : tc.hidden) {
      EXPECT_EQ(c.error().message.find(piece), std::string::npos)
          << "error \"" << c.error().message << "\" shows \"" << piece << "\"";
    }
  }
  for (const std::string url :
       {"postgresql://role:pa%20ss@db:5433/x?sslmode=disable", "postgres://db/x",
        "host=db user=role password='a b c' dbname=x", "dbname=x", ""}) {
    auto c = Parse("storage:\n  postgres:\n    url: \"" + url + "\"\n");
    ASSERT_TRUE(c) << url << ": " << c.error().message;
    EXPECT_EQ(c->storage.postgres.url, url);
  }
}

TEST(ConfigLoad, ReadsTheNamedFile) {
  test_support::TempDir dir;
  test_support::WriteFile(dir / "c.yaml", "listen: \":9\"\ndemo_password: pw\n");
  auto c = Load(dir / "c.yaml");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->listen, ":9");
  EXPECT_EQ(c->demo_password, "pw");
}

TEST(ConfigLoad, MissingFileErrorNamesThePath) {
  test_support::TempDir dir;
  std::string path = dir / "absent.yaml";
  auto c = Load(path);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message.find(path), std::string::npos) << c.error().message;
}

TEST(ConfigLoad, DirectoryIsAReadError) {
  test_support::TempDir dir;
  auto c = Load(dir.path());
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message.find(dir.path()), std::string::npos) << c.error().message;
}

}  // namespace
}  // namespace meritbook::config
