"""Raise the quantiser in a band of slices of MPEG-1/2 pictures: the band
turns coarse and blocky while the rest keeps its detail (export with
-f qscale). Codes are kept within 1..31.

    python3 mpeg_qscale_band.py clip.json band.json --slices 4:8 --add 12
"""
from _common import edit, parser, run


def main():
    ap = parser(__doc__)
    ap.add_argument("--slices", default="0:", help="slice indices A:B within each picture")
    ap.add_argument("--add", type=int, default=10, help="amount added to each quantiser code")
    a = ap.parse_args()
    lo, _, hi = a.slices.partition(":")
    lo, hi = int(lo or 0), (int(hi) if hi else None)

    def band(frame):
        q = frame.qscale
        if not q:
            return
        codes = q.slice
        for i in range(lo, len(codes) if hi is None else min(hi, len(codes))):
            if isinstance(codes[i], int):
                codes[i] = max(1, min(31, codes[i] + a.add))
        # macroblock-level codes of the band's rows follow the slice codes
        if q.mb:
            for r in range(lo, len(q.mb) if hi is None else min(hi, len(q.mb))):
                q.mb[r] = [max(1, min(31, v + a.add)) if isinstance(v, int) else v for v in q.mb[r]]
    edit(a, band)


if __name__ == "__main__":
    run(main)
