"""The tables of bench/RESULTS.md from the outputs of bench/devices.sh:
what each fast path buys in each (file system, interpreter) cell, as the
time and the peak memory of the build with it off over those of the module
(the best of the runs it serves: module, sort=True, extend=True, per-file
and grouped), and the module beside an earlier revision's build.

    python3 bench/devices_table.py tmpfs=FILE ext4=FILE
"""
from __future__ import print_function

import collections
import sys

DEVICES = [('no-native-stems', '`SPLITMAKER_NATIVE_STEMS`'),
           ('no-chunked-writes', '`SPLITMAKER_CHUNKED_WRITES`'),
           ('no-identity-membership', '`SPLITMAKER_IDENTITY_MEMBERSHIP`'),
           ('no-native-keys', '`SPLITMAKER_NATIVE_KEYS`'),
           ('no-native-sort', '`SPLITMAKER_NATIVE_SORT`'),
           ('no-native-sample', '`SPLITMAKER_NATIVE_SAMPLE`'),
           ('no-native-listing', '`SPLITMAKER_NATIVE_LISTING` + `_READ_AHEAD`')]


def parse(path):
    """{(interpreter, mode, kind, build): (seconds, MiB)}"""
    cells = {}
    python = None
    for line in open(path):
        fields = line.split()
        if line.startswith('interpreter:'):
            python = fields[1].rstrip(',').rsplit('python', 1)[1]
        elif len(fields) == 8 and fields[0].isdigit():
            kind, _, build = fields[2].partition('@')
            cells[(python, fields[1], kind, build)] = (float(fields[3]), float(fields[6]))
    return cells


def main(args):
    runs = collections.OrderedDict(a.split('=', 1) for a in args)
    data = dict((fs, parse(path)) for fs, path in runs.items())
    columns = [(fs, py) for fs in runs for py in ('2.7', '3.11')]
    print('| switch | ' + ' | '.join('%s %s' % c for c in columns) + ' | kept |')
    print('|---|' + '---|' * len(columns) + '---|')
    for build, name in DEVICES:
        row, best = [], 0.0
        for fs, py in columns:
            cells = data[fs]
            time_gain = max_cell = None
            for (p, mode, kind, b), (t, m) in cells.items():
                if p != py or b != build:
                    continue
                t_on, m_on = cells[(p, mode, kind, '')]
                gain = max(t / t_on, m / m_on)
                if time_gain is None or gain > time_gain:
                    time_gain, max_cell = gain, (mode, kind, t / t_on, m / m_on)
            best = max(best, time_gain)
            row.append('%.2f / %.2f (%s %s)' % (max_cell[2], max_cell[3], max_cell[0],
                                                  max_cell[1]))
        print('| %s | %s | %s |' % (name, ' | '.join(row), 'yes' if best >= 1.10 else 'no'))
    print()
    print('| run | ' + ' | '.join('%s %s' % c for c in columns) + ' |')
    print('|---|' + '---|' * len(columns))
    for mode in ('per-file', 'grouped'):
        for kind in ('module', 'sort', 'extend'):
            row = []
            for fs, py in columns:
                t, m = data[fs][(py, mode, kind, '')]
                tb, mb = data[fs][(py, mode, kind, 'base')]
                row.append('%.3f / %.3f s, %.1f / %.1f MiB' % (t, tb, m, mb))
            print('| %s %s | %s |' % (mode, kind, ' | '.join(row)))


if __name__ == '__main__':
    main(sys.argv[1:])
