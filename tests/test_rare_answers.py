"""Runs under answers of the kernel that are legal but rare, given by a
preloaded stand-in for a few calls: descriptor 0 from an open, and a
directory that refuses a new entry though the access check admits it."""
from __future__ import print_function

import errno
import json
import os
import shutil
import sys
import tempfile
import unittest

from tests import support

sys.path.insert(0, os.path.join(support.ROOT, 'tools'))
import check_splits  # noqa: E402

CHILD = r'''
from __future__ import print_function
import ctypes, json, os, random, re, signal, sys
import data.splitmaker as splitmaker

# A run that leaves its lock held by a descriptor it lost would wait for
# itself at the next run.
signal.alarm(120)

shim = ctypes.CDLL(os.environ['SPLITMAKER_CALL_SHIM'])
shim.shim_stop_counting.restype = ctypes.c_long
runs = json.loads(sys.argv[1])
devnull = open(os.devnull, 'w')


def leave_a_dead_run(data_dir, at_rename):
    # A grouped run that ends at a rename: at the first, its record is not
    # in place and its work directories stay to be removed; at the third,
    # its record is in place and one file moved, which the next run's
    # recovery finishes. It starts from a split of its own that differs
    # from the one it makes, so that a recovery that moves nothing shows.
    stdout, sys.stdout = sys.stdout, devnull
    random.seed(99)
    splitmaker.make_data_files(data_dir, 0.5, 0.5, None)
    sys.stdout = stdout
    pid = os.fork()
    if pid == 0:
        sys.stdout = devnull
        shim.shim_exit_at_rename(at_rename)
        random.seed(4)
        splitmaker.make_data_files(data_dir, 0.6, 0.5, '_')
        os._exit(0)
    assert os.waitpid(pid, 0)[1] >> 8 == 9


def open_descriptors():
    found = {}
    for fd in os.listdir('/proc/self/fd'):
        try:
            found[fd] = os.readlink('/proc/self/fd/' + fd)
        except OSError:
            pass  # the listing's own
    return found


def outcome(zero_at, args, kwargs, dead_at):
    if dead_at:
        leave_a_dead_run(args[0], dead_at)
    random.seed(3)
    open_before = open_descriptors()
    stdout, sys.stdout = sys.stdout, devnull
    shim.shim_count_descriptors(zero_at)
    try:
        splitmaker.make_data_files(*args, **kwargs)
        error = None
    except Exception as e:
        error = '%s: %s' % (type(e).__name__, e)
    finally:
        calls = shim.shim_stop_counting()
        sys.stdout = stdout
    # What the run opened, it closed: descriptor 0, where the stand-in
    # freed it, is free again for /dev/null (this child's stdin).
    try:
        os.fstat(0)
    except OSError:
        os.open(os.devnull, os.O_RDONLY)
    closed = open_descriptors() == open_before
    files = {}
    out = os.path.join(args[0], 'ImageSets', 'Main')
    for name in sorted(os.listdir(out)):
        path = os.path.join(out, name)
        with open(path, 'rb') as f:
            files[name] = f.read().decode('latin-1')
        if os.path.islink(path) and os.path.isfile(path):
            # What the run leaves beside a list elsewhere.
            beside = os.listdir(os.path.dirname(os.path.realpath(path)))
            files[name + ' beside'] = sorted(re.sub('[0-9a-f]{16}$', 'N', n) for n in beside)
    return {'calls': calls, 'error': error, 'closed': closed, 'files': files}


results = []
for args, kwargs, dead_at in runs:
    first = outcome(0, args, kwargs, dead_at)
    results.append(first)
    for at in range(1, first['calls'] + 1):
        results.append(dict(outcome(at, args, kwargs, dead_at), at=at))
print(json.dumps(results))
'''


def run_with_shim(test, code, args):
    shim = support.call_shim(test)
    preload = ' '.join(p for p in (os.environ.get('LD_PRELOAD'), shim) if p)
    with open(os.devnull, 'rb') as stdin:
        rc, out, err = support.run_python(code, args=args, stdin=stdin, env={
            'LD_PRELOAD': preload, 'SPLITMAKER_CALL_SHIM': shim})
    test.assertEqual(rc, 0, err)
    return out


def second_file_system(test):
    """A temporary directory of the test's own on another file system than
    its self.tmp, or None."""
    for base in ('/dev/shm', tempfile.gettempdir()):
        if os.path.isdir(base) and os.stat(base).st_dev != os.stat(test.tmp).st_dev:
            other = tempfile.mkdtemp(prefix='splitmaker-test-', dir=base)
            test.addCleanup(shutil.rmtree, other, True)
            return other
    return None


class DescriptorZeroTest(support.PreviousSplitTest):

    def test_descriptor_zero_at_each_open_of_a_run(self):
        # Every descriptor the run opens may be 0 (a caller with stdin
        # closed): each run gives the same split as with no stand-in, and
        # closes what it opened.
        d = self.data_dir
        # One list on another file system, where it has a work directory
        # of its own, if there is one.
        other = second_file_system(self)
        if other:
            out = support.txt_dir(d)
            shutil.move(os.path.join(out, 'val.txt'), os.path.join(other, 'val.txt'))
            os.symlink(os.path.join(other, 'val.txt'), os.path.join(out, 'val.txt'))
        # A list sent to a device, in a tree of its own.
        to_device = self.make_tree(self.NAMES, root=os.path.join(self.tmp, 'device'))
        support.run_split(to_device, 0.6, 0.5, None)
        os.unlink(os.path.join(support.txt_dir(to_device), 'test.txt'))
        os.symlink(os.devnull, os.path.join(support.txt_dir(to_device), 'test.txt'))
        runs = [
            ([d, 0.6, 0.5, None], {}, 0),
            ([d, 0.6, 0.5, '_'], {}, 0),
            ([d, 0.7, 0.3, '_'], {'extend': True}, 0),
            ([d, 0.5, 0.5, None], {'sort': True}, 0),
            ([to_device, 0.6, 0.5, None], {}, 0),
            # After a dead run, a run that fails at its sampling shows what
            # the recovery and the removal of the leftovers did.
            ([d, 2.0, 0.5, '_'], {}, 1),
            ([d, 2.0, 0.5, '_'], {}, 3),
        ]
        results = json.loads(run_with_shim(self, CHILD, [json.dumps(runs)]).splitlines()[-1])
        reference = None
        references = []
        for result in results:
            if 'at' not in result:
                reference = result
                references.append(result)
                self.assertEqual(reference['error'] is None, len(references) <= 5)
                self.assertTrue(reference['closed'])
                self.assertGreater(reference['calls'], 5)
                continue
            what = (len(references), result['at'], result['error'])
            self.assertEqual(result['error'], reference['error'], what)
            self.assertTrue(result['closed'], what)
            self.assertEqual(result['files'], reference['files'], what)
        self.assertEqual(len(results), sum(r['calls'] + 1 for r in references))
        # What the dead runs left is gone, and their lists are whole.
        for left in references[5:]:
            self.assertIn('ValueError', left['error'])
            if other:
                self.assertEqual(left['files']['val.txt beside'], ['val.txt'])


REFUSING_CHILD = r'''
from __future__ import print_function
import ctypes, os, random, sys
import data.splitmaker as splitmaker

shim = ctypes.CDLL(os.environ['SPLITMAKER_CALL_SHIM'])
shim.shim_refuse_directories_on(ctypes.c_ulong(int(sys.argv[2])), int(sys.argv[3]))
if sys.argv[5] != '0':
    # A run that ends at that rename first, whose record the next one finds.
    pid = os.fork()
    if pid == 0:
        sys.stdout = open(os.devnull, 'w')
        shim.shim_exit_at_rename(int(sys.argv[5]))
        splitmaker.make_data_files(sys.argv[1], 0.6, 0.5, '_')
        os._exit(0)
    assert os.waitpid(pid, 0)[1] >> 8 == 9
random.seed(int(sys.argv[4]))
try:
    splitmaker.make_data_files(sys.argv[1], float(sys.argv[6]), 0.5, '_')
except EnvironmentError as e:
    print('failed', e.errno, e.filename)
except ValueError:
    print('refused')
else:
    print('done')
'''


class RefusedWorkDirectoryTest(support.PreviousSplitTest):

    def setUp(self):
        super(RefusedWorkDirectoryTest, self).setUp()
        self.other = second_file_system(self)
        self.out = support.txt_dir(self.data_dir)

    def link_val_elsewhere(self):
        if self.other is None:
            self.skipTest('no second file system to link to')
        linked = os.path.join(self.other, 'val.txt')
        shutil.copy(os.path.join(self.out, 'val.txt'), linked)
        os.unlink(os.path.join(self.out, 'val.txt'))
        os.symlink(linked, os.path.join(self.out, 'val.txt'))
        self.before = support.snapshot(self.out)
        return linked

    def run_refusing(self, directory, error, dead_at=0, train_percent=0.6):
        out = run_with_shim(self, REFUSING_CHILD, [
            self.data_dir, str(os.stat(directory).st_dev), str(error), str(error + 100),
            str(dead_at), str(train_percent)])
        return out.splitlines()[-1].split()

    def test_a_list_elsewhere_whose_directory_refuses_a_work_directory(self):
        # The list is written in place there, as open(path, 'w') would:
        # the same file, the new content; the others are replaced here.
        linked = self.link_val_elsewhere()
        for error in (errno.EACCES, errno.EPERM, errno.EROFS, errno.EXDEV):
            with open(linked, 'r+b') as f:
                f.write(b'stale')
            inode = os.stat(linked).st_ino
            self.assertEqual(self.run_refusing(self.other, error), ['done'], error)
            self.assertEqual(os.stat(linked).st_ino, inode, error)
            self.assertNotIn(b'stale', support.read_bytes(linked), error)
            self.assertEqual(os.listdir(self.other), ['val.txt'], error)
            self.assertEqual(sorted(n for n in os.listdir(self.out) if n.startswith('.')), [])
            self.assertTrue(os.path.islink(os.path.join(self.out, 'val.txt')))
            lists, info = support.read_lists(self.data_dir)
            self.assertEqual(sorted(lists['train'] + lists['val']), sorted(lists['trainval']))

    def test_a_run_that_died_with_a_list_written_in_place_is_finished(self):
        # Its record names only the moves it makes: the list written in
        # place is no move, and the next run finds a record it can finish
        # (this one then fails at its sampling, so that what the recovery
        # did shows).
        linked = self.link_val_elsewhere()
        for dead_at in (2, 3, 4):
            self.assertEqual(self.run_refusing(self.other, errno.EACCES, dead_at, 2.0),
                             ['refused'])
            self.assertEqual(check_splits.check(self.data_dir, '_'), [], dead_at)
            self.assertEqual(os.listdir(self.other), ['val.txt'], dead_at)
            self.assertEqual(sorted(n for n in os.listdir(self.out) if n.startswith('.')), [])
            lists, info = support.read_lists(self.data_dir)
            self.assertEqual(sorted(lists['train'] + lists['val']), sorted(lists['trainval']))
            self.assertTrue(os.path.isfile(linked))

    def test_a_refusal_that_is_no_lack_of_right_fails_the_run(self):
        linked = self.link_val_elsewhere()
        old = support.read_bytes(linked)
        failed = self.run_refusing(self.other, errno.ENOSPC)
        self.assertEqual(failed[:2], ['failed', str(errno.ENOSPC)])
        self.assertEqual(support.read_bytes(linked), old)
        self.assertEqual(support.snapshot(self.out), self.before)
        self.assertEqual(os.listdir(self.other), ['val.txt'])

    def test_the_output_directory_refusing_its_work_directory_fails_the_run(self):
        # Here no list is written in place: the run holds its record in
        # that work directory.
        for error in (errno.EACCES, errno.EROFS):
            failed = self.run_refusing(self.out, error)
            self.assertEqual(failed[:2], ['failed', str(error)])
            self.assertEqual(support.snapshot(self.out), self.before)


ARMED_CHILD = r'''
from __future__ import print_function
import ctypes, errno, os, signal, sys
import data.splitmaker as splitmaker
shim = ctypes.CDLL(os.environ['SPLITMAKER_CALL_SHIM'])
%(arm)s
try:
    splitmaker.make_data_files(sys.argv[1], 0.6, 0.5, '_'%(options)s)
except EnvironmentError as e:
    print('failed', e.errno == errno.%(error)s)
else:
    print('done')
'''


def refusing_child(arm, error='EIO', options=''):
    """A child that arms the stand-in with `arm` (code that uses `shim`),
    runs one grouped split of its first argument (with `options`, code
    that follows the other arguments) and prints whether it failed with
    `error`, a name in errno."""
    return ARMED_CHILD % {'arm': arm, 'error': error, 'options': options}


def assert_fails_and_changes_nothing(test, child):
    out = run_with_shim(test, child, [test.data_dir])
    test.assertEqual(out.split()[-2:], ['failed', 'True'])
    test.assertEqual(support.snapshot(support.txt_dir(test.data_dir)), test.before)


RANDOM_REFUSED_CHILD = refusing_child('shim.shim_refuse_random(errno.ENOSYS)', 'ENOSYS',
                                      ', extend=True')


class RandomSourceTest(support.PreviousSplitTest):

    def test_an_extension_without_a_random_source_fails_and_keeps_the_split(self):
        # The extension keys its check of trainval from the system's random
        # source: without one it fails, and leaves the split as it was.
        assert_fails_and_changes_nothing(self, RANDOM_REFUSED_CHILD)


# A run that retried the failing read for ever ends at the alarm, by the
# signal's own action.
LISTING_REFUSED_CHILD = refusing_child('signal.alarm(30)\nshim.shim_refuse_listing(errno.EIO)')


class ListingRefusedTest(support.PreviousSplitTest):

    def test_an_output_directory_that_cannot_be_listed_fails_the_run(self):
        # The lock holder lists the output directory for what dead runs
        # left: a listing that fails fails the run, at once and as itself,
        # and nothing changes.
        assert_fails_and_changes_nothing(self, LISTING_REFUSED_CHILD)


FSTAT_REFUSED_CHILD = r'''
from __future__ import print_function
import ctypes, errno, os, sys
import data.splitmaker as splitmaker
shim = ctypes.CDLL(os.environ['SPLITMAKER_CALL_SHIM'])
before = sorted(os.listdir('/proc/self/fd'))
shim.shim_refuse_fstat_of(sys.argv[2].encode(), errno.EIO)
try:
    splitmaker.make_data_files(sys.argv[1], 0.6, 0.5, '_', extend=True)
except EnvironmentError as e:
    print('failed', e.errno == errno.EIO)
else:
    print('done')
shim.shim_refuse_fstat_of(b'', 0)
print('leaked', len(set(os.listdir('/proc/self/fd')) - set(before)))
'''


class ListStatRefusedTest(support.PreviousSplitTest):

    def test_a_kept_list_that_cannot_be_examined_fails_the_run_and_leaks_nothing(self):
        # The kept lists, not the temporaries (in a work directory) of the same
        # names.
        for name in ('Main/train.txt', 'Main/val.txt', 'Main/test.txt'):
            out = run_with_shim(self, FSTAT_REFUSED_CHILD, [self.data_dir, name])
            self.assertEqual(out.split()[-4:], ['failed', 'True', 'leaked', '0'], name)
            self.assertEqual(support.snapshot(support.txt_dir(self.data_dir)), self.before)


TRIM_STAT_REFUSED_CHILD = refusing_child(
    "shim.shim_refuse_fstat_of_written(b'/train.txt', errno.EIO)")


class TrimStatRefusedTest(support.PreviousSplitTest):

    def test_a_written_list_that_cannot_be_examined_for_its_trim_fails_the_run(self):
        # The trim of the last line feed examines the written temporary: an
        # fstat that fails there fails the run before anything is moved.
        assert_fails_and_changes_nothing(self, TRIM_STAT_REFUSED_CHILD)


STATX_REFUSED_CHILD = r'''
from __future__ import print_function
import ctypes, errno, os, sys
import data.splitmaker as splitmaker
shim = ctypes.CDLL(os.environ['SPLITMAKER_CALL_SHIM'])
shim.shim_refuse_statx(errno.ENOSYS)
try:
    splitmaker.make_data_files(sys.argv[1], 0.6, 0.5, '_')
except EnvironmentError as e:
    print('failed', e)
else:
    print('done')
'''


class StatxRefusedTest(support.PreviousSplitTest):

    def test_a_list_elsewhere_is_written_where_statx_cannot_tell_the_mounts(self):
        # Without statx the run cannot tell the mounts apart: it takes the
        # list's directory for another mount, and replaces the list there
        # through a work directory of its own, as with statx.
        other = second_file_system(self)
        if other is None:
            self.skipTest('no second file system to link to')
        out = support.txt_dir(self.data_dir)
        shutil.move(os.path.join(out, 'val.txt'), os.path.join(other, 'val.txt'))
        os.symlink(os.path.join(other, 'val.txt'), os.path.join(out, 'val.txt'))
        with open(os.path.join(other, 'val.txt'), 'wb') as f:
            f.write(b'stale')
        self.assertEqual(run_with_shim(self, STATX_REFUSED_CHILD, [self.data_dir]).split()[-1:],
                         ['done'])
        self.assertTrue(os.path.islink(os.path.join(out, 'val.txt')))
        self.assertNotEqual(support.read_bytes(os.path.join(other, 'val.txt')), b'stale')
        self.assertEqual(check_splits.check(self.data_dir, '_'), [])


if __name__ == '__main__':
    unittest.main()
