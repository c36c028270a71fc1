#!/usr/bin/env bash
# Runs a test binary as the unprivileged user `nobody`, for the cases where
# permission bits matter (they mean nothing to root). Exits 77 (skipped) when
# not root, or when `nobody` cannot reach the binary from where it was built.
set -u
[ "$(id -u)" = 0 ] || exit 77
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
"${as_nobody[@]}" test -x "$1" || exit 77
exec "${as_nobody[@]}" "$@"
