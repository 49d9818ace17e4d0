#!/bin/sh
# Runs a test command. As root it runs in a mount namespace of its own with a
# fresh tmpfs on /tmp (and TMPDIR pointing there): the fixtures it writes,
# detectable files among them, are then out of reach of any real-time
# protection on the machine, and nothing it mounts reaches the machine's
# mounts. Nested runs use the namespace they are in.
#
# The fresh /tmp would hide a checkout or a build tree kept under /tmp, and
# with it the command itself: the folders directly in /tmp that hold the
# checkout, the current folder and the command are bound back at their own
# paths, reached through a descriptor of the old /tmp opened before the mount.
#
#   run_with_private_tmp.sh COMMAND [ARGS...]
set -eu
if [ "$(id -u)" -ne 0 ] || [ "${AV_TEST_PRIVATE_TMP:-}" = 1 ]; then
  exec "$@"
fi

# The folder directly in /tmp that holds the path $1 (links resolved), if any.
top_in_tmp() {
  resolved=$(realpath -e -- "$1" 2>/dev/null) || return 0
  case $resolved in
    /tmp/*)
      rest=${resolved#/tmp/}
      echo "${rest%%/*}"
      ;;
  esac
}

checkout=$(dirname -- "$0")/../..
command_path=$(command -v -- "$1" 2>/dev/null || true)
kept=$(
  {
    top_in_tmp "$checkout"
    top_in_tmp "$(pwd -P)"
    case $command_path in
      */*) top_in_tmp "$(dirname -- "$command_path")" ;;
    esac
  } | sort -u
)

export AV_TEST_PRIVATE_TMP=1 TMPDIR=/tmp
# shellcheck disable=SC2016 # expanded by the inner shell
exec unshare --mount --propagation private sh -c '
  set -euf
  kept=$1
  shift
  IFS="
"
  exec 3</tmp
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  for name in $kept; do
    mkdir -p "/tmp/$name"
    # -c: mount must not resolve the source itself, which would turn the
    # descriptor back into the path "/tmp" and so into the new tmpfs.
    mount -c --bind "/proc/self/fd/3/$name" "/tmp/$name"
  done
  exec 3<&-
  # The current folder may lie in a folder just bound back: enter it there.
  cd -- "$PWD"
  exec "$@"
' sh "$kept" "$@"
