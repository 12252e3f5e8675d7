"""Shared argument handling for the example scripts."""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import zarvo  # noqa: E402  (after the path set-up above)


def parser(doc: str, stream_default: str = "the first stream with frames") -> argparse.ArgumentParser:
    ap = argparse.ArgumentParser(description=doc.strip().splitlines()[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter, epilog=doc)
    ap.add_argument("document", help="glitch document exported by zarvo -e")
    ap.add_argument("output", help="where to write the edited document")
    ap.add_argument("--stream", type=int, default=None, help=f"stream index (default: {stream_default})")
    return ap


def edit(a, fn) -> None:
    """Calls fn(frame) for each frame of the chosen stream (--stream, by
    default the first stream with frames) while the document is read and
    written frame by frame, so memory does not grow with its size; the
    other streams' frames are copied as they are."""
    with zarvo.stream(a.document) as src, zarvo.Writer(a.output, src) as out:
        want = a.stream
        for frame in src:
            if want is None:
                want = frame.stream
            if frame.stream == want and isinstance(frame.entry, dict):
                fn(frame)
            out.write(frame)


def stream_frames(path, stream):
    """The frames of one stream of a document (None: the first with frames),
    read one at a time."""
    with zarvo.stream(path) as src:
        for frame in src:
            if stream is None:
                stream = frame.stream
            if frame.stream == stream:
                yield frame
            elif frame.stream > stream:
                return


def span(text):
    """"A:B" as (A, B) with B None for an open end; ":" is everything."""
    lo, _, hi = text.partition(":")
    try:
        return int(lo or 0), (int(hi) if hi else None)
    except ValueError:
        raise zarvo.ZarvoError(f"not a range A:B: {text!r}") from None


def run(main) -> None:
    try:
        main()
    except zarvo.ZarvoError as e:
        sys.exit(f"{os.path.basename(sys.argv[0])}: {e}")
