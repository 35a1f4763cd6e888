#!/bin/sh
# Runs its arguments in a fresh network namespace whose only interface, lo, is up,
# so that every end-to-end test has 127.0.0.1:8788 to itself.
# As root a plain network namespace; otherwise inside a new user namespace as well, which maps
# the caller to root and, where the user has subordinate ids (/etc/subuid, newuidmap), other ids
# too, so that a test can give a file to another user.
set -eu
if [ "$#" -eq 0 ]; then
  echo "usage: run_in_netns.sh COMMAND [ARG...]" >&2
  exit 2
fi
ip=$(command -v ip 2>/dev/null || echo /usr/sbin/ip)
if [ "$(id -u)" -eq 0 ]; then
  ns="-n"
elif unshare --map-root-user --map-auto true 2>/dev/null; then
  ns="--map-root-user --map-auto -n"
else
  ns="-rn"
fi
# Inside: $0 is ip, "$@" the command. $ns is a list of options without spaces of their own.
# shellcheck disable=SC2086
exec unshare $ns -- /bin/sh -c '"$0" link set lo up && exec "$@"' "$ip" "$@"
