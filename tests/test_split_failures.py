"""Failed split runs: the exception comes through unchanged, the previous
split stays byte for byte, and no temporary is left behind. Also what the
replacement keeps of the files it replaces."""
from __future__ import print_function

import errno
import os
import random
import stat
import textwrap

from tests import support
from tests.support import splitmaker

NAMES = ['s%02d_%d.jpg' % (i // 4, i) for i in range(40)]


class FailingTrim(object):
    """Trims as the module does, but the n-th call raises."""

    def __init__(self, failing_call):
        self.calls = 0
        self.failing_call = failing_call
        self.trim = splitmaker.remove_lastline_blank

    def __call__(self, path):
        self.calls += 1
        if self.calls == self.failing_call:
            raise IOError('disk gone')
        self.trim(path)


class Incomparable(object):
    """An item a rebound random.sample may hand back: comparing it raises."""

    def __eq__(self, other):
        raise ArithmeticError('compared')
    __ne__ = __eq__
    __hash__ = object.__hash__


class SampleOfIncomparables(object):
    """A stand-in for the random module whose n-th sample holds an item that
    cannot be compared, so that asking whether a name is in it raises."""

    def __init__(self, failing_call):
        self.calls = 0
        self.failing_call = failing_call

    def sample(self, population, k):
        self.calls += 1
        chosen = list(population)[:k]
        if self.calls == self.failing_call and chosen:
            chosen[-1] = Incomparable()
        return chosen


class FailureTest(support.PreviousSplitTest):

    NAMES = NAMES

    def assert_failed_without_loss(self, exception, args, what, check=None, setup=None):
        """`setup` makes the Swap that the failing run needs, if any."""
        with setup() if setup else support.nothing_swapped():
            with self.assertRaises(exception, msg=what) as caught:
                support.run_split(*args)
        self.assertEqual(support.snapshot(support.txt_dir(self.data_dir)), self.before, what)
        if check:
            check(caught.exception)

    def rebind(self, name, value):
        return lambda: support.Swap(splitmaker, name, support.MISSING if value is None else value)

    def test_a_trim_that_fails_after_the_commit_leaves_the_new_split(self):
        # From its first move on the commit only goes forward: the new lists
        # are in place, whole, those the trim reached trimmed and the others
        # as the grouped split writes them, with a line feed after each entry.
        for data_dir in (self.data_dir, self.make_tree(NAMES, os.path.join(self.tmp, 'fresh'))):
            out = support.txt_dir(data_dir)
            random.seed(5)
            with support.Swap(splitmaker, 'remove_lastline_blank', FailingTrim(3)):
                with self.assertRaises(IOError):
                    support.run_split(data_dir, 0.9, 0.1, '_')
            failed = support.snapshot(out)
            random.seed(5)
            support.run_split(data_dir, 0.9, 0.1, '_')
            whole = support.snapshot(out)
            self.assertEqual(sorted(failed), sorted(support.OUTPUT_NAMES), data_dir)
            for name in support.OUTPUT_NAMES:
                content = whole[name][0]
                if name in ('trainval.txt', 'test.txt') and content:
                    content += b'\n'
                self.assertEqual(failed[name][0], content, (data_dir, name))

    def test_failures_leave_the_previous_split(self):
        d = self.data_dir
        missing = os.path.join(self.tmp, 'elsewhere')
        os.makedirs(support.txt_dir(missing))
        cases = [
            ('train_percent above 1', ValueError, (d, 1.5, 0.1, None), None),
            ('train_percent below 0', ValueError, (d, -0.5, 0.1, None), None),
            ('val_percent above 1, grouped', ValueError, (d, 0.9, 1.5, '_'), None),
            ('train_percent NaN', ValueError, (d, float('nan'), 0.1, None), None),
            ('train_percent infinite', OverflowError, (d, float('inf'), 0.1, '_'), None),
            ('train_percent not a number', TypeError, (d, None, 0.1, None), None),
            ('train_percent a text', ValueError, (d, 'x', 0.1, None), None),
            ('empty separator', ValueError, (d, 0.9, 0.1, ''), None),
            ('first sample raises', KeyboardInterrupt, (d, 0.9, 0.1, None),
             self.rebind('random', support.RaisingRandom(1, KeyboardInterrupt))),
            ('second sample raises, grouped', RuntimeError, (d, 0.9, 0.1, '_'),
             self.rebind('random', support.RaisingRandom(2, RuntimeError))),
        ]
        for call in (1, 2):
            cases += [
                ('sample %d holds an item that cannot be compared' % call, ArithmeticError,
                 (d, 0.9, 0.5, None), self.rebind('random', SampleOfIncomparables(call))),
                ('sample %d holds a key that cannot be compared, grouped' % call,
                 ArithmeticError, (d, 0.9, 0.5, '_'),
                 self.rebind('random', SampleOfIncomparables(call))),
            ]
        # A rebound splitext that takes os.path away once it has cut a stem:
        # the lookup for the next name fails, and so does the run.
        path_taken = support.os_with()

        def splitext_taking_the_path(name):
            path_taken.path = None
            return os.path.splitext(name)
        path_taken.path = support.StandIn(os.path, splitext=splitext_taking_the_path)
        cases += [
            ('the trim is gone', NameError, (d, 0.9, 0.1, None),
             self.rebind('remove_lastline_blank', None)),
            ('os.path gone while the stems are cut', AttributeError, (d, 0.9, 0.1, None),
             self.rebind('os', path_taken)),
        ]
        for what, exception, args, setup in cases:
            self.assert_failed_without_loss(exception, args, what, setup=setup)

    def test_a_missing_image_directory(self):
        os.rename(os.path.join(self.data_dir, 'dataset'), os.path.join(self.tmp, 'moved'))
        self.assert_failed_without_loss(OSError, (self.data_dir, 0.9, 0.1, None), 'missing')

    def test_names_with_line_breaks_are_refused(self):
        image_dir = os.path.join(self.data_dir, 'dataset', 'JPEGImages')
        for name in ('bad\nname.jpg', 'bad\rname.jpg'):
            open(os.path.join(image_dir, name), 'w').close()

            def check(e, name=name):
                self.assertIn(repr(name), str(e))
            self.assert_failed_without_loss(ValueError, (self.data_dir, 0.9, 0.1, None), name,
                                            check)
            os.remove(os.path.join(image_dir, name))

    def test_an_output_that_cannot_be_written(self):
        train = os.path.join(support.txt_dir(self.data_dir), 'train.txt')
        os.remove(train)
        os.mkdir(train)
        self.before = support.snapshot(support.txt_dir(self.data_dir))

        def check(e):
            self.assertEqual(e.errno, errno.EISDIR)
            self.assertEqual(e.filename, train)
        self.assert_failed_without_loss(IOError, (self.data_dir, 0.9, 0.1, None), 'dir', check)

    def test_a_write_that_fails_part_way(self):
        # A child whose files may not grow past a limit: the list files of the
        # new split outgrow it, the old ones did not need to.
        code = textwrap.dedent('''
            import resource, sys, errno
            import data.splitmaker as m
            limit = int(sys.argv[1])
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
            try:
                m.make_data_files(sys.argv[2], 0.9, 0.1, None)
            except (IOError, OSError) as e:
                sys.stdout.write('failed %s' % errno.errorcode.get(e.errno))
        ''')
        many = self.make_tree(['image_with_a_long_name_%05d.jpg' % i for i in range(3000)],
                              os.path.join(self.tmp, 'many'))
        support.run_split(many, 0.5, 0.5, None)
        before = support.snapshot(support.txt_dir(many))
        for limit in (1, 4096, 30000, 60000):
            rc, out, err = support.run_python(code, args=[str(limit), many])
            self.assertIn('failed EFBIG', out, (limit, err))
            self.assertEqual(support.snapshot(support.txt_dir(many)), before, limit)


class ReplacementTest(support.TempDirTest):

    def test_permissions_links_and_new_files(self):
        data_dir = self.make_tree(['a_1.jpg', 'b_1.jpg'])
        out = support.txt_dir(data_dir)
        os.makedirs(out)
        elsewhere = os.path.join(self.tmp, 'kept')
        os.mkdir(elsewhere)
        target = os.path.join(elsewhere, 'train-target.txt')
        with open(target, 'w') as f:
            f.write('old\n')
        os.symlink(target, os.path.join(out, 'train.txt'))
        with open(os.path.join(out, 'val.txt'), 'w') as f:
            f.write('old')
        os.chmod(os.path.join(out, 'val.txt'), 0o640)
        os.symlink(os.path.join(elsewhere, 'not-yet.txt'), os.path.join(out, 'test.txt'))

        old_umask = os.umask(0o027)
        try:
            support.run_split(data_dir, 1.0, 0.0, None)
        finally:
            os.umask(old_umask)
        self.assertTrue(os.path.islink(os.path.join(out, 'train.txt')))
        self.assertEqual(sorted(support.read_bytes(target).split(b'\n')), [b'a_1', b'b_1'])
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(out, 'val.txt')).st_mode), 0o640)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(out, 'info.txt')).st_mode), 0o640)
        self.assertTrue(os.path.islink(os.path.join(out, 'test.txt')))
        self.assertEqual(support.read_bytes(os.path.join(elsewhere, 'not-yet.txt')), b'')
        self.assertEqual(sorted(os.listdir(out)), sorted(support.OUTPUT_NAMES))
        self.assertEqual(sorted(os.listdir(elsewhere)), ['not-yet.txt', 'train-target.txt'])

    def test_a_relative_link_is_followed_from_its_own_directory(self):
        # Resolved against the directory of the link, not the working
        # directory the run was started from.
        data_dir = self.make_tree(['a_1.jpg', 'b_1.jpg'])
        out = support.txt_dir(data_dir)
        os.makedirs(out)
        os.makedirs(os.path.join(data_dir, 'kept'))
        target = os.path.join(data_dir, 'kept', 'train-target.txt')
        with open(target, 'w') as f:
            f.write('old')
        os.symlink(os.path.join('..', '..', 'kept', 'train-target.txt'),
                   os.path.join(out, 'train.txt'))
        # Where the link would lead from the working directory: stays empty.
        elsewhere = os.path.join(self.tmp, 'x', 'y')
        os.makedirs(elsewhere)
        os.makedirs(os.path.join(self.tmp, 'kept'))
        old_cwd = os.getcwd()
        os.chdir(elsewhere)
        try:
            support.run_split(os.path.abspath(data_dir), 1.0, 0.0, None)
        finally:
            os.chdir(old_cwd)
        self.assertEqual(os.readlink(os.path.join(out, 'train.txt')),
                         os.path.join('..', '..', 'kept', 'train-target.txt'))
        self.assertEqual(sorted(support.read_bytes(target).split(b'\n')), [b'a_1', b'b_1'])
        self.assertEqual(os.listdir(os.path.join(self.tmp, 'kept')), [])

    def test_a_list_sent_to_a_device_leaves_the_device_in_place(self):
        # A list linked to a null device is written to, not replaced by a
        # file. A private device node stands in for /dev/null.
        data_dir = self.make_tree(['a_1.jpg', 'b_1.jpg'])
        out = support.txt_dir(data_dir)
        os.makedirs(out)
        device = os.path.join(self.tmp, 'null')
        try:
            os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
            open(device, 'w').close()
        except (OSError, IOError):
            self.skipTest('no device nodes here')
        os.symlink(device, os.path.join(out, 'val.txt'))
        for split_str in (None, '_'):
            support.run_split(data_dir, 1.0, 0.5, split_str)
            self.assertTrue(stat.S_ISCHR(os.stat(device).st_mode))
            self.assertEqual(os.readlink(os.path.join(out, 'val.txt')), device)
            self.assertEqual(sorted(os.listdir(out)), sorted(support.OUTPUT_NAMES))
            self.assertEqual(sorted(os.listdir(self.tmp)), ['data', 'null'])
            lists, _ = support.read_lists(data_dir)
            self.assertEqual(len(lists['trainval']), 2)

    def test_the_trims_run_on_the_final_files(self):
        data_dir = self.make_tree(['a_1.jpg', 'b_1.jpg'])
        seen = []
        own = splitmaker.remove_lastline_blank

        def recording_trim(path):
            seen.append((path, support.read_bytes(path)))
            return own(path)
        with support.Swap(splitmaker, 'remove_lastline_blank', recording_trim):
            support.run_split(data_dir, 1.0, 0.0, '_')
        out = support.txt_dir(data_dir)
        self.assertEqual([p for p, _ in seen],
                         [os.path.join(out, n + '.txt') for n in support.LIST_NAMES])
        # Grouped lists carry a line feed after every entry until trimmed.
        self.assertTrue(seen[0][1].endswith(b'\n'))
        self.assertFalse(support.read_bytes(os.path.join(out, 'train.txt')).endswith(b'\n'))


class MakedirsTest(support.TempDirTest):

    def test_an_error_of_a_rebound_makedirs_that_is_no_os_error_is_the_runs(self):
        # The output directory is made with os.makedirs as it is bound: an
        # exception it raises that is no OSError ends the run as itself.
        data_dir = self.make_tree(['a.jpg', 'b.jpg'])

        def refusing(path, *args):
            raise ValueError('no directories today')
        with support.Swap(splitmaker, 'os', support.StandIn(os, makedirs=refusing)):
            with self.assertRaises(ValueError) as caught:
                support.run_split(data_dir, 0.6, 0.5, None)
        self.assertEqual(str(caught.exception), 'no directories today')
        self.assertFalse(os.path.exists(os.path.join(data_dir, 'ImageSets')))
