"""Vector jitter: add a random offset of up to --amount to each vector
component. The same --seed gives the same glitch.

    python3 mv_jitter.py clip.json jitter.json --amount 6 --seed 7
"""
import random

from _common import edit, parser, run


def main():
    ap = parser(__doc__)
    ap.add_argument("--amount", type=int, default=4, help="largest offset per component")
    ap.add_argument("--seed", type=int, default=1, help="random seed")
    a = ap.parse_args()
    rng = random.Random(a.seed)

    def jitter(frame):
        if frame.mv:
            frame.mv.map(lambda x, y: (x + rng.randint(-a.amount, a.amount),
                                       y + rng.randint(-a.amount, a.amount)))
    edit(a, jitter)


if __name__ == "__main__":
    run(main)
