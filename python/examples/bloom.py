"""Bloom: one predicted picture is repeated.

Its motion is applied again and again, and the picture flows on in the
direction it moved. Export with -f info, which gives each frame its picture
type.

    zarvo clip.avi -f info -e clip.json
    python3 bloom.py clip.json bloom.json --frame 40 --times 20
    zarvo clip.avi -a bloom.json bloom.avi

Without --frame the first P (or MPEG-4 S) picture from --after on is
taken. The document is
read and written frame by frame, so it may be of any size.
"""
from _common import parser, run, zarvo

# Pictures predicted from the one before: P, and MPEG-4 S (global motion).
PREDICTED = ("P", "S")


def main():
    ap = parser(__doc__, stream_default="the stream of the first P picture")
    ap.add_argument("--frame", type=int, default=None, help="frame index of the P or S picture to repeat (default: the first from --after on)")
    ap.add_argument("--after", type=int, default=0, help="with no --frame, look from this frame index on (default %(default)s)")
    ap.add_argument("--times", type=int, default=10, help="copies written after the picture, 1 to 1000 (default %(default)s)")
    a = ap.parse_args()
    if not 1 <= a.times <= 1000:
        ap.error("--times must be from 1 to 1000")
    chosen = None
    with zarvo.stream(a.document) as src, zarvo.Writer(a.output, src) as out:
        for frame in src:
            if chosen is None and (a.stream is None or frame.stream == a.stream):
                if a.frame is not None and frame.index == a.frame:
                    if frame.pict_type not in PREDICTED:
                        raise zarvo.ZarvoError(f"frame {frame.index} is {'a picture of type ' + frame.pict_type if frame.pict_type else 'without a picture type (export with -f info)'}, "
                                               "not a P or S picture")
                    chosen = frame
                elif a.frame is None and frame.index >= a.after and frame.pict_type in PREDICTED:
                    chosen = frame
                if chosen is frame:
                    frame.repeat = a.times
            out.write(frame)
        if chosen is None:
            where = f"frame {a.frame}" if a.frame is not None else f"P or S picture from frame {a.after} on"
            raise zarvo.ZarvoError(f"{a.document}: no {where} (export with -f info)")
    print(f"bloom: frame {chosen.index} (stream {chosen.stream}) written {a.times + 1} times")


if __name__ == "__main__":
    run(main)
