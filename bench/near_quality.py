"""The tables behind the near-duplicate hash and its default distance: on the
pictures tests/near_images.py draws (distinct pictures of several kinds, and
the copies a dataset gathers of some of them), for the module's DCT hash and
for a difference hash written here with PIL (9 x 8 gray, a bit for each pair
of neighbours in a row): how far each kind of copy lies from its original,
the share of copies that join at each distance, and the share of pairs of
distinct pictures that would join (false joins).

    python3 bench/near_quality.py [--distinct 300] [--with-copies 100]
                                  [--width 500 --height 375]

With --real, the same on real photographs (bench/near_quality_real.py):

    /usr/bin/python3.11 bench/near_quality.py --real [--held-out]
"""
from __future__ import division, print_function

import argparse
import io
import itertools
import os
import shutil
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, 'tests'))
sys.path.insert(0, os.path.join(ROOT, 'bench'))

import numpy  # noqa: E402
from PIL import Image  # noqa: E402

import near_images  # noqa: E402
import data.splitmaker as splitmaker  # noqa: E402

DISTANCES = list(range(0, 21, 2))


def difference_hash(content):
    image = Image.open(io.BytesIO(content)).convert('L').resize((9, 8), Image.BOX)
    pixels = numpy.asarray(image, dtype=float)
    bits = (pixels[:, 1:] > pixels[:, :-1]).flatten()
    return sum(1 << i for i, b in enumerate(bits) if b)


def distance(a, b):
    return bin(a ^ b).count('1')


def main():
    if '--real' in sys.argv:
        sys.argv.remove('--real')
        import near_quality_real
        return near_quality_real.main()
    parser = argparse.ArgumentParser(description='near-duplicate hash quality')
    parser.add_argument('--distinct', type=int, default=300)
    parser.add_argument('--with-copies', type=int, default=100)
    parser.add_argument('--width', type=int, default=500)
    parser.add_argument('--height', type=int, default=375)
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix='splitmaker-quality-')
    try:
        contents = {}  # seed: [(copy, content)]
        paths = []
        for seed in range(options.distinct):
            copies = near_images.copies(near_images.distinct_image(seed, options.width,
                                                                   options.height))
            if seed >= options.with_copies:
                copies = copies[:1]
            contents[seed] = [(copy, content) for copy, content, _ in copies]
            for copy, content, extension in copies:
                paths.append(os.path.join(work, '%04d_%s.%s' % (seed, copy, extension)))
                with open(paths[-1], 'wb') as f:
                    f.write(content)
        low = []
        for name, image in near_images.low_detail_images(options.width, options.height):
            low.append(os.path.join(work, 'flat_%s.jpg' % name))
            with open(low[-1], 'wb') as f:
                f.write(near_images.encoded(image, 'JPEG', quality=90))
        # Records are made only of files older than the clock's tick.
        probe = os.path.join(work, 'probe')
        last = max(os.stat(p).st_ctime for p in paths + low)
        while True:
            open(probe, 'w').close()
            if os.stat(probe).st_ctime > last + 0.02:
                break
        records = splitmaker.hash_images(paths + low)
        module = dict((os.path.basename(p), r[6]) for p, r in zip(paths + low, records))

        hashes = {'dct (module)': {}, 'difference (PIL)': {}}
        for seed, copies in contents.items():
            for copy, content in copies:
                name = [os.path.basename(p) for p in paths
                        if os.path.basename(p).startswith('%04d_%s.' % (seed, copy))][0]
                hashes['dct (module)'][seed, copy] = module[name]
                hashes['difference (PIL)'][seed, copy] = difference_hash(content)
        kinds = [copy for copy, _ in contents[0]][1:]
        print('%d distinct pictures of %d x %d, %d of them with %d copies each' % (
            options.distinct, options.width, options.height, options.with_copies, len(kinds)))
        print('too little detail (no hash): %s' % ', '.join(
            '%s %s' % (os.path.basename(p)[5:-4], module[os.path.basename(p)]) for p in low))
        for title, of in hashes.items():
            print('\n== %s hash' % title)
            print('%-12s %4s %4s  joined at distance %s' % (
                'copy', 'max', 'p99', ' '.join('%6d' % d for d in DISTANCES)))
            for kind in kinds:
                ds = sorted(distance(of[s, 'original'], of[s, kind])
                            for s in range(options.with_copies))
                print('%-12s %4d %4d                     %s' % (
                    kind, ds[-1], ds[int(len(ds) * 0.99) - 1 if len(ds) > 1 else 0],
                    ' '.join('%5.0f%%' % (100 * sum(d <= D for d in ds) / len(ds))
                             for D in DISTANCES)))
            originals = [of[s, 'original'] for s in range(options.distinct)]
            pairs = [distance(a, b) for a, b in itertools.combinations(originals, 2)]
            print('%-12s %4s %4s                     %s' % (
                'false joins', '', '', ' '.join('%6.3f' % (100 * sum(p <= D for p in pairs) /
                                                          len(pairs)) for D in DISTANCES)))
            print('(false joins: %% of the %d pairs of distinct pictures; the closest pair '
                  'differs in %d bits)' % (len(pairs), min(pairs)))
    finally:
        shutil.rmtree(work, True)


if __name__ == '__main__':
    main()
