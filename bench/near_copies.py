"""Memory and time of find_duplicates(near=True) on N copies of one picture,
each with bytes of its own and a hash a few bits from the others (the frames
of a still camera): every pair lies within the distance. The peak must grow
with N, not with its square. Each count runs in a child of its own, which
prints its peak resident memory (ru_maxrss) and the scan's seconds; a child
that only lists the directory gives the floor.

    /usr/bin/python3.11 bench/near_copies.py [--counts 4000,8000,16000] [--dir /dev/shm]
"""
from __future__ import print_function

import argparse
import io
import os
import random
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CHILD = r'''
import os, resource, sys, time
sys.path.insert(0, %(root)r)
import data.splitmaker as m
image_dir, what = sys.argv[1], sys.argv[2]
start = time.time()
if what == 'scan':
    clusters = m.find_duplicates(image_dir, near=True, jobs=int(sys.argv[3]))
    joined = sum(len(c) for c in clusters)
else:
    joined = len(os.listdir(image_dir))
print('%%d %%.2f %%d' %% (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, time.time() - start,
                       joined))
'''


def write_copies(image_dir, count):
    from PIL import Image
    numbers = random.Random(5)
    base = Image.new('L', (64, 64))
    base.putdata([(x * 5 + y * 3 + (x * y) % 23) % 256 for y in range(64) for x in range(64)])
    pixels = list(base.getdata())
    for i in range(count):
        # A few pixels changed, and a quality of its own: distinct bytes, a
        # hash that moves by a few bits at most.
        noisy = list(pixels)
        for _ in range(40):
            at = numbers.randrange(len(noisy))
            noisy[at] = min(255, noisy[at] + numbers.randrange(1, 30))
        image = Image.new('L', (64, 64))
        image.putdata(noisy)
        out = io.BytesIO()
        image.save(out, format='JPEG', quality=70 + i % 25)
        with open(os.path.join(image_dir, 'copy%06d.jpg' % i), 'wb') as f:
            f.write(out.getvalue())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--counts', default='4000,8000,16000')
    parser.add_argument('--dir', default='/dev/shm')
    parser.add_argument('--jobs', type=int, default=os.cpu_count() or 1)
    options = parser.parse_args()
    python = sys.executable
    print('%-8s %12s %12s %10s %8s' % ('copies', 'peak MiB', 'floor MiB', 'seconds', 'joined'))
    for count in [int(c) for c in options.counts.split(',')]:
        top = tempfile.mkdtemp(prefix='splitmaker-copies-', dir=options.dir)
        try:
            write_copies(top, count)
            child = CHILD % {'root': ROOT}
            rows = {}
            for what in ('floor', 'scan'):
                out = subprocess.check_output([python, '-c', child, top, what, str(options.jobs)])
                rows[what] = out.split()
            peak, seconds, joined = rows['scan']
            print('%-8d %12.1f %12.1f %10s %8s' % (count, int(peak) / 1024.0,
                                                   int(rows['floor'][0]) / 1024.0,
                                                   seconds.decode(), joined.decode()))
        finally:
            shutil.rmtree(top)


if __name__ == '__main__':
    main()
