#!/bin/bash
# Installs the mailbox add-on from a device-management policy.
#
# Device-management engines run policy scripts as root; the add-on belongs to
# the person at the Mac, so the front end runs as the logged-in console user,
# in that user's home, never as root. The script asks the front end's --status
# first and does nothing when the host already is where the policy wants it,
# so a recurring policy costs no download. Everything goes to standard output,
# which the engines keep as the policy's log, and to a log file in the console
# user's log folder (~/Library/Logs/OmbrelVMManager-Mailbox/install-mailbox.log).
#
# As a policy script (the engine passes the mount point, the computer name and
# the user name first, then the policy's parameters, empty when unset):
#   install-mailbox.sh MOUNT COMPUTER USER [SKILLS [FRONT_END [VERSION [BASE]]]]
#     SKILLS     HOST[,HOST...] to write the skill into; empty: none
#     FRONT_END  path of ombrel-mailbox-install; empty: the default below
#     VERSION    the version the host must be at (X.Y.Z); empty: any release
#     BASE       "no" never installs the base application; empty or "yes": install it when missing
# By hand:
#   install-mailbox.sh [--skills HOST[,HOST...]] [--wanted-version X.Y.Z] [--no-install-base]
#                      [--user NAME] [--bin PATH]
#
# Exit status (what the engine records):
#   0  installed, or already as wanted (nothing done)
#   1  the install failed, or the service does not offer the wanted version;
#      the reason is the last log line
#   2  misuse (this script's arguments or the front end's)
#   3  nobody is logged in at the console: try again later
#   4  the front end is not installed (or not executable) at its path
#   5  refused: run by a user other than the one to install for, or for root
#   129, 130, 143  interrupted (SIGHUP, SIGINT, SIGTERM)
set -u

# The front end inside the add-on installer's own application bundle.
default_bin="/Applications/OmbrelMailboxInstaller.app/Contents/MacOS/ombrel-mailbox-install"

log_dir_rel="Library/Logs/OmbrelVMManager-Mailbox"
log_name="install-mailbox.log"

bin="$default_bin"
skills=""
wanted=""
base="--install-base"
user=""
log_open=0

# One line to standard output and, once the console user is known, to their
# log file (written by a process running as that user, never by root).
log() {
  local line
  line="$(printf '[ombrel-mailbox] %s %s' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$*")"
  printf '%s\n' "$line"
  # A subshell, so that a log file gone away costs that file, not the run.
  if [ "$log_open" = 1 ]; then (trap '' PIPE; printf '%s\n' "$line" >&3) 2>/dev/null || log_open=0; fi
}
usage() { sed -n '12,/^set -u/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; }
misuse() { log "$1"; exit 2; }

if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  # Policy-script form: positional, parameters from $4 on. The mount point
  # and the computer name do not matter here, and the user is the one at the
  # console whatever $3 says (it is empty for a recurring check-in).
  [ $# -ge 3 ] || misuse "a policy script takes the mount point, the computer name and the user name first"
  [ $# -le 11 ] || misuse "too many arguments ($#)"
  skills="${4:-}"
  [ -n "${5:-}" ] && bin="$5"
  wanted="${6:-}"
  case "${7:-}" in
    ""|yes) ;;
    no) base="--no-install-base" ;;
    *) misuse "the seventh argument is yes or no, not: $7" ;;
  esac
else
  while [ $# -gt 0 ]; do
    case "$1" in
      --skills) [ $# -ge 2 ] || misuse "--skills needs a list of hosts"; skills="$2"; shift ;;
      --wanted-version) [ $# -ge 2 ] || misuse "--wanted-version needs a version"; wanted="$2"; shift ;;
      --no-install-base) base="--no-install-base" ;;
      --install-base) base="--install-base" ;;
      --user) [ $# -ge 2 ] || misuse "--user needs a name"; user="$2"; shift ;;
      --bin) [ $# -ge 2 ] || misuse "--bin needs a path"; bin="$2"; shift ;;
      -h|--help) usage; exit 0 ;;
      *) usage; misuse "unknown argument: $1" ;;
    esac
    shift
  done
fi
if [ -n "$wanted" ] && ! printf '%s' "$wanted" | grep -Eq '^[0-9]+\.[0-9]+\.[0-9]+$'; then
  misuse "the wanted version is three dotted numbers (1.3.0), not: $wanted"
fi
if [ -n "$skills" ] && ! printf '%s' "$skills" | grep -Eq '^[a-z0-9-]+(,[a-z0-9-]+)*$'; then
  misuse "skills are host names separated by commas, not: $skills"
fi

console_user() {
  if [ "$(uname -s)" = Darwin ]; then
    stat -f %Su /dev/console 2>/dev/null
  else
    stat -c %U /dev/console 2>/dev/null
  fi
}

me="$(id -un)"
if [ -z "$user" ]; then
  if [ "$(id -u)" -eq 0 ]; then user="$(console_user)"; else user="$me"; fi
fi
case "$user" in
  ""|root|loginwindow|_mbsetupuser)
    log "nobody is logged in at the console (console owner: ${user:-none}); try again later"
    exit 3 ;;
esac
if [ ! -f "$bin" ] || [ ! -x "$bin" ]; then
  log "the front end is not installed (or not executable): $bin"
  exit 4
fi

if [ "$(id -u)" -eq 0 ]; then
  uid="$(id -u "$user" 2>/dev/null)" || { log "no such user: $user"; exit 5; }
  [ "$uid" -ne 0 ] || { log "refusing to install for root"; exit 5; }
  if [ "$(uname -s)" = Darwin ]; then
    # dscl puts a value that holds a space on a line of its own, after the key.
    home="$(dscl . -read "/Users/$user" NFSHomeDirectory 2>/dev/null | sed -n -e 's/^NFSHomeDirectory: //p' -e 's/^ //p')"
    run=(launchctl asuser "$uid" sudo -u "$user" -H)
  else
    home="$(getent passwd "$user" | cut -d: -f6)"
    run=(runuser -u "$user" --)
  fi
  [ -n "$home" ] || { log "no home folder for $user"; exit 5; }
  run+=(env "HOME=$home" "USER=$user" "LOGNAME=$user" "PATH=/usr/bin:/bin:/usr/sbin:/sbin")
elif [ "$user" != "$me" ]; then
  log "running as $me cannot install for $user; run as root or as $user"
  exit 5
else
  home="${HOME:-$(getent passwd "$user" | cut -d: -f6)}"
  run=()
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/ombrel-mailbox-mdm.XXXXXX")" || { log "no temporary folder"; exit 1; }
out="$work/out"
err="$work/err"
log_pid=""
# shellcheck disable=SC2317  # called by the EXIT trap
finish() {
  if [ -n "$log_pid" ]; then
    exec 3>&-
    wait "$log_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap finish EXIT

# The log file is opened by the user's own process: the folder is theirs, and
# root following a link they placed there could append anywhere. The lines
# reach it through a pipe this script owns; at the end the script waits for
# the last of them to be written.
# A folder the user cannot write costs the per-user log, not the run, and the
# policy's log says so.
# shellcheck disable=SC2016  # expanded by the inner shell
if ! why="$(${run[@]+"${run[@]}"} /bin/sh -c 'umask 077; mkdir -p "$1" 2>/dev/null; exec 2>&1; : >>"$1/$2"' \
  sh "$home/$log_dir_rel" "$log_name" </dev/null)"; then
  log "the log file $home/$log_dir_rel/$log_name cannot be written${why:+ ($(printf '%s' "$why" | tail -n 1))}; this log is only on standard output"
elif mkfifo -m 600 "$work/log" &&
  {
    # shellcheck disable=SC2016  # expanded by the inner shell
    ${run[@]+"${run[@]}"} /bin/sh -c 'umask 077; mkdir -p "$1" 2>/dev/null; exec cat >>"$1/$2"' \
      sh "$home/$log_dir_rel" "$log_name" <"$work/log" >/dev/null 2>&1 &
    log_pid=$!
  } &&
  exec 3>"$work/log"; then
  log_open=1
fi

# The front end runs as a job of its own (its own process group, see
# front_end). Bash runs a trap only once the foreground command is done, so
# the script waits for that job with `wait`, which a signal interrupts: the
# trap then ends the job's whole group, gives it a bounded time to remove its
# working folders, and exits with 128 + the signal.
fe_pid=""
fe_pgid=""
# shellcheck disable=SC2317  # called by the traps
stop_front_end() {
  [ -n "$fe_pid" ] || return 0
  local pg="${fe_pgid:-$(ps -o pgid= -p "$fe_pid" 2>/dev/null | tr -d ' ')}"
  [ -n "$pg" ] || return 0
  # TERM whatever arrived here: an INT could be ignored by a job an engine
  # started without job control.
  kill -TERM -- "-$pg" 2>/dev/null || return 0
  local i=0
  while kill -0 -- "-$pg" 2>/dev/null && [ "$i" -lt 40 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  kill -KILL -- "-$pg" 2>/dev/null
  return 0
}
# shellcheck disable=SC2317  # called by the traps
on_signal() {
  trap '' INT TERM HUP
  log "$1"
  stop_front_end
  exit "$2"
}
trap 'on_signal interrupted 130' INT
trap 'on_signal terminated 143' TERM
trap 'on_signal "hung up" 129' HUP

# Runs the front end as the user; standard output to $out, standard error to
# $err (and, with "live", to the log line by line). Answers its exit status.
# Started with job control on, the job gets a process group of its own
# (the one the traps end) and keeps the default for SIGINT.
front_end() {
  local live="$1" rc
  shift
  rm -f "$work/status"
  set -m
  if [ "$live" = live ]; then
    # A pipeline rather than a process substitution: it ends only when the
    # last line is logged, with bash 3.2 (macOS) as with later ones.
    { ${run[@]+"${run[@]}"} "$bin" "$@" 2>&1 >"$out" </dev/null; echo $? >"$work/status"; } |
      tee "$err" | while IFS= read -r line; do log "$line"; done &
  else
    { ${run[@]+"${run[@]}"} "$bin" "$@" 2>"$err" >"$out" </dev/null; echo $? >"$work/status"; } &
  fi
  fe_pid=$!
  set +m
  fe_pgid="$(ps -o pgid= -p "$fe_pid" 2>/dev/null | tr -d ' ')"
  wait "$fe_pid"
  rc="$(cat "$work/status" 2>/dev/null || echo 1)"
  fe_pid=""
  fe_pgid=""
  return "$rc"
}

# The reply is the front end's own compact JSON (sorted keys, one line).
# Top-level fields are read with the arrays taken out; a skill counts when its
# object names the host and says it is installed.
top_level() { sed -e 's/\[[^][]*\]//g' "$out"; }
reply_true() { top_level | grep -q "\"$1\":true"; }
reply_version() { top_level | sed -n 's/.*"version":"\([0-9][0-9.]*\)".*/\1/p'; }
skill_installed() {
  sed -n 's/.*"skills":\[\([^]]*\)\].*/\1/p' "$out" | grep -o '{[^{}]*}' |
    grep "\"host\":\"$1\"" | grep -q '"installed":true'
}

interrupted_exit() {
  case "$1" in
    129|130|143) log "the front end was interrupted (exit $1)"; exit "$1" ;;
  esac
}

# What the host lacks, one reason per line; empty when it is as wanted.
front_end no --status
status=$?
interrupted_exit "$status"
reasons=""
missing=""
if [ "$status" -gt 1 ] || ! grep -q '^{' "$out"; then
  reasons="the status could not be read (exit $status)"
elif ! reply_true installed; then
  reasons="nothing is installed"
else
  have="$(reply_version)"
  reply_true core_answered || reasons="the installed core does not answer"
  if [ -n "$wanted" ] && [ "$have" != "$wanted" ]; then
    reasons="${reasons:+$reasons; }version ${have:-unknown} is installed, $wanted is wanted"
  fi
  if [ -n "$skills" ]; then
    IFS=, read -r -a wanted_skills <<<"$skills"
    for h in "${wanted_skills[@]}"; do
      skill_installed "$h" || missing="${missing:+$missing, }$h"
    done
  fi
  [ -z "$missing" ] || reasons="${reasons:+$reasons; }no skill yet in $missing"
  if [ -z "$reasons" ]; then
    log "already as wanted for $user: version ${have:-unknown}${skills:+, skills $skills}; nothing to do"
    exit 0
  fi
fi

# A release in place whose core answers needs no download for a missing
# skill: its core writes it, and a host whose tool is absent fails only there.
if [ -n "$missing" ] && [ "$reasons" = "no skill yet in $missing" ]; then
  args=(--skills-only --skills "$(printf '%s' "$missing" | sed 's/, /,/g')")
else
  args=("$base")
  [ -n "$skills" ] && args+=(--skills "$skills")
fi
log "installing for $user ($reasons): ${args[*]}"

# Progress (standard error) goes to the log line by line; the outcome JSON
# (standard output) is logged once the front end has finished.
front_end live "${args[@]}"
status=$?
if [ -s "$out" ]; then log "outcome: $(cat "$out")"; fi
interrupted_exit "$status"

if [ "$status" -eq 0 ]; then
  got="$(reply_version)"
  if [ -n "$wanted" ] && [ "$got" != "$wanted" ]; then
    log "the install failed:"
    log "the distribution service offers ${got:-an unknown version}, but $wanted is wanted; the host has ${got:-an unknown version}"
    exit 1
  fi
  log "done"
  exit 0
fi
# The front end's message (its last non-empty line) closes the log; for
# misuse its first line is the reason (a hint to --help follows it).
message="$(grep -v '^[[:space:]]*$' "$err" | tail -n 1)"
if [ "$status" -eq 2 ]; then
  message="$(grep -v '^[[:space:]]*$' "$err" | head -n 1)"
  log "the front end refused its arguments:"
else
  log "the install failed (exit $status):"
fi
log "${message:-no message}"
[ "$status" -eq 2 ] && exit 2
exit 1
