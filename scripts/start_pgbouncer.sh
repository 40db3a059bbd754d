#!/usr/bin/env bash
# Starts Debian's PgBouncer in transaction mode in front of the test server
# named by VESK_TEST_POSTGRES_URL (see start_postgres.sh), on loopback only,
# and prints shell lines that export its URL:
#
#   eval "$(bash scripts/start_pgbouncer.sh)"     # sets VESK_TEST_PGBOUNCER_URL
#   bash scripts/start_pgbouncer.sh stop "$VESK_TEST_PGBOUNCER_DIR"
#
# The pooler takes the server's role and password (kept in a file readable by
# its owner only, removed when it stops).  Installs pgbouncer when missing.
# Progress goes to standard error; standard output holds only the export lines.
set -euo pipefail

if [[ "${1:-}" == "stop" ]]; then
    dir=${2:?give the pooler directory}
    if [[ -f $dir/pgbouncer.pid ]]; then
        kill "$(cat "$dir/pgbouncer.pid")" 2>/dev/null || true
        for _ in $(seq 50); do
            [[ -f $dir/pgbouncer.pid ]] || break
            sleep 0.1
        done
    fi
    rm -rf "$dir"
    exit 0
fi

server=${VESK_TEST_POSTGRES_URL:?start the test server first (scripts/start_postgres.sh)}
program=$(command -v pgbouncer || echo /usr/sbin/pgbouncer)
if [[ ! -x $program ]]; then
    echo "start_pgbouncer: installing pgbouncer" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >&2
    apt-get install -y -qq --no-install-recommends pgbouncer >&2
    program=/usr/sbin/pgbouncer
fi

dir=$(mktemp -d /tmp/vesk-pgbouncer.XXXXXX)
# The URL's parts, read without echoing the password anywhere.
read -r user password host port < <(python3 - "$server" <<'PY'
import sys, urllib.parse
parts = urllib.parse.urlsplit(sys.argv[1])
print(urllib.parse.unquote(parts.username), urllib.parse.unquote(parts.password), parts.hostname, parts.port)
PY
)
listen=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
umask 077
printf '"%s" "%s"\n' "$user" "$password" > "$dir/userlist.txt"
cat > "$dir/pgbouncer.ini" <<INI
[databases]
* = host=$host port=$port

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $listen
unix_socket_dir =
auth_type = scram-sha-256
auth_file = $dir/userlist.txt
pool_mode = transaction
max_client_conn = 400
default_pool_size = 8
max_db_connections = 8
server_reset_query =
ignore_startup_parameters = extra_float_digits
logfile = $dir/pgbouncer.log
pidfile = $dir/pgbouncer.pid
INI
run_as=()
if [[ $(id -u) == 0 ]]; then
    chown -R postgres: "$dir"
    run_as=(-u postgres)
fi
"$program" -d "${run_as[@]}" "$dir/pgbouncer.ini" >&2
for _ in $(seq 50); do
    [[ -f $dir/pgbouncer.pid ]] && break
    sleep 0.1
done
echo "start_pgbouncer: pooler on 127.0.0.1:$listen in transaction mode, files in $dir" >&2
echo "export VESK_TEST_PGBOUNCER_URL='postgresql://$user:$password@127.0.0.1:$listen/postgres?pgbouncer=1'"
echo "export VESK_TEST_PGBOUNCER_DIR='$dir'"
