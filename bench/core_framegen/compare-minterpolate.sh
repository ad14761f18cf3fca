#!/bin/bash
# Regenerating dropped frames: this project's interpolator (framegen-eval) against FFmpeg's
# minterpolate (mi_mode=mci) on the same task, over test sequences made with FFmpeg's lavfi
# sources: a pan, a zoom, a rotation, objects crossing over a moving background, scene cuts,
# a still picture and testsrc2. Every 2nd frame is kept (every 4th for the three-phase case)
# and the rest regenerated; both outputs are scored by bench_framegen_compare.
#
#   bench/core_framegen/compare-minterpolate.sh [BUILD_DIR] [WORK_DIR]
#
# Prints one table row per sequence and case. Takes a while: minterpolate needs about a
# second per 1080p frame.
set -euo pipefail
BUILD=${1:-build}
WORK=${2:-/tmp/framegen-compare}
FRAMES=48
EVAL="$BUILD/bin/framegen-eval"
COMPARE="$BUILD/bin/bench_framegen_compare"
mkdir -p "$WORK"
cd "$WORK"

ff() { ffmpeg -v error -y "$@"; }
json() { python3 -c "import json,sys; print(json.load(sys.stdin)['$1'])"; }

if [ ! -f texture.png ]; then
  # The fractal's fourth frame: fine detail beside smooth gradients (later frames zoom into
  # a flat interior).
  ff -f lavfi -i "mandelbrot=s=3200x1800:rate=25:start_scale=1.5:end_scale=0.3:end_pts=1:maxiter=1024" \
    -vf "select=eq(n\\,3)" -frames:v 1 texture.png
  ff -f lavfi -i "mandelbrot=s=1920x1080:rate=60:start_scale=0.6:end_scale=0.3:end_pts=10" -ss 0.2 -frames:v 1 still.png
fi
make_seq() {
  local name=$1; shift
  [ -f "$name.y4m" ] || ff "$@" -frames:v $FRAMES "$name.y4m"
}
make_seq pan -loop 1 -framerate 60 -i texture.png -vf "crop=1920:1080:x='100+n*14':y='80+n*6',format=yuv420p"
make_seq zoom -loop 1 -framerate 60 -i texture.png \
  -vf "scale=w='trunc(2400*(1+n*0.012)/2)*2':h=-2:eval=frame:flags=bicubic,crop=1920:1080,format=yuv420p"
make_seq rotate -loop 1 -framerate 60 -i texture.png -vf "crop=2200:1400,rotate=a='n*0.006':ow=1920:oh=1080,format=yuv420p"
make_seq crossing -loop 1 -framerate 60 -i texture.png -f lavfi -i "testsrc=s=360x360:rate=60" -loop 1 -framerate 60 -i still.png \
  -filter_complex "[0]crop=1920:1080:x='400-n*4':y=300[bg];[2]crop=420:300:x=700:y=60[o2];[bg][1]overlay=x='200+n*22':y=300[a];[a][o2]overlay=x='1500-n*18':y='380+n*2',format=yuv420p"
make_seq static -loop 1 -framerate 60 -i still.png -vf format=yuv420p
make_seq testsrc2 -f lavfi -i "testsrc2=s=1920x1080:rate=60" -vf format=yuv420p
[ -f cuts.y4m ] || ff -i pan.y4m -i testsrc2.y4m -i zoom.y4m -i crossing.y4m -filter_complex \
  "[0]trim=end_frame=13,setpts=PTS-STARTPTS[a];[1]trim=start_frame=13:end_frame=25,setpts=PTS-STARTPTS[b];[2]trim=start_frame=25:end_frame=37,setpts=PTS-STARTPTS[c];[3]trim=start_frame=37:end_frame=48,setpts=PTS-STARTPTS[d];[a][b][c][d]concat=n=4:v=1,format=yuv420p" \
  -r 60 cuts.y4m

printf "%-9s %-7s %9s %9s %9s %9s %10s %10s %8s\n" sequence case ours minterp blend repeat "ours ms" "mi ms" speedup
for seq in pan zoom rotate crossing cuts static testsrc2; do
  for step in 2 4; do
    frames=$([ $step = 2 ] && echo 1 || echo 3)
    r=$("$EVAL" "$seq.y4m" --frames $frames --out ours.y4m)
    ours=$("$COMPARE" "$seq.y4m" ours.y4m --step $step | json psnr)
    ff -i "$seq.y4m" -vf "select='not(mod(n\,$step))',setpts=N/(60/$step)/TB" -r $((60 / step)) kept.y4m
    t0=$(date +%s.%N)
    ff -i kept.y4m -vf "minterpolate=fps=60:mi_mode=mci" mi.y4m
    t1=$(date +%s.%N)
    m=$("$COMPARE" "$seq.y4m" mi.y4m --step $step)
    mi=$(echo "$m" | json psnr)
    count=$(echo "$m" | json compared)
    mims=$(python3 -c "print('%.1f' % (($t1 - $t0) * 1000 / max(1, $count)))")
    oursms=$(python3 -c "print('%.2f' % ($(echo "$r" | json ms_p50) / $frames))")
    speed=$(python3 -c "print('%.0f' % ($mims / max(0.01, $oursms)))")
    printf "%-9s %-7s %9.2f %9.2f %9.2f %9.2f %10s %10s %7sx\n" "$seq" "1-of-$step" "$ours" "$mi" \
      "$(echo "$r" | json psnr_blend)" "$(echo "$r" | json psnr_repeat)" "$oursms" "$mims" "$speed"
  done
done
rm -f ours.y4m kept.y4m mi.y4m
