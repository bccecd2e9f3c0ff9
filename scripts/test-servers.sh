#!/usr/bin/env bash
# Starts the servers that the integration tests and `make run` use, all bound to 127.0.0.1 on
# ports away from the system defaults, and stops them again.
#
#   scripts/test-servers.sh up     start what is not already answering, then print the export lines
#   scripts/test-servers.sh down   stop what `up` started and remove the state directory
#   scripts/test-servers.sh env    print the export lines
#
# Use: env_lines=$(scripts/test-servers.sh up) && eval "$env_lines"
# (stdout of `up` is only the export lines; progress and errors go to stderr).
#
# ZOLVEX_SERVERS      comma list of redis, redis-cluster, etcd, postgres, mysql (default: all)
# ZOLVEX_SERVERS_DIR  data, logs and pid files (default /tmp/zolvex-test-servers)
#
# A server already answering on its port is reused. One that is not answering and whose process is
# gone (killed, machine restarted) starts again from an empty data directory: these servers hold
# test data only. PostgreSQL and MariaDB run as the postgres and mysql system users, so they need
# root to start.
set -euo pipefail

readonly ALL_SERVERS=(redis redis-cluster etcd postgres mysql)
readonly HOST=127.0.0.1
readonly REDIS_PORT=16379
readonly CLUSTER_PORTS=(17001 17002 17003)
readonly ETCD_PORT=12379 ETCD_PEER_PORT=12380
readonly PG_PORT=15432 MYSQL_PORT=13306
readonly DB_USER=zolvex DB_PASSWORD=zolvex DB_NAME=zolvex
readonly READY_TIMEOUT=60 # seconds a server gets to answer after it is started
readonly STOP_TIMEOUT=30  # seconds a server gets to stop before it is killed
readonly LOCK_TIMEOUT=300 # seconds to wait for another up/down on the same state dir
readonly PG_BIN=/usr/lib/postgresql/15/bin
readonly MARKER=.zolvex-test-servers # marks a directory this script may wipe

S=$(realpath -m -- "${ZOLVEX_SERVERS_DIR:-/tmp/zolvex-test-servers}")
readonly S
LOCK_FD=

log() { printf '[test-servers] %s\n' "$*" >&2; }
die() {
  log "error: $*"
  exit 1
}

usage() {
  echo "usage: $0 up|down|env   (ZOLVEX_SERVERS=redis,redis-cluster,etcd,postgres,mysql;" \
    "ZOLVEX_SERVERS_DIR=dir)" >&2
  exit 2
}

# The selected servers, one a line, in start order.
selected_servers() {
  local list=${ZOLVEX_SERVERS:-all} item s
  local -A want=()
  local -a items
  IFS=, read -ra items <<<"$list"
  for item in "${items[@]}"; do
    item=${item//[[:space:]]/}
    case $item in
      "") ;;
      all) for s in "${ALL_SERVERS[@]}"; do want[$s]=1; done ;;
      redis | redis-cluster | etcd | postgres | mysql) want[$item]=1 ;;
      *) die "unknown server '$item' in ZOLVEX_SERVERS (known: ${ALL_SERVERS[*]})" ;;
    esac
  done
  ((${#want[@]} > 0)) || die "ZOLVEX_SERVERS selects no server"
  for s in "${ALL_SERVERS[@]}"; do
    if [[ -n ${want[$s]:-} ]]; then echo "$s"; fi
  done
}

print_env() {
  local s
  for s in "$@"; do
    case $s in
      redis) echo "export ZOLVEX_TEST_REDIS=$HOST:$REDIS_PORT" ;;
      redis-cluster)
        local p nodes=()
        for p in "${CLUSTER_PORTS[@]}"; do nodes+=("$HOST:$p"); done
        echo "export ZOLVEX_TEST_REDIS_CLUSTER=$(IFS=,; echo "${nodes[*]}")"
        ;;
      etcd) echo "export ZOLVEX_TEST_ETCD=$HOST:$ETCD_PORT" ;;
      postgres)
        echo "export ZOLVEX_TEST_PG_HOST=$HOST"
        echo "export ZOLVEX_TEST_PG_PORT=$PG_PORT"
        echo "export ZOLVEX_TEST_PG_USER=$DB_USER"
        echo "export ZOLVEX_TEST_PG_PASSWORD=$DB_PASSWORD"
        echo "export ZOLVEX_TEST_PG_DB=$DB_NAME"
        ;;
      mysql)
        echo "export ZOLVEX_TEST_MYSQL_HOST=$HOST"
        echo "export ZOLVEX_TEST_MYSQL_PORT=$MYSQL_PORT"
        echo "export ZOLVEX_TEST_MYSQL_USER=$DB_USER"
        echo "export ZOLVEX_TEST_MYSQL_PASSWORD=$DB_PASSWORD"
        echo "export ZOLVEX_TEST_MYSQL_DB=$DB_NAME"
        ;;
    esac
  done
}

# Seconds since a $EPOCHREALTIME value, with one decimal.
since() {
  local now=${EPOCHREALTIME//[.,]/} start=${1//[.,]/}
  local ms=$(((now - start) / 1000))
  printf '%d.%d s' $((ms / 1000)) $((ms % 1000 / 100))
}

# ---- processes -------------------------------------------------------------------------------
# Every server started here has a pid file $S/pids/<name>.pid and a log $S/logs/<name>.log, where
# <name> is redis, redis-<port> (cluster nodes), etcd, postgres or mysql.

pidfile_of() { echo "$S/pids/$1.pid"; }
logfile_of() { echo "$S/logs/$1.log"; }

expected_comm() {
  case $1 in
    redis*) echo redis-server ;;
    etcd) echo etcd ;;
    postgres) echo postgres ;;
    mysql) echo mariadbd ;;
  esac
}

stop_signal() {
  case $1 in
    postgres) echo INT ;; # fast shutdown; TERM would wait for clients to leave
    *) echo TERM ;;
  esac
}

# True while a process exists and is not a zombie (pid 1 here may not reap orphans).
alive() {
  local state
  state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null) || return 1
  [[ -n $state && $state != Z ]]
}

# The pid written in a server's pid file, whatever that process is now.
read_pid() {
  local file pid
  file=$(pidfile_of "$1")
  [[ -r $file ]] || return 1
  read -r pid <"$file" || return 1
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  echo "$pid"
}

# The pid of a server this script started and that still runs (pid files can outlive a reboot).
running_pid() {
  local pid comm
  pid=$(read_pid "$1") || return 1
  alive "$pid" || return 1
  comm=$(cat "/proc/$pid/comm" 2>/dev/null) || return 1
  [[ $comm == "$(expected_comm "$1")" ]] || return 1
  echo "$pid"
}

# spawn NAME USER COMMAND...: starts COMMAND detached in its own session as USER, with stdin from
# /dev/null and output to the server's log, and records its pid. Nothing of this script's stdout,
# stderr or lock stays open in it, so `$(... up)` returns as soon as the script does.
spawn() {
  local name=$1 user=$2
  shift 2
  local pidfile log
  pidfile=$(pidfile_of "$name")
  log=$(logfile_of "$name")
  rm -f "$pidfile"
  local -a as=()
  if [[ $user != root ]]; then as=(setpriv --reuid="$user" --regid="$user" --init-groups --); fi
  (
    cd "$S"
    # sh writes its own pid, then execs (through setpriv) into the server: the pid is the server's.
    # shellcheck disable=SC2016 # expanded by that sh
    setsid sh -c 'echo $$ >"$0" && exec "$@"' "$pidfile" "${as[@]}" "$@" \
      </dev/null >>"$log" 2>&1 {LOCK_FD}>&- &
  )
}

# Runs a one-off command as a system user, from a directory that user can enter.
as_user() {
  local user=$1
  shift
  (cd "$S" && setpriv --reuid="$user" --regid="$user" --init-groups -- "$@")
}

# Stops the named servers that still run: their graceful signal, then SIGKILL after STOP_TIMEOUT.
stop_servers() {
  local name pid deadline
  local -a pids=()
  for name in "$@"; do
    pid=$(running_pid "$name") || continue
    log "$name: stopping (pid $pid)"
    kill -s "$(stop_signal "$name")" "$pid" 2>/dev/null || true
    pids+=("$pid")
  done
  ((${#pids[@]} > 0)) || return 0
  deadline=$((SECONDS + STOP_TIMEOUT))
  while any_alive "${pids[@]}" && ((SECONDS < deadline)); do sleep 0.1; done
  for pid in "${pids[@]}"; do
    if alive "$pid"; then
      log "pid $pid did not stop within $STOP_TIMEOUT s: killing it"
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  deadline=$((SECONDS + 10))
  while any_alive "${pids[@]}" && ((SECONDS < deadline)); do sleep 0.1; done
}

any_alive() {
  local pid
  for pid in "$@"; do
    if alive "$pid"; then return 0; fi
  done
  return 1
}

# Reports a server that did not come up, with the tail of its log, stops what was started for it
# (so the next `up` starts it afresh) and ends this (background) job.
fail_start() {
  local name=$1 why=$2 log
  log=$(logfile_of "$name")
  log "$name: $why; last lines of $log:"
  if [[ -r $log ]]; then tail -n 30 "$log" | sed 's/^/    /' >&2; fi
  case $name in
    redis-cluster)
      local p nodes=()
      for p in "${CLUSTER_PORTS[@]}"; do nodes+=("redis-$p"); done
      stop_servers "${nodes[@]}"
      ;;
    *)
      local pid
      if pid=$(read_pid "$name") && alive "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
      ;;
  esac
  exit 1
}

# wait_ready NAME CHECK...: polls CHECK until it succeeds. Fails after READY_TIMEOUT seconds, or at
# once when the server's process has exited.
wait_ready() {
  local name=$1
  shift
  local deadline=$((SECONDS + READY_TIMEOUT)) pid
  while true; do
    if "$@" >/dev/null 2>&1; then return 0; fi
    if pid=$(read_pid "$name") && ! alive "$pid"; then fail_start "$name" "exited while starting"; fi
    if ((SECONDS >= deadline)); then fail_start "$name" "not ready within $READY_TIMEOUT s"; fi
    sleep 0.1
  done
}

# Empties a server's data directory (only ever below the state dir).
fresh_dir() {
  [[ $1 == "$S"/* ]] || die "refusing to wipe $1"
  rm -rf -- "$1"
  mkdir -p -- "$1"
}

need_root() {
  ((EUID == 0)) || die "$1 runs as the $2 system user: run this script as root (or leave $1 out of ZOLVEX_SERVERS)"
}

# ---- Redis -------------------------------------------------------------------------------------

redis_ping() { [[ $(timeout 3 redis-cli -h "$HOST" -p "$1" ping 2>/dev/null) == PONG ]]; }

start_redis_server() { # NAME PORT DIR [EXTRA ARGS...]
  local name=$1 port=$2 dir=$3
  shift 3
  spawn "$name" root redis-server --bind "$HOST" --port "$port" --dir "$dir" --daemonize no \
    --save '' --appendonly no --protected-mode yes "$@"
}

up_redis() {
  local t0=$EPOCHREALTIME
  if redis_ping "$REDIS_PORT"; then
    log "redis: reusing the server on $HOST:$REDIS_PORT"
    return
  fi
  if running_pid redis >/dev/null; then
    log "redis: waiting for the server already starting"
  else
    fresh_dir "$S/redis"
    start_redis_server redis "$REDIS_PORT" "$S/redis"
  fi
  wait_ready redis redis_ping "$REDIS_PORT"
  log "redis: ready on $HOST:$REDIS_PORT ($(since "$t0"))"
}

cluster_info_field() { # PORT FIELD
  timeout 5 redis-cli -h "$HOST" -p "$1" cluster info 2>/dev/null | tr -d '\r' |
    sed -n "s/^$2://p"
}

# Every node sees the same three-node cluster with all slots served.
cluster_ok() {
  local p
  for p in "${CLUSTER_PORTS[@]}"; do
    [[ $(cluster_info_field "$p" cluster_state) == ok ]] || return 1
    [[ $(cluster_info_field "$p" cluster_known_nodes) == "${#CLUSTER_PORTS[@]}" ]] || return 1
  done
}

# Every node is alone and serves no slot: a cluster still to be created.
cluster_blank() {
  local p
  for p in "${CLUSTER_PORTS[@]}"; do
    [[ $(cluster_info_field "$p" cluster_known_nodes) == 1 ]] || return 1
    [[ $(cluster_info_field "$p" cluster_slots_assigned) == 0 ]] || return 1
  done
}

create_cluster() {
  local p nodes=()
  for p in "${CLUSTER_PORTS[@]}"; do nodes+=("$HOST:$p"); done
  log "redis-cluster: creating the cluster"
  if ! timeout "$READY_TIMEOUT" redis-cli --cluster create "${nodes[@]}" --cluster-replicas 0 \
    --cluster-yes </dev/null >>"$(logfile_of redis-cluster)" 2>&1; then
    fail_start redis-cluster "redis-cli --cluster create failed"
  fi
}

up_redis_cluster() {
  local t0=$EPOCHREALTIME p answering=0 pid
  local ports="${CLUSTER_PORTS[*]}"
  ports=${ports// /,}
  for p in "${CLUSTER_PORTS[@]}"; do
    if redis_ping "$p"; then answering=$((answering + 1)); fi
  done
  if ((answering == ${#CLUSTER_PORTS[@]})); then
    if cluster_ok; then
      log "redis-cluster: reusing the cluster on $HOST:$ports"
      return
    fi
    if cluster_blank; then
      create_cluster
    else
      log "redis-cluster: nodes answer but the cluster is not ok yet: waiting"
    fi
    wait_ready redis-cluster cluster_ok
    log "redis-cluster: ready on $HOST:$ports ($(since "$t0"))"
    return
  fi
  # Some node is missing: start all three afresh, which needs every answering node to be ours.
  local nodes=()
  for p in "${CLUSTER_PORTS[@]}"; do
    nodes+=("redis-$p")
    if redis_ping "$p" && ! running_pid "redis-$p" >/dev/null; then
      die "redis-cluster: $HOST:$p answers but was not started by this script (state dir $S)"
    fi
  done
  stop_servers "${nodes[@]}"
  fresh_dir "$S/redis-cluster"
  for p in "${CLUSTER_PORTS[@]}"; do
    mkdir -p "$S/redis-cluster/$p"
    start_redis_server "redis-$p" "$p" "$S/redis-cluster/$p" --cluster-enabled yes \
      --cluster-config-file nodes.conf --cluster-node-timeout 5000
  done
  for p in "${CLUSTER_PORTS[@]}"; do wait_ready "redis-$p" redis_ping "$p"; done
  create_cluster
  wait_ready redis-cluster cluster_ok
  log "redis-cluster: ready on $HOST:$ports ($(since "$t0"))"
}

# ---- etcd --------------------------------------------------------------------------------------

etcdctl_() {
  # ETCDCTL_* variables from the caller's environment would clash with the flags given here.
  local v unset_args=()
  for v in $(compgen -e); do
    if [[ $v == ETCDCTL_* ]]; then unset_args+=(-u "$v"); fi
  done
  timeout 10 env "${unset_args[@]}" ETCDCTL_API=3 etcdctl --endpoints="http://$HOST:$ETCD_PORT" \
    --dial-timeout=2s --command-timeout=3s "$@"
}

# etcdctl waits out its whole command timeout on a closed port: try a plain connect first.
# shellcheck disable=SC2016 # expanded by the inner bash
port_open() { timeout 2 bash -c ': <"/dev/tcp/$0/$1"' "$HOST" "$1" 2>/dev/null; }

etcd_healthy() { port_open "$ETCD_PORT" && etcdctl_ endpoint health; }

up_etcd() {
  local t0=$EPOCHREALTIME
  if etcd_healthy >/dev/null 2>&1; then
    log "etcd: reusing the server on $HOST:$ETCD_PORT"
    return
  fi
  if running_pid etcd >/dev/null; then
    log "etcd: waiting for the server already starting"
  else
    fresh_dir "$S/etcd"
    # etcd refuses to start when an ETCD_* variable duplicates a flag.
    local v unset_args=()
    for v in $(compgen -e); do
      if [[ $v == ETCD_* ]]; then unset_args+=(-u "$v"); fi
    done
    local peer="http://$HOST:$ETCD_PEER_PORT" client="http://$HOST:$ETCD_PORT"
    spawn etcd root env "${unset_args[@]}" etcd --name zolvex-test --data-dir "$S/etcd/data" \
      --listen-client-urls "$client" --advertise-client-urls "$client" \
      --listen-peer-urls "$peer" --initial-advertise-peer-urls "$peer" \
      --initial-cluster "zolvex-test=$peer" --initial-cluster-state new \
      --initial-cluster-token zolvex-test
  fi
  wait_ready etcd etcd_healthy
  log "etcd: ready on $HOST:$ETCD_PORT ($(since "$t0"))"
}

# ---- PostgreSQL --------------------------------------------------------------------------------

pg_ready() { timeout 5 "$PG_BIN/pg_isready" -q -h "$HOST" -p "$PG_PORT" -t 3; }

# Creates the test role and database (idempotent), as the postgres superuser over the socket.
pg_setup() {
  if ! as_user postgres timeout 30 "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$S/postgres/run" \
    -p "$PG_PORT" -U postgres -d postgres >>"$(logfile_of postgres)" 2>&1 <<SQL; then
SELECT 'CREATE ROLE $DB_USER' WHERE NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '$DB_USER')\gexec
ALTER ROLE $DB_USER WITH LOGIN SUPERUSER PASSWORD '$DB_PASSWORD';
SELECT 'CREATE DATABASE $DB_NAME OWNER $DB_USER'
  WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = '$DB_NAME')\gexec
SQL
    fail_start postgres "creating role and database $DB_USER failed"
  fi
}

pg_login_ok() {
  PGPASSWORD=$DB_PASSWORD PGCONNECT_TIMEOUT=5 timeout 10 "$PG_BIN/psql" -X -q -h "$HOST" \
    -p "$PG_PORT" -U "$DB_USER" -d "$DB_NAME" -c 'SELECT 1' >/dev/null 2>&1
}

up_postgres() {
  local t0=$EPOCHREALTIME
  need_root postgres postgres
  if pg_ready; then
    if running_pid postgres >/dev/null; then
      pg_setup
    elif ! pg_login_ok; then
      log "postgres: warning: the server on $HOST:$PG_PORT was not started here and refuses $DB_USER/$DB_PASSWORD"
    fi
    log "postgres: reusing the server on $HOST:$PG_PORT"
    return
  fi
  if running_pid postgres >/dev/null; then
    log "postgres: waiting for the server already starting"
  else
    fresh_dir "$S/postgres"
    mkdir -p "$S/postgres/run"
    chown -R postgres:postgres "$S/postgres"
    chmod 0700 "$S/postgres"
    if ! as_user postgres "$PG_BIN/initdb" -D "$S/postgres/data" -U postgres -E UTF8 --no-locale \
      --auth-local=peer --auth-host=scram-sha-256 --no-sync --no-instructions \
      >>"$(logfile_of postgres)" 2>&1; then
      fail_start postgres "initdb failed"
    fi
    # fsync and friends are off: a crash loses test data only.
    spawn postgres postgres "$PG_BIN/postgres" -D "$S/postgres/data" -p "$PG_PORT" \
      -c listen_addresses="$HOST" -c unix_socket_directories="$S/postgres/run" \
      -c fsync=off -c synchronous_commit=off -c full_page_writes=off
  fi
  wait_ready postgres pg_ready
  pg_setup
  log "postgres: ready on $HOST:$PG_PORT ($(since "$t0"))"
}

# ---- MariaDB -----------------------------------------------------------------------------------

# Over TCP as the test user: mariadb-admin counts a wrong password as alive, but not a host that no
# account admits, which is what a fresh server without the test accounts answers.
mysql_ready() {
  timeout 10 mariadb-admin --no-defaults --protocol=tcp -h "$HOST" -P "$MYSQL_PORT" \
    --connect-timeout=3 -u "$DB_USER" -p"$DB_PASSWORD" ping
}

# The test accounts and database; idempotent.
mysql_setup_sql() {
  cat <<SQL
CREATE DATABASE IF NOT EXISTS \`$DB_NAME\`;
CREATE USER IF NOT EXISTS '$DB_USER'@'%' IDENTIFIED BY '$DB_PASSWORD';
CREATE USER IF NOT EXISTS '$DB_USER'@'localhost' IDENTIFIED BY '$DB_PASSWORD';
ALTER USER '$DB_USER'@'%' IDENTIFIED BY '$DB_PASSWORD';
ALTER USER '$DB_USER'@'localhost' IDENTIFIED BY '$DB_PASSWORD';
GRANT ALL PRIVILEGES ON *.* TO '$DB_USER'@'%' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$DB_USER'@'localhost' WITH GRANT OPTION;
SQL
}

# Applies mysql_setup_sql as root over the socket (unix_socket auth).
mysql_setup() {
  if ! mysql_setup_sql | timeout 30 mariadb --no-defaults --protocol=socket \
    --socket="$S/mysql/run/mysqld.sock" -u root >>"$(logfile_of mysql)" 2>&1; then
    fail_start mysql "creating user and database $DB_USER failed"
  fi
}

mysql_login_ok() {
  timeout 10 mariadb --no-defaults --protocol=tcp -h "$HOST" -P "$MYSQL_PORT" --connect-timeout=5 \
    -u "$DB_USER" -p"$DB_PASSWORD" -e 'SELECT 1' "$DB_NAME" >/dev/null 2>&1
}

up_mysql() {
  local t0=$EPOCHREALTIME
  need_root mysql mysql
  if mysql_ready >/dev/null 2>&1; then
    if running_pid mysql >/dev/null; then
      mysql_setup
    elif ! mysql_login_ok; then
      log "mysql: warning: the server on $HOST:$MYSQL_PORT was not started here and refuses $DB_USER/$DB_PASSWORD"
    fi
    log "mysql: reusing the server on $HOST:$MYSQL_PORT"
    return
  fi
  if running_pid mysql >/dev/null; then
    log "mysql: waiting for the server already starting"
  else
    fresh_dir "$S/mysql"
    mkdir -p "$S/mysql/data" "$S/mysql/run"
    chown -R mysql:mysql "$S/mysql"
    chmod 0750 "$S/mysql"
    # The test accounts are made with the system tables, so the first TCP ping can log in.
    # The bootstrap runs without grant tables; FLUSH PRIVILEGES loads them for the account statements.
    { echo 'FLUSH PRIVILEGES;' && mysql_setup_sql; } >"$S/mysql/setup.sql"
    if ! mariadb-install-db --no-defaults --user=mysql --datadir="$S/mysql/data" \
      --auth-root-authentication-method=socket --skip-test-db --skip-name-resolve \
      --extra-file="$S/mysql/setup.sql" >>"$(logfile_of mysql)" 2>&1 </dev/null; then
      fail_start mysql "mariadb-install-db failed"
    fi
    # The character set matches Debian's packaged server configuration, which --no-defaults skips.
    spawn mysql mysql "$(command -v mariadbd || echo /usr/sbin/mariadbd)" --no-defaults \
      --datadir="$S/mysql/data" --port="$MYSQL_PORT" --bind-address="$HOST" \
      --socket="$S/mysql/run/mysqld.sock" --pid-file="$S/mysql/run/mariadbd.pid" \
      --skip-name-resolve --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
      --innodb-flush-log-at-trx-commit=2
  fi
  wait_ready mysql mysql_ready
  mysql_setup
  log "mysql: ready on $HOST:$MYSQL_PORT ($(since "$t0"))"
}

# ---- state dir and commands --------------------------------------------------------------------

# Serialises up and down on one state dir (the lock file sits beside it and is left there).
take_lock() {
  mkdir -p -- "$(dirname -- "$S")"
  exec {LOCK_FD}>"$S.lock"
  if ! flock -w "$LOCK_TIMEOUT" "$LOCK_FD"; then
    die "another up/down on $S still runs after $LOCK_TIMEOUT s"
  fi
}

check_state_dir_path() {
  [[ $S != / && $S != *[[:space:]]* ]] || die "unusable state dir '$S'"
  # The PostgreSQL and MariaDB sockets live below it: keep within the unix socket path limit.
  ((${#S} <= 70)) || die "state dir path '$S' is too long (at most 70 characters)"
}

prepare_state_dir() {
  if [[ -d $S && ! -e $S/$MARKER && -n $(ls -A -- "$S") ]]; then
    die "$S is not empty and was not made by this script: refusing to use it"
  fi
  mkdir -p -- "$S/logs" "$S/pids"
  touch -- "$S/$MARKER"
  chmod 0755 "$S"
  if ((EUID == 0)); then
    # The postgres and mysql users must be able to walk down to their directories.
    local d=$S
    while [[ $d != / ]]; do
      d=$(dirname -- "$d")
      if [[ -z $(find "$d" -maxdepth 0 -perm -o+x) ]]; then
        log "making $d traversable (o+x) for the postgres and mysql users"
        chmod o+x -- "$d"
      fi
    done
  fi
}

cmd_up() {
  local servers s i t0=$EPOCHREALTIME
  mapfile -t servers < <(selected_servers)
  ((${#servers[@]} > 0)) || exit 1
  check_state_dir_path
  take_lock
  prepare_state_dir
  log "starting ${servers[*]} (state in $S)"
  # Each server comes up in its own background job; their output goes to stderr only.
  local -a jobs=() failed=()
  for s in "${servers[@]}"; do
    "up_${s//-/_}" >&2 &
    jobs+=($!)
  done
  for i in "${!jobs[@]}"; do
    if ! wait "${jobs[$i]}"; then failed+=("${servers[$i]}"); fi
  done
  if ((${#failed[@]} > 0)); then
    die "not started: ${failed[*]} (logs in $S/logs; \`$0 down\` stops the rest)"
  fi
  log "all ready ($(since "$t0"))"
  print_env "${servers[@]}"
}

cmd_down() {
  if [[ ! -e $S ]]; then
    log "nothing to stop: $S does not exist"
    return
  fi
  [[ -e $S/$MARKER ]] || die "$S was not made by this script: refusing to remove it"
  check_state_dir_path
  take_lock
  local f names=()
  for f in "$S"/pids/*.pid; do
    if [[ -e $f ]]; then names+=("$(basename -- "$f" .pid)"); fi
  done
  stop_servers "${names[@]}"
  rm -rf -- "$S"
  log "stopped; removed $S"
}

cmd_env() {
  local servers
  mapfile -t servers < <(selected_servers)
  ((${#servers[@]} > 0)) || exit 1
  print_env "${servers[@]}"
}

case ${1:-} in
  up) cmd_up ;;
  down) cmd_down ;;
  env) cmd_env ;;
  *) usage ;;
esac
