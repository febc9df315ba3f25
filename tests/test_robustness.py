"""Faults and bad input: every failure comes out as a clear exception with
the function's traceback entry, the previous split stays byte for byte, no
temporary is left, and (under a debug interpreter) no reference leaks. Also
byte-exact names and a run at scale."""
from __future__ import print_function

import errno
import os
import sys
import textwrap
import traceback

from tests import leak_check, support
from tests.support import splitmaker

sys.path.insert(0, os.path.join(support.ROOT, 'tools'))
import check_splits  # noqa: E402

NAMES = support.PreviousSplitTest.NAMES
ENTRY = ('data\\splitmaker', 'data.splitmaker.make_data_files')
DEBUG = hasattr(sys, 'gettotalrefcount')


class Fault(Exception):
    """What the injected faults raise."""


class CountingModule(object):
    """Stands in for a module; the n-th use of any attribute, at any depth,
    raises Fault. Functions come back as they are, so the real listdir and
    splitext still are what the run sees."""

    def __init__(self, real, budget):
        self._real = real
        self._budget = budget

    def __getattr__(self, name):
        self._budget[0] -= 1
        if self._budget[0] == 0:
            raise Fault('use %s' % name)
        value = getattr(self._real, name)
        if type(value) is type(os):
            return CountingModule(value, self._budget)
        return value


class FailingConsole(object):
    """A console whose n-th write raises."""

    def __init__(self, budget):
        self.budget = budget

    def write(self, text):
        self.budget -= 1
        if self.budget == 0:
            raise Fault('console')


class RobustnessTest(support.PreviousSplitTest):

    def assert_fault(self, what, exception, run, entry=True):
        """`run` raises `exception` with the traceback entry and loses nothing;
        under a debug interpreter, repeating it grows no reference count."""
        try:
            run()
        except exception:
            entries = [(e[0], e[2]) for e in traceback.extract_tb(sys.exc_info()[2])
                       if e[0] == 'data\\splitmaker']
            if entry:
                self.assertIn(ENTRY, entries, what)
        else:
            self.fail('%s: no %s' % (what, exception.__name__))
        finally:
            leak_check.clear_exception()
        self.assertEqual(support.snapshot(support.txt_dir(self.data_dir)), self.before, what)
        if DEBUG:
            growth = leak_check.count_growth(leak_check.expecting(exception, run))
            self.assertFalse(leak_check.leaks(growth), (what, growth))

    def split(self, *args):
        return lambda: support.run_split(self.data_dir, *args)

    def test_os_failing_at_each_use(self):
        for split_str in (None, '_'):
            uses = 1
            while True:
                budget = [uses]
                run = self.split(0.6, 0.5, split_str)
                with support.Swap(splitmaker, 'os', CountingModule(os, budget)):
                    try:
                        run()
                    except Fault:
                        pass
                    else:
                        break
                # Fresh budgets for the checked repetitions of the same fault.

                def fault(uses=uses, run=run):
                    with support.Swap(splitmaker, 'os', CountingModule(os, [uses])):
                        run()
                # Uses of os inside a trim fail in remove_lastline_blank first.
                self.assert_fault('os use %d, %s' % (uses, split_str), Fault, fault)
                uses += 1
            self.assertGreater(uses, 10)
            # The run that went through replaced the split: the next faults
            # are checked against the new one.
            self.remake_previous_split()

    def test_console_failing_at_each_write(self):
        # The per-file split of duplicates counts and prints as grouped mode
        # does: two images of one content make a cluster.
        image_dir = os.path.join(self.data_dir, 'dataset', 'JPEGImages')
        for name in sorted(os.listdir(image_dir))[:2]:
            with open(os.path.join(image_dir, name), 'wb') as f:
                f.write(b'one picture')
        for split_str, options in [(None, {}), ('_', {}), (None, {'duplicates': 'exact'})]:
            writes = 1
            while True:
                try:
                    with support.Swap(sys, 'stdout', FailingConsole(writes)):
                        splitmaker.make_data_files(self.data_dir, 0.6, 0.5, split_str, **options)
                except Fault:
                    pass
                else:
                    break

                def fault(writes=writes, split_str=split_str, options=options):
                    with support.Swap(sys, 'stdout', FailingConsole(writes)):
                        splitmaker.make_data_files(self.data_dir, 0.6, 0.5, split_str, **options)
                self.assert_fault('console write %d %s' % (writes, options), Fault, fault)
                writes += 1
            self.remake_previous_split()

    def test_environment_faults(self):
        def lost_stdout():
            with support.Swap(sys, 'stdout', support.MISSING):
                splitmaker.make_data_files(self.data_dir, 0.9, 0.1, None)

        def failing_listdir():
            class Os(CountingModule):
                def __getattr__(self, name):
                    if name == 'listdir':
                        def listdir(path):
                            raise OSError(errno.EIO, 'listing failed', path)
                        return listdir
                    return getattr(os, name)
            with support.Swap(splitmaker, 'os', Os(os, [0])):
                support.run_split(self.data_dir, 0.9, 0.1, '_')

        def interrupted_sample():
            class Random(object):
                @staticmethod
                def sample(population, k):
                    raise KeyboardInterrupt
            with support.Swap(splitmaker, 'random', Random):
                support.run_split(self.data_dir, 0.9, 0.1, None)

        self.assert_fault('sys.stdout missing', RuntimeError, lost_stdout)
        with self.assertRaises(RuntimeError) as caught:
            lost_stdout()
        self.assertEqual(str(caught.exception), 'lost sys.stdout')
        self.assert_fault('os.listdir fails', OSError, failing_listdir)
        self.assert_fault('sample interrupted', KeyboardInterrupt, interrupted_sample)
        # From 3.12 on, sys tells the file system's encoding and error handler
        # that the lists are opened with.
        if sys.version_info >= (3, 12):
            for name in ('getfilesystemencoding', 'getfilesystemencodeerrors'):
                def lost(name=name):
                    with support.Swap(sys, name, support.MISSING):
                        support.run_split(self.data_dir, 0.9, 0.1, None)
                self.assert_fault('sys.%s missing' % name, RuntimeError, lost)
                with self.assertRaises(RuntimeError) as caught:
                    lost()
                self.assertEqual(str(caught.exception), 'lost sys.' + name)

    def test_output_directory_faults(self):
        other = self.make_tree(NAMES, os.path.join(self.tmp, 'other'))
        os.makedirs(os.path.join(other, 'ImageSets'))
        open(os.path.join(other, 'ImageSets', 'Main'), 'w').close()
        self.assert_fault('output directory is a file', IOError,
                          lambda: support.run_split(other, 0.9, 0.1, None))
        if os.geteuid() == 0:
            return  # permission bits do not stop root
        out = support.txt_dir(self.data_dir)
        os.chmod(out, 0o555)
        self.addCleanup(os.chmod, out, 0o755)
        self.assert_fault('output directory not writable', IOError, self.split(0.9, 0.1, None))

    def test_writes_failing_at_each_byte_position_of_interest(self):
        # 5000 groups of 4 images, every stem 30 bytes long: the sizes of the
        # lists do not depend on the draw.
        many = self.make_tree(['g%04d_image_with_longer_name_%d.jpg' % (i // 4, i % 4)
                               for i in range(20000)], os.path.join(self.tmp, 'many'))
        code = textwrap.dedent('''
            import resource, sys, traceback
            import data.splitmaker as m
            limit, data_dir, split_str = int(sys.argv[1]), sys.argv[2], sys.argv[3] or None
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
            sys.stdout = open('/dev/null', 'w')
            try:
                m.make_data_files(data_dir, 0.9, 0.1, split_str)
            except (IOError, OSError) as e:
                names = [f[2] for f in traceback.extract_tb(sys.exc_info()[2])]
                sys.stderr.write('failed %d %s' % (e.errno, names))
            else:
                sys.stderr.write('succeeded')
        ''')
        for split_str in ('', '_'):
            support.run_split(many, 0.5, 0.5, split_str or None)
            before = support.snapshot(support.txt_dir(many))
            sizes = dict((n, len(content)) for n, (content, mode) in before.items())
            chunk = support.list_chunk_size()
            # The first byte, the end of info.txt, chunk edges, and the last
            # byte of the largest list; a limit of its full size succeeds.
            # trainval: 18000 entries; grouped lists hold a last line feed
            # until the trim.
            largest = 18000 * 31 - (0 if split_str else 1)
            limits = [0, 1, 40, 59, 60, chunk - 1, chunk, chunk + 1, largest - 1]
            for limit in sorted(set(limits)):
                rc, out, err = support.run_python(code, args=[str(limit), many, split_str])
                self.assertTrue(err.startswith('failed %d' % errno.EFBIG), (limit, err))
                self.assertIn('data.splitmaker.make_data_files', err)
                self.assertEqual(support.snapshot(support.txt_dir(many)), before,
                                 (split_str, limit))
            rc, out, err = support.run_python(code, args=[str(largest), many, split_str])
            self.assertTrue(err.startswith('succeeded'), (err, sizes))


class Exploding(object):
    """A value each of whose conversions and operations raises."""

    def __getattr__(self, name):
        raise Fault(name)

    def __mul__(self, other):
        raise Fault('mul')
    __rmul__ = __mul__

    def __int__(self):
        raise Fault('int')

    def __str__(self):
        raise Fault('str')

    def __eq__(self, other):
        raise Fault('eq')
    __hash__ = object.__hash__


class HalfNumber(float):
    """A float whose int() raises."""

    def __int__(self):
        raise Fault('int')
    __trunc__ = __int__


class IntSubclass(int):
    pass


class WholeNumber(object):
    """A product whose int() is an int subclass on CPython 2 (whose int()
    returns what __int__ gives; CPython 3 makes an exact int of it)."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return int(self.value) if support.PY3 else IntSubclass(self.value)
    __trunc__ = __int__


class LongPercent(float):
    """A percent whose products with a count give a WholeNumber."""

    def __rmul__(self, other):
        return WholeNumber(float(self) * other)
    __mul__ = __rmul__


class BadInputTest(support.PreviousSplitTest):

    def test_targets_of_an_integer_subclass_count_alike(self):
        # A target that is no exact integer (an int subclass, on CPython 2)
        # is counted against by the interpreter: the same split as with the
        # plain float, line feeds and all, also where a trim that does
        # nothing leaves the lists as they were written.
        for split_str in (None, '_'):
            for trim in (splitmaker.remove_lastline_blank, lambda path: None):
                runs = []
                with support.Swap(splitmaker, 'remove_lastline_blank', trim):
                    for percent in (0.6, LongPercent(0.6)):
                        support.run_split(self.data_dir, percent, 0.5, split_str, seed=12)
                        runs.append(support.snapshot(support.txt_dir(self.data_dir)))
                self.assertEqual(runs[0], runs[1], split_str)

    def outcome(self, call):
        """'ok' or the exception's class; never SystemError (misused C API)."""
        try:
            with support.captured_stdout():
                call()
        except SystemError as e:
            self.fail('SystemError: %s' % e)
        except Exception as e:
            return type(e)
        finally:
            leak_check.clear_exception()
        return 'ok'

    def test_every_parameter_of_make_data_files(self):
        text = u'_' if not support.PY3 else '_'
        values = [None, 0, 1, -1, 2, 0.5, float('nan'), float('inf'), -0.5, 1.5, True, False,
                  [], [1], b'a\0b', u'caf\xe9', text, 'x' * 5000, Exploding(), HalfNumber(0.5)]
        good = [self.data_dir, 0.6, 0.5, '_']
        tried = 0
        # A relative data_dir such as '_' gets its ImageSets/Main made before the
        # listing fails; keep those out of the working directory.
        scratch = os.path.join(self.tmp, 'cwd')
        os.mkdir(scratch)
        previous_cwd = os.getcwd()
        os.chdir(scratch)
        self.addCleanup(os.chdir, previous_cwd)
        for position in range(4):
            for value in values:
                args = list(good)
                args[position] = value
                result = self.outcome(lambda: splitmaker.make_data_files(*args))
                tried += 1
                what = (position, repr(value)[:40], result)
                if result == 'ok':
                    self.assertEqual(check_splits.check(self.data_dir, args[3]), [], what)
                    self.remake_previous_split()
                else:
                    self.assertEqual(support.snapshot(support.txt_dir(self.data_dir)),
                                     self.before, what)
        self.assertEqual(tried, 80)

    def test_paths_of_the_trim(self):
        values = [None, 1.5, [], b'a\0b', 'x' * 5000, Exploding(),
                  os.path.join(self.tmp, u'caf\xe9')]
        if not support.PY3:
            values.append(0)  # CPython 3's open takes an integer as a file descriptor
        for value in values:
            result = self.outcome(lambda: splitmaker.remove_lastline_blank(value))
            self.assertNotEqual(result, 'ok', repr(value)[:40])
        self.assertEqual(os.listdir(self.tmp), ['data'])

    def test_names_round_trip_byte_exact(self):
        names = [b'\xff\xfe_1.jpg', b'caf\xc3\xa9_2.jpg', b'with space_3.jpg',
                 b'tab\there_4.jpg', b'\xe2\x82\xac.png']
        image_dir = os.path.join(support.fs_bytes(self.tmp), b'raw', b'dataset', b'JPEGImages')
        os.makedirs(image_dir)
        for name in names:
            open(os.path.join(image_dir, name), 'w').close()
        data_dir = os.path.join(self.tmp, 'raw')
        for split_str in (None, '_'):
            support.run_split(data_dir, 1.0, 0.0, split_str)
            lists, _ = support.read_lists(data_dir)
            self.assertEqual(sorted(lists['train']),
                             sorted(os.path.splitext(n)[0] for n in names), split_str)


class ScaleTest(support.TempDirTest):

    def test_a_hundred_thousand_images(self):
        base = '/dev/shm' if os.path.isdir('/dev/shm') else self.tmp
        import tempfile
        import shutil
        root = tempfile.mkdtemp(prefix='splitmaker-scale-', dir=base)
        self.addCleanup(shutil.rmtree, root, True)
        image_dir = os.path.join(root, 'dataset', 'JPEGImages')
        os.makedirs(image_dir)
        for i in range(100000):
            os.close(os.open(os.path.join(image_dir, 'v%05d_f%d.jpg' % (i // 7, i % 7)),
                             os.O_CREAT | os.O_WRONLY, 0o644))
        for split_str in (None, '_'):
            console = support.run_split(root, 0.8, 0.2, split_str)
            self.assertEqual(check_splits.check(root, split_str), [], split_str)
            lists, _ = support.read_lists(root)
            self.assertEqual(console.splitlines()[-1],
                             'test: %d/100000' % len(lists['test']), split_str)
