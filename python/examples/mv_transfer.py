"""Vector transfer: give clip B the motion of clip A. Each frame of B takes the
vectors of the frame of A with the same index, where both macroblocks carry
vectors of the same shape; everything else in B is kept. The two documents
must have the same macroblock grid.

    zarvo -f mv a.m2v -e a.json ; zarvo -f mv b.m2v -e b.json
    python3 mv_transfer.py b.json moved.json --source a.json
    zarvo -f mv b.m2v -a moved.json out.m2v
"""
from _common import edit, parser, run, stream_frames, zarvo


def main():
    ap = parser(__doc__)
    ap.add_argument("--source", required=True, help="document of the clip whose motion is taken")
    a = ap.parse_args()
    # both documents are read frame by frame, side by side
    source = stream_frames(a.source, a.stream)
    held = {}

    def source_frame(index):
        while index not in held:
            f = next(source, None)
            if f is None:
                return None
            held.clear()
            held[f.index] = f
        return held[index]

    def transfer(frame):
        other = source_frame(frame.index)
        if other is None or not frame.mv or not other.mv:
            return
        for key in ("forward", "backward"):
            dst = getattr(frame.mv, key)
            src = getattr(other.mv, key)
            if dst is None or src is None:
                continue
            if dst.shape != src.shape:
                raise zarvo.ZarvoError(
                    f"frame {frame.index}: {key} grids differ ({src.shape[0]}x{src.shape[1]} macroblocks in "
                    f"{a.source}, {dst.shape[0]}x{dst.shape[1]} in {a.document})")
            src_pairs = {(r, c, k): p for r, c, k, p in src.pairs()}
            for r, c, k, p in dst.pairs():
                q = src_pairs.get((r, c, k))
                if q is not None:
                    p[0], p[1] = q[0], q[1]
    edit(a, transfer)


if __name__ == "__main__":
    run(main)
