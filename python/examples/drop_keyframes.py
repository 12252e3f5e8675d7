"""Drop keyframes: the intra pictures after the first are left out.

The motion of what follows then smears over the previous scene (the oldest
datamosh). Export with -f info, which gives each frame its picture
type; with --frames only the intra pictures in that range of frames go.

    zarvo clip.avi -f info -e clip.json
    python3 drop_keyframes.py clip.json mosh.json --frames 50:
    zarvo clip.avi -a mosh.json mosh.avi

The first intra picture of a stream always stays: without it nothing can
be decoded. The document is read and written frame by frame, so it may be
of any size.
"""
from _common import parser, run, span, zarvo


def main():
    ap = parser(__doc__, stream_default="every stream")
    ap.add_argument("--frames", default=":", help="frame indices A:B (B excluded, either may be left out) in which intra pictures are dropped (default: every frame)")
    a = ap.parse_args()
    lo, hi = span(a.frames)
    dropped, typed, first_kept = 0, 0, {}
    with zarvo.stream(a.document) as src, zarvo.Writer(a.output, src) as out:
        for frame in src:
            t = frame.pict_type
            if t is not None and (a.stream is None or frame.stream == a.stream):
                typed += 1
                if t == "I" and frame.stream not in first_kept:
                    first_kept[frame.stream] = frame.index
                elif t == "I" and lo <= frame.index < (hi if hi is not None else frame.index + 1):
                    frame.drop = True
                    dropped += 1
            out.write(frame)
        if not typed:
            raise zarvo.ZarvoError(f"{a.document}: no frame carries a picture type (export with -f info)")
    print(f"drop_keyframes: {dropped} picture(s) dropped")


if __name__ == "__main__":
    run(main)
