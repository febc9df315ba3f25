"""Benchmark of what a run tells its user: at each of --sizes empty images
(four views a group, as bench/bench.py makes them), the library's split
plain, with warnings=True, and with dry_run=True and warnings=True (as the
programs run it), and the program itself (splitmaker3, warnings always, with
and without --dry-run), each in a fresh child process, in interleaved
rounds; medians, and each as a ratio of the plain split.

    /usr/bin/python3.11 bench/told_bench.py [--sizes 1000000] [--dir /dev/shm]
        [--repeat 5] [--program build/splitmaker3] [--split_str _]
"""
from __future__ import print_function

import argparse
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'bench'))
import bench  # noqa: E402

CHILD = r'''
import io, sys, time, warnings
sys.path.insert(0, %(root)r)
import data.splitmaker as m
data_dir, split_str, keyword = sys.argv[1], sys.argv[2], sys.argv[3]
split_str = None if split_str == '-' else split_str
options = {} if keyword == '-' else dict((k, True) for k in keyword.split(','))
warnings.simplefilter('ignore')
shown, sys.stdout = sys.stdout, io.StringIO() if sys.version_info[0] > 2 else sys.stdout
start = time.time()
m.make_data_files(data_dir, 0.9, 0.1, split_str, seed=1, **options)
took = time.time() - start
sys.stdout = shown
print(took)
'''


def library_run(data_dir, split_str, keyword):
    out = subprocess.check_output([sys.executable, '-c', CHILD % {'root': ROOT}, data_dir,
                                   split_str or '-', keyword], stderr=subprocess.STDOUT)
    return float(out.decode().split()[-1])


def program_run(program, data_dir, split_str, dry):
    command = [program, '--data_dir', data_dir, '--seed', '1', '--quiet']
    if split_str:
        command += ['--split_str', split_str]
    if dry:
        command.append('--dry-run')
    start = time.time()
    subprocess.check_call(command, stderr=open(os.devnull, 'w'))
    return time.time() - start


def main():
    parser = argparse.ArgumentParser(description='what a run tells its user')
    parser.add_argument('--sizes', default='1000000')
    parser.add_argument('--dir', default='/dev/shm' if os.path.isdir('/dev/shm') else None)
    parser.add_argument('--repeat', type=int, default=5)
    parser.add_argument('--program', default=os.path.join(ROOT, 'build', 'splitmaker3'))
    parser.add_argument('--split_str', default='_')
    options = parser.parse_args()
    variants = [
        ('library', lambda d: library_run(d, options.split_str, '-')),
        ('library warnings', lambda d: library_run(d, options.split_str, 'warnings')),
        ('library dry run', lambda d: library_run(d, options.split_str, 'dry_run,warnings')),
        ('program', lambda d: program_run(options.program, d, options.split_str, False)),
        ('program dry run', lambda d: program_run(options.program, d, options.split_str, True)),
    ]
    print('interpreter: %s, split_str %r, medians of %d interleaved rounds' %
          (sys.executable, options.split_str, options.repeat))
    print('%-9s %-18s %8s %9s' % ('images', 'run', 'time s', 'x library'))
    for size in [int(s) for s in options.sizes.split(',')]:
        data_dir = bench.build_tree(options.dir, size, 4)
        times = dict((name, []) for name, _ in variants)
        for _ in range(options.repeat):
            for name, run in variants:
                times[name].append(run(data_dir))
        median = dict((name, sorted(t)[len(t) // 2]) for name, t in times.items())
        for name, _ in variants:
            print('%-9d %-18s %8.3f %9.2f' % (size, name, median[name],
                                              median[name] / median['library']))


if __name__ == '__main__':
    main()
