#!/bin/sh
# `./make TARGET` is `make TARGET` on a machine that may not have make yet: a fresh Debian has
# no make (its priority is optional), so scripts/bootstrap installs it first, with the packages
# the target needs anyway (the test tools for the test targets), then make runs as usual.
set -e
cd "$(dirname "$0")"
if ! command -v make >/dev/null 2>&1; then
  case " $* " in
    *" test"* | *" build-tests "*) scripts/bootstrap --test ;;
    *) scripts/bootstrap ;;
  esac
fi
exec make "$@"
