"""Reference-leak check of the four functions, for a debug interpreter.

Each case (a good call, a misuse, a failure) runs in rounds, in the manner
of CPython's own refleak hunting: warm-up rounds fill whatever caches the
calls touch, then in each tracked round the total reference count is taken
before and after, around gc.collect(). A case leaks when every tracked round
grows the count. The check first proves that it can fail, on a deliberately
leaking case, and that it passes a case that leaks nothing.

    python2.7-dbg -m tests.leak_check
"""
from __future__ import print_function

import ctypes
import gc
import os
import shutil
import subprocess
import sys
import tempfile

from tests import support
from tests.support import splitmaker
from tests.test_binding import MISUSE, NON_STRING_KEYS

WARMUP_ROUNDS = 4
TRACKED_ROUNDS = 6
CALLS_PER_ROUND = 3
PY3 = support.PY3


class Sink(object):
    """A console that forgets what it is told."""

    def write(self, text):
        pass

    def flush(self):
        pass


class RaisingConsole(Sink):
    def write(self, text):
        raise IOError('console gone')


def clear_exception():
    if not PY3:
        sys.exc_clear()


def expecting(expected, call):
    """A case that must raise `expected`."""
    def case():
        try:
            call()
        except expected:
            pass
        else:
            raise AssertionError('%r did not raise %r' % (call, expected))
        finally:
            clear_exception()
    return case


class Rebound(object):
    """Runs a call with a module global (or sys attribute) replaced by what
    `make` returns, made anew for each call (None: removed)."""

    def __init__(self, owner, name, make, call):
        self.owner, self.name, self.make, self.call = owner, name, make, call

    def __call__(self):
        value = self.make()
        with support.Swap(self.owner, self.name, support.MISSING if value is None else value):
            self.call()


def initialize_again():
    """Runs the module's initialization once more in this interpreter, as an
    embedding program may; the previous one's objects are released."""
    library = ctypes.PyDLL(splitmaker.__file__)
    if PY3:
        init = library.PyInit_splitmaker
        init.restype = ctypes.py_object
    else:
        init = library.initsplitmaker
        init.restype = None
    init()


def count_growth(case):
    """The reference count growth of each tracked round."""
    growth = [0] * TRACKED_ROUNDS  # preallocated: appending would itself grow the count
    for round_number in range(WARMUP_ROUNDS + TRACKED_ROUNDS):
        gc.collect()
        before = sys.gettotalrefcount()
        for _ in range(CALLS_PER_ROUND):
            case()
        gc.collect()
        after = sys.gettotalrefcount()
        if round_number >= WARMUP_ROUNDS:
            growth[round_number - WARMUP_ROUNDS] = after - before
    return growth


def leaks(growth):
    return all(g > 0 for g in growth)


def build_cases(tmp):
    def tree(name, names):
        root = os.path.join(tmp, name)
        image_dir = os.path.join(root, 'dataset', 'JPEGImages')
        os.makedirs(image_dir)
        for n in names:
            open(os.path.join(image_dir, n), 'w').close()
        return root

    names = ['s%02d_%d.jpg' % (i // 3, i) for i in range(30)]
    good = tree('good', names)
    split = lambda *args: (lambda: splitmaker.make_data_files(*args))
    with_console = lambda call: Rebound(sys, 'stdout', Sink, call)
    bad_names = tree('bad', names + ['line\nbreak.jpg'])
    no_images = os.path.join(tmp, 'no-images')
    os.makedirs(no_images)
    file_as_dir = tree('file-as-dir', names)
    os.makedirs(os.path.join(file_as_dir, 'ImageSets'))
    open(os.path.join(file_as_dir, 'ImageSets', 'Main'), 'w').close()
    dir_as_list = tree('dir-as-list', names)
    os.makedirs(os.path.join(dir_as_list, 'ImageSets', 'Main', 'train.txt'))
    trim_path = os.path.join(tmp, 'trim.txt')
    duplicates = os.path.join(tmp, 'duplicates')
    os.makedirs(duplicates)
    for i in range(12):
        with open(os.path.join(duplicates, '%d.jpg' % i), 'wb') as f:
            f.write(b'picture %d' % (i % 5))

    # A tree whose images hold duplicates across groups, and one split of
    # it to extend.
    copies = tree('copies', names)
    for i, n in enumerate(names):
        with open(os.path.join(copies, 'dataset', 'JPEGImages', n), 'wb') as f:
            f.write(b'picture %d' % (i % 11))

    # A tree with annotations: labels of a few classes, one image without,
    # and a tree whose one annotation is broken.
    labelled = tree('labelled', names)
    notes = os.path.join(labelled, 'dataset', 'Annotations')
    os.makedirs(notes)
    for i, n in enumerate(names[1:]):
        with open(os.path.join(notes, os.path.splitext(n)[0] + '.xml'), 'wb') as f:
            f.write(b'<annotation><object><name>c%d</name><difficult>%d</difficult></object>'
                    b'<object><name>d</name></object></annotation>' % (i % 4, i % 5 == 0))
    broken = tree('broken-labels', names)
    os.makedirs(os.path.join(broken, 'dataset', 'Annotations'))
    with open(os.path.join(broken, 'dataset', 'Annotations', 's00_1.xml'), 'wb') as f:
        f.write(b'<!DOCTYPE a [<!ENTITY x "y">]><annotation>&x;</annotation>')

    # Pictures for near duplicates, from the suite's picture maker where the
    # build has one.
    maker = os.environ.get('SPLITMAKER_IMAGE_MAKER')
    pictures = tree('pictures', [])
    picture_dir = os.path.join(pictures, 'dataset', 'JPEGImages')
    if maker:
        for seed in range(6):
            for size, kind in (('320 240', 'jpg'), ('160 120', 'jpg'), ('320 240', 'png')):
                subprocess.check_call([maker, os.path.join(picture_dir, '%d_%s.%s' % (
                    seed, size.split()[0], kind)), str(seed)] + size.split() + [kind, '80', '0'])
        with open(os.path.join(picture_dir, 'broken.jpg'), 'wb') as f:
            f.write(b'\xff\xd8\xff broken')
    picture_paths = [os.path.join(picture_dir, n) for n in sorted(os.listdir(picture_dir))]

    def trim_good():
        with open(trim_path, 'wb') as f:
            f.write(b'a\nb\n')
        splitmaker.remove_lastline_blank(trim_path)

    def parse_good():
        saved = sys.argv
        sys.argv = ['splitmaker', '--split_str', '_', '--train_percent', '0.5']
        try:
            splitmaker.parse_args()
        finally:
            sys.argv = saved

    def failing_trim(path):
        raise IOError('trim refused')

    cases = [
        ('per-file split', with_console(split(good, 0.9, 0.1, None))),
        ('grouped split', with_console(split(good, 0.7, 0.3, '_'))),
        ('unicode data directory', with_console(split(good.decode('ascii') if not PY3
                                                      else good, 0.9, 0.1, '_'))),
        ('seeded and sorted, per-file', with_console(
            lambda: splitmaker.make_data_files(good, 0.9, 0.1, None, seed=3, sort=True))),
        ('seeded and sorted, grouped', with_console(
            lambda: splitmaker.make_data_files(good, 0.7, 0.3, '_', sort=True, seed=4))),
        ('sorted, not native text', with_console(
            lambda: splitmaker.make_data_files(good.decode('ascii') if not PY3 else good, 0.7,
                                               0.3, '_', sort=True))),
        ('extended, per-file', with_console(
            lambda: splitmaker.make_data_files(good, 0.9, 0.1, None, extend=True))),
        ('extended, grouped', with_console(
            lambda: splitmaker.make_data_files(good, 0.7, 0.3, '_', extend=True, sort=True))),
        ('a seed random.seed refuses', expecting(TypeError, with_console(
            lambda: splitmaker.make_data_files(good, 0.9, 0.1, None, seed=[1])))),
        ('trim', trim_good),
        ('parse_args', parse_good),
        ('duplicates found', lambda: splitmaker.find_duplicates(duplicates)),
        ('split with duplicates, per-file', with_console(
            lambda: splitmaker.make_data_files(copies, 0.7, 0.3, None, duplicates='exact'))),
        ('split with duplicates, grouped and sorted', with_console(
            lambda: splitmaker.make_data_files(copies, 0.7, 0.3, '_', duplicates='exact',
                                               sort=True, jobs=2))),
        ('split with duplicates, extended', with_console(
            lambda: splitmaker.make_data_files(copies, 0.7, 0.3, '_', duplicates='exact',
                                               extend=True))),
        ('stratified, per-file, with class lists', with_console(
            lambda: splitmaker.make_data_files(labelled, 0.7, 0.3, None, stratify=True,
                                               class_lists=True, seed=1))),
        ('stratified, per-file, extended', with_console(
            lambda: splitmaker.make_data_files(labelled, 0.7, 0.3, None, stratify=True,
                                               extend=True, jobs=2))),
        ('stratified, grouped', with_console(
            lambda: splitmaker.make_data_files(labelled, 0.7, 0.3, '_', stratify=True,
                                               seed=2))),
        ('class lists of a plain split', with_console(
            lambda: splitmaker.make_data_files(labelled, 0.7, 0.3, None, class_lists=True))),
        ('a broken annotation', expecting(ValueError, with_console(
            lambda: splitmaker.make_data_files(broken, 0.7, 0.3, None, stratify=True)))),
        ('no annotations', expecting(ValueError, with_console(
            lambda: splitmaker.make_data_files(good, 0.7, 0.3, None, stratify=True)))),
        ('split with duplicates refused', expecting(ValueError, with_console(
            lambda: splitmaker.make_data_files(copies, 0.7, 0.3, '_', duplicates='similar')))),
        ('duplicates with a bad jobs', expecting(ValueError, lambda: splitmaker.find_duplicates(
            duplicates, jobs=0))),
        ('duplicates with a bad distance', expecting(ValueError, lambda: splitmaker.find_duplicates(
            duplicates, near=True, max_distance=40))),
    ]
    if maker:
        cases += [
            ('near duplicates found', lambda: splitmaker.find_duplicates(picture_dir, near=True)),
            ('split with near duplicates', with_console(
                lambda: splitmaker.make_data_files(pictures, 0.7, 0.3, '_', duplicates='near',
                                                   max_distance=8))),
            ('pictures hashed', lambda: splitmaker.hash_images(picture_paths, jobs=2)),
            ('hashes written', lambda: splitmaker.write_hashes(
                pictures, [r for r in splitmaker.hash_images(picture_paths) if r])),
            ('hashes refused', expecting(ValueError, lambda: splitmaker.write_hashes(
                pictures, [('a', 1)]))),
            ('near duplicates in detail', lambda: splitmaker.find_duplicates(
                picture_dir, near=True, details=True)),
            ('records of the earlier version written', lambda: splitmaker.write_hashes(
                pictures, [r[:7] for r in splitmaker.hash_images(picture_paths) if r])),
            ('a signature that is not its hash refused', expecting(
                ValueError, lambda: splitmaker.write_hashes(pictures, [
                    r[:6] + (r[6] ^ 3, r[7]) for r in splitmaker.hash_images(picture_paths)
                    if r and r[7]]))),
        ]
    cases += [
        ('duplicates of a missing directory', expecting(EnvironmentError, lambda: splitmaker.find_duplicates(
            os.path.join(tmp, 'missing')))),
        ('trim of a missing file', expecting(IOError, lambda: splitmaker.remove_lastline_blank(
            os.path.join(tmp, 'missing')))),
        ('train_percent above 1', expecting(ValueError, with_console(split(good, 1.5, 0.1, None)))),
        ('val_percent above 1, grouped', expecting(ValueError,
                                                   with_console(split(good, 0.9, 1.5, '_')))),
        ('train_percent NaN', expecting(ValueError, with_console(split(good, float('nan'), 0.1,
                                                                       None)))),
        ('train_percent infinite', expecting(OverflowError,
                                             with_console(split(good, float('inf'), 0.1, '_')))),
        ('train_percent None', expecting(TypeError, with_console(split(good, None, 0.1, None)))),
        ('empty separator', expecting(ValueError, with_console(split(good, 0.9, 0.1, '')))),
        ('line break in a name', expecting(ValueError,
                                           with_console(split(bad_names, 0.9, 0.1, None)))),
        ('missing image directory', expecting(OSError,
                                              with_console(split(no_images, 0.9, 0.1, None)))),
        ('output directory is a file', expecting(
            IOError, with_console(split(file_as_dir, 0.9, 0.1, None)))),
        ('a list file is a directory', expecting(
            IOError, with_console(split(dir_as_list, 0.9, 0.1, None)))),
        ('sample raises KeyboardInterrupt', expecting(KeyboardInterrupt, Rebound(
            splitmaker, 'random', lambda: support.RaisingRandom(1, KeyboardInterrupt),
            with_console(split(good, 0.9, 0.1, None))))),
        ('second sample raises, grouped', expecting(RuntimeError, Rebound(
            splitmaker, 'random', lambda: support.RaisingRandom(2, RuntimeError),
            with_console(split(good, 0.9, 0.1, '_'))))),
        ('os is gone', expecting(NameError, Rebound(splitmaker, 'os', lambda: None,
                                                    with_console(split(good, 0.9, 0.1, None))))),
        ('a trim fails after the replacement', expecting(IOError, Rebound(
            splitmaker, 'remove_lastline_blank', lambda: failing_trim,
            with_console(split(good, 0.9, 0.1, '_'))))),
        ('sys.stdout is gone', expecting(RuntimeError, Rebound(
            sys, 'stdout', lambda: None, split(good, 0.9, 0.1, None)))),
        ('sys.stdout raises', expecting(IOError, Rebound(
            sys, 'stdout', RaisingConsole, split(good, 0.9, 0.1, '_')))),
    ]
    for what, name, args, kwargs, message in MISUSE:
        fn = getattr(splitmaker, name)
        call = (lambda fn=fn, args=args: fn(*args)) if kwargs is None else \
            (lambda fn=fn, args=args, kwargs=kwargs: fn(*args, **kwargs))
        cases.append(('binding: ' + what, expecting(TypeError, call)))
    if not PY3:
        for what, name, args, kwargs, message in NON_STRING_KEYS:
            fn = getattr(splitmaker, name)
            cases.append(('binding: ' + what, expecting(
                TypeError, lambda fn=fn, args=args, kwargs=kwargs: apply(fn, args, kwargs))))
    # Last, since afterwards the functions look names up in the newest
    # module's globals.
    cases.append(('a second initialization', initialize_again))
    return cases


def main():
    if not hasattr(sys, 'gettotalrefcount'):
        print('leak_check: needs a debug interpreter (sys.gettotalrefcount)')
        return 2
    # The check can fail: a case that keeps a new object each call leaks, a
    # case that keeps nothing does not.
    kept = []
    if not leaks(count_growth(lambda: kept.append(object()))):
        print('leak_check: the harness missed a deliberate leak')
        return 1
    if leaks(count_growth(lambda: None)):
        print('leak_check: the harness reports a leak where there is none')
        return 1
    del kept[:]

    tmp = tempfile.mkdtemp(prefix='splitmaker-leaks-')
    failures = 0
    try:
        cases = build_cases(tmp)
        for what, case in cases:
            growth = count_growth(case)
            verdict = 'LEAK' if leaks(growth) else 'ok'
            failures += verdict != 'ok'
            print('%-4s %-50s growth per round %s' % (verdict, what, growth))
    finally:
        shutil.rmtree(tmp, True)
    rounds = len(cases) * (WARMUP_ROUNDS + TRACKED_ROUNDS)
    print('%d cases, %d rounds of %d calls, total references now %d' % (
        len(cases), rounds, CALLS_PER_ROUND, sys.gettotalrefcount()))
    print('%d passed, %d failed' % (len(cases) - failures, failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
