#!/usr/bin/env bash
# A network namespace that trusts one test root alone, for TLS tests on its loopback.
#
#   kx-trustns.sh create --ca CA.crt [--host NAME=ADDR]... [--prefix kxPFX]
#       Makes a uniquely named namespace (PREFIX-<8 hex>, default prefix "kxtls") with only
#       lo up and writes /etc/netns/NAME: a hosts file (localhost plus each NAME=ADDR), a
#       resolver that asks only the namespace's loopback, and an /etc/ssl whose CA bundle
#       (certs/ca-certificates.crt, what OpenSSL and libcurl use by default) and CA folder
#       hold the first certificate of CA.crt alone. Prints NAME on stdout. On any failure it
#       removes what it made and exits non-zero.
#   kx-trustns.sh remove NAME
#       Ends the processes inside NAME, deletes the namespace and /etc/netns/NAME. Safe to run
#       after a failure or twice; exit 0 when nothing of NAME is left.
#
# Run programs as `ip netns exec NAME PROGRAM ...`: only then is the overlay in place.
# Addresses in --host should be loopback ones (127.0.0.0/8, ::1): that is all NAME has.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=kx-lab-lib.sh
. "$here/kx-lab-lib.sh"

usage() { sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

cmd=${1:-}
[ -n "$cmd" ] || usage
shift
kx_need_root

case "$cmd" in
    create)
        ca="" prefix="kxtls" hosts=()
        while [ $# -gt 0 ]; do
            case "$1" in
                --ca) ca=${2:?}; shift 2 ;;
                --host) hosts+=("${2:?}"); shift 2 ;;
                --prefix) prefix=${2:?}; shift 2 ;;
                *) kx_die "unknown argument $1" ;;
            esac
        done
        [ -n "$ca" ] || kx_die "create needs --ca FILE"
        [[ "$prefix" =~ ^kx[a-z0-9]{0,10}$ ]] || kx_die "prefix must be kx plus up to 10 of [a-z0-9]"
        name=$(kx_unique_name "$prefix")
        trap 'kx_remove_ns "$name" >/dev/null 2>&1 || true' EXIT
        kx_write_overlay "$name" "$ca" "${hosts[@]}"
        ip netns add "$name"
        ip -n "$name" link set lo up
        trap - EXIT
        echo "$name"
        ;;
    remove)
        [ $# -eq 1 ] || usage
        kx_check_name "$1"
        kx_remove_ns "$1"
        ;;
    *) usage ;;
esac
