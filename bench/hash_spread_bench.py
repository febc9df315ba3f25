"""hash_images on paths spread over many folders beside the same files in
one folder: the time of 1 job and of --jobs jobs, and the speed-up, for the
module and for further builds (--packages), in interleaved rounds of fresh
child processes, medians.

    /usr/bin/python3.11 bench/hash_spread_bench.py [--count 1000] [--folders 500] [--jobs 5]
        [--dir /dev/shm] [--repeat 5] [--packages DIR,...]

The pictures are the suite's generated ones (tests' image_maker), 800 x 600
JPEGs of quality 90, about half a megapixel as the photographs of the field
are.
"""
from __future__ import print_function

import argparse
import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CHILD = r'''
import os, sys, time
package, listing, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
sys.path.insert(0, package)
import data.splitmaker as m
with open(listing) as f:
    paths = f.read().split('\n')
started = time.time()
records = m.hash_images(paths, jobs=jobs)
elapsed = time.time() - started
assert all(r is not None for r in records)
print('%.6f' % elapsed)
'''


def build(base, count, folders, maker):
    work = os.path.join(base, 'splitmaker-hash-spread-%d-%d' % (count, folders))
    done = os.path.join(work, '.complete')
    if not os.path.exists(done):
        if os.path.isdir(work):
            shutil.rmtree(work)
        one = os.path.join(work, 'one')
        os.makedirs(one)
        for i in range(count):
            subprocess.check_call([maker, os.path.join(one, '%05d.jpg' % i), str(i), '800', '600',
                                   'jpg', '90', '0'])
        for i in range(count):
            folder = os.path.join(work, 'spread', 'f%04d' % (i % folders))
            if not os.path.isdir(folder):
                os.makedirs(folder)
            shutil.copy(os.path.join(one, '%05d.jpg' % i), os.path.join(folder, '%05d.jpg' % i))
        open(done, 'w').close()
    listings = {}
    for kind in ('one', 'spread'):
        paths = []
        for i in range(count):
            paths.append(os.path.join(work, 'one', '%05d.jpg' % i) if kind == 'one' else
                         os.path.join(work, 'spread', 'f%04d' % (i % folders), '%05d.jpg' % i))
        listing = os.path.join(work, kind + '.txt')
        with open(listing, 'w') as f:
            f.write('\n'.join(paths))
        listings[kind] = listing
    return listings


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--count', type=int, default=1000)
    parser.add_argument('--folders', type=int, default=500)
    parser.add_argument('--jobs', type=int, default=5)
    parser.add_argument('--dir', default='/dev/shm')
    parser.add_argument('--repeat', type=int, default=5)
    parser.add_argument('--python', default='/usr/bin/python3.11')
    parser.add_argument('--maker', default=os.path.join(ROOT, 'build', 'tests', 'image_maker'))
    parser.add_argument('--packages', default='')
    options = parser.parse_args()
    listings = build(options.dir, options.count, options.folders, options.maker)
    packages = [ROOT] + [p for p in options.packages.split(',') if p]
    cells = [(p, kind, jobs) for p in packages for kind in ('one', 'spread')
             for jobs in (1, options.jobs)]
    times = dict((cell, []) for cell in cells)
    for _ in range(options.repeat):
        for cell in cells:
            package, kind, jobs = cell
            out = subprocess.check_output([options.python, '-c', CHILD, package, listings[kind],
                                           str(jobs)], cwd=ROOT)
            times[cell].append(float(out.decode('ascii').split()[-1]))
    print('%d JPEGs of 800 x 600, %s, %d rounds, medians; spread: %d folders' % (
        options.count, options.dir, options.repeat, options.folders))
    print('%-28s %-7s %10s %10s %9s' % ('build', 'paths', '1 job s', '%d jobs s' % options.jobs,
                                       'speed-up'))
    for package in packages:
        for kind in ('one', 'spread'):
            one = median(times[(package, kind, 1)])
            many = median(times[(package, kind, options.jobs)])
            print('%-28s %-7s %10.3f %10.3f %9.2f' % (
                'module' if package == ROOT else package[-28:], kind, one, many, one / many))


if __name__ == '__main__':
    main()
