"""Benchmark of near duplicates: how many pictures a second the module
hashes, on one core and on all, beside the perceptual hash as users write it
in Python with PIL and numpy: a full decode, then a resize (with SciPy's DCT
where it is there, as the imagehash package has it), and the same with PIL's
draft(), which asks libjpeg for the same DCT scaling the module uses; each
in one process and in a multiprocessing pool over all cores. Then the scan
of find_duplicates(near=True) and the split with duplicates='near', and the
candidates the search meets as the hashes grow (bench/near_search.cpp).

The pictures are JPEGs of 500 x 375 pixels (the size of the common VOC
images) that the suite's picture maker draws, with the grain of a photograph;
every 50th a smaller re-encode of the one before. The page cache is warm.
Rates of one core are taken on the first --sample pictures, rates of all
cores on all of them (or --pool-sample for the Python pools).

    python3 bench/near_bench.py [--count 100000] [--dir /dev/shm] [--repeat 3]
    (bench/bench.py --duplicates near runs this)
"""
from __future__ import print_function

import argparse
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The Python reference, as its users write it.
REFERENCE = r'''
import numpy
from PIL import Image
try:
    from scipy.fftpack import dct
except ImportError:  # the DCT-II, unscaled, along an axis
    def dct(x, axis):
        n = x.shape[axis]
        k = numpy.arange(n)
        m = 2 * numpy.cos(numpy.pi * numpy.outer(k, 2 * k + 1) / (2 * n))
        return numpy.tensordot(m, x, axes=([1], [axis])) if axis == 0 else \
            numpy.tensordot(x, m, axes=([1], [1]))


def phash(path, draft=False):
    image = Image.open(path)
    if draft:
        image.draft('L', (32, 32))
    pixels = numpy.asarray(image.convert('L').resize((32, 32), Image.LANCZOS), dtype=float)
    low = dct(dct(pixels, axis=0), axis=1)[:8, :8]
    bits = (low > numpy.median(low)).flatten()
    return sum(1 << i for i, b in enumerate(bits) if b)


def phash_draft(path):
    return phash(path, True)
'''

CHILD = r'''
import os, sys, time
sys.path.insert(0, %(package)r)
variant, image_dir, count, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
names = sorted(os.listdir(image_dir))[:count]
paths = [os.path.join(image_dir, n) for n in names]
exec(%(reference)r)
if variant.startswith('module'):
    import data.splitmaker as m
start = time.time()
if variant == 'module':
    records = m.hash_images(paths, jobs=jobs)
    assert sum(r is not None for r in records) == len(paths)
elif variant == 'module-scan':
    m.find_duplicates(image_dir, near=True, jobs=jobs)
elif variant in ('full', 'draft'):
    work = phash if variant == 'full' else phash_draft
    if jobs == 1:
        hashes = [work(p) for p in paths]
    else:
        import multiprocessing
        pool = multiprocessing.Pool(jobs)
        hashes = pool.map(work, paths, chunksize=64)
        pool.close()
        pool.join()
elapsed = time.time() - start
sys.stderr.write('%%r\n' %% elapsed)
'''

SPLIT_CHILD = r'''
import os, sys, time
sys.path.insert(0, %(package)r)
import data.splitmaker as m
data_dir, again = sys.argv[1], sys.argv[2] == 'again'
cache = os.path.join(data_dir, 'ImageSets', 'Main', '.splitmaker-hashes')
if not again and os.path.exists(cache):
    os.unlink(cache)
start = time.time()
m.make_data_files(data_dir, 0.9, 0.1, '_', duplicates='near')
sys.stderr.write('%%r\n' %% (time.time() - start))
'''


def build_tree(options):
    data_dir = os.path.join(options.dir, 'splitmaker-bench-near-%d' % options.count)
    image_dir = os.path.join(data_dir, 'dataset', 'JPEGImages')
    if os.path.isdir(image_dir) and len(os.listdir(image_dir)) == options.count:
        return data_dir, image_dir
    if not os.path.isdir(image_dir):
        os.makedirs(image_dir)
    print('drawing %d pictures into %s' % (options.count, image_dir))
    chunk = 1000
    running = []
    for first in range(0, options.count, chunk):
        running.append(subprocess.Popen([options.maker, '--batch', image_dir, str(first),
                                         str(min(chunk, options.count - first)), '500', '375',
                                         '90', '12']))
        if len(running) >= options.jobs:
            if running.pop(0).wait() != 0:
                raise SystemExit('the picture maker failed')
    for proc in running:
        if proc.wait() != 0:
            raise SystemExit('the picture maker failed')
    return data_dir, image_dir


def timed(python, code, args):
    proc = subprocess.Popen([python, '-c', code] + [str(a) for a in args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    _, err = proc.communicate()
    if proc.returncode != 0:
        raise SystemExit('%s failed:\n%s' % (args, err.decode('utf-8', 'replace')))
    return float(err.decode('ascii').split()[-1])


def main():
    parser = argparse.ArgumentParser(description='near-duplicate benchmark')
    parser.add_argument('--count', type=int, default=100000)
    parser.add_argument('--dir', default='/dev/shm')
    parser.add_argument('--repeat', type=int, default=3)
    parser.add_argument('--sample', type=int, default=3000,
                        help='pictures for the rates of one core')
    parser.add_argument('--pool-sample', type=int, default=20000,
                        help='pictures for the rates of the Python pools')
    parser.add_argument('--python', default='/usr/bin/python3.11')
    parser.add_argument('--jobs', type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument('--maker', default=os.path.join(ROOT, 'build', 'tests', 'image_maker'))
    parser.add_argument('--search', default=os.path.join(ROOT, 'build', 'near_search_bench'))
    parser.add_argument('--package', default=ROOT,
                        help='the directory that holds the data package to measure')
    options = parser.parse_args()
    data_dir, image_dir = build_tree(options)
    # The page cache warmed.
    for name in os.listdir(image_dir):
        with open(os.path.join(image_dir, name), 'rb') as f:
            f.read()
    code = CHILD % {'package': options.package, 'reference': REFERENCE}
    sample, pool_sample = min(options.sample, options.count), min(options.pool_sample,
                                                                  options.count)
    variants = [
        ('module, 1 core', 'module', sample, 1),
        ('module, %d cores' % options.jobs, 'module', options.count, options.jobs),
        ('find_duplicates near, %d cores' % options.jobs, 'module-scan', options.count,
         options.jobs),
        ('full decode, 1 process', 'full', sample, 1),
        ('full decode, pool of %d' % options.jobs, 'full', pool_sample, options.jobs),
        ('draft(), 1 process', 'draft', sample, 1),
        ('draft(), pool of %d' % options.jobs, 'draft', pool_sample, options.jobs),
    ]
    rates = dict((v[0], []) for v in variants)
    split_times = {'first': [], 'again': []}
    split_code = SPLIT_CHILD % {'package': options.package}
    for _ in range(options.repeat):
        for title, variant, count, jobs in variants:
            rates[title].append(count / timed(options.python, code,
                                              [variant, image_dir, count, jobs]))
        for kind in ('first', 'again'):
            split_times[kind].append(timed(options.python, split_code, [data_dir, kind]))
    median = lambda xs: sorted(xs)[len(xs) // 2]
    print('%d pictures of 500 x 375 in %s, %d CPUs, medians of %d rounds' % (
        options.count, options.dir, options.jobs, options.repeat))
    full, draft = median(rates['full decode, 1 process']), median(rates['draft(), 1 process'])
    one = median(rates['module, 1 core'])
    print('%-34s %12s %21s %9s %9s' % ('variant', 'pictures/s', 'range', 'x full', 'x draft'))
    for title, _, _, _ in variants:
        r = rates[title]
        print('%-34s %12.0f %10.0f-%10.0f %9.2f %9.2f' % (title, median(r), min(r), max(r),
                                                         median(r) / full, median(r) / draft))
    print('all cores against one: %.1fx' % (median(rates['module, %d cores' % options.jobs]) / one))
    for kind, label in (('first', 'split with duplicates=near'),
                        ('again', 'the same through its cache')):
        t = split_times[kind]
        print('%-34s %8.3f s (%.3f-%.3f)' % (label, median(t), min(t), max(t)))
    if os.path.exists(options.search):
        print('candidates of the search at the default distance:')
        sys.stdout.flush()
        subprocess.check_call([options.search, '10', str(options.jobs)])


if __name__ == '__main__':
    main()
