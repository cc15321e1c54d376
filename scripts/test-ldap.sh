#!/usr/bin/env bash
# Starts or stops an OpenLDAP server (slapd) for the tests of directory sign-in: a
# configuration, a database and a throw-away certificate authority of its own in DIR,
# listening on loopback ports alone, so it never meets another server on the machine.
#
#   scripts/test-ldap.sh start DIR PORT TLS_PORT  # ldap://127.0.0.1:PORT, ldaps://...:TLS_PORT
#   scripts/test-ldap.sh stop DIR                 # stops it; DIR stays, to start it again
#
# The first start loads DIR/entries.ldif below the suffix "dc=example,dc=org" and makes
# DIR/ca.pem, the authority that signed the server's certificate (for "localhost", this
# machine's name and 127.0.0.1). Its root "cn=admin,dc=example,dc=org" has the password "admin-pw". Entries
# may be read by any signed-in entry, never anonymously; passwords only serve binds.
set -euo pipefail
cmd=${1:?start or stop}
dir=${2:?directory}
slapd=/usr/sbin/slapd
[ -x "$slapd" ] || { echo "test-ldap: $slapd not found (package slapd)" >&2; exit 1; }
schema=/etc/ldap/schema

case "$cmd" in
  start)
    port=${3:?port}
    tls_port=${4:?TLS port}
    if [ ! -f "$dir/slapd.conf" ]; then
      mkdir -p "$dir/db"
      openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
        -subj "/CN=meritbook test CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -subj "/CN=localhost" -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
      # libldap checks a loopback connection against this machine's name, not "localhost".
      printf 'subjectAltName=DNS:localhost,DNS:%s,IP:127.0.0.1\n' "$(hostname)" >"$dir/server.ext"
      openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
        -CAcreateserial -days 2 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
      cat >"$dir/slapd.conf" <<EOF
include $schema/core.schema
include $schema/cosine.schema
include $schema/inetorgperson.schema
pidfile $dir/slapd.pid
modulepath /usr/lib/ldap
moduleload back_mdb
TLSCACertificateFile $dir/ca.pem
TLSCertificateFile $dir/server.pem
TLSCertificateKeyFile $dir/server.key
database mdb
suffix "dc=example,dc=org"
rootdn "cn=admin,dc=example,dc=org"
rootpw admin-pw
directory $dir/db
index objectClass,uid eq
maxsize 16777216
access to attrs=userPassword by anonymous auth by * none
access to * by users read by * none
EOF
      "${slapd%slapd}slapadd" -q -f "$dir/slapd.conf" -l "$dir/entries.ldif" 2>"$dir/slapadd.log" ||
        { cat "$dir/slapadd.log" >&2; exit 1; }
    fi
    # slapd opens its listeners before it detaches, so the ports answer once this returns.
    "$slapd" -f "$dir/slapd.conf" -h "ldap://127.0.0.1:$port/ ldaps://127.0.0.1:$tls_port/" \
      -s 0 || { echo "test-ldap: slapd did not start" >&2; exit 1; }
    # Ready once it has written its pid file and its port takes connections.
    for _ in $(seq 200); do
      if [ -s "$dir/slapd.pid" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        exit 0
      fi
      sleep 0.05
    done
    echo "test-ldap: slapd did not take connections on port $port" >&2
    [ -s "$dir/slapd.pid" ] && kill "$(cat "$dir/slapd.pid")" 2>/dev/null
    rm -f "$dir/slapd.pid"
    exit 1
    ;;
  stop)
    [ -f "$dir/slapd.pid" ] || exit 0
    pid=$(cat "$dir/slapd.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 200); do
      kill -0 "$pid" 2>/dev/null || { rm -f "$dir/slapd.pid"; exit 0; }
      sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/slapd.pid"
    ;;
  *) echo "usage: $0 start DIR PORT TLS_PORT | stop DIR" >&2; exit 2 ;;
esac
