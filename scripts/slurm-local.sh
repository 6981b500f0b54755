#!/usr/bin/env bash
# A Slurm cluster of one node under a folder of its own, for trying job scripts and for the tests
# of the Slurm recipe: munged, slurmctld and slurmd run in the foreground (-D, -F) as background
# processes of this machine, with configs, keys, sockets, state, logs and pid files generated
# into the folder and ports that were free at start. No system file is read or changed: the
# daemons and the client commands find the config through SLURM_CONF.
#
#   slurm-local.sh start DIR     start the daemons, wait until the node takes jobs (60 s at most)
#   slurm-local.sh stop DIR      stop them by their process ids and wait until they are gone
#   slurm-local.sh run DIR CMD…  start, run CMD with SLURM_CONF set, stop (also when CMD fails)
#
# After start, `export SLURM_CONF=DIR/slurm.conf` points sbatch, squeue and scontrol at the
# cluster. The daemons run as root (slurmd starts the jobs as their submitter), so this script
# must run as root. Exit codes: 0 done, 1 a daemon failed to start (its log is printed), 2 usage,
# 3 not root or the Slurm and munge programs are missing.
set -euo pipefail

usage() {
  echo "usage: slurm-local.sh start DIR | stop DIR | run DIR COMMAND..." >&2
  exit 2
}

[ $# -ge 2 ] || usage
action=$1
dir=$2
shift 2

# A TCP port on 127.0.0.1 that nothing listens on now (the kernel's pick for port 0).
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to $1 seconds for the command after it to succeed; polls every tenth of a second.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

# Waits up to $2 seconds for daemon $1 to be ready (the command after them succeeds); fails at
# once when the daemon has ended.
wait_up() {
  local name=$1 deadline=$((SECONDS + $2))
  shift 2
  until "$@" >/dev/null 2>&1; do
    alive "$dir/run/$name.pid" || fail "$name" "ended"
    [ $SECONDS -lt $deadline ] || fail "$name" "did not start in time"
    sleep 0.1
  done
}

# Is the daemon whose pid file is $1 still running?
alive() {
  [ -s "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null
}

no_jobs_left() {
  [ -z "$(SLURM_CONF=$dir/slurm.conf squeue -h -t PENDING,RUNNING,COMPLETING,CONFIGURING,SUSPENDED -o %i)" ]
}

node_idle() {
  [ "$(sinfo -h -N -o %t 2>/dev/null)" = idle ]
}

write_config() {
  local host=$1 ctld_port slurmd_port
  ctld_port=$(free_port)
  slurmd_port=$(free_port)
  while [ "$slurmd_port" = "$ctld_port" ]; do slurmd_port=$(free_port); done
  # Every path below the folder; plugins that need no cgroups, no accounting, no mail.
  cat >"$dir/slurm.conf" <<EOF
ClusterName=zyvrel-local
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/munge.socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/run/slurmctld.pid
SlurmdPidFile=$dir/run/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SwitchType=switch/none
MpiDefault=none
MailProg=/bin/true
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/builtin
ReturnToService=2
SlurmdParameters=config_overrides
MinJobAge=600
KillWait=5
InactiveLimit=0
NodeName=$host NodeAddr=127.0.0.1 CPUs=4 State=UNKNOWN
PartitionName=local Nodes=$host Default=YES MaxTime=INFINITE State=UP OverSubscribe=NO
EOF
}

start() {
  local host
  host=$(hostname -s)
  for prog in munged slurmctld slurmd sinfo; do
    command -v "$prog" >/dev/null || {
      echo "slurm-local.sh: $prog is missing (apt-get install slurm-wlm munge)" >&2
      exit 3
    }
  done
  [ "$(id -u)" -eq 0 ] || {
    echo "slurm-local.sh: the daemons run as root here; run it as root" >&2
    exit 3
  }
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  mkdir -p "$dir/munge" "$dir/state" "$dir/spool" "$dir/run" "$dir/log"
  chmod 0700 "$dir/munge"
  if alive "$dir/run/munged.pid" || alive "$dir/run/slurmctld.pid" || alive "$dir/run/slurmd.pid"; then
    echo "slurm-local.sh: a cluster already runs in $dir (stop it first)" >&2
    exit 1
  fi
  head -c 1024 /dev/urandom >"$dir/munge/munge.key"
  chmod 0400 "$dir/munge/munge.key"
  write_config "$host"
  export SLURM_CONF=$dir/slurm.conf
  # Whatever fails from here on leaves no daemon behind.
  trap 'stop_all' EXIT

  # munged checks the folders of its key, socket and logs; --force lets it run below /tmp, whose
  # sticky, world-writable parent it otherwise refuses.
  munged -F --force --key-file="$dir/munge/munge.key" --socket="$dir/munge/munge.socket" \
    --pid-file="$dir/run/munged.pid" --log-file="$dir/log/munged.log" \
    --seed-file="$dir/munge/munge.seed" </dev/null >>"$dir/log/munged.out" 2>&1 &
  echo $! >"$dir/run/munged.pid"
  wait_up munged 30 test -S "$dir/munge/munge.socket"

  slurmctld -D -i -f "$SLURM_CONF" </dev/null >>"$dir/log/slurmctld.out" 2>&1 &
  echo $! >"$dir/run/slurmctld.pid"
  wait_up slurmctld 30 scontrol ping

  slurmd -D -N "$host" -f "$SLURM_CONF" </dev/null >>"$dir/log/slurmd.out" 2>&1 &
  echo $! >"$dir/run/slurmd.pid"
  wait_up slurmd 60 node_idle
  trap - EXIT
}

# A daemon did not come up: show what it said, stop the others, exit 1.
fail() {
  echo "slurm-local.sh: $1 $2; its log:" >&2
  cat "$dir/log/$1.out" "$dir/log/$1.log" >&2 2>/dev/null || true
  stop_all
  exit 1
}

# Stops each daemon by the pid it was started with (SIGTERM, then SIGKILL after 10 s) and waits
# until it is gone, slurmd first so no job is left without its daemon.
stop_all() {
  local name pid
  # A job step outlives its slurmd: cancel every job first and give the steps 30 s to end.
  if alive "$dir/run/slurmctld.pid" && alive "$dir/run/slurmd.pid"; then
    SLURM_CONF=$dir/slurm.conf scancel --full --quiet --user="$(id -un)" 2>/dev/null || true
    wait_for 30 no_jobs_left || echo "slurm-local.sh: jobs still run after 30 s" >&2
  fi
  for name in slurmd slurmctld munged; do
    [ -s "$dir/run/$name.pid" ] || continue
    pid=$(cat "$dir/run/$name.pid")
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait_for 10 bash -c "! kill -0 $pid" || kill -KILL "$pid" 2>/dev/null || true
      wait_for 10 bash -c "! kill -0 $pid" || true
    fi
    rm -f "$dir/run/$name.pid"
  done
}

case "$action" in
  start) start ;;
  stop)
    [ -d "$dir" ] || exit 0
    dir=$(cd "$dir" && pwd)
    stop_all
    ;;
  run)
    [ $# -ge 1 ] || usage
    start
    trap 'stop_all' EXIT
    export SLURM_CONF=$dir/slurm.conf
    rc=0
    "$@" || rc=$?
    exit $rc
    ;;
  *) usage ;;
esac
