#!/usr/bin/env bash
# Starts a throwaway PostgreSQL cluster for the tests, on loopback only, with
# a random password, and prints shell lines that export its URL:
#
#   eval "$(bash scripts/start_postgres.sh)"      # sets VESK_TEST_POSTGRES_URL
#   bash scripts/start_postgres.sh stop "$VESK_TEST_POSTGRES_DIR"
#
# Installs Debian's postgresql when its server programs are missing.  Progress
# goes to standard error; standard output holds only the export lines.
set -euo pipefail

if [[ "${1:-}" == "stop" ]]; then
    dir=${2:?give the cluster directory}
    bindir=$(cat "$dir/bindir")
    if [[ $(id -u) == 0 ]]; then
        runuser -u postgres -- "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >&2 || true
    else
        "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >&2 || true
    fi
    rm -rf "$dir"
    exit 0
fi

find_bindir() {
    ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1
}

bindir=$(find_bindir)
if [[ -z $bindir || ! -x $bindir/initdb ]]; then
    echo "start_postgres: installing postgresql" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >&2
    apt-get install -y -qq --no-install-recommends postgresql >&2
    bindir=$(find_bindir)
fi

# The server refuses to run as root: run it as the postgres account then.
run() {
    if [[ $(id -u) == 0 ]]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

dir=$(mktemp -d /tmp/vesk-postgres.XXXXXX)
echo "$bindir" > "$dir/bindir"
password=$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf '%s\n' "$password" > "$dir/password"
chmod 600 "$dir/password"
if [[ $(id -u) == 0 ]]; then
    chown -R postgres: "$dir"
fi
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

run "$bindir/initdb" -D "$dir/data" -U vesk --auth=scram-sha-256 --pwfile="$dir/password" \
    --encoding=UTF8 --no-sync >&2
run "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c fsync=off -c max_connections=100" start >&2
rm -f "$dir/password"

url="postgresql://vesk:$password@127.0.0.1:$port/postgres"
echo "start_postgres: server on 127.0.0.1:$port, cluster in $dir" >&2
echo "export VESK_TEST_POSTGRES_URL='$url'"
echo "export VESK_TEST_POSTGRES_DIR='$dir'"
