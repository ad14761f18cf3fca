#!/bin/sh
# Whether two builds' frame generation gives the same bytes: the motion warp's pictures of
# every warp-bench case and path, and the interpolator's pictures of the framegen bench's
# sequence, at each processor level (KX_CPU_FEATURES). Paths that only one build has are left
# out. Prints one line per level and exits 1 on any difference.
#   same-pictures.sh OLD_BIN_DIR NEW_BIN_DIR [LEVEL...]   (levels: default portable avx2)
# With the same directory twice and levels A B, compares level A with level B of that build.
set -eu
old=$1 new=$2
shift 2
[ $# -gt 0 ] || set -- default portable avx2
hashes() {  # dir level: lines "what hash"
    env KX_CPU_FEATURES="$([ "$2" = default ] && echo "" || echo "$2")" sh -c \
        "'$1/bench_framegen_warp' --threads 2 --rounds 1 --path all; '$1/bench_framegen' --threads 2 --calls 12 --hash" |
        awk '/"motion_warp_1080p"/ { match($0, /"case":"[a-z]*"/); c = substr($0, RSTART + 8, RLENGTH - 9);
                 h = $0; sub(/.*"hash":\{/, "", h); sub(/\}.*/, "", h); n = split(h, kv, ",");
                 for (i = 1; i <= n; i++) { split(kv[i], p, ":"); gsub(/"/, "", p[1]); gsub(/"/, "", p[2]);
                     if (p[2] != "0000000000000000") print "warp-" c "-" p[1], p[2] } }
             /"interpolate_1080p"/ { match($0, /"phases":[0-9]/); ph = substr($0, RSTART + 9, 1);
                 match($0, /"hash":"[0-9a-f]*"/); print "interpolate-phases" ph, substr($0, RSTART + 8, RLENGTH - 9) }' |
        sort
}
# Within one run every path of a warp case must agree as well.
paths_agree() {  # lines file
    awk '/^warp-/ { split($1, w, "-"); if (w[2] in h && h[w[2]] != $2) bad = bad " " w[2]; h[w[2]] = $2 }
         END { if (bad != "") { print "paths differ:" bad; exit 1 } }' "$1"
}
compare() {  # label, old lines file, new lines file
    paths_agree "$2" && paths_agree "$3" || return 1
    common=$(join "$2" "$3" | wc -l)
    differ=$(join "$2" "$3" | awk '$2 != $3' )
    if [ -z "$differ" ] && [ "$common" -gt 0 ]; then
        echo "$1: same ($common picture sets)"
    else
        echo "$1: DIFFERENT"
        echo "$differ"
        return 1
    fi
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
if [ "$old" = "$new" ] && [ $# -eq 2 ]; then
    hashes "$old" "$1" | grep -v '^warp-.*-\(avx2\|scalar\) ' >"$tmp/a"
    hashes "$new" "$2" | grep -v '^warp-.*-\(avx2\|scalar\) ' >"$tmp/b"
    compare "$1 against $2" "$tmp/a" "$tmp/b" || status=1
    exit $status
fi
for level in "$@"; do
    hashes "$old" "$level" >"$tmp/a"
    hashes "$new" "$level" >"$tmp/b"
    compare "$level" "$tmp/a" "$tmp/b" || status=1
done
exit $status
