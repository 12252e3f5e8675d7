"""Motion echo: replace each vector by the average of the same macroblock's
vector over the last --frames frames (a smeared, lagging motion field).

    python3 mv_average.py clip.json echo.json --frames 4
"""
from collections import deque

from _common import edit, parser, run


def main():
    ap = parser(__doc__)
    ap.add_argument("--frames", type=int, default=3, help="how many frames to average")
    a = ap.parse_args()
    history = {"forward": deque(maxlen=a.frames), "backward": deque(maxlen=a.frames)}

    def echo(frame):
        if not frame.mv:
            return
        for key in ("forward", "backward"):
            field = getattr(frame.mv, key)
            if field is None:
                continue
            current = {(r, c, k): (p[0], p[1]) for r, c, k, p in field.pairs()}
            history[key].append(current)
            for r, c, k, p in field.pairs():
                seen = [h[(r, c, k)] for h in history[key] if (r, c, k) in h]
                p[0] = round(sum(v[0] for v in seen) / len(seen))
                p[1] = round(sum(v[1] for v in seen) / len(seen))
    edit(a, echo)


if __name__ == "__main__":
    run(main)
