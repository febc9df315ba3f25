"""Benchmark of the split run: time and peak memory of the module beside
(a) the floor, a script that only lists the directory and draws the two
samples (in grouped mode from the list of unique group keys, which it makes
the cheapest plain way), (b) a plain linear Python rendering of the same algorithm, at the small
sizes (c) the quadratic rendering of bench/quadratic_split.py, and (d) the
kernel's own listing of the directory (a getdents64 loop through ctypes),
so that every figure reads as a multiple of the listing too.

Each figure is the median over fresh child processes; peak memory is the
child's maximum resident set size. Directories of empty files are built
once on /dev/shm (or the temporary directory) and reused.

    /usr/bin/python2.7 bench/bench.py [--sizes 10000,100000,1000000] [--repeat 5]
                                      [--python /usr/bin/python2.7,/usr/bin/python3.11]
                                      [--dir DIR] [--views 4] [--packages DIR,...]

With --duplicates near it runs bench/near_bench.py: pictures hashed a
second, beside Python references with PIL. With --duplicates exact it
measures the split that joins byte-identical images instead: on files of 30 to 200 KB (--sizes' last figure), the run
beside the same run without the option, beside reading every file's bytes
(the limit, with a thread a CPU and with one), and the second run, which
reads the hashes from its cache.

With --stratify it runs bench/stratify_bench.py: the split that reads labels
from generated VOC-like annotations beside the plain split and beside reading
every annotation's bytes in one Python thread (with --quality, the quality
table of the stratification beside a random split and the textbook algorithm).

--dir names where the trees are built: tmpfs (/dev/shm, the default) lists a
directory in creation order, a real disk (ext4) in hash order, which puts the
images of one group far apart; measure both.
"""
from __future__ import print_function

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CHILD = r'''
import os, random, resource, sys, time
sys.path.insert(0, %(root)r)
sys.path.insert(0, os.path.join(%(root)r, 'bench'))
variant, data_dir, split_str, groups = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
split_str = None if split_str == '-' else split_str
random.seed(1)
# A run of the module: "module", "sort" or "extend", each "@DIR" for the
# build whose package root is DIR.
kind, _, package = variant.partition('@')
if kind in ('plain', 'exact-first', 'exact-again'):
    # The duplicate benchmark's runs: without the option, with it and no
    # cache, with it and the cache of the run before.
    if package:
        sys.path.insert(0, package)
    import data.splitmaker as m
    cache = os.path.join(data_dir, 'ImageSets', 'Main', '.splitmaker-hashes')
    if kind == 'exact-first' and os.path.exists(cache):
        os.unlink(cache)
    options = {} if kind == 'plain' else {'duplicates': 'exact'}
    run = lambda: m.make_data_files(data_dir, 0.9, 0.1, split_str, **options)
elif kind in ('read', 'read-one'):
    # The limit: every file's bytes read, with a thread a CPU (reads release
    # the interpreter lock), or with one.
    from multiprocessing.pool import ThreadPool
    image_dir = os.path.join(data_dir, 'dataset', 'JPEGImages')
    def read(name):
        with open(os.path.join(image_dir, name), 'rb') as f:
            while f.read(1 << 20):
                pass
    def run():
        names = os.listdir(image_dir)
        if kind == 'read-one':
            for name in names:
                read(name)
        else:
            pool = ThreadPool(len(os.sched_getaffinity(0)) if hasattr(os, 'sched_getaffinity')
                              else 4)
            pool.map(read, names, chunksize=64)
            pool.close()
elif kind in ('module', 'sort', 'extend'):
    if package:
        sys.path.insert(0, package)
    import data.splitmaker as m
    # --sort, or --extend of the split the module's own run left (every image
    # kept).
    options = {'sort': {'sort': True}, 'extend': {'extend': True}}.get(kind, {})
    run = lambda: m.make_data_files(data_dir, 0.9, 0.1, split_str, **options)
elif variant == 'linear':
    sys.path.insert(0, os.path.join(%(root)r, 'tests'))
    import reference_split
    def run():
        console, files = reference_split.make_data_files(data_dir, 0.9, 0.1, split_str)
        out = os.path.join(data_dir, 'ImageSets', 'Main')
        if not os.path.isdir(out):
            os.makedirs(out)
        for line in console:
            print(line)
        for name, content in files.items():
            with open(os.path.join(out, name), 'wb') as f:
                f.write(content)
elif variant == 'listing':
    # The kernel's own listing of the image directory: a getdents64 loop
    # into a 1 MiB buffer, through ctypes, with nothing made of the entries.
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    getdents64 = {'x86_64': 217, 'aarch64': 61}[os.uname()[4]]
    def run():
        fd = os.open(os.path.join(data_dir, 'dataset', 'JPEGImages'), os.O_RDONLY | os.O_DIRECTORY)
        buffer = ctypes.create_string_buffer(1 << 20)
        while True:
            got = libc.syscall(getdents64, fd, buffer, len(buffer))
            if got < 0:
                raise OSError(ctypes.get_errno(), 'getdents64')
            if got == 0:
                break
        os.close(fd)
elif variant == 'quadratic':
    import quadratic_split
    run = lambda: quadratic_split.make_data_files(data_dir, 0.9, 0.1, split_str)
else:
    def run():
        files_all = os.listdir(os.path.join(data_dir, 'dataset', 'JPEGImages'))
        # The grouped samples draw from the unique group keys: making that
        # list is part of the floor of any grouped split.
        population = files_all if split_str is None else list(set(
            f.split(split_str)[0] for f in files_all))
        first = random.sample(population, int(len(population) * 0.9))
        random.sample(first, int(len(first) * 0.1))
start = time.time()
run()
elapsed = time.time() - start
# The high-water mark of this process's own memory: ru_maxrss would carry
# over the bench's own, which the kernel keeps across the exec.
with open('/proc/self/status') as status:
    peak = [int(line.split()[1]) for line in status if line.startswith('VmHWM:')][0]
sys.stderr.write('%%r %%r\n' %% (elapsed, peak))
'''


def build_tree(base, size, views):
    data_dir = os.path.join(base, 'splitmaker-bench-%d-%d' % (size, views))
    image_dir = os.path.join(data_dir, 'dataset', 'JPEGImages')
    if os.path.isdir(image_dir) and len(os.listdir(image_dir)) == size:
        return data_dir
    shutil.rmtree(data_dir, True)
    os.makedirs(image_dir)
    for i in range(size):
        fd = os.open(os.path.join(image_dir, 'scene%07d_view%d.jpg' % (i // views, i % views)),
                     os.O_CREAT | os.O_WRONLY, 0o644)
        os.close(fd)
    return data_dir


def build_image_tree(base, count, seed=7):
    """`count` files of 30 to 200 KB, 2 to a group, of distinct bytes but
    for one in a hundred, a copy of an earlier one."""
    data_dir = os.path.join(base, 'splitmaker-bench-duplicates-%d' % count)
    image_dir = os.path.join(data_dir, 'dataset', 'JPEGImages')
    if os.path.isdir(image_dir) and len(os.listdir(image_dir)) == count:
        return data_dir
    shutil.rmtree(data_dir, True)
    os.makedirs(image_dir)
    rng = random.Random(seed)
    pool = os.urandom(200 * 1024)
    made = []
    for i in range(count):
        if made and rng.random() < 0.01:
            content = made[rng.randrange(len(made))]
        else:
            size = rng.randint(30 * 1024, 200 * 1024)
            start = rng.randrange(len(pool) - size + 16)
            content = (b'%016d' % i) + pool[start:start + size - 16]
            if len(made) < 2000:
                made.append(content)
        with open(os.path.join(image_dir, 'img%06d_%d.jpg' % (i // 2, i % 2)), 'wb') as f:
            f.write(content)
    return data_dir


def report_duplicates(python, options):
    """The split with duplicates='exact' beside the same run without it,
    beside reading every file's bytes, and its second run through the cache;
    medians and ranges of interleaved rounds, warm page cache."""
    count = int(options.sizes.split(',')[-1])
    data_dir = build_image_tree(options.dir, count)
    print('interpreter: %s, %d files of 30-200 KB in %s' % (python, count, options.dir))
    variants = ['read', 'read-one', 'plain', 'exact-first', 'exact-again']
    for p in [p for p in options.packages.split(',') if p]:
        variants += ['plain@' + p, 'exact-first@' + p, 'exact-again@' + p]
    run_once(python, 'read', data_dir, '_', 0)  # the page cache warmed
    samples = dict((v, []) for v in variants)
    # The scan's own stage that finds the hashes, from SPLITMAKER_SCAN_TIMES.
    hashing = dict((v, []) for v in variants)
    for _ in range(options.repeat):
        for variant in variants:
            stages = []
            samples[variant].append(run_once(python, variant, data_dir, '_', 0, stages)[0])
            if stages:
                hashing[variant].append(float(stages[0].split('hashes ')[1].split()[0]))
    median = lambda xs: sorted(xs)[len(xs) // 2]
    # The limit: the faster way of reading the bytes.
    read = min(median(samples['read']), median(samples['read-one']))
    print('%-24s %9s %17s %9s' % ('variant', 'time s', 'range', 'x read'))
    for variant in variants:
        times = samples[variant]
        print('%-24s %9.3f %8.3f-%8.3f %9.2f' % (variant, median(times), min(times), max(times),
                                                 median(times) / read))
    for at in [''] + ['@' + p for p in options.packages.split(',') if p]:
        plain = median(samples['plain' + at])
        first = median(samples['exact-first' + at]) - plain
        again = median(samples['exact-again' + at]) - plain
        print('duplicates%s: %.3f s over the run without them, %.3f s through the cache: %.1fx' %
              (at, first, again, first / again if again > 0 else float('inf')))
        hashed, cached = (median(hashing['exact-first' + at]), median(hashing['exact-again' + at]))
        print('hashing%s: %.4f s (range %.4f-%.4f), through the cache %.4f s (range %.4f-%.4f): '
              '%.1fx' % (at, hashed, min(hashing['exact-first' + at]),
                         max(hashing['exact-first' + at]), cached,
                         min(hashing['exact-again' + at]), max(hashing['exact-again' + at]),
                         hashed / cached if cached > 0 else float('inf')))


def run_once(python, variant, data_dir, split_str, groups, stages=None):
    """Time and peak memory of one child; `stages`, when given, receives
    the scan's lines on its stages."""
    code = CHILD % {'root': ROOT}
    env = dict(os.environ)
    if stages is not None:
        env['SPLITMAKER_SCAN_TIMES'] = '1'
    with open(os.devnull, 'w') as devnull:
        proc = subprocess.Popen([python, '-c', code, variant, data_dir, split_str or '-',
                                 str(groups)], stdout=devnull, stderr=subprocess.PIPE, env=env)
        _, err = proc.communicate()
    if proc.returncode != 0:
        raise SystemExit('%s failed:\n%s' % (variant, err.decode('utf-8', 'replace')))
    if stages is not None:
        stages.extend(l for l in err.decode('ascii').splitlines() if l.startswith('scan: '))
    elapsed, peak = err.decode('ascii').split()[-2:]
    return float(elapsed), int(peak) / 1024.0


def measure(python, variants, data_dir, split_str, groups, repeat):
    """Median time and peak memory of each variant; the variants take turns,
    so that a slow spell of the machine falls on all of them alike."""
    samples = dict((v, []) for v in variants)
    for _ in range(repeat):
        for variant in variants:
            samples[variant].append(run_once(python, variant, data_dir, split_str, groups))
    median = lambda xs: sorted(xs)[len(xs) // 2]
    return dict((v, (median([t for t, _ in runs]), median([m for _, m in runs])))
                for v, runs in samples.items())


def main():
    parser = argparse.ArgumentParser(description='split run benchmark')
    parser.add_argument('--sizes', default='10000,30000,100000,1000000')
    parser.add_argument('--repeat', type=int, default=5)
    interpreters = [p for p in ('/usr/bin/python2.7', '/usr/bin/python3.11') if os.path.exists(p)]
    parser.add_argument('--python', default=','.join(interpreters) or sys.executable,
                        help='interpreters to measure, comma-separated; each against its own floor')
    parser.add_argument('--dir', default='/dev/shm' if os.path.isdir('/dev/shm')
                        else tempfile.gettempdir())
    parser.add_argument('--quadratic-max', type=int, default=30000)
    parser.add_argument('--views', type=int, default=4, help='images per group')
    parser.add_argument('--packages', default='',
                        help='further builds to measure beside the module, comma-separated '
                        'directories that hold a data package (a build with '
                        '-DSPLITMAKER_INTO_SOURCE_DATA=OFF has one in its package/)')
    parser.add_argument('--no-linear', action='store_true',
                        help='leave out the plain linear rendering')
    parser.add_argument('--options', action='store_true',
                        help='also the module (and each further build) with sort=True, and '
                        'with extend=True')
    parser.add_argument('--duplicates', choices=['exact', 'near'],
                        help='measure the split with duplicates joined instead, on files of '
                        'VOC-like sizes (the last of --sizes files); near: the rates of '
                        'hashing pictures, by bench/near_bench.py')
    parser.add_argument('--stratify', action='store_true',
                        help='measure the split that reads labels instead: bench/stratify_bench.py '
                        '(the stratified run beside the plain run and the reading of every '
                        'annotation; with --quality, the quality table)')
    parser.add_argument('--quality', action='store_true', help='with --stratify: the quality table')
    options = parser.parse_args()
    if options.stratify:
        sys.exit(subprocess.call([
            '/usr/bin/python3.11' if os.path.exists('/usr/bin/python3.11') else sys.executable,
            os.path.join(ROOT, 'bench', 'stratify_bench.py'), '--dir', options.dir, '--repeat',
            str(options.repeat), '--python', options.python] +
            (['--quality'] if options.quality else ['--sizes', options.sizes])))
    if options.duplicates == 'near':
        # Pictures and Python references need PIL and numpy: CPython 3 only.
        sys.exit(subprocess.call([
            '/usr/bin/python3.11' if os.path.exists('/usr/bin/python3.11') else sys.executable,
            os.path.join(ROOT, 'bench', 'near_bench.py'), '--count',
            options.sizes.split(',')[-1], '--dir', options.dir, '--repeat',
            str(options.repeat)]))

    for python in options.python.split(','):
        if options.duplicates:
            report_duplicates(python, options)
        else:
            report(python, options)


def report(python, options):
    print('interpreter: %s, %d images per group' % (python, options.views))
    print('%-9s %-8s %-10s %9s %9s %9s %10s %10s' % ('images', 'mode', 'variant', 'time s',
                                                      'x floor', 'x listing', 'peak MiB',
                                                      'x floor'))
    for size in [int(s) for s in options.sizes.split(',')]:
        data_dir = build_tree(options.dir, size, options.views)
        groups = (size + options.views - 1) // options.views
        for mode, split_str in (('per-file', None), ('grouped', '_')):
            packages = [p for p in options.packages.split(',') if p]
            kinds = ['module'] + (['sort', 'extend'] if options.options else [])
            variants = ['floor', 'listing'] + [k + at for at in [''] + ['@' + p for p in packages]
                                    for k in kinds]
            if not options.no_linear:
                variants.append('linear')
            if size <= options.quadratic_max:
                variants.append('quadratic')
            results = measure(python, variants, data_dir, split_str, groups, options.repeat)
            floor_time, floor_peak = results['floor']
            listing_time = results['listing'][0]
            for variant in variants:
                t, peak = results[variant]
                # A build is named by its directory ("/tmp/no-stems/package":
                # no-stems).
                kind, _, package = variant.partition('@')
                name = os.path.basename(package.rstrip('/'))
                if name == 'package':
                    name = os.path.basename(os.path.dirname(package.rstrip('/')))
                label = kind + ('@' + name if package else '')
                print('%-9d %-8s %-10s %9.3f %9.2f %9.2f %10.1f %10.2f' % (
                    size, mode, label, t, t / floor_time, t / listing_time, peak,
                    peak / floor_peak))
            sys.stdout.flush()


if __name__ == '__main__':
    main()
