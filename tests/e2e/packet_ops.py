#!/usr/bin/env python3
"""Packet operations end to end: frame entries with "drop" and "repeat" on
AVI files (idx1, OpenDML 'indx'/'ix##', empty chunks that pace a picture)
and on raw MPEG-1/2 and MPEG-4 streams. Each output is checked by its
structure (chunks, every index entry, the frame counts of avih, strh, dmlh,
the ix## counts and the super index sizes and durations; audio chunks
untouched; pictures and stream headers of a raw stream) and, when ffmpeg is
installed, decodes silently with the number of pictures the operations
imply. In raw MPEG-4 streams, where every VOP codes its own time, the times
the output's VOPs and group_of_vop headers code are checked too, and the
decoder's frame timestamps must increase. Operations that cannot play, bad
values and a JPEG image fail with status 255 and leave the output as it was.

usage: packet_ops.py ZARVO_BINARY FIXTURES_DIR
"""
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import ffdecode  # noqa: E402


def walk(b, start, end, out, riff):
    """Appends (position, tag, size, RIFF chunk number from 1) of every chunk."""
    pos = start
    while pos < end:
        if riff == 0 and b[pos:pos + 4] == b'RIFF':
            riffs = sum(1 for c in out if c[1] == b'RIFF')
            inner = riffs + 1
        else:
            inner = riff
        tag = b[pos:pos + 4]
        size = struct.unpack_from('<I', b, pos + 4)[0]
        data_end = pos + 8 + size
        assert data_end <= end, 'chunk %r at %d (size %d) passes its list end %d' % (tag, pos, size, end)
        assert not size & 1 or b[data_end] == 0, 'pad byte after chunk at %d is not zero' % pos
        out.append((pos, tag, size, riff))
        if tag in (b'RIFF', b'LIST'):
            walk(b, pos + 12, data_end, out, inner)
        pos = data_end + (size & 1)
    assert pos == end, 'chunks end at %d, list at %d' % (pos, end)


def check_avi(path):
    """Checks the structure and every index and count; returns the video
    pictures (non-empty 00dc/00db chunks) and the audio chunks' data."""
    b = open(path, 'rb').read()
    chunks = []
    walk(b, 0, len(b), chunks, 0)
    at = {pos: (tag, size) for pos, tag, size, _ in chunks}
    video = [c for c in chunks if c[1][:2] == b'00' and c[1][2:] in (b'dc', b'db')]
    movi = b.find(b'movi')
    strh = [pos for pos, tag, _, _ in chunks if tag == b'strh']
    for pos, tag, size, _ in chunks:
        if tag == b'idx1':
            first = struct.unpack_from('<I', b, pos + 16)[0]
            base = 0 if first == movi + 4 else movi
            for e in range(pos + 8, pos + 8 + size, 16):
                t, _, off, n = struct.unpack_from('<4sIII', b, e)
                assert at.get(base + off) == (t, n), 'idx1 entry at %d points at %d' % (e, base + off)
        if tag[:2] == b'ix':
            n_entries, chunk_id, qbase = struct.unpack_from('<I4sQ', b, pos + 12)
            assert size == 24 + 8 * n_entries, '%r at %d: %d entries in %d bytes' % (tag, pos, n_entries, size)
            for k in range(n_entries):
                off, n = struct.unpack_from('<II', b, pos + 32 + 8 * k)
                assert at.get(qbase + off - 8) == (chunk_id, n & 0x7fffffff), '%r entry %d' % (tag, k)
        if tag == b'indx' and b[pos + 11] == 0:
            for k in range(struct.unpack_from('<I', b, pos + 12)[0]):
                ix, ix_size, duration = struct.unpack_from('<QII', b, pos + 32 + 16 * k)
                assert at.get(ix, (b'',))[0][:2] == b'ix', 'super index entry %d points at %d' % (k, ix)
                assert ix_size == at[ix][1] + 8, 'super index entry %d: dwSize %d' % (k, ix_size)
                if b[pos + 20:pos + 22] == b'00':
                    entries = struct.unpack_from('<I', b, ix + 12)[0]
                    assert duration == entries, 'super index entry %d: dwDuration %d, %d entries' % (k, duration, entries)
    total = struct.unpack_from('<I', b, strh[0] + 8 + 32)[0]
    assert total == len(video), 'strh dwLength %d, %d video chunks' % (total, len(video))
    avih = [pos for pos, tag, _, _ in chunks if tag == b'avih'][0]
    first_riff = sum(1 for c in video if c[3] == 1)
    assert struct.unpack_from('<I', b, avih + 24)[0] == first_riff, 'avih dwTotalFrames'
    for pos, tag, _, _ in chunks:
        if tag == b'dmlh':
            assert struct.unpack_from('<I', b, pos + 8)[0] == len(video), 'dmlh dwTotalFrames'
    audio = [b[p + 8:p + 8 + s] for p, t, s, _ in chunks if t[:2] == b'01']
    return sum(1 for c in video if c[2] > 0), audio


def raw_pictures(path, codec):
    """Picture start codes and stream headers of a raw stream."""
    b = open(path, 'rb').read()
    if codec == 'mpeg4':
        return len(re.findall(b'\x00\x00\x01\xb6', b)), len(re.findall(b'\x00\x00\x01\x20', b))
    return len(re.findall(b'\x00\x00\x01\x00', b)), len(re.findall(b'\x00\x00\x01\xb3', b))


class Bits:
    def __init__(self, b, byte):
        self.b, self.p = b, 8 * byte

    def get(self, n):
        v = 0
        for _ in range(n):
            v = (v << 1) | (self.b[self.p >> 3] >> (7 - (self.p & 7))) & 1
            self.p += 1
        return v


def vop_times(path):
    """The times (in ticks of vop_time_increment_resolution) of the VOPs of a
    raw MPEG-4 stream in decoding order, as ISO/IEC 14496-2 6.3.5 counts them
    (I-, P- and S-VOPs from the previous one of them or a group_of_vop time
    code, B-VOPs from the reference before that), and the time codes in seconds."""
    b = open(path, 'rb').read()
    times, govs = [], []
    bits = res = None
    base = last = 0
    for m in re.finditer(b'\x00\x00\x01([\x20-\x2f\xb3\xb6])', b, re.S):
        code = b[m.start() + 3]
        r = Bits(b, m.start() + 4)
        if code == 0xb3:
            h, mi = r.get(5), r.get(6)
            r.get(1)
            base = h * 3600 + mi * 60 + r.get(6)
            govs.append(base)
        elif code == 0xb6:
            kind = 'IPBS'[r.get(2)]
            modulo = 0
            while r.get(1):
                modulo += 1
            r.get(1)
            inc = r.get(bits)
            if kind == 'B':
                times.append((last + modulo) * res + inc)
            else:
                last, base = base, base + modulo
                times.append(base * res + inc)
        else:  # video_object_layer: up to vop_time_increment_resolution (rectangular, 8-bit)
            r.get(9)
            if r.get(1):
                r.get(7)
            if r.get(4) == 15:
                r.get(16)
            if r.get(1):
                r.get(3)
                if r.get(1):
                    r.get(79)
            r.get(3)
            res = r.get(16)
            bits = max(1, (res - 1).bit_length())
    return times, govs


def frame_pts(path):
    out = subprocess.run(['ffprobe', '-v', 'error', '-select_streams', 'v:0', '-show_entries', 'frame=pts', '-of',
                          'csv=p=0', path], capture_output=True, text=True).stdout
    return [int(v) for v in out.split() if v.strip(',') not in ('', 'N/A')]


def run(binary, *args):
    return subprocess.run([binary, *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


EXPORTS = {}  # source: its exported document's text (the cases share sources)
DECODES = []  # (output, the case): decoded together after the last case


def document(binary, src, tmp, ops, edit=None):
    """The export of src with `ops` ({entry: 'drop' | repeat count}) written in."""
    if src not in EXPORTS:
        exported = os.path.join(tmp, 'exported.json')
        r = run(binary, src, '-f', 'info', '-e', exported)
        assert r.returncode == 0, 'export of %s failed: %s' % (src, r.stderr.decode(errors='replace'))
        EXPORTS[src] = open(exported).read()
    d = json.loads(EXPORTS[src])
    frames = d['streams'][0]['frames']
    for k, op in ops.items():
        if op == 'drop':
            frames[k]['drop'] = True
        else:
            frames[k]['repeat'] = op
    if edit:
        edit(frames)
    path = os.path.join(tmp, 'ops.json')
    json.dump(d, open(path, 'w'), indent=1)
    return path


FRAMES = {}  # source: the frames ffprobe counts in it


def source_frames(path):
    if path not in FRAMES:
        FRAMES[path] = ffprobe_frames(path)
    return FRAMES[path]


def ffprobe_frames(path):
    out = subprocess.run(['ffprobe', '-v', 'error', '-count_frames', '-select_streams', 'v:0', '-show_entries',
                          'stream=nb_read_frames', '-of', 'csv=p=0', path], capture_output=True, text=True)
    return int(out.stdout.strip().strip(','))


# (fixture, operations by frame entry, pictures added to the input's, what the case shows)
CASES = [
    ('avi/mjpeg_pcm.avi', {0: 'drop', 3: 2}, 1, 'idx1; an intra-only stream may lose its first picture; audio kept'),
    ('avi/mjpeg_pcm.avi', {1: 'drop', 2: 'drop', 4: 1}, -1, 'idx1: neighbours dropped, the last repeated'),
    ('avi/opendml.avi', {1: 'drop', 2: 3}, 2, 'OpenDML: entries in both RIFF chunks\' ix## and idx1'),
    ('avi/opendml.avi', {4: 'drop', 3: 1000}, 999, 'OpenDML: the last picture of AVIX dropped, the bound'),
    ('mpeg4/ip_gop3.avi', {3: 'drop', 4: 2}, 1, 'MPEG-4 AVI: the second I-VOP dropped, a P-VOP repeated'),
    ('mpeg4/resync.avi', {2: 'drop', 3: 2}, 1, 'MPEG-4 AVI whose pictures are paced by empty chunks'),
    ('mpeg12/ipb_m1v.avi', {4: 'drop', 2: 3}, 2, 'MPEG-1 AVI: a dropped I picture\'s sequence header opens the next'),
    ('mpeg12/ipb.m1v', {1: 'drop', 3: 2}, 1, 'raw MPEG-1'),
    ('mpeg12/ipb.m2v', {4: 'drop', 5: 1}, 0, 'raw MPEG-2: the second GOP\'s headers stay with its first B'),
    ('mpeg4/ip.m4v', {2: 'drop', 4: 'drop'}, -2, 'raw MPEG-4: P-VOPs dropped'),
    # The B-VOPs after the dropped P-VOP lose their later reference: dropped too.
    ('mpeg4/bframes.m4v', {4: 'drop'}, -3, 'raw MPEG-4: B-VOPs go with their dropped reference'),
    # The two leading B-VOPs are skipped and have no entry: entry 4 is the
    # I-VOP of packet 6, as for its feature values.
    ('mpeg4/leading_b.m4v', {4: 'drop'}, -3, 'raw MPEG-4: entries after pictures a decoder skips'),
]

# Raw MPEG-4 with the VOP times the output codes, in decoding order, and its
# time codes: copies show one frame step after each other (the VOL's
# vop_time_increment_resolution is 25 and fixed_vop_rate 0 in these, so the
# step is the smallest difference between the VOP times seen), and every
# later VOP as many steps later.
# (fixture, operations, pictures added, VOP times, time codes, what the case shows)
M4V_TIMES = [
    ('mpeg4/ip.m4v', {3: 2}, 2, [0, 1, 2, 3, 4, 5, 6, 7], [0, 0], 'a P-VOP repeated, no B-VOPs'),
    ('mpeg4/ip.m4v', {4: 30}, 30, list(range(36)), [0, 1],
     'the P-VOP before the second GOV: its time code moves a second on, modulo_time_base over a second'),
    ('mpeg4/resync.m4v', {2: 30}, 30, list(range(35)), [0],
     'video packets: the stuffing before each resync marker made anew for the header that grew a bit'),
    # The B-VOPs after the repeated P-VOP lose their later reference: dropped.
    ('mpeg4/bframes.m4v', {4: 3}, 1, [0, 3, 1, 2, 6, 7, 8, 9], [0], 'B-VOPs: a P-VOP repeated'),
    # The first P-VOP: only the dropped B-VOPs after it tell the step.
    ('mpeg4/bframes.m4v', {1: 2}, 0, [0, 3, 4, 5, 8, 6, 7], [0], 'B-VOPs: the first P-VOP repeated'),
    ('mpeg4/ip.m4v', {5: 2}, 2, list(range(8)), [0, 0], 'the last VOP: its copies end the stream'),
    # A drop where modulo_time_base counts a second: the next VOP codes it.
    ('mpeg4/ip30.m4v', {25: 'drop'}, -1, list(range(25)) + list(range(26, 30)), [0], 'a drop over a second'),
    ('mpeg4/ip30.m4v', {20: 'drop', 23: 4}, 3, list(range(20)) + list(range(21, 34)), [0],
     'a drop, then copies over a second'),
]

# Stream headers that go because no picture follows them any more (the
# dropped I-VOP's VOL, whose B-VOPs go too, ends the stream).
HEADERS_LOST = {'mpeg4/leading_b.m4v': 1}


def check_case(binary, fixtures, tmp, name, ops, added, have_ffmpeg, times=None):
    src = os.path.join(fixtures, name)
    out = os.path.join(tmp, 'out%d' % len(DECODES) + os.path.splitext(name)[1])
    if os.path.exists(out):
        os.remove(out)
    r = run(binary, src, '-a', document(binary, src, tmp, ops), out)
    assert r.returncode == 0, 'apply failed: %s' % r.stderr.decode(errors='replace')
    if name.endswith('.avi'):
        before, audio_before = check_avi(src)
        after, audio_after = check_avi(out)
        assert after == before + added, '%d pictures, expected %d' % (after, before + added)
        assert audio_after == audio_before, 'audio chunks changed'
    else:
        codec = 'mpeg4' if name.endswith('.m4v') else 'mpeg12'
        (before, headers_before), (after, headers_after) = raw_pictures(src, codec), raw_pictures(out, codec)
        assert after == before + added, '%d pictures, expected %d' % (after, before + added)
        lost = HEADERS_LOST.get(name, 0)
        assert headers_after == headers_before - lost, '%d stream headers, were %d' % (headers_after, headers_before)
        if times:
            assert vop_times(out) == (times[0], times[1]), 'VOP times and time codes %s, expected %s' % (
                vop_times(out), times)
    if have_ffmpeg:
        # (Decoded with the other cases' outputs after the last case.)
        DECODES.append((out, '%s %s' % (name, ops)))
        expected = source_frames(src) + added
        pts = frame_pts(out) if name.endswith('.m4v') else None
        got = len(pts) if pts is not None else ffprobe_frames(out)
        assert got == expected, 'ffprobe counts %d frames, expected %d' % (got, expected)
        # (A raw MPEG-4 stream's timestamps are the times its VOPs code.)
        assert pts is None or all(a < b for a, b in zip(pts, pts[1:])), 'frame timestamps %s' % pts


def drop_false_repeat_zero(frames):
    frames[1]['drop'] = False
    frames[2]['repeat'] = 0


def both(frames):
    frames[2]['drop'] = True
    frames[2]['repeat'] = 2


def value(key, v):
    def edit(frames):
        frames[2][key] = v
    return edit


# (fixture, operations, document edit, text the message holds)
REFUSED = [
    ('mpeg4/ip.m4v', {0: 'drop'}, None, "drop the stream's first picture"),
    ('avi/opendml.avi', {k: 'drop' for k in range(5)}, None, 'Every picture of stream 0 would be dropped'),
    ('mpeg4/bframes.m4v', {2: 1}, None, 'repeat a B-VOP of a raw MPEG-4 stream'),
    ('mpeg4/packed_xvid.avi', {1: 1}, None, 'packed B-frames'),
    ('mpeg4/packed_xvid.avi', {2: 'drop'}, None, 'packed B-frames'),
    ('mpeg4/bframes.m4v', {1: 'drop', 2: 1}, None, 'repeat a B-VOP whose later reference VOP is dropped'),
    ('avi/mjpeg_pcm.avi', {}, both, 'has both "drop" and "repeat"'),
    ('avi/mjpeg_pcm.avi', {}, value('drop', 'yes'), '"drop" is neither true nor false'),
    ('avi/mjpeg_pcm.avi', {}, value('drop', None), '"drop" is neither true nor false'),
    ('avi/mjpeg_pcm.avi', {}, value('drop', 1), '"drop" is neither true nor false'),
    ('avi/mjpeg_pcm.avi', {}, value('repeat', -1), '"repeat" is -1, outside 0 to 1000'),
    ('avi/mjpeg_pcm.avi', {}, value('repeat', 1001), '"repeat" is 1001, outside 0 to 1000'),
    ('avi/mjpeg_pcm.avi', {}, value('repeat', 2.5), '"repeat" is not an integer'),
    ('avi/mjpeg_pcm.avi', {}, value('repeat', '3'), '"repeat" is not an integer'),
    ('avi/mjpeg_pcm.avi', {}, value('repeat', True), '"repeat" is not an integer'),
    ('demo.jpg', {0: 'drop'}, None, 'a single JPEG image'),
    ('demo.jpg', {0: 2}, None, 'a single JPEG image'),
]


def check_refused(binary, fixtures, tmp, name, ops, edit, text):
    src = os.path.join(fixtures, name)
    out = os.path.join(tmp, 'refused' + os.path.splitext(name)[1])
    with open(out, 'wb') as f:
        f.write(b'OLD')
    r = run(binary, src, '-a', document(binary, src, tmp, ops, edit), out)
    err = r.stderr.decode(errors='replace')
    assert r.returncode == 255, 'status %d: %s' % (r.returncode, err)
    assert text in err, 'message lacks %r: %s' % (text, err)
    assert open(out, 'rb').read() == b'OLD', 'the existing output was changed'
    assert not [n for n in os.listdir(tmp) if n.startswith('.') or 'tmp' in n], 'a temporary file was left'


def main():
    binary, fixtures = sys.argv[1], sys.argv[2]
    have_ffmpeg = bool(shutil.which('ffmpeg') and shutil.which('ffprobe'))
    failures = 0
    tmp = tempfile.mkdtemp()
    try:
        for name, ops, added, what in CASES:
            try:
                check_case(binary, fixtures, tmp, name, ops, added, have_ffmpeg)
            except AssertionError as e:
                print('FAIL %s %s (%s): %s' % (name, ops, what, e))
                failures += 1
        for name, ops, added, times, govs, what in M4V_TIMES:
            try:
                check_case(binary, fixtures, tmp, name, ops, added, have_ffmpeg, (times, govs))
            except AssertionError as e:
                print('FAIL %s %s (%s): %s' % (name, ops, what, e))
                failures += 1
        # An OpenDML MPEG-4 file whose pictures are paced by empty chunks,
        # made from an idx1 one by the fixture script.
        src = os.path.join(tmp, 'resync_odml.avi')
        subprocess.run([sys.executable, os.path.join(fixtures, 'avi', 'make_opendml.py'),
                        os.path.join(fixtures, 'mpeg4', 'resync.avi'), src, '4'], check=True)
        try:
            check_case(binary, tmp, tmp, 'resync_odml.avi', {1: 'drop', 3: 2}, 1, have_ffmpeg)
        except AssertionError as e:
            print('FAIL resync_odml.avi: %s' % e)
            failures += 1
        # "drop": false and "repeat": 0 are no operation: the output is the replicate.
        src = os.path.join(fixtures, 'avi', 'opendml.avi')
        out = os.path.join(tmp, 'noop.avi')
        r = run(binary, src, '-a', document(binary, src, tmp, {}, drop_false_repeat_zero), out)
        if r.returncode != 0 or open(out, 'rb').read() != open(src, 'rb').read():
            print('FAIL no-op keys changed the output: %s' % r.stderr.decode(errors='replace'))
            failures += 1
        # Copies that would take a RIFF chunk past its 32-bit size: refused
        # (a file whose RIFF size claims almost 4 GiB stands in for a large one).
        big = bytearray(open(os.path.join(fixtures, 'avi', 'mjpeg_pcm.avi'), 'rb').read())
        struct.pack_into('<I', big, 4, 0xFFFFFF00)
        open(os.path.join(tmp, 'big.avi'), 'wb').write(big)
        try:
            check_refused(binary, tmp, tmp, 'big.avi', {2: 1}, None, 'past 4 GiB')
        except AssertionError as e:
            print('FAIL refusal big.avi: %s' % e)
            failures += 1
        for name, ops, edit, text in REFUSED:
            try:
                check_refused(binary, fixtures, tmp, name, ops, edit, text)
            except AssertionError as e:
                print('FAIL refusal %s %s: %s' % (name, ops, e))
                failures += 1
        # Every case's output decodes without errors: one ffmpeg run for all
        # of them (the files one by one only when it reports something).
        for (out, what), (rc, errors) in zip(DECODES, ffdecode.decode_errors([(o, ()) for o, _ in DECODES])):
            if errors != '':
                print('FAIL %s: ffmpeg: %s' % (what, errors))
                failures += 1
    finally:
        shutil.rmtree(tmp)
    if not have_ffmpeg:
        print('ffmpeg/ffprobe not installed: outputs checked by their structure only')
    print('%d failure(s)' % failures)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
