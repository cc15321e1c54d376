// test_ldap.h: an OpenLDAP server for the tests of directory sign-in, which
// scripts/test-ldap.sh runs from a temporary directory on free loopback ports, with the
// entries below and a throw-away certificate authority for ldaps://.
//
//   test_support::LdapServer ldap;       // started; stopped and removed at the end
//   cfg.auth.ldap = ldap.Settings();     // ldap://, the service account, groups
//   cfg.auth.ldap.url = ldap.TlsUrl();   // or over TLS, trusting ldap.CaFile()
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/ports.h"
#include "support/testutil.h"

namespace meritbook::test_support {

// The directory's people. Every password is the uid followed by "-pw". employeeNumber is
// the user id; "twin" has two entries, "noid" none, "badid" one that is not digits.
inline constexpr char kLdapEntries[] = R"(dn: dc=example,dc=org
objectClass: dcObject
objectClass: organization
dc: example
o: Example University

dn: ou=people,dc=example,dc=org
objectClass: organizationalUnit
ou: people

dn: ou=staff,dc=example,dc=org
objectClass: organizationalUnit
ou: staff

dn: ou=groups,dc=example,dc=org
objectClass: organizationalUnit
ou: groups

dn: cn=reader,dc=example,dc=org
objectClass: organizationalRole
objectClass: simpleSecurityObject
cn: reader
userPassword: reader-pw

dn: uid=ivanov,ou=people,dc=example,dc=org
objectClass: inetOrgPerson
uid: ivanov
cn: Petr Ivanov
sn: Ivanov
displayName: Иванов Пётр Сергеевич
employeeNumber: 910001
employeeType: 1
departmentNumber: 8
title: 09.03.01 ИВТ — ПО СВТ
userPassword: ivanov-pw

dn: uid=petrova,ou=staff,dc=example,dc=org
objectClass: inetOrgPerson
uid: petrova
cn: Anna Petrova
sn: Petrova
displayName: Петрова Анна Ильинична
employeeNumber: 810001
userPassword: petrova-pw

dn: uid=sidorov,ou=staff,dc=example,dc=org
objectClass: inetOrgPerson
uid: sidorov
cn: Oleg Sidorov
sn: Sidorov
displayName: Сидоров Олег Павлович
employeeNumber: 710001
userPassword: sidorov-pw

dn: uid=twin,ou=people,dc=example,dc=org
objectClass: inetOrgPerson
uid: twin
cn: Twin One
sn: One
employeeNumber: 910002
userPassword: twin-pw

dn: uid=twin,ou=staff,dc=example,dc=org
objectClass: inetOrgPerson
uid: twin
cn: Twin Two
sn: Two
employeeNumber: 810002
userPassword: twin-pw

dn: uid=noid,ou=people,dc=example,dc=org
objectClass: inetOrgPerson
uid: noid
cn: No Id
sn: Id
userPassword: noid-pw

dn: uid=badid,ou=people,dc=example,dc=org
objectClass: inetOrgPerson
uid: badid
cn: Bad Id
sn: Id
employeeNumber: 91x003
userPassword: badid-pw

dn: cn=tutors,ou=groups,dc=example,dc=org
objectClass: groupOfNames
cn: tutors
member: uid=petrova,ou=staff,dc=example,dc=org
member: uid=sidorov,ou=staff,dc=example,dc=org

dn: cn=admins,ou=groups,dc=example,dc=org
objectClass: groupOfNames
cn: admins
member: uid=sidorov,ou=staff,dc=example,dc=org
)";

// LdapServer is one slapd of a test's own, started when made; its ports stay the same
// across Stop and Start.
class LdapServer {
 public:
  LdapServer() {
    // As the program does: the directory's client library writes to sockets whose peer may
    // be gone (a stopped server), and that must be an error of the write, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    WriteFile(dir_ / "entries.ldif", kLdapEntries);
    WriteFile(dir_ / "reader.pw", "reader-pw\n");
    // A free port may be taken by another process before slapd binds it: try others.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      do {
        tls_port_ = FreePort();
      } while (tls_port_ == port_);
      if (Start()) return;
    }
    ADD_FAILURE() << "the test LDAP server did not start";
  }
  ~LdapServer() { Stop(); }
  LdapServer(const LdapServer&) = delete;
  LdapServer& operator=(const LdapServer&) = delete;

  bool Start() {
    return Script("start " + dir_.path() + " " + std::to_string(port_) + " " +
                  std::to_string(tls_port_));
  }
  bool Stop() { return Script("stop " + dir_.path()); }

  std::string Url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
  std::string TlsUrl() const { return "ldaps://localhost:" + std::to_string(tls_port_); }
  std::string CaFile() const { return dir_ / "ca.pem"; }

  // Settings: sign-in over ldap:// as the entries above lay it out.
  config::LdapSettings Settings() const {
    config::LdapSettings s;
    s.url = Url();
    s.bind_dn = "cn=reader,dc=example,dc=org";
    s.bind_password_file = dir_ / "reader.pw";
    s.base_dn = "dc=example,dc=org";
    s.id_attribute = "employeeNumber";
    s.attributes = {{"vy_fio", "displayName"},
                    {"vy_lvl", "employeeType"},
                    {"vy_faculty", "departmentNumber"},
                    {"vy_gt_name", "title"}};
    s.tutor_group = "cn=tutors,ou=groups,dc=example,dc=org";
    s.admin_group = "cn=admins,ou=groups,dc=example,dc=org";
    return s;
  }

 private:
  static bool Script(const std::string& args) {
    const std::string line = std::string(MERITBOOK_SOURCE_DIR "/scripts/test-ldap.sh ") + args;
    return std::system(line.c_str()) == 0;
  }

  TempDir dir_;
  uint16_t port_ = 0;
  uint16_t tls_port_ = 0;
};

}  // namespace meritbook::test_support
