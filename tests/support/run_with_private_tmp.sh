#!/bin/sh
# Runs a test command. As root it runs in a mount namespace of its own with a
# fresh tmpfs on /tmp (and TMPDIR pointing there): the fixtures it writes,
# detectable files among them, are then out of reach of any real-time
# protection on the machine, and nothing it mounts reaches the machine's
# mounts. Nested runs use the namespace they are in.
#
#   run_with_private_tmp.sh COMMAND [ARGS...]
set -eu
if [ "$(id -u)" -ne 0 ] || [ "${AV_TEST_PRIVATE_TMP:-}" = 1 ]; then
  exec "$@"
fi
export AV_TEST_PRIVATE_TMP=1 TMPDIR=/tmp
exec unshare --mount --propagation private \
  sh -c 'mount -t tmpfs -o mode=1777 tmpfs /tmp && exec "$@"' sh "$@"
