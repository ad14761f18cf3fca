#!/bin/sh
# Whether two builds' frame generation gives the same bytes: the motion warp's pictures of
# every warp-bench case and path, and the interpolator's pictures of the framegen bench's
# sequence, at each processor level both builds know (KX_CPU_FEATURES). Prints one line per
# comparison and exits 1 on any difference.
#   same-pictures.sh OLD_BIN_DIR NEW_BIN_DIR [LEVEL...]   (levels: default portable avx2)
set -eu
old=$1 new=$2
shift 2
[ $# -gt 0 ] || set -- default portable avx2
status=0
hashes() {  # dir level
    env KX_CPU_FEATURES="$([ "$2" = default ] && echo "" || echo "$2")" sh -c \
        "'$1/bench_framegen_warp' --threads 2 --rounds 1; '$1/bench_framegen' --threads 2 --calls 12 --hash" |
        sed -n 's/.*"case":"\([a-z]*\)".*"hash":{\([^}]*\)}.*/warp \1 \2/p; s/.*"phases":\([0-9]\).*"hash":"\([0-9a-f]*\)".*/interpolate phases=\1 \2/p'
}
for level in "$@"; do
    a=$(hashes "$old" "$level") b=$(hashes "$new" "$level")
    if [ "$a" = "$b" ]; then
        echo "$level: same ($(echo "$a" | wc -l) cases)"
    else
        echo "$level: DIFFERENT"
        printf '%s\n' "$a" >/tmp/same-pictures.old.$$ && printf '%s\n' "$b" | diff /tmp/same-pictures.old.$$ - || true
        rm -f /tmp/same-pictures.old.$$
        status=1
    fi
done
exit $status
