"""Benchmark of the split that reads labels (bench/bench.py --stratify).

Speed: on generated VOC-like annotations (20 classes) at each of --sizes
images, the stratified run (stratify=True, every usable CPU) beside the
plain run and beside reading every annotation's bytes in one Python thread,
each in a fresh child process, in interleaved rounds; medians, and the ratio
the stratified run must stay under: stratified / (plain + reading).

Quality (--quality): on four generated corpora (VOC's class frequencies
with classes that come together, per-file and in groups of views that share
labels; a long tail of 1,203 classes, per-file and in groups), for 5 seeds:
the module's stratified split, a random split (the module's plain one) and
the textbook algorithm in plain Python (tests/reference_stratify.py without
the filling of empty cells, generalised to the same units), each measured
as tools/check_splits.py --classes measures a split: Sechidis' label
distribution (LD), the largest deviation of a class's images in a split
from the split's share of them, and the required (class, split) cells left
empty; the textbook's time too.

    /usr/bin/python3.11 bench/stratify_bench.py [--sizes 100000,1000000] [--dir /dev/shm]
        [--repeat 5] [--python /usr/bin/python3.11,/usr/bin/python2.7] [--quality]
        [--packages DIR,...]
"""
from __future__ import print_function

import argparse
import os
import random
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from tests import reference_labels  # noqa: E402
from tests import reference_stratify  # noqa: E402

SPEED_CHILD = r'''
import os, sys, time
sys.path.insert(0, %(root)r)
variant, data_dir = sys.argv[1], sys.argv[2]
# "stratified@DIR": the build whose package root is DIR.
variant, _, package = variant.partition('@')
if package:
    sys.path.insert(0, package)
import data.splitmaker as m
devnull = open(os.devnull, 'w')
saved, sys.stdout = sys.stdout, devnull
started = time.time()
if variant == 'plain':
    m.make_data_files(data_dir, 0.9, 0.1, None, seed=1)
elif variant == 'stratified':
    m.make_data_files(data_dir, 0.9, 0.1, None, seed=1, stratify=True)
elif variant == 'reading':
    notes = os.path.join(data_dir, 'dataset', 'Annotations')
    for name in os.listdir(notes):
        with open(os.path.join(notes, name), 'rb') as f:
            f.read()
elapsed = time.time() - started
sys.stdout = saved
print('%%.6f' %% elapsed)
'''


def build_corpus(base, name, pictures_of, count, seed=1):
    """A data directory of generated annotations, made once and reused."""
    data_dir = os.path.join(base, 'splitmaker-labels-%s-%d' % (name, count))
    done = os.path.join(data_dir, '.complete')
    if os.path.exists(done):
        return data_dir
    draw = random.Random(seed)
    images = os.path.join(data_dir, 'dataset', 'JPEGImages')
    notes = os.path.join(data_dir, 'dataset', 'Annotations')
    for d in (images, notes):
        if not os.path.isdir(d):
            os.makedirs(d)
    for stem, objects in pictures_of(draw, count):
        open(os.path.join(images, stem + '.jpg'), 'wb').close()
        with open(os.path.join(notes, stem + '.xml'), 'wb') as f:
            f.write(reference_labels.annotation_xml(objects))
    open(done, 'w').close()
    return data_dir


def per_file(objects_of):
    return lambda draw, count: (('%07d' % i, objects_of(draw)) for i in range(count))


def in_groups(objects_of):
    def pictures(draw, count):
        made = 0
        g = 0
        while made < count:
            shared = objects_of(draw)
            for v in range(draw.randint(1, 6)):
                if made == count:
                    break
                kept = [o for o in shared if draw.random() < 0.8] or shared[:1]
                yield 'g%06d_%d' % (g, v), kept
                made += 1
            g += 1
    return pictures


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def speed(options):
    pythons = options.python.split(',')
    print('speed: stratified run beside the plain run and one Python thread reading every '
          'annotation (%s, %d rounds, medians)' % (options.dir, options.repeat))
    print('%-9s %-22s %10s %10s %10s %10s' % ('images', 'interpreter', 'plain s', 'reading s',
                                            'stratified', 'ratio'))
    for size in [int(s) for s in options.sizes.split(',')]:
        data_dir = build_corpus(options.dir, 'voc', per_file(reference_labels.voc_objects), size)
        packages = [p for p in options.packages.split(',') if p]
        variants = ['plain', 'reading', 'stratified'] + ['stratified@' + p for p in packages]
        for python in pythons:
            times = dict((v, []) for v in variants)
            for _ in range(options.repeat):
                for variant in variants:
                    out = subprocess.check_output([python, '-c', SPEED_CHILD % {'root': ROOT},
                                                   variant, data_dir], cwd=ROOT)
                    times[variant].append(float(out.decode('ascii').strip().splitlines()[-1]))
            plain, reading, stratified = (median(times[v]) for v in
                                          ('plain', 'reading', 'stratified'))
            print('%-9d %-22s %10.3f %10.3f %10.3f %10.3f' % (
                size, os.path.basename(python), plain, reading, stratified,
                stratified / (plain + reading)))
            for p in packages:
                other = median(times['stratified@' + p])
                print('%-9s %-22s %10s %10s %10.3f %10.3f  stratified, %s (x the module)' % (
                    '', '', '', '', other, other / stratified, p))
            sys.stdout.flush()


def split_of_names(data_dir):
    split = {}
    for at, s in enumerate(('train', 'val', 'test')):
        with open(os.path.join(data_dir, 'ImageSets', 'Main', s + '.txt')) as f:
            for line in f.read().split('\n'):
                if line:
                    split[line] = at
    return split


def measures(stems, labels, split):
    """LD, the largest deviation of a class from its share, and the empty
    required cells of a split ({stem: 0, 1 or 2})."""
    sizes = [0, 0, 0]
    counts = {}
    for stem in stems:
        s = split[stem]
        sizes[s] += 1
        for c in labels[stem]:
            counts.setdefault(c, [0, 0, 0])[s] += 1
    total = sum(sizes)
    deviation = max(abs(n[s] - float(sizes[s]) * sum(n) / total)
                    for n in counts.values() for s in range(3))
    empty = sum(1 for n in counts.values() for s in range(3)
                if n[s] == 0 and sizes[s] * sum(n) >= total)
    return reference_labels.label_distribution(list(counts.values()), sizes), deviation, empty


def textbook(stems, labels, every_class, split_str, seed):
    """The textbook algorithm over the module's units (sorted names or
    sorted group keys), seeded as the module seeds its generator; its split
    and time."""
    if split_str is None:
        keys = list(stems)
    else:
        keys = [s.split(split_str)[0] for s in stems]
    unit_keys = sorted(set(keys))
    unit_of = dict((k, u) for u, k in enumerate(unit_keys))
    # Class ids as the module numbers them: every class named, by name.
    classes = sorted(set(c for s in stems for c in every_class[s]))
    class_id = dict((c, i) for i, c in enumerate(classes))
    started = time.time()
    counts = [{} for _ in unit_keys]
    images = [0] * len(unit_keys)
    for stem, key in zip(stems, keys):
        u = unit_of[key]
        images[u] += 1
        for c in labels[stem]:
            counts[u][class_id[c]] = counts[u].get(class_id[c], 0) + 1
    units = [sorted(c.items()) for c in counts]
    n = len(unit_keys)
    train_val = int(n * 0.9)
    val = int(train_val * 0.1)
    generator_seed = random.Random(seed).getrandbits(64)
    split = reference_stratify.stratify(units, (train_val - val, val, n - train_val), None,
                                        generator_seed, complete=False, images=images)
    elapsed = time.time() - started
    return dict((stem, split[unit_of[key]]) for stem, key in zip(stems, keys)), elapsed


def quality(options):
    import data.splitmaker as m
    corpora = [
        ('VOC-like', 'voc', per_file(reference_labels.voc_objects), 10000, None),
        ('VOC-like groups', 'voc-groups', in_groups(reference_labels.voc_objects), 10000, '_'),
        ('long tail', 'tail', per_file(reference_labels.long_tail_objects), 20000, None),
        ('long-tail groups', 'tail-groups', in_groups(reference_labels.long_tail_objects),
         20000, '_'),
    ]
    print('quality: mean of seeds 1 to 5; LD, the largest deviation of a class from its share '
          '(images), required cells left empty; time of the split alone for the textbook')
    print('%-17s %-10s %9s %10s %8s %9s' % ('corpus', 'split', 'LD', 'deviation', 'empty',
                                          'time s'))
    devnull = open(os.devnull, 'w')
    for title, name, pictures, count, split_str in corpora:
        data_dir = build_corpus(options.dir, name, pictures, count)
        notes = os.path.join(data_dir, 'dataset', 'Annotations')
        stems = sorted(os.path.splitext(n)[0] for n in os.listdir(notes))
        labels, every_class = {}, {}
        for s in stems:
            read = reference_labels.read_labels(os.path.join(notes, s + '.xml')) or {}
            labels[s] = [c for c, v in read.items() if v == 1]
            every_class[s] = list(read)
        rows = {'module': [], 'random': [], 'textbook': []}
        for seed in range(1, 6):
            saved, sys.stdout = sys.stdout, devnull
            started = time.time()
            m.make_data_files(data_dir, 0.9, 0.1, split_str, seed=seed, sort=True,
                              stratify=True)
            module_time = time.time() - started
            module = split_of_names(data_dir)
            m.make_data_files(data_dir, 0.9, 0.1, split_str, seed=seed, sort=True)
            sys.stdout = saved
            plain = split_of_names(data_dir)
            book, book_time = textbook(stems, labels, every_class, split_str, seed)
            rows['module'].append(measures(stems, labels, module) + (module_time,))
            rows['random'].append(measures(stems, labels, plain) + (None,))
            rows['textbook'].append(measures(stems, labels, book) + (book_time,))
        for method in ('module', 'textbook', 'random'):
            r = rows[method]
            mean = [sum(x[i] for x in r) / len(r) for i in range(3)]
            spent = '%9.3f' % (sum(x[3] for x in r) / len(r)) if r[0][3] is not None else \
                '%9s' % '-'
            print('%-17s %-10s %9.6f %10.1f %8.1f %s' % (title, method, mean[0], mean[1],
                                                        mean[2], spent))
        sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--sizes', default='100000,1000000')
    parser.add_argument('--dir', default='/dev/shm')
    parser.add_argument('--repeat', type=int, default=5)
    parser.add_argument('--python', default=','.join(
        p for p in ('/usr/bin/python3.11', '/usr/bin/python2.7') if os.path.exists(p)))
    parser.add_argument('--quality', action='store_true', help='the quality table instead')
    parser.add_argument('--packages', default='',
                        help='further builds whose stratified run to measure beside the '
                        'module, comma-separated package roots')
    options = parser.parse_args()
    if options.quality:
        quality(options)
    else:
        speed(options)


if __name__ == '__main__':
    main()
