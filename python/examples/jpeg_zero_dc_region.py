"""Zero the DC differences of a JPEG inside a rectangle of blocks: the
region's blocks inherit the brightness of their left neighbour, which smears
it across (export with -f q_dc).

    zarvo -f q_dc photo.jpg -e photo.json
    python3 jpeg_zero_dc_region.py photo.json flat.json --rows 4:12 --cols 0:40
    zarvo -f q_dc photo.jpg -a flat.json out.jpg
"""
from _common import edit, parser, run


def span(text):
    lo, _, hi = text.partition(":")
    return int(lo or 0), (int(hi) if hi else None)


def main():
    ap = parser(__doc__)
    ap.add_argument("--rows", default="0:", help="block rows A:B of the first plane (default all)")
    ap.add_argument("--cols", default="0:", help="block columns A:B of the first plane (default all)")
    ap.add_argument("--all-planes", action="store_true", help="zero the region in every plane (chroma scaled to its size)")
    a = ap.parse_args()
    r0, r1 = span(a.rows)
    c0, c1 = span(a.cols)

    def zero(frame):
        if not frame.q_dc:
            return
        for scan in frame.q_dc.scans():
            planes = scan.planes
            if not planes or not planes[0]:
                continue
            luma_rows, luma_cols = len(planes[0]), len(planes[0][0])
            for p, rows in enumerate(planes):
                if p > 0 and not a.all_planes:
                    break
                # chroma planes are smaller: map the luma rectangle onto them
                fy = len(rows) / luma_rows
                fx = (len(rows[0]) / luma_cols) if rows else 1
                for r in range(int(r0 * fy), int((r1 if r1 is not None else luma_rows) * fy)):
                    for c in range(int(c0 * fx), int((c1 if c1 is not None else luma_cols) * fx)):
                        if r < len(rows) and c < len(rows[r]) and isinstance(rows[r][c], int):
                            rows[r][c] = 0
    edit(a, zero)


if __name__ == "__main__":
    run(main)
