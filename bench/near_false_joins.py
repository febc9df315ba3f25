"""False joins of the near join on distinct generated pictures: the suite's
picture maker (tests' image_maker --batch) draws COUNT pictures of distinct
seeds, each 160 x 120 as JPEG of quality 90 (every 50th a smaller
re-encode of the one before it: a true copy); find_duplicates(near=True)
clusters them, and every join of two distinct seeds is counted. Random
64-bit hashes alone would give about 40 pairs within 10 bits among 10^5.

    /usr/bin/python3.11 bench/near_false_joins.py [--count 100000] [--dir /dev/shm]
        [--maker build/tests/image_maker] [--jobs N]
"""
from __future__ import print_function

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import data.splitmaker as splitmaker  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--count', type=int, default=100000)
    parser.add_argument('--dir', default='/dev/shm')
    parser.add_argument('--maker', default=os.path.join(ROOT, 'build', 'tests', 'image_maker'))
    parser.add_argument('--jobs', type=int, default=None)
    parser.add_argument('--noise', type=int, default=6)
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix='splitmaker-false-', dir=options.dir)
    try:
        subprocess.check_call([options.maker, '--batch', work, '1', str(options.count), '160',
                               '120', '90', str(options.noise)])
        started = time.time()
        clusters = splitmaker.find_duplicates(work, near=True, jobs=options.jobs)
        seconds = time.time() - started

        def seed(name):
            k = int(name[3:-4])
            return k - 1 if k % 50 == 49 else k  # every 50th copies the one before

        false = sum(len(set(seed(n) for n in c)) - 1 for c in clusters)
        copies = sum(1 for c in clusters if len(set(seed(n) for n in c)) == 1)
        print('%d pictures (%d of them copies): %d clusters, %d of copies alone; '
              'false joins (distinct pictures joined): %d; %.1f s' % (
                  options.count, options.count // 50, len(clusters), copies, false, seconds))
        for c in [c for c in clusters if len(set(seed(n) for n in c)) > 1][:10]:
            print('   ', ' '.join(sorted(c)))
    finally:
        shutil.rmtree(work, True)


if __name__ == '__main__':
    main()
