#!/usr/bin/env bash
# Builds a wide sweep corpus of JPEG / Motion JPEG files and the AVI files
# around them, with a manifest.tsv for the conformance runner:
#
#   scripts/sweep/jpeg_avi.sh OUTDIR [--large]
#   python3 conform.py --zarvo build/zarvo --corpus OUTDIR
#
# Needs ffmpeg, cjpeg, jpegtran, wrjpgcom (libjpeg-turbo-progs) and python3.
# --large adds an 8000x8000 picture and a 1 GiB+ OpenDML AVI (slow, big).
# Image sequences (seq/) are not listed in the manifest: the runner takes
# single files; run them by hand (zarvo 'seq/img%03d.jpg' -e doc.json).
set -euo pipefail
OUT=${1:?usage: jpeg_avi.sh OUTDIR [--large]}
LARGE=${2:-}
mkdir -p "$OUT"/jpg "$OUT"/avi "$OUT"/bad "$OUT"/seq "$OUT"/src
OUT=$(cd "$OUT" && pwd)
S=$OUT/src
M=$OUT/manifest.tsv
printf 'file\tcontainer\tvideo_codec\tnotes\tcommand\n' >"$M"
FF="ffmpeg -nostdin -hide_banner -loglevel error -y"
BX="-flags +bitexact -fflags +bitexact -threads 1"

row() { printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" >>"$M"; }
ppm() { # name lavfi-source
  [ -f "$S/$1.ppm" ] || $FF -f lavfi -i "$2" -frames:v 1 -pix_fmt rgb24 "$S/$1.ppm"
}

# ---------------------------------------------------------------- sources
ppm a "testsrc2=s=320x240,noise=alls=30:allf=t:all_seed=1"
ppm m "mandelbrot=s=320x240"
ppm s1x1 "testsrc2=s=16x16,scale=1:1"
ppm s7x9 "testsrc2=s=64x64,scale=7:9,noise=alls=20:all_seed=2"
ppm s17x33 "testsrc2=s=64x64,scale=17:33,noise=alls=20:all_seed=3"
ppm s1000x1 "testsrc2=s=1000x16,scale=1000:1"
ppm s1x1000 "testsrc2=s=16x1000,scale=1:1000"
ppm s321x243 "smptehdbars=s=321x243,noise=alls=25:all_seed=4"
ppm s640x480 "testsrc2=s=640x480,noise=alls=15:all_seed=5"
ppm s31x17 "testsrc2=s=64x64,scale=31:17,noise=alls=40:all_seed=6"
# flat picture: long zero runs, DC differences mostly 0
ppm flat "color=c=gray:s=64x48"
# black/white stripes: extreme DC steps and the largest AC levels
ppm bars "testsrc2=s=96x64,lutrgb=r='if(gt(val,128),255,0)':g='if(gt(val,128),255,0)':b='if(gt(val,128),255,0)'"
$FF -f lavfi -i "testsrc2=s=320x240,noise=alls=30:allf=t:all_seed=1" -frames:v 1 -pix_fmt gray "$S/a.pgm"

# ---------------------------------------------------------------- cjpeg
cj() { # file notes cjpeg-args...
  local f=$1 n=$2; shift 2
  cjpeg -outfile "$OUT/jpg/$f" "$@"
  row "jpg/$f" jpeg mjpeg "$n" "cjpeg $*"
}
for q in 1 2 5 10 25 50 75 90 95 98 100; do
  cj "q${q}_420.jpg" "baseline SOF0 or SOF1 (16-bit DQT below q~12 without -baseline); quality $q; 4:2:0" -quality $q -sample 2x2 "$S/a.ppm"
done
for q in 1 5 25; do
  cj "q${q}_baseline.jpg" "baseline; -baseline 8-bit tables; quality $q" -quality $q -baseline "$S/a.ppm"
done
for smp in 1x1 2x1 1x2 2x2 4x1 4x2 1x4 2x4 3x1 3x2 2x2,1x1,1x1 2x1,1x2,1x1 1x2,2x1,1x1 2x2,2x1,1x1 4x1,2x1,1x1 2x2,1x2,2x1 1x1,2x2,1x1; do
  t=${smp//,/_}
  cj "smp_${t}.jpg" "baseline; sampling $smp; odd-size 321x243 partial MCUs" -quality 85 -sample "$smp" "$S/s321x243.ppm"
done
cj gray.jpg "baseline; grayscale" -quality 85 -grayscale "$S/a.ppm"
cj gray_pgm_restart.jpg "baseline; grayscale from pgm; restart 3B" -quality 85 -restart 3B "$S/a.pgm"
cj rgb.jpg "baseline; RGB components (no colour transform), Adobe APP14" -quality 85 -rgb "$S/a.ppm"
for img in s1x1 s7x9 s17x33 s1000x1 s1x1000 s31x17; do
  cj "size_${img#s}.jpg" "baseline; tiny/odd size ${img#s}; 4:2:0" -quality 90 "$S/$img.ppm"
  cj "size_${img#s}_444p.jpg" "progressive; size ${img#s}; 4:4:4" -quality 90 -sample 1x1 -progressive "$S/$img.ppm"
  cj "size_${img#s}_opt.jpg" "baseline optimized Huffman tables; size ${img#s}" -quality 70 -optimize "$S/$img.ppm"
done
cj flat.jpg "baseline; flat gray picture" -quality 75 "$S/flat.ppm"
cj flat_opt.jpg "baseline; flat picture, optimized tables with very few codes" -quality 75 -optimize "$S/flat.ppm"
cj bars_q100.jpg "baseline; quality 100, hard edges: large AC levels" -quality 100 -sample 1x1 "$S/bars.ppm"
cj bars_q100_opt.jpg "baseline; quality 100 optimized tables, hard edges" -quality 100 -sample 1x1 -optimize "$S/bars.ppm"
for p in "" "-optimize" "-sample 1x1" "-grayscale" "-restart 1" "-restart 5B" "-quality 100" "-quality 5" "-sample 2x1,1x2,1x1"; do
  t=$(echo "prog $p" | tr -c 'a-zA-Z0-9\n' '_' | tr -s _)
  cj "${t}.jpg" "progressive SOF2; $p" -quality 80 -progressive $p "$S/m.ppm"
done
cj optimize.jpg "baseline; optimized tables" -quality 85 -optimize "$S/a.ppm"
for r in 1 2 7 15 1B 2B 3B 17B 300B 65535B; do
  cj "restart_$r.jpg" "baseline; restart $r" -quality 85 -restart $r "$S/a.ppm"
done
cj restart_opt_2B.jpg "baseline; optimized, restart 2B" -quality 85 -optimize -restart 2B "$S/s321x243.ppm"
for s in 1 50 100; do cj "smooth_$s.jpg" "baseline; smooth $s" -quality 85 -smooth $s "$S/a.ppm"; done
for d in int fast float; do cj "dct_$d.jpg" "baseline; dct $d" -quality 85 -dct $d "$S/a.ppm"; done
# custom quantisation tables: all 1 (q100-like), large values, 255 and three tables
{
  for i in $(seq 64); do printf '1 '; done; echo
  for i in $(seq 64); do printf '%d ' $(( (i * 37) % 254 + 1 )); done; echo
  for i in $(seq 64); do printf '255 '; done; echo
} >"$S/qt.txt"
cj qtables_3.jpg "baseline; custom DQT tables 0,1,2 via -qtables/-qslots" -qtables "$S/qt.txt" -qslots 0,1,2 "$S/a.ppm"
cj qtables_1.jpg "baseline; one custom DQT table shared" -qtables "$S/qt.txt" -qslots 0,0,0 "$S/a.ppm"
for i in $(seq 64); do printf '1000 '; done >"$S/qt16.txt"; echo >>"$S/qt16.txt"
cj qtables_16bit.jpg "extended SOF1; 16-bit DQT (precision 1) custom table 1000" -qtables "$S/qt16.txt" -qslots 0,0,0 "$S/a.ppm"
cj qtables_16bit_prog.jpg "progressive; 16-bit DQT custom table" -progressive -qtables "$S/qt16.txt" -qslots 0,0,0 "$S/m.ppm"
# scan scripts: per-component sequential scans, and custom progressive
printf '0;\n1;\n2;\n' >"$S/seq3.scans"
printf '0 1 2;\n' >"$S/seq1.scans"
printf '0,1;\n2;\n' >"$S/seq2.scans"
cat >"$S/prog.scans" <<'EOF'
0: 0 0 0 2;
1 2: 0 0 0 0;
0: 1 63 0 0;
0: 0 0 2 1;
0: 0 0 1 0;
1: 1 63 0 0;
2: 1 20 0 0;
2: 21 63 0 0;
EOF
cat >"$S/prog_sa.scans" <<'EOF'
0 1 2: 0 0 0 1;
0: 1 5 0 2;
0: 6 63 0 2;
1: 1 63 0 1;
2: 1 63 0 1;
0: 1 63 2 1;
0: 1 63 1 0;
1: 1 63 1 0;
2: 1 63 1 0;
0 1 2: 0 0 1 0;
EOF
cj scans_seq3.jpg "baseline; three sequential scans, one component each" -quality 85 -scans "$S/seq3.scans" "$S/a.ppm"
cj scans_seq2.jpg "baseline; two sequential scans (Y+Cb interleaved, then Cr)" -quality 85 -scans "$S/seq2.scans" "$S/s321x243.ppm"
cj scans_seq1.jpg "baseline; one interleaved scan from a scan script" -quality 85 -scans "$S/seq1.scans" "$S/a.ppm"
cj scans_prog.jpg "progressive; custom scan script, DC Ah/Al refinement per component" -quality 85 -scans "$S/prog.scans" "$S/a.ppm"
cj scans_prog_sa.jpg "progressive; successive approximation everywhere" -quality 85 -scans "$S/prog_sa.scans" "$S/s321x243.ppm"
cj arith.jpg "arithmetic coding SOF9 (unsupported)" -quality 85 -arithmetic "$S/a.ppm"
cj arith_prog.jpg "arithmetic coding SOF10 progressive (unsupported)" -quality 85 -arithmetic -progressive "$S/a.ppm"
head -c 70000 /dev/urandom >"$S/big.icc"
cj icc.jpg "baseline; 70 KB ICC profile in two APP2 segments" -quality 85 -icc "$S/big.icc" "$S/a.ppm"

# ---------------------------------------------------------------- jpegtran
jt() { # file notes src jpegtran-args...
  local f=$1 n=$2 src=$3; shift 3
  jpegtran -outfile "$OUT/jpg/$f" "$@" "$src"
  row "jpg/$f" jpeg mjpeg "$n" "jpegtran $*"
}
base=$OUT/jpg/smp_2x2.jpg
wrjpgcom -comment "$(python3 -c 'print("C" * 64000)')" "$OUT/jpg/icc.jpg" >"$S/icc_com.jpg"
jt tran_copyall.jpg "baseline; -copy all: 70 KB ICC APP2 + 64000-byte COM" "$S/icc_com.jpg" -copy all
jt tran_prog.jpg "progressive from baseline via jpegtran" "$base" -progressive
jt tran_opt.jpg "baseline optimized via jpegtran" "$base" -optimize
jt tran_restart.jpg "baseline; restart 4B via jpegtran" "$base" -restart 4B
jt tran_prog_restart.jpg "progressive with restart 2 rows via jpegtran" "$base" -progressive -restart 2
jt tran_scans.jpg "progressive; custom scan script via jpegtran" "$base" -scans "$S/prog.scans"
jt tran_seq3.jpg "baseline; 3 sequential component scans via jpegtran" "$base" -scans "$S/seq3.scans"
for r in 90 180 270; do jt "tran_rot$r.jpg" "baseline; rotated $r (untrimmed partial MCUs)" "$base" -rotate $r; done
jt tran_transpose.jpg "baseline; transposed (4:2:0 becomes 2x2 still, edge blocks)" "$base" -transpose
jt tran_transverse.jpg "baseline; transverse" "$base" -transverse
jt tran_flip.jpg "baseline; flip horizontal" "$base" -flip horizontal
jt tran_rot90_422.jpg "baseline; 4:2:2 rotated 90 gives 1x2 sampling" "$OUT/jpg/smp_2x1.jpg" -rotate 90
jt tran_crop.jpg "baseline; cropped 101x77+13+9" "$base" -crop 101x77+13+9
jt tran_gray.jpg "baseline; grayscale via jpegtran (one component of a 3-component frame)" "$base" -grayscale
jt tran_arith_to_huff.jpg "baseline, Huffman-coded by jpegtran from an AC-coded file" "$OUT/jpg/arith.jpg"
wrjpgcom -comment "hello" "$base" >"$OUT/jpg/com_small.jpg"
row jpg/com_small.jpg jpeg mjpeg "baseline; COM after SOF" "wrjpgcom -comment hello smp_2x2.jpg"
wrjpgcom -comment "" "$base" >"$OUT/jpg/com_empty.jpg"
row jpg/com_empty.jpg jpeg mjpeg "baseline; empty COM (length 2)" "wrjpgcom -comment '' smp_2x2.jpg"

# ---------------------------------------------------------------- ffmpeg mjpeg pictures
for pf in yuvj420p yuvj422p yuvj444p gray; do
  for hf in default optimal; do
    for q in 1 2 5 15 31; do
      f=ff_${pf}_${hf}_q$q.jpg
      $FF -f lavfi -i "testsrc2=s=176x144,noise=alls=20:all_seed=7" -frames:v 1 -c:v mjpeg -pix_fmt $pf -huffman $hf -q:v $q $BX -f image2 "$OUT/jpg/$f"
      row "jpg/$f" jpeg mjpeg "ffmpeg mjpeg; $pf; huffman $hf; q $q" "ffmpeg -c:v mjpeg -pix_fmt $pf -huffman $hf -q:v $q"
    done
  done
done
$FF -f lavfi -i "testsrc2=s=33x17" -frames:v 1 -c:v mjpeg -pix_fmt yuvj420p -q:v 2 $BX -f image2 "$OUT/jpg/ff_33x17.jpg"
row jpg/ff_33x17.jpg jpeg mjpeg "ffmpeg mjpeg 33x17 4:2:0" "ffmpeg -c:v mjpeg 33x17"
$FF -f lavfi -i "testsrc2=s=176x144" -frames:v 1 -c:v ljpeg -pix_fmt yuvj444p $BX -f image2 "$OUT/jpg/ff_ljpeg_444.jpg"
row jpg/ff_ljpeg_444.jpg jpeg mjpeg "lossless SOF3; 4:4:4" "ffmpeg -c:v ljpeg -pix_fmt yuvj444p"
$FF -f lavfi -i "testsrc2=s=176x144" -frames:v 1 -c:v ljpeg -pix_fmt bgr24 $BX -f image2 "$OUT/jpg/ff_ljpeg_bgr.jpg"
row jpg/ff_ljpeg_bgr.jpg jpeg mjpeg "lossless SOF3; bgr24" "ffmpeg -c:v ljpeg -pix_fmt bgr24"
$FF -f lavfi -i "testsrc2=s=64x48" -frames:v 1 -c:v jpegls $BX -f image2 "$OUT/jpg/ff_jpegls.jpg"
row jpg/ff_jpegls.jpg jpeg mjpeg "JPEG-LS SOF55" "ffmpeg -c:v jpegls"

# ---------------------------------------------------------------- edited JPEG files
python3 - "$OUT" <<'PY'
import sys, os
out = sys.argv[1]
man = open(os.path.join(out, "manifest.tsv"), "a")
def rd(p): return open(os.path.join(out, p), "rb").read()
def wr(p, b, notes, cmd):
    open(os.path.join(out, p), "wb").write(b)
    man.write(f"{p}\tjpeg\tmjpeg\t{notes}\t{cmd}\n")
def segs(b):
    """(marker, start, end) of every marker segment up to SOS."""
    i, r = 2, []
    while i < len(b) and b[i] == 0xFF:
        m = b[i+1]
        if m in (0xD8, 0xD9) or 0xD0 <= m <= 0xD7:
            r.append((m, i, i + 2)); i += 2; continue
        n = b[i+2] << 8 | b[i+3]
        r.append((m, i, i + 2 + n))
        if m == 0xDA: break
        i += 2 + n
    return r
src = rd("jpg/smp_2x2.jpg")
wr("jpg/ed_fill_ff.jpg", src[:2] + b"\xff" * 5 + src[2:], "baseline; fill bytes 0xFF before a marker (junk bytes)", "5 x 0xFF after SOI")
wr("jpg/ed_after_eoi.jpg", src + b"trailing garbage after EOI" * 20, "baseline; bytes after EOI", "appended text")
wr("jpg/ed_before_soi.jpg", b"\x00\x11garbage" + src, "baseline; junk bytes before SOI", "prepended bytes")
wr("jpg/ed_no_eoi.jpg", src[:-2], "baseline; EOI removed (EOI missing, emulated)", "last 2 bytes cut")
# DNL marker after the scan (ignored marker payload is dropped: junk bytes)
wr("jpg/ed_dnl.jpg", src[:-2] + b"\xff\xdc\x00\x04\x00\xf3" + src[-2:], "baseline; DNL segment after the scan (carried over)", "DNL inserted before EOI")
# APP segments of every kind, including a short (len < 6) one and an empty APP15
app = b"\xff\xe3\x00\x0e_JPSJPS\x00\x04\x00\x00\x00" + b"\xff\xe0\x00\x10AVI1\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00"
wr("jpg/ed_apps.jpg", src[:2] + app + src[2:], "baseline; _JPS APP3, AVI1 APP0", "APP segments inserted after SOI")
# short APPn (length below 6) and an empty APP15: copied whole; ffmpeg complains about them
wr("jpg/ed_app_short.jpg", src[:2] + b"\xff\xe5\x00\x04ab" + b"\xff\xef\x00\x02" + src[2:], "baseline; short APP5 (len 4), empty APP15 (ffmpeg logs unable to decode APP fields)", "APP segments inserted after SOI")
# DHT with all four tables in one segment, and DQT with both tables in one
s = segs(src)
dhts = [src[a+4:e] for m, a, e in s if m == 0xC4]
dqts = [src[a+4:e] for m, a, e in s if m == 0xDB]
body = b"".join(dhts); one_dht = b"\xff\xc4" + (len(body) + 2).to_bytes(2, "big") + body
body = b"".join(dqts); one_dqt = b"\xff\xdb" + (len(body) + 2).to_bytes(2, "big") + body
rest = b"".join(src[a:e] for m, a, e in s if m not in (0xC4, 0xDB, 0xD8, 0xDA))
sos = [a for m, a, e in s if m == 0xDA][0]
wr("jpg/ed_one_dht_dqt.jpg", b"\xff\xd8" + one_dqt + rest + one_dht + src[sos:], "baseline; one DQT segment with 2 tables, one DHT segment with 4 tables", "segments merged")
# DRI of 0 (no restart), DRI present but no RST in data
wr("jpg/ed_dri0.jpg", src[:2] + b"\xff\xdd\x00\x04\x00\x00" + src[2:], "baseline; DRI with interval 0", "DRI 0 inserted")
# two pictures back to back in one file (the second is after EOI)
wr("jpg/ed_two_pictures.jpg", src + rd("jpg/gray.jpg"), "baseline; a second JPEG after EOI (bytes after EOI)", "cat smp_2x2.jpg gray.jpg")
# COM segment holding 0xFF bytes and marker-like data
wr("jpg/ed_com_ff.jpg", src[:2] + b"\xff\xfe\x00\x0a\xff\xd9\xff\xda\xff\x00\xff\xff" + src[2:], "baseline; COM whose payload holds FFD9 FFDA", "COM inserted")
# truncated / damaged: the runner only demands no crash and no hang
for k, cut in enumerate((3, 50, 200, 700, len(src) // 2, len(src) - 10)):
    open(os.path.join(out, f"bad/trunc_{k}.jpg"), "wb").write(src[:cut])
    man.write(f"bad/trunc_{k}.jpg\tjpeg\tmjpeg\ttruncated at {cut}\thead -c {cut}\n")
import random
rng = random.Random(5)
for name in ("smp_2x2.jpg", "prog_.jpg", "restart_2B.jpg", "smp_4x2.jpg", "qtables_16bit.jpg", "ff_jpegls.jpg", "ff_ljpeg_444.jpg"):
    b = rd("jpg/" + name)
    for k in range(6):
        x = bytearray(b)
        for _ in range(rng.randint(1, 12)):
            x[rng.randrange(2, len(x))] = rng.randrange(256)
        p = f"bad/flip_{name[:-4]}_{k}.jpg"
        open(os.path.join(out, p), "wb").write(bytes(x))
        man.write(f"{p}\tjpeg\tmjpeg\trandom bytes changed\tseed 5\n")
PY

# ---------------------------------------------------------------- AVI
av() { # file notes ffmpeg-args... (output added)
  local f=$1 n=$2; shift 2
  $FF "$@" $BX -f avi "$OUT/avi/$f"
  row "avi/$f" avi mjpeg "$n" "ffmpeg $*"
}
V="testsrc2=s=176x144:r=10,noise=alls=15:allf=t:all_seed=8"
A="sine=f=440:r=22050"
av pcm.avi "MJPEG 4:2:0 + PCM s16le audio; idx1" -f lavfi -i "$V" -f lavfi -i "$A" -t 1 -c:v mjpeg -q:v 4 -c:a pcm_s16le
av pcm_u8_odd.avi "MJPEG + PCM u8 mono 11025 Hz (odd audio chunks)" -f lavfi -i "$V" -f lavfi -i "sine=r=11025" -t 1 -c:v mjpeg -q:v 4 -c:a pcm_u8
av mp3.avi "MJPEG + MP3 audio" -f lavfi -i "$V" -f lavfi -i "$A" -t 1 -c:v mjpeg -q:v 4 -c:a libmp3lame
for pf in yuvj420p yuvj422p yuvj444p gray; do
  for hf in default optimal; do
    av "v_${pf}_$hf.avi" "MJPEG $pf huffman $hf" -f lavfi -i "$V" -frames:v 8 -c:v mjpeg -pix_fmt $pf -huffman $hf -q:v 3
  done
done
for q in 1 2 10 31; do av "v_q$q.avi" "MJPEG q $q" -f lavfi -i "$V" -frames:v 8 -c:v mjpeg -q:v $q; done
av v_odd_33x17.avi "MJPEG 33x17" -f lavfi -i "testsrc2=s=33x17:r=10,noise=alls=30:allf=t" -frames:v 10 -c:v mjpeg -q:v 2
av v_1x1.avi "MJPEG 1x1" -f lavfi -i "testsrc2=s=2x2:r=10,scale=1:1" -frames:v 5 -c:v mjpeg -q:v 2
av many_streams.avi "two MJPEG streams + two PCM streams + MP3" -f lavfi -i "$V" -f lavfi -i "testsrc=s=64x48:r=5" -f lavfi -i "$A" -f lavfi -i "sine=f=1000:r=8000" -t 1 -map 0 -map 1 -map 2 -map 3 -map 2 -c:v mjpeg -q:v 5 -c:a:0 pcm_s16le -c:a:1 pcm_u8 -c:a:2 libmp3lame
av audio_first.avi "PCM stream 0 then MJPEG stream 1" -f lavfi -i "$A" -f lavfi -i "$V" -t 1 -map 0 -map 1 -c:v mjpeg -q:v 5 -c:a pcm_s16le
av reserve_index.avi "MJPEG with reserved OpenDML index space (JUNK chunks)" -f lavfi -i "$V" -frames:v 10 -c:v mjpeg -q:v 3 -reserve_index_space 4096
av copy_progressive.avi "MJPEG copied from progressive and restart JPEG files" -framerate 5 -i "$OUT/jpg/prog_.jpg" -frames:v 1 -c:v copy
av copy_restart.avi "MJPEG copied from restart JPEG" -framerate 5 -i "$OUT/jpg/restart_3B.jpg" -frames:v 1 -c:v copy

$FF -f lavfi -i "testsrc2=s=64x48:r=5" -frames:v 4 -c:v mjpeg -q:v 3 $BX -f avi "$S/field_base.avi"
for i in 0 1 2 3; do
  $FF -f lavfi -i "testsrc2=s=64x24,noise=alls=20:all_seed=$i" -frames:v 1 -pix_fmt rgb24 "$S/field_t$i.ppm"
  $FF -f lavfi -i "testsrc2=s=64x24,negate" -frames:v 1 -pix_fmt rgb24 "$S/field_b$i.ppm"
  cjpeg -quality 80 -outfile "$S/field_t$i.jpg" "$S/field_t$i.ppm"
  cjpeg -quality 80 -optimize -outfile "$S/field_b$i.jpg" "$S/field_b$i.ppm"
done
python3 - "$OUT" <<'PY'
import sys, os, struct
out = sys.argv[1]
man = open(os.path.join(out, "manifest.tsv"), "a")
def rd(p): return open(os.path.join(out, p), "rb").read()
def chunks(b, start, end):
    i = start
    while i + 8 <= end:
        tag = b[i:i+4]; n = struct.unpack("<I", b[i+4:i+8])[0]
        yield tag, i, n
        i += 8 + n + (n & 1)
def find(b, path):
    """offset of the chunk header of a top-level chunk by tag (or LIST type)."""
    for tag, i, n in chunks(b, 12, len(b)):
        if tag == path or (tag == b"LIST" and b[i+8:i+12] == path):
            return i, n
    raise KeyError(path)
def wr(p, b, notes, cmd, codec="mjpeg"):
    open(os.path.join(out, p), "wb").write(b)
    man.write(f"{p}\tavi\t{codec}\t{notes}\t{cmd}\n")
src = rd("avi/pcm.avi")
# no index: remove idx1 and fix the RIFF size
i, n = find(src, b"idx1")
noidx = bytearray(src[:i] + src[i+8+n+(n&1):]); struct.pack_into("<I", noidx, 4, len(noidx) - 8)
wr("avi/no_idx1.avi", bytes(noidx), "MJPEG + PCM without idx1 (interleaved scan)", "idx1 chunk removed")
# JUNK chunks (odd-sized) between movi chunks and before the movi list, idx1 offsets moved
def rebuild_movi(b, fn):
    mi, mn = find(b, b"movi")
    ii, inn = find(b, b"idx1")
    body = b[mi+12:mi+8+mn]
    newbody = bytearray(); offs = {}
    for tag, j, n in chunks(body, 0, len(body)):
        extra = fn(tag, j)
        newbody += extra
        offs[j] = len(newbody)
        newbody += body[j:j+8+n+(n&1)]
    movi = b"LIST" + struct.pack("<I", len(newbody) + 4) + b"movi" + bytes(newbody)
    idx = bytearray(b[ii:ii+8+inn])
    for k in range(inn // 16):
        o = struct.unpack_from("<I", idx, 8 + 16*k + 8)[0]
        struct.pack_into("<I", idx, 8 + 16*k + 8, offs[o - 4] + 4)
    r = bytearray(b[:mi] + movi + b[mi+8+mn:ii] + bytes(idx) + b[ii+8+inn:])
    struct.pack_into("<I", r, 4, len(r) - 8)
    return bytes(r)
junk = rebuild_movi(src, lambda tag, j: b"JUNK\x03\x00\x00\x00abc\x00" if tag.endswith(b"dc") else b"")
wr("avi/junk_in_movi.avi", junk, "MJPEG + PCM, odd JUNK chunk before every video chunk, idx1 adjusted", "JUNK inserted")
recs = rebuild_movi(src, lambda tag, j: b"")
# LIST rec chunks: wrap each video chunk and the audio after it
# absolute idx1 offsets
absb = bytearray(src); ii, inn = find(src, b"idx1"); mi, mn = find(src, b"movi")
for k in range(inn // 16):
    p = ii + 8 + 16*k + 8
    struct.pack_into("<I", absb, p, struct.unpack_from("<I", absb, p)[0] + mi + 8)
wr("avi/idx1_absolute.avi", bytes(absb), "MJPEG + PCM, idx1 offsets absolute (file offsets)", "idx1 offsets + movi")
# idx1 with an entry for a stream that does not exist and a palette change
bad = bytearray(src)
struct.pack_into("<4s", bad, ii + 8, b"07dc")
wr("avi/idx1_foreign.avi", bytes(bad), "MJPEG + PCM, first idx1 entry names stream 07", "idx1 tag changed")
# odd chunks: a video chunk whose size is odd with its pad byte
ff = rd("avi/v_yuvj422p_optimal.avi")
wr("avi/odd_copy.avi", ff, "MJPEG 4:2:2 optimal (odd chunk sizes possible)", "copy of v_yuvj422p_optimal.avi")
# 'rec ' lists grouping each video chunk with the audio after it
def regroup(b, lead=b""):
    mi, mn = find(b, b"movi"); ii, inn = find(b, b"idx1")
    body = b[mi+12:mi+8+mn]
    groups = []
    for tag, j, n in chunks(body, 0, len(body)):
        if tag.endswith(b"dc") or not groups: groups.append([])
        groups[-1].append((tag, body[j:j+8+n+(n&1)]))
    out = bytearray(lead); idx = bytearray()
    if lead: idx += lead[:4] + struct.pack("<III", 0, 4, struct.unpack("<I", lead[4:8])[0])
    for g in groups:
        base = len(out) + 12
        inner = b"".join(d for t, d in g)
        out += b"LIST" + struct.pack("<I", len(inner) + 4) + b"rec " + inner
        p = 0
        for t, d in g:
            idx += t + struct.pack("<III", 0x10 if t.endswith(b"dc") else 0, base + p + 4, struct.unpack("<I", d[4:8])[0])
            p += len(d)
    movi = b"LIST" + struct.pack("<I", len(out) + 4) + b"movi" + bytes(out)
    r = bytearray(b[:mi] + movi + b[mi+8+mn:ii] + b"idx1" + struct.pack("<I", len(idx)) + idx + b[ii+8+inn:])
    struct.pack_into("<I", r, 4, len(r) - 8)
    return bytes(r)
wr("avi/rec_lists.avi", regroup(src), "MJPEG + PCM, chunks grouped in LIST rec lists, idx1", "regrouped")
# a palette-change chunk (and its idx1 entry) opening 'movi'
wr("avi/palette_first.avi", regroup(src, b"00pc\x06\x00\x00\x00\x00\x01\x00\x00\x00\x00"), "MJPEG + PCM, 00pc chunk first, rec lists", "00pc inserted")
# chunk data rewritten: DHT segments stripped (capture-card MJPEG), and two
# fields in each chunk of a 64x48 stream (interlaced MJPEG, AVI1 polarity)
def retransform(b, fn):
    mi, mn = find(b, b"movi"); ii, inn = find(b, b"idx1")
    body = b[mi+12:mi+8+mn]
    out = bytearray(); idx = bytearray(); k = 0
    for tag, j, n in chunks(body, 0, len(body)):
        data = body[j+8:j+8+n]
        if tag.endswith(b"dc"):
            data = fn(k, data); k += 1
        idx += tag + struct.pack("<III", 0x10, len(out) + 4, len(data))
        out += tag + struct.pack("<I", len(data)) + data + (b"\0" if len(data) & 1 else b"")
    movi = b"LIST" + struct.pack("<I", len(out) + 4) + b"movi" + bytes(out)
    r = bytearray(b[:mi] + movi + b[mi+8+mn:ii] + b"idx1" + struct.pack("<I", len(idx)) + idx + b[ii+8+inn:])
    struct.pack_into("<I", r, 4, len(r) - 8)
    return bytes(r)
def strip_dht(k, j):
    out = bytearray(j[:2]); i = 2
    while i + 4 <= len(j):
        m = j[i+1]; n = j[i+2] << 8 | j[i+3]
        if m == 0xDA: out += j[i:]; break
        if m != 0xC4: out += j[i:i+2+n]
        i += 2 + n
    return bytes(out)
wr("avi/no_dht.avi", retransform(rd("avi/v_yuvj422p_default.avi"), strip_dht), "MJPEG 4:2:2 without DHT segments (no dht: Annex K tables)", "DHT segments removed from every chunk")
app = b"\xff\xe0\x00\x10AVI1\x01" + b"\x00" * 9
fields = lambda k, j: (lambda a, b: a[:2] + app + a[2:] + b)(rd(f"src/field_t{k}.jpg"), rd(f"src/field_b{k}.jpg"))
wr("avi/interlaced.avi", retransform(rd("src/field_base.avi"), fields), "interlaced MJPEG: two 64x24 fields per chunk, second field with optimized tables", "fields from cjpeg")
# truncated AVI files
for k, frac in enumerate((0.05, 0.3, 0.5, 0.97, 0.999)):
    cut = int(len(src) * frac)
    open(os.path.join(out, f"bad/avi_trunc_{k}.avi"), "wb").write(src[:cut])
    man.write(f"bad/avi_trunc_{k}.avi\tavi\tmjpeg\ttruncated at {cut}\thead -c\n")
import random
rng = random.Random(9)
for k in range(20):
    x = bytearray(src)
    for _ in range(rng.randint(1, 6)):
        p = rng.randrange(0, 4096) if k % 2 == 0 else rng.randrange(len(x))
        x[p] = rng.randrange(256)
    open(os.path.join(out, f"bad/avi_flip_{k}.avi"), "wb").write(bytes(x))
    man.write(f"bad/avi_flip_{k}.avi\tavi\tmjpeg\tbytes changed\tseed 9\n")
# size fields made huge / zero
for k, (off, val) in enumerate([(4, 0), (4, 0xFFFFFFFF), (mi + 4, 0), (mi + 4, 0xFFFFFFF0), (ii + 4, 0xFFFFFFF0), (ii + 4, 17)]):
    x = bytearray(src); struct.pack_into("<I", x, off, val)
    open(os.path.join(out, f"bad/avi_size_{k}.avi"), "wb").write(bytes(x))
    man.write(f"bad/avi_size_{k}.avi\tavi\tmjpeg\tsize field {off} = {val}\tpatched\n")
PY

# ---------------------------------------------------------------- image sequences (by hand)
$FF -f lavfi -i "testsrc2=s=64x48:r=5" -frames:v 4 -c:v mjpeg -q:v 4 $BX -start_number 1 -f image2 "$OUT/seq/img%03d.jpg"

if [ "$LARGE" = "--large" ]; then
  $FF -f lavfi -i "testsrc2=s=8000x8000" -frames:v 1 -pix_fmt rgb24 "$S/big.ppm"
  cj large_8000.jpg "baseline; 8000x8000" -quality 90 "$S/big.ppm"
  cj large_8000_prog.jpg "progressive; 8000x8000" -quality 75 -progressive "$S/big.ppm"
  $FF -f lavfi -i "testsrc2=s=1280x720:r=25,noise=alls=40:allf=t" -frames:v 1800 -c:v mjpeg -q:v 1 $BX -f avi "$OUT/avi/opendml.avi"
  row avi/opendml.avi avi mjpeg "MJPEG past 1 GiB: OpenDML (AVIX, indx/ix00)" "ffmpeg -c:v mjpeg -q:v 1 1280x720 noise"
fi
echo "corpus: $(($(wc -l <"$M") - 1)) files in $OUT"
