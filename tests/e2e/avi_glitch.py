#!/usr/bin/env python3
"""AVI end to end: replicate and unchanged apply reproduce each AVI fixture;
a q_dc glitch that changes the length of every picture gives an AVI whose
RIFF structure, pad bytes and indexes are right and which reads back with
one packet per picture (by zarvo, and by ffprobe when it is installed).

usage: avi_glitch.py ZARVO_BINARY FIXTURES_DIR
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile


def walk(b, start, end, chunks):
    pos = start
    while pos < end:
        tag = b[pos:pos + 4]
        size = struct.unpack_from('<I', b, pos + 4)[0]
        data_end = pos + 8 + size
        if data_end > end:
            raise AssertionError('chunk %r at %d (size %d) passes its list end %d' % (tag, pos, size, end))
        if size & 1 and b[data_end] != 0:
            raise AssertionError('pad byte after chunk at %d is not zero' % pos)
        chunks[pos] = (tag, size)
        if tag in (b'RIFF', b'LIST'):
            walk(b, pos + 12, data_end, chunks)
        pos = data_end + (size & 1)
    if pos != end:
        raise AssertionError('chunks end at %d, list at %d' % (pos, end))


def check_avi(path):
    b = open(path, 'rb').read()
    chunks = {}
    walk(b, 0, len(b), chunks)
    movi = b.find(b'movi')
    for pos, (tag, size) in chunks.items():
        if tag == b'idx1':
            first = struct.unpack_from('<I', b, pos + 16)[0]
            base = 0 if first == movi + 4 else movi
            for e in range(pos + 8, pos + 8 + size, 16):
                t, _, off, n = struct.unpack_from('<4sIII', b, e)
                if chunks.get(base + off) != (t, n):
                    raise AssertionError('idx1 entry at %d points at %d' % (e, base + off))
        if tag[:2] == b'ix':
            n_entries, chunk_id, qbase = struct.unpack_from('<I4sQ', b, pos + 12)
            for k in range(n_entries):
                off, n = struct.unpack_from('<II', b, pos + 32 + 8 * k)
                if chunks.get(qbase + off - 8) != (chunk_id, n & 0x7fffffff):
                    raise AssertionError('%r entry %d points at %d' % (tag, k, qbase + off))
        if tag == b'indx' and b[pos + 11] == 0:
            for k in range(struct.unpack_from('<I', b, pos + 12)[0]):
                ix = struct.unpack_from('<Q', b, pos + 32 + 16 * k)[0]
                if chunks.get(ix, (b'',))[0][:2] != b'ix':
                    raise AssertionError('super index entry %d points at %d' % (k, ix))
    return sum(1 for t, _ in chunks.values() if t[2:] == b'dc')


def zarvo(binary, *args):
    r = subprocess.run([binary, '-y', *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if r.returncode != 0:
        raise AssertionError('zarvo %s failed: %s' % (' '.join(args), r.stderr.decode(errors='replace')))


def main():
    binary, fixtures = sys.argv[1], os.path.join(sys.argv[2], 'avi')
    tmp = tempfile.mkdtemp()
    failures = 0
    try:
        for name in ('mjpeg_pcm.avi', 'opendml.avi'):
            src = os.path.join(fixtures, name)
            out = lambda tag: os.path.join(tmp, tag + '_' + name)
            try:
                orig = open(src, 'rb').read()
                zarvo(binary, src, out('replicate'))
                assert open(out('replicate'), 'rb').read() == orig, 'replicate differs'
                doc = os.path.join(tmp, name + '.json')
                zarvo(binary, '-e', doc, src)
                zarvo(binary, '-a', doc, src, out('apply'))
                assert open(out('apply'), 'rb').read() == orig, 'unchanged apply differs'
                d = json.load(open(doc))
                frames = d['streams'][0]['frames']
                for k, f in enumerate(frames):
                    rows = f['q_dc']['data'][0]
                    # Larger DC differences on a growing share of the luma
                    # blocks: longer pictures of both size parities.
                    for r, row in enumerate(rows[:k + 1]):
                        for c in range(len(row)):
                            row[c] = row[c] * 3 + (r + c) % 2
                glitched = os.path.join(tmp, 'glitch_' + name + '.json')
                json.dump(d, open(glitched, 'w'))
                zarvo(binary, '-a', glitched, src, out('glitch'))
                new = open(out('glitch'), 'rb').read()
                assert new != orig, 'glitch changed nothing'
                pictures = check_avi(out('glitch'))
                assert pictures == len(frames), '%d pictures, want %d' % (pictures, len(frames))
                again = os.path.join(tmp, 'again_' + name + '.json')
                zarvo(binary, '-e', again, out('glitch'))
                assert len(json.load(open(again))['streams'][0]['frames']) == len(frames)
                if shutil.which('ffprobe'):
                    r = subprocess.run(['ffprobe', '-v', 'error', '-count_packets', '-select_streams', 'v',
                                        '-show_entries', 'stream=nb_read_packets', '-of', 'csv=p=0',
                                        out('glitch')], capture_output=True, text=True)
                    assert r.stdout.strip() == str(len(frames)), 'ffprobe reads %r packets' % r.stdout
                print('ok   %s' % name)
            except AssertionError as e:
                failures += 1
                print('FAIL %s: %s' % (name, e))
    finally:
        shutil.rmtree(tmp)
    sys.exit(1 if failures else 0)


main()
