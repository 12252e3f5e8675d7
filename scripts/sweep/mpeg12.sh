#!/usr/bin/env bash
# Builds a wide MPEG-1/2 video sweep corpus (raw .m1v/.m2v and AVI) with ffmpeg
# and writes it, with a manifest.tsv for the conformance runner, into DIR.
#
#   scripts/sweep/mpeg12.sh DIR
#   python3 conform.py --zarvo build/zarvo --corpus DIR
#
# Notes words the runner reads: "intra only" (no vectors expected) and
# "q_scale_type=1" (qscale must be refused). Files under bad/ only have to
# end without a crash or hang.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 1; }
OUT=$1
command -v ffmpeg >/dev/null || { echo "$0: ffmpeg not found" >&2; exit 1; }
mkdir -p "$OUT"/m1v "$OUT"/m2v "$OUT"/avi "$OUT"/bad "$OUT"/_work
OUT=$(cd "$OUT" && pwd)
W=$OUT/_work
MAN=$OUT/manifest.tsv
printf 'file\tcontainer\tvideo_codec\tnotes\tcommand\n' >"$MAN"

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
SRC_MOVE="testsrc2=s=%s:r=25,scroll=h=0.013:v=0.007"
SRC_NOISE="testsrc2=s=%s:r=25,noise=alls=40:allf=t:all_seed=7"
SRC_ROT="testsrc2=s=%s:r=25,rotate=a=0.4*t:c=black"

# enc FILE CODEC NOTES SRCPATTERN SIZE FRAMES ENCODER-ARGS...
# FILE's directory picks the muxer (m1v, m2v or avi).
enc() {
  local file=$1 codec=$2 notes=$3 pat=$4 size=$5 frames=$6
  shift 6
  local container fmt
  case $file in
    avi/*) container=avi; fmt=avi ;;
    m1v/*) container=m1v; fmt=mpeg1video ;;
    *) container=m2v; fmt=mpeg2video ;;
  esac
  # shellcheck disable=SC2059
  local src; src=$(printf "$pat" "$size")
  if ff -f lavfi -i "$src" -frames:v "$frames" -c:v "$codec" -threads 1 "$@" \
        -fflags +bitexact -f "$fmt" "$OUT/$file"; then
    printf '%s\t%s\t%s\t%s\t%s\n' "$file" "$container" "$codec" "$notes" \
      "ffmpeg -i $src -frames:v $frames -c:v $codec $* -f $fmt" >>"$MAN"
  else
    echo "$0: encoder refused $file ($*)" >&2
    rm -f "$OUT/$file"
  fi
}
add() { printf '%s\t%s\t%s\t%s\t%s\n' "$@" >>"$MAN"; }

BX="-flags +bitexact"

# ------------------------------------------------------------- picture sizes
for s in 16x16 50x30 176x120 720x576 1920x1080 17x17 33x65 4094x16; do
  n=8; [ "$s" = 1920x1080 ] && n=4; [ "$s" = 4094x16 ] && n=3
  enc m2v/size_$s.m2v mpeg2video "size $s I/P/B" "$SRC_MOVE" $s $n $BX -bf 2 -g 6 -q:v 5
  enc m1v/size_$s.m1v mpeg1video "size $s I/P/B" "$SRC_MOVE" $s $n $BX -bf 2 -g 6 -q:v 5
done
# (the encoder has no 4:4:4: it converts to 4:2:0; kept as a check that it still does)
enc m2v/size_16x16_444.m2v mpeg2video "yuv444p asked, encoder writes 4:2:0" "$SRC_MOVE" 16x16 4 $BX -pix_fmt yuv444p -q:v 5

# ------------------------------------------------------------- chroma format
for s in 16x16 50x30 176x120 720x576; do
  enc m2v/yuv422_$s.m2v mpeg2video "4:2:2 size $s I/P/B" "$SRC_NOISE" $s 6 $BX -pix_fmt yuv422p -bf 2 -g 6 -q:v 4
done
enc m2v/yuv422_ildct.m2v mpeg2video "4:2:2 interlaced field dct/mc" "$SRC_ROT" 176x144 8 \
    -flags +bitexact+ildct+ilme -pix_fmt yuv422p -bf 2 -q:v 4
enc m2v/yuv422_intra.m2v mpeg2video "4:2:2 intra only" "$SRC_NOISE" 64x48 4 $BX -pix_fmt yuv422p -g 1 -bf 0 -q:v 2
enc m2v/yuv422_dc11_q1.m2v mpeg2video "4:2:2 intra_dc_precision 11 qscale 1" "$SRC_NOISE" 64x48 4 $BX \
    -pix_fmt yuv422p -dc 11 -qmin 1 -q:v 1 -bf 1

# ------------------------------------------------------------------ GOP shape
for c in mpeg1video mpeg2video; do
  d=m2v; e=m2v; [ $c = mpeg1video ] && d=m1v && e=m1v
  enc $d/gop_intra.$e $c "intra only -g 1" "$SRC_MOVE" 64x48 6 $BX -g 1 -bf 0 -q:v 4
  for bf in 0 1 2 3; do
    enc $d/gop_bf$bf.$e $c "bf $bf g 7" "$SRC_MOVE" 96x64 14 $BX -bf $bf -g 7 -q:v 5
  done
  enc $d/gop_closed.$e $c "closed GOP bf 2 g 5" "$SRC_MOVE" 96x64 14 -flags +bitexact+cgop -sc_threshold 1e9 -bf 2 -g 5 -q:v 5
  enc $d/gop_open_sc.$e $c "open GOP bf 3 sc_threshold" "$SRC_ROT" 96x64 14 $BX -bf 3 -g 8 -sc_threshold 1e9 -q:v 5
  enc $d/bstrat1.$e $c "b_strategy 1" "$SRC_MOVE" 96x64 14 $BX -bf 3 -b_strategy 1 -q:v 5
  enc $d/bstrat2.$e $c "b_strategy 2" "$SRC_MOVE" 96x64 14 $BX -bf 3 -b_strategy 2 -q:v 5
  enc $d/sc_low.$e $c "sc_threshold -100 (many I)" "$SRC_ROT" 96x64 12 $BX -bf 2 -sc_threshold -100 -q:v 5
done

# ----------------------------------------------------- MPEG-2 picture coding
enc m2v/intra_vlc.m2v mpeg2video "intra_vlc_format 1" "$SRC_NOISE" 96x64 6 $BX -intra_vlc 1 -bf 1 -q:v 3
enc m2v/altscan.m2v mpeg2video "alternate_scan 1" "$SRC_NOISE" 96x64 6 $BX -alternate_scan 1 -bf 1 -q:v 3
enc m2v/altscan_vlc_q1.m2v mpeg2video "alternate_scan intra_vlc qscale 1" "$SRC_NOISE" 96x64 4 $BX \
    -alternate_scan 1 -intra_vlc 1 -qmin 1 -q:v 1 -bf 1
enc m2v/nonlinear_b.m2v mpeg2video "q_scale_type=1 non-linear" "$SRC_MOVE" 96x64 6 $BX -non_linear_quant 1 -qmax 28 -bf 2 -q:v 6
enc m2v/nonlinear_intra.m2v mpeg2video "q_scale_type=1 intra only" "$SRC_MOVE" 96x64 3 $BX -non_linear_quant 1 -qmax 28 -g 1 -q:v 3
for top in 0 1; do
  enc m2v/ilace_top$top.m2v mpeg2video "interlaced frame pictures top $top" "$SRC_ROT" 176x144 10 \
      -flags +bitexact+ildct+ilme -top $top -bf 2 -q:v 4
done
enc m2v/slices_ildct.m2v mpeg2video "slices 3 ildct" "$SRC_ROT" 96x96 6 -flags +bitexact+ildct+ilme -slices 3 -bf 1 -q:v 5
enc m2v/ilace_odd.m2v mpeg2video "interlaced 50x30" "$SRC_ROT" 50x30 8 -flags +bitexact+ildct+ilme -bf 2 -q:v 4
enc m2v/ilace_ildct_only.m2v mpeg2video "ildct only" "$SRC_ROT" 96x64 8 -flags +bitexact+ildct -bf 1 -q:v 4
enc m2v/ilace_ilme_only.m2v mpeg2video "ilme only" "$SRC_ROT" 96x64 8 -flags +bitexact+ilme -bf 1 -q:v 4
enc m2v/ilace_720x576.m2v mpeg2video "interlaced 720x576 altscan" "$SRC_ROT" 720x576 4 \
    -flags +bitexact+ildct+ilme -alternate_scan 1 -bf 1 -q:v 5
for dc in 8 9 10 11; do
  enc m2v/dc$dc.m2v mpeg2video "intra_dc_precision $dc" "$SRC_NOISE" 64x48 4 $BX -dc $dc -bf 1 -q:v 3
done
enc m2v/dc11_q1_vlc.m2v mpeg2video "dc 11 intra_vlc qscale 1" "$SRC_NOISE" 64x48 3 $BX -dc 11 -intra_vlc 1 -qmin 1 -q:v 1

# -------------------------------------------------------------- quantisation
for c in mpeg1video mpeg2video; do
  d=m2v; e=m2v; [ $c = mpeg1video ] && d=m1v && e=m1v
  enc $d/q1.$e $c "qscale 1 (escapes)" "$SRC_NOISE" 96x64 5 $BX -qmin 1 -q:v 1 -bf 1
  enc $d/q31.$e $c "qscale 31" "$SRC_MOVE" 96x64 8 $BX -qmax 31 -q:v 31 -bf 2
  enc $d/hibr.$e $c "very high bitrate" "$SRC_NOISE" 176x144 5 $BX -b:v 40M -maxrate 40M -bufsize 20M -qmin 1 -bf 1
  enc $d/rd.$e $c "qp_rd cbp_rd mbd 2" "$SRC_NOISE" 96x64 8 $BX -mpv_flags +qp_rd+cbp_rd -trellis 1 -mbd 2 -b:v 300k -bf 2
  enc $d/trellis.$e $c "trellis" "$SRC_NOISE" 96x64 8 $BX -trellis 1 -mbd 2 -q:v 4 -bf 2
  enc $d/aq.$e $c "adaptive quant (macroblock_quant)" "$SRC_NOISE" 176x144 8 $BX -b:v 200k -p_mask 0.2 -dark_mask 0.2 -bf 2
  enc $d/slices4.$e $c "slices 4" "$SRC_MOVE" 96x64 6 $BX -slices 4 -bf 1 -q:v 5
  enc $d/skipheavy.$e $c "static content, skipped macroblocks" "color=c=gray:s=%s:r=25" 96x64 8 $BX -bf 2 -q:v 8
  enc $d/matrix.$e $c "custom quant matrices" "$SRC_NOISE" 64x48 4 $BX -bf 1 -q:v 4 \
      -intra_matrix "8,16,19,22,26,27,29,34,16,16,22,24,27,29,34,37,19,22,26,27,29,34,34,38,22,22,26,27,29,34,37,40,22,26,27,29,32,35,40,48,26,27,29,32,35,40,48,58,26,27,29,34,38,46,56,69,27,29,35,38,46,56,69,83" \
      -inter_matrix "16,17,18,19,20,21,22,23,17,18,19,20,21,22,23,24,18,19,20,21,22,23,24,25,19,20,21,22,23,24,26,27,20,21,22,23,25,26,27,28,21,22,23,24,26,27,28,30,22,23,24,26,27,28,30,31,23,24,25,27,28,30,31,33"
done
for c in mpeg1video mpeg2video; do
  d=m2v; e=m2v; [ $c = mpeg1video ] && d=m1v && e=m1v
  enc $d/cbr.$e $c "constant bit rate: zero_byte stuffing after each picture" "$SRC_MOVE" 176x144 8 $BX \
      -b:v 3M -minrate 3M -maxrate 3M -bufsize 1M -bf 2
  enc $d/cbr_static.$e $c "constant bit rate on static content: mostly stuffing" "color=c=gray:s=%s:r=25" 96x64 8 $BX \
      -b:v 2M -minrate 2M -maxrate 2M -bufsize 1M -bf 2
  enc $d/ps200.$e $c "slices every ~200 bytes (-ps)" "$SRC_NOISE" 176x144 6 $BX -ps 200 -bf 1 -q:v 4
  enc $d/skip_wide.$e $c "static 1920x1080: macroblock_escape in skip runs" "color=c=gray:s=%s:r=25" 1920x1080 3 $BX -bf 1 -q:v 10
done
enc m1v/sc_threshold.m1v mpeg1video "MPEG-1 sc_threshold 20" "$SRC_ROT" 96x64 14 $BX -sc_threshold 20 -bf 2 -q:v 5
enc m2v/seq_disp_ext.m2v mpeg2video "seq_disp_ext 1" "$SRC_MOVE" 96x64 6 $BX -seq_disp_ext 1 -bf 1 -q:v 5
for vf in pal ntsc component; do
  enc m2v/video_format_$vf.m2v mpeg2video "video_format $vf" "$SRC_MOVE" 64x48 4 $BX -seq_disp_ext 1 -video_format $vf -q:v 5
done
enc m2v/fcode_big.m2v mpeg2video "large motion, big f_code" "testsrc2=s=%s:r=25,scroll=h=0.2:v=0.15" 176x144 8 \
    $BX -bf 2 -me_range 200 -q:v 5
enc m1v/fcode_big.m1v mpeg1video "large motion, big f_code" "testsrc2=s=%s:r=25,scroll=h=0.2:v=0.15" 176x144 8 \
    $BX -bf 2 -me_range 200 -q:v 5
enc m2v/low_delay.m2v mpeg2video "low delay bf 0 strict" "$SRC_MOVE" 64x48 6 $BX -bf 0 -q:v 5
enc m2v/gop_timecode.m2v mpeg2video "gop timecode" "$SRC_MOVE" 64x48 6 $BX -gop_timecode 10:00:00:00 -g 3 -q:v 5
enc m2v/a53.m2v mpeg2video "mpeg-2 default 4:2:0 mandelbrot" "mandelbrot=s=%s:r=25" 160x120 8 $BX -bf 2 -q:v 4
enc m2v/profile_422.m2v mpeg2video "4:2:2 profile level" "$SRC_MOVE" 64x48 4 $BX -pix_fmt yuv422p -profile:v 0 -level:v 5 -dc 10 -q:v 4

# ------------------------------------------------- header and rate variants
for r in 24000/1001 30000/1001 60 15 12; do
  t=$(echo $r | tr / _)
  enc m2v/rate_$t.m2v mpeg2video "frame rate $r" "testsrc2=s=%s:r=$r" 64x48 6 $BX -bf 1 -q:v 5
done
enc m1v/rate_23976.m1v mpeg1video "frame rate 24000/1001" "testsrc2=s=%s:r=24000/1001" 64x48 6 $BX -bf 1 -q:v 5
enc m2v/aspect_colour.m2v mpeg2video "aspect 16:9, colour description" "$SRC_MOVE" 64x48 6 $BX -aspect 16:9 \
    -color_primaries bt709 -color_trc bt709 -colorspace bt709 -seq_disp_ext 1 -bf 1 -q:v 5
enc m2v/scan_offset.m2v mpeg2video "SVCD scan offset user data" "$SRC_MOVE" 64x48 6 $BX -scan_offset 1 -bf 1 -q:v 5
enc m2v/drop_tc.m2v mpeg2video "drop frame GOP timecode" "testsrc2=s=%s:r=30000/1001" 64x48 6 $BX \
    -drop_frame_timecode 1 -gop_timecode 01:00:00:02 -g 3 -q:v 5
for f in skip_rd strict_gop naq mv0; do
  enc m2v/mpv_$f.m2v mpeg2video "mpv_flags $f" "$SRC_NOISE" 96x64 8 $BX -mpv_flags +$f -b:v 300k -bf 2 -g 5
done
enc m2v/qns.m2v mpeg2video "quantizer noise shaping" "$SRC_NOISE" 64x48 4 $BX -quantizer_noise_shaping 2 -q:v 4 -bf 1
enc m2v/mbd2_cmp.m2v mpeg2video "mbd 2, cmp satd, last_pred" "$SRC_ROT" 96x64 8 $BX -mbd 2 -cmp satd -subcmp satd -last_pred 2 -bf 2 -q:v 4
enc m1v/mbd2_cmp.m1v mpeg1video "mbd 2, cmp satd, last_pred" "$SRC_ROT" 96x64 8 $BX -mbd 2 -cmp satd -subcmp satd -last_pred 2 -bf 2 -q:v 4
enc m2v/svcd_480x576.m2v mpeg2video "480x576 interlaced svcd-like, scan offset" "$SRC_ROT" 480x576 3 \
    -flags +bitexact+ildct+ilme -scan_offset 1 -b:v 2500k -maxrate 2500k -bufsize 1835k -bf 2 -g 12
enc m2v/wide_4112.m2v mpeg2video "4112x16, horizontal_size_extension" "$SRC_MOVE" 4112x16 3 $BX -bf 1 -q:v 10 -strict -2
enc m2v/tall_16x4112.m2v mpeg2video "16x4112, vertical position extension" "$SRC_MOVE" 16x4112 3 $BX -bf 1 -q:v 10 -strict -2
enc avi/mpeg2_globalhdr.avi mpeg2video "AVI with sequence header extradata" "$SRC_MOVE" 96x64 8 \
    -flags +bitexact+global_header -bf 2 -q:v 5
enc avi/mpeg1_globalhdr.avi mpeg1video "AVI MPEG-1 with sequence header extradata" "$SRC_MOVE" 96x64 8 \
    -flags +bitexact+global_header -bf 2 -q:v 5

# ------------------------------------------------------------------- AVI
enc avi/mpeg1.avi mpeg1video "AVI mpeg1 I/P/B" "$SRC_MOVE" 176x120 10 $BX -bf 2 -q:v 4
enc avi/mpeg2.avi mpeg2video "AVI mpeg2 I/P/B" "$SRC_MOVE" 176x120 10 $BX -bf 2 -q:v 4
enc avi/mpeg2_odd.avi mpeg2video "AVI mpeg2 50x30" "$SRC_MOVE" 50x30 10 $BX -bf 1 -q:v 4
enc avi/mpeg2_422.avi mpeg2video "AVI 4:2:2" "$SRC_NOISE" 64x48 6 $BX -pix_fmt yuv422p -bf 2 -q:v 4
enc avi/mpeg2_ilace.avi mpeg2video "AVI interlaced" "$SRC_ROT" 176x144 8 -flags +bitexact+ildct+ilme -top 0 -bf 2 -q:v 4
enc avi/mpeg2_intra.avi mpeg2video "AVI intra only" "$SRC_MOVE" 64x48 5 $BX -g 1 -bf 0 -q:v 4
enc avi/mpeg1_q1.avi mpeg1video "AVI mpeg1 qscale 1 escapes" "$SRC_NOISE" 64x48 4 $BX -qmin 1 -q:v 1 -bf 0
enc avi/mpeg2_nonlinear.avi mpeg2video "AVI q_scale_type=1" "$SRC_MOVE" 64x48 4 $BX -non_linear_quant 1 -qmax 28 -q:v 4
enc avi/mpeg2_cbr.avi mpeg2video "AVI constant bit rate stuffing" "$SRC_MOVE" 96x64 8 $BX -b:v 2M -minrate 2M -maxrate 2M -bufsize 1M -bf 2
enc avi/mpeg1_cbr.avi mpeg1video "AVI MPEG-1 constant bit rate stuffing" "$SRC_MOVE" 96x64 8 $BX -b:v 1M -minrate 1M -maxrate 1M -bufsize 500k -bf 1
enc m2v/hd_q1_intra.m2v mpeg2video "720x576 noise qscale 1 intra only, large pictures" "testsrc2=s=%s:r=25,noise=alls=100:allf=t:all_seed=3" 720x576 2 $BX -g 1 -qmin 1 -q:v 1 -intra_vlc 1
enc avi/mpeg2_slices.avi mpeg2video "AVI slices 3" "$SRC_MOVE" 96x64 6 $BX -slices 3 -bf 2 -q:v 4

# ------------------------------------------------------- derived streams
# open GOP cut: from the second sequence header on, so the stream starts with
# an I picture followed by B pictures that reference a picture not present
cut_at_seq() { # IN OUT N : bytes of IN from its Nth sequence header on
  python3 - "$1" "$2" "$3" <<'EOF'
import sys
d = open(sys.argv[1], 'rb').read()
n = int(sys.argv[3]); pos = -1
for _ in range(n):
    pos = d.find(b'\x00\x00\x01\xb3', pos + 1)
    if pos < 0:
        sys.exit("no such sequence header")
open(sys.argv[2], 'wb').write(d[pos:])
EOF
}
for c in mpeg1video mpeg2video; do
  d=m2v; e=m2v; [ $c = mpeg1video ] && d=m1v && e=m1v
  ff -f lavfi -i "$(printf "$SRC_MOVE" 96x64)" -frames:v 20 -c:v $c -threads 1 $BX -bf 2 -g 6 \
     -sc_threshold 1e9 -q:v 5 -fflags +bitexact -f ${c} "$W/open_$e.$e"
  cut_at_seq "$W/open_$e.$e" "$OUT/$d/opencut.$e" 2
  add $d/opencut.$e $d $c "stream starts with an open GOP: leading B pictures without their reference" \
      "bytes of an open-GOP stream from its second sequence header"
  ff -ss 0.5 -i "$W/open_$e.$e" -c copy -fflags +bitexact -f ${c} "$OUT/$d/ss_copy.$e"
  add $d/ss_copy.$e $d $c "cut with -ss and stream copy" "ffmpeg -ss 0.5 -i open.$e -c copy"
done

# concatenated streams with a resolution change (and one MPEG-1 -> MPEG-2)
ff -f lavfi -i "$(printf "$SRC_MOVE" 64x48)" -frames:v 5 -c:v mpeg2video -threads 1 $BX -bf 1 -q:v 5 -fflags +bitexact -f mpeg2video "$W/c1.m2v"
ff -f lavfi -i "$(printf "$SRC_MOVE" 96x80)" -frames:v 5 -c:v mpeg2video -threads 1 $BX -bf 1 -q:v 5 -fflags +bitexact -f mpeg2video "$W/c2.m2v"
ff -f lavfi -i "$(printf "$SRC_ROT" 48x32)" -frames:v 5 -c:v mpeg2video -threads 1 -flags +bitexact+ildct+ilme -pix_fmt yuv422p -bf 1 -q:v 5 -fflags +bitexact -f mpeg2video "$W/c3.m2v"
cat "$W/c1.m2v" "$W/c2.m2v" "$W/c3.m2v" >"$OUT/m2v/concat_res.m2v"
add m2v/concat_res.m2v m2v mpeg2video "concatenated 64x48, 96x80, 48x32 4:2:2 interlaced" "cat c1.m2v c2.m2v c3.m2v"
ff -f lavfi -i "$(printf "$SRC_MOVE" 64x48)" -frames:v 5 -c:v mpeg1video -threads 1 $BX -bf 1 -q:v 5 -fflags +bitexact -f mpeg1video "$W/c4.m1v"
ff -f lavfi -i "$(printf "$SRC_MOVE" 80x64)" -frames:v 5 -c:v mpeg1video -threads 1 $BX -bf 1 -q:v 5 -fflags +bitexact -f mpeg1video "$W/c5.m1v"
cat "$W/c4.m1v" "$W/c5.m1v" >"$OUT/m1v/concat_res.m1v"
add m1v/concat_res.m1v m1v mpeg1video "concatenated MPEG-1 64x48 then 80x64" "cat c4.m1v c5.m1v"
# sequence end codes in the middle and at the end
python3 - "$W/c1.m2v" "$W/c2.m2v" "$OUT/m2v/seq_end.m2v" <<'EOF'
import sys
a, b = (open(p, 'rb').read() for p in sys.argv[1:3])
end = b'\x00\x00\x01\xb7'
a = a if a.endswith(end) else a + end
b = b if b.endswith(end) else b + end
open(sys.argv[3], 'wb').write(a + b)
EOF
add m2v/seq_end.m2v m2v mpeg2video "sequence end code after each of two sequences" "c1.m2v + B7 + c2.m2v + B7"

# MPEG-1 full_pel_forward_vector / full_pel_backward_vector set in every P and
# B picture header (same motion codes, read in full-sample units)
python3 - "$OUT/m1v/fcode_big.m1v" "$OUT/m1v/fullpel.m1v" <<'EOF'
import sys
d = bytearray(open(sys.argv[1], 'rb').read())
i = -1
while True:
    i = d.find(b'\x00\x00\x01\x00', i + 1)
    if i < 0:
        break
    bits = int.from_bytes(d[i + 4:i + 9], 'big')   # temporal_reference .. f codes
    t = (bits >> 27) & 7
    if t in (2, 3):
        bits |= 1 << 10                             # full_pel_forward_vector
        if t == 3:
            bits |= 1 << 6                          # full_pel_backward_vector
        d[i + 4:i + 9] = bits.to_bytes(5, 'big')
open(sys.argv[2], 'wb').write(d)
EOF
add m1v/fullpel.m1v m1v mpeg1video "full_pel vectors in P and B pictures" "fcode_big.m1v with the full_pel flags set"

# ------------------------------------------------------------ damaged files
damage() { # IN OUT MODE
  python3 - "$@" <<'EOF'
import sys
src, dst, mode = sys.argv[1:4]
d = bytearray(open(src, 'rb').read())
if mode.startswith('cut'):
    d = d[:int(len(d) * float(mode[3:]))]
elif mode == 'flip':
    for i in range(200, len(d), 97):
        d[i] ^= 0x10
elif mode == 'zero':
    for i in range(len(d) // 3, len(d) // 3 + 64):
        d[i] = 0
elif mode == 'noslice':
    d = d.replace(b'\x00\x00\x01\x01', b'\x00\x00\x01\xb0')
elif mode in ('dropslice', 'dupslice'):
    import re
    starts = [m.start() for m in re.finditer(b'\x00\x00\x01[\x01-\xaf]', bytes(d))]
    for k in reversed(range(0, len(starts), 7)):
        a = starts[k]
        b = d.find(b'\x00\x00\x01', a + 4)
        b = len(d) if b < 0 else b
        if mode == 'dropslice':
            del d[a:b]
        else:
            d[b:b] = d[a:b]
elif mode == 'garbage_head':
    d = bytearray(b'\xff\x00\x00' * 20) + d
open(dst, 'wb').write(bytes(d))
EOF
}
for m in cut0.3 cut0.77 flip zero noslice dropslice dupslice garbage_head; do
  damage "$OUT/m2v/gop_bf2.m2v" "$OUT/bad/m2v_$m.m2v" $m
  add bad/m2v_$m.m2v m2v mpeg2video "BROKEN: $m" "damage gop_bf2.m2v $m"
  damage "$OUT/m1v/gop_bf2.m1v" "$OUT/bad/m1v_$m.m1v" $m
  add bad/m1v_$m.m1v m1v mpeg1video "BROKEN: $m" "damage gop_bf2.m1v $m"
done
damage "$OUT/m2v/ilace_top1.m2v" "$OUT/bad/ilace_flip.m2v" flip
add bad/ilace_flip.m2v m2v mpeg2video "BROKEN: flip" "damage ilace_top1.m2v flip"
damage "$OUT/avi/mpeg2.avi" "$OUT/bad/avi_cut.avi" cut0.6
add bad/avi_cut.avi avi mpeg2video "BROKEN: cut" "damage avi/mpeg2.avi cut0.6"
damage "$OUT/avi/mpeg2.avi" "$OUT/bad/avi_flip.avi" flip
add bad/avi_flip.avi avi mpeg2video "BROKEN: flip" "damage avi/mpeg2.avi flip"

rm -rf "$W"
echo "$(($(wc -l <"$MAN") - 1)) files in $OUT"
