#!/usr/bin/env python3
"""Plants faults in the sources one at a time and runs the suite on each.

The faults are drawn at random, from a seed, among the small edits that a
slip of the hand makes: a comparison turned (< and <=, == and !=), && for ||,
a negation dropped, a number off by one, true for false, a statement or a
check left out. Each fault is planted in a copy of the project (a git
worktree of HEAD, so that the checkout is never touched), built, and tested
with the plain build's whole suite; a fault that does not build is drawn
again. A fault the plain build's suite lets pass is tested again in a build
for each further interpreter given with --python (as the test command runs
the suite under every CPython 3 that pyenv holds), so that code compiled
only for other versions is tested where it runs, and with --sanitize in the
build with AddressSanitizer and UndefinedBehaviorSanitizer, which the test
command runs the suite in too. The report lists each
fault, whether a test caught it (the first failing test, and where), and
the catch rate.

    scripts/plant_faults.py --seed 7 --count 40 --work /tmp/faults \
        [--python ~/.pyenv/versions/3.12.1/bin/python3.12 ...] [--sanitize]
"""
from __future__ import print_function

import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# (pattern, replacement) pairs; each match of a pattern on a code line is a
# place a fault may be planted.
CPP_EDITS = [
    (r' < ', ' <= '), (r' <= ', ' < '), (r' > ', ' >= '), (r' >= ', ' > '),
    (r' == ', ' != '), (r' != ', ' == '),
    (r' && ', ' || '), (r' \|\| ', ' && '),
    (r'\(!(?=[\w(])', '('), (r'(?<=[ (])!(?=[\w(])', ''),
    (r'\btrue\b', 'false'), (r'\bfalse\b', 'true'),
    (r'(?<![\w.])1(?![\w.])', '0'), (r'(?<![\w.])0(?![\w.x])', '1'),
    (r'(?<![\w.])([2-9]|[1-9]\d+)(?![\w.])', None),  # n -> n + 1
    (r' \+ 1\b', ''), (r' - 1\b', ''), (r'\+\+', '--'),
]
PY_EDITS = [
    (r' < ', ' <= '), (r' <= ', ' < '), (r' > ', ' >= '), (r' >= ', ' > '),
    (r' == ', ' != '), (r' != ', ' == '),
    (r' and ', ' or '), (r' or ', ' and '), (r'\bnot ', ''),
    (r'\bTrue\b', 'False'), (r'\bFalse\b', 'True'),
    (r'(?<![\w.])1(?![\w.])', '0'), (r'(?<![\w.])0(?![\w.x])', '1'),
    (r' \+ 1\b', ''), (r' - 1\b', ''),
]
# Whole statements that may be left out: a check, a call, an assignment.
CPP_STATEMENT = re.compile(r'^\s+(if \(.*\) (return|continue|break)\b.*;|[\w.>\-:]+\(.*\);|'
                           r'[\w.>\-\[\]*]+ (=|\+=|-=|\|=) .*;|\+\+\w+;|--\w+;)\s*$')
PY_STATEMENT = re.compile(r'^\s+(if .*: (return|continue|break)\b.*|[\w.]+\(.*\)|'
                          r'[\w.\[\]]+ (=|\+=|-=) .*)\s*$')


def code_lines(path):
    """The lines of a source a fault may change: not comments, not the
    preprocessor's, not text in quotes, not static checks."""
    with open(path) as f:
        lines = f.read().split('\n')
    python = path.endswith('.py')
    in_doc = False
    for number, line in enumerate(lines):
        stripped = line.strip()
        if python and stripped.count('"""') % 2 == 1:
            in_doc = not in_doc
            continue
        if in_doc or not stripped:
            continue
        if python and stripped.startswith(('#', 'import ', 'from ', 'def ', 'class ', '@')):
            continue
        if not python and stripped.startswith(('//', '#', '*', '/*', 'static_assert',
                                               'template', 'namespace', 'using ')):
            continue
        yield number, line


def without_quotes(line):
    """The line with text in quotes and comments blanked out, of its length."""
    out, quote, i = [], None, 0
    while i < len(line):
        c = line[i]
        if quote:
            if c == '\\':
                out.append('  ')
                i += 2
                continue
            if c == quote:
                quote = None
            out.append(' ')
        elif c in '"\'':
            quote = c
            out.append(' ')
        elif line.startswith('//', i) or (c == '#' and i > 0 and line[i - 1] == ' '):
            out.append(' ' * (len(line) - i))
            break
        else:
            out.append(c)
        i += 1
    return ''.join(out)[:len(line)]


def places(path):
    """Every fault that may be planted in `path`: (line number, new line)."""
    python = path.endswith('.py')
    edits = PY_EDITS if python else CPP_EDITS
    statement = PY_STATEMENT if python else CPP_STATEMENT
    found = []
    for number, line in code_lines(path):
        bare = without_quotes(line)
        for pattern, replacement in edits:
            for match in re.finditer(pattern, bare):
                new = str(int(match.group(0)) + 1) if replacement is None else replacement
                found.append((number, line[:match.start()] + new + line[match.end():]))
        if statement.match(bare) and not bare.rstrip().endswith(('{', ',', '(')):
            indent = line[:len(line) - len(line.lstrip())]
            found.append((number, indent + ('pass' if python else ';')))
    return found


def sources():
    for directory, suffixes in (('src', ('.cpp', '.h')), ('tools', ('.py',))):
        for name in sorted(os.listdir(os.path.join(ROOT, directory))):
            if name.endswith(suffixes) and name != 'version.h':
                yield os.path.join(directory, name)


def run(command, cwd, log, timeout=None):
    with open(log, 'w') as f:
        try:
            return subprocess.call(command, cwd=cwd, stdout=f, stderr=subprocess.STDOUT,
                                   timeout=timeout)
        except subprocess.TimeoutExpired:
            return -1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--seed', type=int, required=True)
    parser.add_argument('--count', type=int, default=40)
    parser.add_argument('--work', required=True, help='a directory for the worktree and logs')
    parser.add_argument('--jobs', type=int, default=os.cpu_count())
    parser.add_argument('--python', action='append', default=[],
                        help='a further interpreter whose build tests what the plain one lets '
                        'pass')
    parser.add_argument('--sanitize', action='store_true',
                        help='test what the others let pass in the sanitizers\' build too')
    args = parser.parse_args()

    tree = os.path.join(args.work, 'tree')
    logs = os.path.join(args.work, 'logs')
    if os.path.exists(tree):
        subprocess.call(['git', 'worktree', 'remove', '--force', tree], cwd=ROOT)
    os.makedirs(logs, exist_ok=True)
    subprocess.check_call(['git', 'worktree', 'add', '--detach', '-q', tree, 'HEAD'], cwd=ROOT)
    build = os.path.join(tree, 'build')
    subprocess.check_call(['cmake', '-S', tree, '-B', build, '-DCMAKE_BUILD_TYPE=RelWithDebInfo'],
                          stdout=subprocess.DEVNULL)
    if run(['cmake', '--build', build, '-j', str(args.jobs)], tree,
           os.path.join(logs, 'build.log')) != 0:
        sys.exit('the unchanged tree does not build: see %s/build.log' % logs)
    further = []  # (name, build directory)
    # Each further build puts its package in its own directory: the plain
    # build's, in the tree, stays what its suite tests.
    configurations = [('py' + os.path.basename(os.path.dirname(os.path.dirname(python))),
                       ['-DSPLITMAKER_PYTHON=' + python]) for python in args.python]
    if args.sanitize:
        configurations.append(('asan', ['-DSPLITMAKER_SANITIZE=ON']))
    for name, options in configurations:
        directory = os.path.join(tree, 'build-' + name)
        subprocess.check_call(['cmake', '-S', tree, '-B', directory,
                               '-DCMAKE_BUILD_TYPE=RelWithDebInfo',
                               '-DSPLITMAKER_INTO_SOURCE_DATA=OFF'] + options,
                              stdout=subprocess.DEVNULL)
        if run(['cmake', '--build', directory, '-j', str(args.jobs)], tree,
               os.path.join(logs, 'build-%s.log' % name)) != 0:
            sys.exit('the unchanged tree does not build for %s' % name)
        further.append((name, directory))

    candidates = [(path, place) for path in sources() for place in places(os.path.join(tree, path))]
    rng = random.Random(args.seed)
    rng.shuffle(candidates)
    print('%d places to plant a fault; seed %d' % (len(candidates), args.seed))
    caught = tried = 0
    for path, (number, new_line) in candidates:
        if tried == args.count:
            break
        source = os.path.join(tree, path)
        with open(source) as f:
            original = f.read()
        lines = original.split('\n')
        old_line = lines[number]
        lines[number] = new_line
        with open(source, 'w') as f:
            f.write('\n'.join(lines))
        try:
            tag = '%s:%d' % (path, number + 1)
            log = os.path.join(logs, '%03d' % (tried + 1))
            if run(['cmake', '--build', build, '-j', str(args.jobs)], tree, log + '.build') != 0:
                continue
            tried += 1
            start = time.time()
            rc = run(['ctest', '--test-dir', build, '-j', str(args.jobs), '--stop-on-failure'],
                     tree, log + '.test')
            with open(log + '.test') as f:
                failed = [line.split()[3] for line in f
                          if re.search(r'\*\*\*|\bFailed\b', line) and 'Test #' in line]
            for name, directory in further if rc == 0 else []:
                if run(['cmake', '--build', directory, '-j', str(args.jobs)], tree,
                       log + '.build-' + name) != 0:
                    continue
                rc = run(['ctest', '--test-dir', directory, '-j', str(args.jobs),
                          '--stop-on-failure'], tree, log + '.test-' + name)
                if rc != 0:
                    failed = ['a test under %s' % name]
                    with open(log + '.test-' + name) as f:
                        failed = ['%s in %s' % (line.split()[3], name) for line in f
                                  if re.search(r'\*\*\*|\bFailed\b', line) and
                                  'Test #' in line] or failed
                    break
            caught += rc != 0
            print('%3d %-8s %-34s %5.0fs  %s\n      - %s\n      + %s' % (
                tried, 'caught' if rc != 0 else 'SURVIVED', tag, time.time() - start,
                failed[0] if failed else '', old_line.strip(), new_line.strip()))
            sys.stdout.flush()
        finally:
            with open(source, 'w') as f:
                f.write(original)
    # The tree built as it was, for the next use of the worktree.
    run(['cmake', '--build', build, '-j', str(args.jobs)], tree, os.path.join(logs, 'build.log'))
    print('caught %d of %d (%.0f%%)' % (caught, tried, 100.0 * caught / max(tried, 1)))


if __name__ == '__main__':
    main()
