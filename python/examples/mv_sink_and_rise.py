"""Motion vectors that sink and rise: scale every vector by a factor that
swings over time between --low and --high with a period of --period frames.

    zarvo -f mv clip.m2v -e clip.json
    python3 mv_sink_and_rise.py clip.json sink.json --period 24 --low 0 --high 3
    zarvo -f mv clip.m2v -a sink.json out.m2v
"""
import math

from _common import edit, parser, run


def main():
    ap = parser(__doc__)
    ap.add_argument("--period", type=float, default=25.0, help="frames per full swing")
    ap.add_argument("--low", type=float, default=0.0, help="smallest factor")
    ap.add_argument("--high", type=float, default=2.0, help="largest factor")
    a = ap.parse_args()

    def swing(frame):
        if frame.mv:
            phase = 0.5 - 0.5 * math.cos(2 * math.pi * frame.index / a.period)
            frame.mv.scale(a.low + (a.high - a.low) * phase)
    edit(a, swing)


if __name__ == "__main__":
    run(main)
