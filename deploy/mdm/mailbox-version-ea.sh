#!/bin/bash
# Extension attribute: the mailbox add-on's version for the console user, as
# the front end's --status reports it, in the form inventory tools read:
#   <result>1.3.0</result>   or   <result>none</result>
# "none" when nobody is at the console, the front end is missing, nothing is
# installed or the installed version cannot be read. Always exits 0.
#
#   mailbox-version-ea.sh [--user NAME] [--bin PATH]
set -u

# The front end inside the add-on installer's own application bundle.
default_bin="/Applications/OmbrelMailboxInstaller.app/Contents/MacOS/ombrel-mailbox-install"

bin="$default_bin"
user=""
while [ $# -gt 0 ]; do
  case "$1" in
    --user) [ $# -ge 2 ] && user="$2" && shift ;;
    --bin) [ $# -ge 2 ] && bin="$2" && shift ;;
  esac
  shift
done

result() { printf '<result>%s</result>\n' "$1"; exit 0; }

if [ -z "$user" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    user="$(id -un)"
  elif [ "$(uname -s)" = Darwin ]; then
    user="$(stat -f %Su /dev/console 2>/dev/null)"
  else
    user="$(stat -c %U /dev/console 2>/dev/null)"
  fi
fi
case "$user" in ""|root|loginwindow|_mbsetupuser) result none ;; esac
if [ ! -f "$bin" ] || [ ! -x "$bin" ]; then result none; fi

run=()
if [ "$(id -u)" -eq 0 ]; then
  uid="$(id -u "$user" 2>/dev/null)" || result none
  if [ "$(uname -s)" = Darwin ]; then
    # dscl puts a value that holds a space on a line of its own, after the key.
    home="$(dscl . -read "/Users/$user" NFSHomeDirectory 2>/dev/null | sed -n -e 's/^NFSHomeDirectory: //p' -e 's/^ //p')"
    run=(launchctl asuser "$uid" sudo -u "$user" -H)
  else
    home="$(getent passwd "$user" | cut -d: -f6)"
    run=(runuser -u "$user" --)
  fi
  [ -n "$home" ] || result none
  run+=(env "HOME=$home" "USER=$user" "LOGNAME=$user" "PATH=/usr/bin:/bin:/usr/sbin:/sbin")
elif [ "$user" != "$(id -un)" ]; then
  result none
fi

# --status exits 1 when the core does not answer; the version still stands.
reply="$(${run[@]+"${run[@]}"} "$bin" --status 2>/dev/null | head -n 1)"
# The reply is the front end's compact JSON; the arrays are taken out so that
# only the top-level "version" is read.
version="$(printf '%s\n' "$reply" | sed -e 's/\[[^][]*\]//g' |
  sed -n 's/.*"installed":true.*/&/p' | sed -n 's/.*"version":"\([0-9][0-9]*\.[0-9][0-9]*\.[0-9][0-9]*\)".*/\1/p')"
result "${version:-none}"
