"""Scale a JPEG's quantisation tables: the coefficients stay, their weights
change, so contrast and texture shift block by block (export with -f dqt).
Values are kept within 1..255.

    python3 jpeg_scale_dqt.py photo.json loud.json --factor 3 --table 0
"""
from _common import edit, parser, run


def main():
    ap = parser(__doc__)
    ap.add_argument("--factor", type=float, default=2.0, help="multiplier for every table value")
    ap.add_argument("--table", type=int, default=None, help="only this table (default all)")
    a = ap.parse_args()

    def scale(frame):
        if not frame.dqt:
            return
        for i, table in enumerate(frame.dqt.tables):
            if a.table is not None and i != a.table:
                continue
            for j, v in enumerate(table):
                if isinstance(v, int):
                    table[j] = max(1, min(255, int(round(v * a.factor))))
    edit(a, scale)


if __name__ == "__main__":
    run(main)
