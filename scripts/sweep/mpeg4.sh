#!/usr/bin/env bash
# Builds a wide MPEG-4 Part 2 / H.263 / H.263+ sweep corpus (raw .m4v and AVI)
# with ffmpeg and writes it, with a manifest.tsv for the conformance runner,
# into DIR.
#
#   scripts/sweep/mpeg4.sh DIR
#   python3 conform.py --zarvo build/zarvo --corpus DIR
#
# Notes words the runner reads: "intra only" (no vectors expected) and, for AVI,
# "packed" (packed B-frames come out one VOP per packet, so the replicated file
# differs but must decode). Files under bad/ only have to end without a crash
# or hang.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 1; }
OUT=$1
command -v ffmpeg >/dev/null || { echo "$0: ffmpeg not found" >&2; exit 1; }
mkdir -p "$OUT"/m4v "$OUT"/avi "$OUT"/bad "$OUT"/_work
OUT=$(cd "$OUT" && pwd)
W=$OUT/_work
MAN=$OUT/manifest.tsv
printf 'file\tcontainer\tvideo_codec\tnotes\tcommand\n' >"$MAN"

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
SRC_MOVE="testsrc2=s=@S@:r=25,scroll=h=0.013:v=0.007"
SRC_NOISE="testsrc2=s=@S@:r=25,noise=alls=40:allf=t:all_seed=7"
SRC_ROT="testsrc2=s=@S@:r=25,rotate=a=0.4*t:c=black"
SRC_ZOOM="testsrc2=s=@S@:r=25,zoompan=z=1.03:d=1:s=@S@"

# enc FILE CODEC NOTES SRCPATTERN SIZE FRAMES ENCODER-ARGS...
# FILE's directory picks the muxer (m4v or avi); CODEC is the manifest's
# video_codec; the encoder is given by -c:v in ENCODER-ARGS.
enc() {
  local file=$1 codec=$2 notes=$3 pat=$4 size=$5 frames=$6
  shift 6
  local container fmt
  case $file in
    avi/*) container=avi; fmt=avi ;;
    *) container=m4v; fmt=m4v ;;
  esac
  local src=${pat//@S@/$size}
  if ff -f lavfi -i "$src" -frames:v "$frames" -threads 1 "$@" \
        -fflags +bitexact -f "$fmt" "$OUT/$file" 2>"$W/err.txt"; then
    printf '%s\t%s\t%s\t%s\t%s\n' "$file" "$container" "$codec" "$notes" \
      "ffmpeg -i $src -frames:v $frames $* -f $fmt" >>"$MAN"
  else
    echo "$0: encoder refused $file ($*): $(tail -1 "$W/err.txt")" >&2
    rm -f "$OUT/$file"
  fi
}
add() { printf '%s\t%s\t%s\t%s\t%s\n' "$@" >>"$MAN"; }

M4="-c:v mpeg4"
BX="+bitexact"

# ------------------------------------------------------------- MPEG-4: sizes
for s in 16x16 50x30 176x144 352x288 720x576 1280x720 17x33 100x4 8x8; do
  n=10; case $s in 720x576) n=6 ;; 1280x720) n=4 ;; esac
  enc m4v/size_$s.m4v mpeg4 "size $s I/P/B" "$SRC_MOVE" $s $n $M4 -flags $BX -bf 2 -g 6 -q:v 4
done

# ---------------------------------------------------- MPEG-4: B-frames, GOPs
for bf in 0 1 2 3; do
  enc m4v/bf$bf.m4v mpeg4 "-bf $bf" "$SRC_MOVE" 176x144 16 $M4 -flags $BX -bf $bf -g 12 -q:v 4
  for tag in XVID DX50 FMP4; do
    enc avi/bf${bf}_$tag.avi mpeg4 "-bf $bf tag $tag" "$SRC_MOVE" 176x144 16 $M4 -vtag $tag -flags $BX -bf $bf -g 12 -q:v 4
  done
done
enc m4v/cgop.m4v mpeg4 "closed GOP, 2 B" "$SRC_MOVE" 176x144 20 $M4 -flags +cgop$BX -sc_threshold 1000000000 -bf 2 -g 8 -q:v 4
enc m4v/g1.m4v mpeg4 "intra only (-g 1)" "$SRC_MOVE" 176x144 6 $M4 -flags $BX -g 1 -q:v 4
enc m4v/g2.m4v mpeg4 "GOP 2" "$SRC_MOVE" 176x144 10 $M4 -flags $BX -g 2 -bf 1 -q:v 4
enc m4v/g300.m4v mpeg4 "long GOP 300, 60 frames" "$SRC_MOVE" 96x64 60 $M4 -flags $BX -g 300 -bf 1 -q:v 5
enc m4v/scthr.m4v mpeg4 "scene-change threshold 1000" "$SRC_NOISE" 176x144 12 $M4 -flags $BX -sc_threshold 1000 -bf 2 -q:v 4
enc m4v/scthr_neg.m4v mpeg4 "scene-change threshold -1000" "$SRC_NOISE" 176x144 12 $M4 -flags $BX -sc_threshold -1000 -bf 1 -q:v 4

# ------------------------------------------------- MPEG-4: motion, texture
enc m4v/qpel_bf2.m4v mpeg4 "quarter-pel, 2 B" "$SRC_ROT" 176x144 12 $M4 -flags +qpel$BX -bf 2 -q:v 4
enc m4v/qpel_mv4_bf3.m4v mpeg4 "quarter-pel, 4MV, 3 B" "$SRC_ROT" 176x144 12 $M4 -flags +qpel+mv4$BX -mbd 2 -bf 3 -q:v 4
enc m4v/mv4.m4v mpeg4 "4MV, 0 B" "$SRC_ROT" 176x144 12 $M4 -flags +mv4$BX -bf 0 -q:v 4
enc m4v/mv4_bf2.m4v mpeg4 "4MV, 2 B" "$SRC_ROT" 176x144 12 $M4 -flags +mv4$BX -bf 2 -q:v 4
for top in 0 1; do
  for bf in 0 1 2; do
    enc m4v/ilace_t${top}_bf$bf.m4v mpeg4 "interlaced top $top, $bf B" "$SRC_ROT" 352x288 8 $M4 -flags +ildct+ilme$BX -top $top -bf $bf -q:v 4
  done
done
enc m4v/ilace_qpel_mv4.m4v mpeg4 "interlaced + qpel + 4MV, 2 B" "$SRC_ROT" 176x144 10 $M4 -flags +ildct+ilme+qpel+mv4$BX -mbd 2 -bf 2 -q:v 4
enc avi/ilace_xvid.avi mpeg4 "interlaced in AVI, 1 B" "$SRC_ROT" 176x144 10 $M4 -vtag XVID -flags +ildct+ilme$BX -bf 1 -q:v 4
enc m4v/mpegquant.m4v mpeg4 "MPEG quantisation, default matrices" "$SRC_MOVE" 176x144 12 $M4 -flags $BX -mpeg_quant 1 -bf 2 -q:v 4
MAT=$(seq 8 71 | tr '\n' ',' | sed 's/,$//')
enc m4v/mpegquant_custom.m4v mpeg4 "MPEG quantisation, custom intra and inter matrices" "$SRC_MOVE" 176x144 12 $M4 -flags $BX -mpeg_quant 1 -intra_matrix "$MAT" -inter_matrix "$MAT" -bf 2 -q:v 4
enc m4v/mpegquant_intra.m4v mpeg4 "MPEG quantisation, custom intra matrix" "$SRC_MOVE" 176x144 12 $M4 -flags $BX -mpeg_quant 1 -intra_matrix "$MAT" -bf 1 -q:v 4
enc m4v/trellis.m4v mpeg4 "trellis quantisation" "$SRC_MOVE" 176x144 12 $M4 -flags $BX -trellis 1 -bf 2 -q:v 4
enc m4v/mbd2.m4v mpeg4 "-mbd 2" "$SRC_MOVE" 176x144 12 $M4 -flags $BX -mbd 2 -bf 2 -q:v 4
enc m4v/q1.m4v mpeg4 "qscale 1 (large levels, escape codes)" "$SRC_NOISE" 176x144 8 $M4 -flags $BX -qscale:v 1 -bf 1
enc m4v/q31.m4v mpeg4 "qscale 31" "$SRC_NOISE" 176x144 8 $M4 -flags $BX -qscale:v 31 -bf 1
enc m4v/q1_mpegquant.m4v mpeg4 "qscale 1, MPEG quantisation" "$SRC_NOISE" 176x144 8 $M4 -flags $BX -qscale:v 1 -mpeg_quant 1 -bf 1
enc m4v/aic.m4v mpeg4 "-flags +aic (AC prediction)" "$SRC_MOVE" 176x144 10 $M4 -flags +aic$BX -bf 1 -q:v 4
enc m4v/vbr.m4v mpeg4 "rate control 200k (qscale changes)" "$SRC_NOISE" 176x144 16 $M4 -flags $BX -b:v 200k -bf 2
enc m4v/noise_bf2.m4v mpeg4 "noisy content, 2 B, large vectors" "$SRC_NOISE" 352x288 8 $M4 -flags $BX -bf 2 -q:v 6 -me_range 64

# ------------------------------------- MPEG-4: resync, partitioning, slices
for ps in 50 200 1000; do
  enc m4v/ps$ps.m4v mpeg4 "video packets -ps $ps, 1 B" "$SRC_MOVE" 176x144 10 $M4 -flags $BX -ps $ps -bf 1 -q:v 3
done
enc m4v/ps100_bf2_qpel.m4v mpeg4 "video packets -ps 100, qpel, 2 B" "$SRC_ROT" 176x144 10 $M4 -flags +qpel$BX -ps 100 -bf 2 -q:v 3
enc m4v/slices4.m4v mpeg4 "-slices 4, 2 B" "$SRC_MOVE" 176x144 10 $M4 -flags $BX -slices 4 -bf 2 -q:v 3
for sl in 1 3 9; do
  enc m4v/dp_slices$sl.m4v mpeg4 "data partitioning, -slices $sl" "$SRC_MOVE" 176x144 10 $M4 -flags $BX -data_partitioning 1 -slices $sl -bf 0 -q:v 3
done
enc m4v/dp_ps200.m4v mpeg4 "data partitioning, -ps 200" "$SRC_MOVE" 176x144 10 $M4 -flags $BX -data_partitioning 1 -ps 200 -bf 0 -q:v 3
enc m4v/dp_mv4.m4v mpeg4 "data partitioning, 4MV" "$SRC_ROT" 176x144 10 $M4 -flags +mv4$BX -data_partitioning 1 -slices 3 -bf 0 -q:v 3
enc m4v/dp_q1.m4v mpeg4 "data partitioning, qscale 1" "$SRC_NOISE" 176x144 6 $M4 -flags $BX -data_partitioning 1 -slices 2 -bf 0 -qscale:v 1
enc m4v/dp_aic.m4v mpeg4 "data partitioning, AC prediction" "$SRC_MOVE" 176x144 8 $M4 -flags +aic$BX -data_partitioning 1 -slices 2 -bf 0 -q:v 3
enc m4v/dp_g1.m4v mpeg4 "data partitioning, intra only" "$SRC_MOVE" 176x144 4 $M4 -flags $BX -data_partitioning 1 -slices 2 -g 1 -q:v 3

# ------------------------------------------------------- MPEG-4: combinations
enc avi/global_header.avi mpeg4 "VOL in the stream header only (extradata, +global_header), 2 B" "$SRC_MOVE" 176x144 12 $M4 -flags +global_header$BX -bf 2 -q:v 4
enc avi/global_header_qpel_ilace.avi mpeg4 "extradata VOL with qpel + interlaced, 1 B" "$SRC_ROT" 176x144 10 $M4 -flags +global_header+qpel+ildct+ilme$BX -bf 1 -q:v 4
enc m4v/dp_bf2.m4v mpeg4 "data partitioning with 2 B (B-VOPs combined)" "$SRC_MOVE" 176x144 12 $M4 -flags $BX -data_partitioning 1 -slices 2 -bf 2 -q:v 3
# (data partitioning with interlacing is left out: ffmpeg writes a stream that its own decoder refuses)
enc m4v/dp_qpel.m4v mpeg4 "data partitioning, qpel, 1 B" "$SRC_ROT" 176x144 8 $M4 -flags +qpel$BX -data_partitioning 1 -slices 2 -bf 1 -q:v 3
enc m4v/ildct_only.m4v mpeg4 "interlaced DCT only (frame vectors, alternate scan)" "$SRC_ROT" 176x144 8 $M4 -flags +ildct$BX -bf 1 -q:v 4
enc m4v/ilme_mv4_ps.m4v mpeg4 "interlaced + 4MV + video packets -ps 150, 2 B" "$SRC_ROT" 176x144 8 $M4 -flags +ildct+ilme+mv4$BX -ps 150 -bf 2 -q:v 4
enc m4v/bf3_g4.m4v mpeg4 "3 B, GOP 4" "$SRC_MOVE" 176x144 16 $M4 -flags $BX -bf 3 -g 4 -q:v 4
enc m4v/bstrat2.m4v mpeg4 "-b_strategy 2, 3 B" "$SRC_NOISE" 176x144 16 $M4 -flags $BX -bf 3 -b_strategy 2 -q:v 4
enc m4v/mv0_naq.m4v mpeg4 "+mv0 +naq, qp_rd, -mbd 2" "$SRC_MOVE" 176x144 10 $M4 -flags $BX -mpv_flags +mv0+naq+qp_rd -mbd 2 -bf 1 -q:v 4
enc m4v/qpel_q1.m4v mpeg4 "qpel, qscale 1, 1 B" "$SRC_NOISE" 176x144 6 $M4 -flags +qpel$BX -qscale:v 1 -bf 1
enc m4v/fcode_big.m4v mpeg4 "fast motion, large f_code" "testsrc2=s=@S@:r=25,scroll=h=0.2:v=0.13" 352x288 8 $M4 -flags $BX -me_range 256 -bf 2 -q:v 4
enc m4v/lowdelay_ps.m4v mpeg4 "-bf 0 small packets -ps 30" "$SRC_NOISE" 176x144 6 $M4 -flags $BX -ps 30 -bf 0 -q:v 2

enc m4v/cbr.m4v mpeg4 "constant bit rate with VBV stuffing, 2 B" "$SRC_MOVE" 176x144 20 $M4 -flags $BX -bf 2 -b:v 400k -minrate 400k -maxrate 400k -bufsize 100k
enc avi/cbr.avi mpeg4 "constant bit rate in AVI, 1 B" "$SRC_MOVE" 176x144 20 $M4 -vtag XVID -flags $BX -bf 1 -b:v 400k -minrate 400k -maxrate 400k -bufsize 100k
enc m4v/color_vbv.m4v mpeg4 "colour description, VBV limits" "$SRC_MOVE" 176x144 12 $M4 -flags $BX -bf 2 -b:v 300k -maxrate 400k -bufsize 200k -color_primaries bt709 -color_trc bt709 -colorspace bt709 -color_range pc

# ---------------------------------------------------- MPEG-4: time stamps
for r in 30000/1001 1000/1 1/1 60000/1001 65535/1 24; do
  n=${r//\//_}
  enc m4v/rate_$n.m4v mpeg4 "frame rate $r (time-increment bits), 1 B" "$SRC_MOVE" 96x64 10 $M4 -flags $BX -bf 1 -q:v 4 -r $r
done
enc avi/rate_1000.avi mpeg4 "frame rate 1000/1 in AVI, no B (ffmpeg mis-times B-frames at this rate in AVI)" "$SRC_MOVE" 96x64 10 $M4 -vtag XVID -flags $BX -bf 0 -q:v 4 -r 1000
enc m4v/tb_1_65000.m4v mpeg4 "encoder time base 1/65000" "$SRC_MOVE" 96x64 10 $M4 -flags $BX -bf 1 -q:v 4 -enc_time_base 1/65000

# ------------------------------------------------------------- libxvid
XV="-c:v libxvid"
for bf in 0 1 2 3; do
  enc m4v/xvid_bf$bf.m4v mpeg4 "libxvid -bf $bf" "$SRC_MOVE" 176x144 12 $XV -bf $bf -q:v 4
  enc avi/xvid_bf$bf.avi mpeg4 "libxvid in AVI -bf $bf packed B-frames" "$SRC_MOVE" 176x144 12 $XV -bf $bf -q:v 4
done
enc m4v/xvid_qpel.m4v mpeg4 "libxvid qpel, 2 B" "$SRC_ROT" 176x144 12 $XV -flags +qpel -bf 2 -q:v 4
enc m4v/xvid_gmc.m4v mpeg4 "libxvid GMC" "$SRC_ZOOM" 176x144 12 $XV -gmc 1 -bf 0 -q:v 4
enc m4v/xvid_gmc_qpel_bf2.m4v mpeg4 "libxvid GMC + qpel, 2 B" "$SRC_ZOOM" 176x144 12 $XV -gmc 1 -flags +qpel -bf 2 -q:v 4
enc avi/xvid_gmc_bf1.avi mpeg4 "libxvid GMC in AVI, 1 B packed" "$SRC_ZOOM" 176x144 12 $XV -gmc 1 -bf 1 -q:v 4
enc m4v/xvid_vhq.m4v mpeg4 "libxvid rate-distortion mode decision (-mbd rd), me_quality 6, 2 B" "$SRC_MOVE" 176x144 12 $XV -mbd rd -me_quality 6 -bf 2 -q:v 4
enc m4v/xvid_cgop.m4v mpeg4 "libxvid closed_gop, 2 B" "$SRC_MOVE" 176x144 20 $XV -flags +cgop -g 8 -bf 2 -q:v 4
enc m4v/xvid_trellis.m4v mpeg4 "libxvid trellis, 1 B" "$SRC_MOVE" 176x144 12 $XV -trellis 1 -bf 1 -q:v 4
enc m4v/xvid_ilace.m4v mpeg4 "libxvid interlaced, 1 B" "$SRC_ROT" 352x288 8 $XV -flags +ildct -bf 1 -q:v 4
enc m4v/xvid_mv4.m4v mpeg4 "libxvid 4MV" "$SRC_ROT" 176x144 12 $XV -flags +mv4 -bf 0 -q:v 4
enc m4v/xvid_mpegquant.m4v mpeg4 "libxvid MPEG quantisation" "$SRC_MOVE" 176x144 12 $XV -mpeg_quant 1 -bf 1 -q:v 4
enc m4v/xvid_odd.m4v mpeg4 "libxvid 50x30, 2 B" "$SRC_MOVE" 50x30 12 $XV -bf 2 -q:v 4
enc m4v/xvid_720p.m4v mpeg4 "libxvid 1280x720, 1 B, qpel" "$SRC_ROT" 1280x720 4 $XV -flags +qpel -bf 1 -q:v 4
enc m4v/xvid_g1.m4v mpeg4 "libxvid intra only" "$SRC_MOVE" 176x144 5 $XV -g 1 -q:v 4
enc m4v/xvid_q1.m4v mpeg4 "libxvid qscale 1" "$SRC_NOISE" 176x144 6 $XV -q:v 1 -bf 1
enc m4v/xvid_q31.m4v mpeg4 "libxvid qscale 31" "$SRC_NOISE" 176x144 6 $XV -q:v 31 -bf 1

# -------------------------------------------------------------- H.263
H3="-c:v h263"
for s in 128x96 176x144 352x288 704x576 1408x1152; do
  n=8; case $s in 704x576) n=4 ;; 1408x1152) n=3 ;; esac
  enc avi/h263_$s.avi h263 "H.263 $s" "$SRC_MOVE" $s $n $H3 -q:v 4
done
enc avi/h263_obmc.avi h263 "H.263 advanced prediction (+mv4, OBMC)" "$SRC_ROT" 176x144 10 $H3 -flags +mv4$BX -obmc 1 -q:v 4
enc avi/h263_umv.avi h263 "H.263 unrestricted vectors (-umv)" "$SRC_NOISE" 176x144 10 $H3 -flags $BX -umv 1 -q:v 4
enc avi/h263_umv_obmc.avi h263 "H.263 UMV + AP" "$SRC_ROT" 352x288 8 $H3 -flags +mv4$BX -umv 1 -obmc 1 -q:v 4
enc avi/h263_ps200.avi h263 "H.263 GOB headers (-ps 200)" "$SRC_MOVE" 176x144 10 $H3 -flags $BX -ps 200 -q:v 4
enc avi/h263_q1.avi h263 "H.263 qscale 1 (escapes)" "$SRC_NOISE" 176x144 6 $H3 -flags $BX -qscale:v 1
enc avi/h263_q31.avi h263 "H.263 qscale 31" "$SRC_NOISE" 176x144 6 $H3 -flags $BX -qscale:v 31
enc avi/h263_g1.avi h263 "H.263 intra only" "$SRC_MOVE" 176x144 4 $H3 -flags $BX -g 1 -q:v 4
enc avi/h263_vbr.avi h263 "H.263 rate control 100k (DQUANT)" "$SRC_NOISE" 176x144 12 $H3 -flags $BX -b:v 100k
enc avi/h263_mbd2_trellis.avi h263 "H.263 -mbd 2 -trellis 1" "$SRC_MOVE" 176x144 10 $H3 -flags $BX -mbd 2 -trellis 1 -q:v 4
enc avi/h263_rate_1000.avi h263 "H.263 at 30000/1001" "$SRC_MOVE" 176x144 10 $H3 -flags $BX -q:v 4 -r 30000/1001

enc avi/h263_aic.avi h263 "H.263 with +aic (if the encoder allows)" "$SRC_MOVE" 176x144 6 $H3 -flags +aic$BX -q:v 4
enc avi/h263_fast.avi h263 "H.263 fast motion" "testsrc2=s=@S@:r=25,scroll=h=0.2:v=0.13" 176x144 8 $H3 -flags $BX -me_range 64 -q:v 4
enc avi/h263_umv_fast.avi h263 "H.263 UMV fast motion (long vectors)" "testsrc2=s=@S@:r=25,scroll=h=0.2:v=0.13" 176x144 8 $H3 -flags +mv4$BX -umv 1 -obmc 1 -me_range 64 -q:v 4

# ------------------------------------------------------------- H.263+
HP="-c:v h263p"
for s in 52x28 96x64 176x144 200x100 352x288 640x480 2048x1152; do
  n=8; case $s in 640x480) n=4 ;; 2048x1152) n=2 ;; esac
  enc avi/h263p_$s.avi h263p "H.263+ $s (custom picture format where not standard)" "$SRC_MOVE" $s $n $HP -q:v 4
done
enc avi/h263p_aic.avi h263p "H.263+ AIC" "$SRC_MOVE" 176x144 8 $HP -flags +aic$BX -q:v 4
enc avi/h263p_loop.avi h263p "H.263+ deblocking" "$SRC_MOVE" 176x144 8 $HP -flags +loop$BX -q:v 4
enc avi/h263p_umv.avi h263p "H.263+ UMV (PLUSPTYPE)" "$SRC_NOISE" 176x144 8 $HP -flags $BX -umv 1 -q:v 4
enc avi/h263p_umv_big.avi h263p "H.263+ UMV, big motion" "$SRC_ROT" 352x288 6 $HP -flags +mv4$BX -umv 1 -me_range 100 -q:v 4
enc avi/h263p_aiv.avi h263p "H.263+ AIV" "$SRC_MOVE" 176x144 8 $HP -flags $BX -aiv 1 -q:v 4
enc avi/h263p_ss.avi h263p "H.263+ structured slices -ps 300" "$SRC_MOVE" 176x144 8 $HP -flags $BX -structured_slices 1 -ps 300 -q:v 4
enc avi/h263p_ss_small.avi h263p "H.263+ structured slices -ps 50" "$SRC_MOVE" 176x144 6 $HP -flags $BX -structured_slices 1 -ps 50 -q:v 4
enc avi/h263p_all.avi h263p "H.263+ AIC+DF+UMV+AIV+SS+mv4, odd size" "$SRC_ROT" 200x120 8 $HP -flags +aic+loop+mv4$BX -umv 1 -aiv 1 -structured_slices 1 -ps 400 -q:v 4
enc avi/h263p_obmc.avi h263p "H.263+ OBMC" "$SRC_ROT" 176x144 8 $HP -flags +mv4$BX -obmc 1 -q:v 4
enc avi/h263p_q1_aic.avi h263p "H.263+ qscale 1, AIC" "$SRC_NOISE" 176x144 5 $HP -flags +aic$BX -qscale:v 1
enc avi/h263p_q31.avi h263p "H.263+ qscale 31" "$SRC_NOISE" 176x144 5 $HP -flags $BX -qscale:v 31
enc avi/h263p_g1.avi h263p "H.263+ intra only" "$SRC_MOVE" 176x144 4 $HP -flags +aic$BX -g 1 -q:v 4
for r in 30000/1001 1000/1 12 50; do
  n=${r//\//_}
  enc avi/h263p_rate_$n.avi h263p "H.263+ clock rate $r (custom PCF where needed)" "$SRC_MOVE" 176x144 8 $HP -flags $BX -q:v 4 -r $r
done
enc avi/h263p_fast_umv.avi h263p "H.263+ UMV fast motion (long vectors, UMV code)" "testsrc2=s=@S@:r=25,scroll=h=0.2:v=0.13" 176x144 8 $HP -flags +mv4$BX -umv 1 -me_range 100 -q:v 4
enc avi/h263p_bf0.avi h263p "H.263+ -bf 0 explicit, AIC + loop" "$SRC_MOVE" 176x144 8 $HP -flags +aic+loop$BX -bf 0 -q:v 4
enc avi/h263_cbr.avi h263 "H.263 constant bit rate" "$SRC_MOVE" 176x144 20 $H3 -flags $BX -b:v 400k -minrate 400k -maxrate 400k -bufsize 100k
enc avi/h263p_cbr.avi h263p "H.263+ constant bit rate" "$SRC_MOVE" 176x144 20 $HP -flags $BX -b:v 400k -minrate 400k -maxrate 400k -bufsize 100k
enc avi/h263p_ps_gob.avi h263p "H.263+ GOB headers (-ps 200, no slice structure)" "$SRC_MOVE" 176x144 8 $HP -flags $BX -ps 200 -q:v 4
enc avi/h263p_vbr.avi h263p "H.263+ rate control 100k, mv4" "$SRC_NOISE" 176x144 10 $HP -flags +mv4+aic$BX -b:v 100k

# ------------------------------------------------------------- damaged files
mk_bad() {  # mk_bad NAME SRC MODE ARG
  python3 - "$OUT/$2" "$OUT/bad/$1" "$3" "$4" <<'EOF'
import sys
src, dst, mode, arg = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
b = bytearray(open(src, "rb").read())
if mode == "cut":
    b = b[: max(1, int(len(b) * arg))]
elif mode == "flip":  # flip one bit in every STEP bytes, past the first 64
    step = int(arg)
    for i in range(64, len(b), step):
        b[i] ^= 1 << (i % 8)
elif mode == "zero":  # zero a run of bytes in the middle
    n = int(arg)
    m = len(b) // 2
    b[m:m + n] = bytes(min(n, len(b) - m))
open(dst, "wb").write(b)
EOF
  add "bad/$1" "${1##*.}" any "BROKEN: $3 $4 of $2" "mk_bad $3 $2 $4"
}
for f in m4v/bf2.m4v m4v/qpel_mv4_bf3.m4v m4v/ilace_t1_bf2.m4v m4v/dp_slices3.m4v m4v/xvid_gmc_qpel_bf2.m4v m4v/ps50.m4v; do
  b=$(basename "$f" .m4v)
  [ -f "$OUT/$f" ] || continue
  mk_bad "${b}_cut.m4v" "$f" cut 0.37
  mk_bad "${b}_flip.m4v" "$f" flip 97
  mk_bad "${b}_zero.m4v" "$f" zero 300
done
for f in avi/h263_obmc.avi avi/h263p_all.avi avi/xvid_bf2.avi avi/h263_umv.avi avi/h263p_ss_small.avi; do
  b=$(basename "$f" .avi)
  [ -f "$OUT/$f" ] || continue
  mk_bad "${b}_cut.avi" "$f" cut 0.61
  mk_bad "${b}_flip.avi" "$f" flip 131
  mk_bad "${b}_zero.avi" "$f" zero 200
done
rm -rf "$W"
echo "$0: $(($(wc -l <"$MAN") - 1)) files in $OUT"
