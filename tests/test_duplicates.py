"""find_duplicates: the clusters of byte-identical files of a directory, and
the audit of a split for clusters that cross its lists."""
from __future__ import print_function

import os
import re
import signal
import stat
import subprocess
import sys
import time

from tests import support
from tests.support import splitmaker

CHECKER = os.path.join(support.ROOT, 'tools', 'check_splits.py')


def write(path, content):
    with open(path, 'wb') as f:
        f.write(content)


class FindDuplicatesTest(support.TempDirTest):

    def setUp(self):
        super(FindDuplicatesTest, self).setUp()
        self.dir = os.path.join(self.tmp, 'images')
        os.mkdir(self.dir)

    def tree(self, files):
        """Writes `files` (name: bytes) and returns the expected clusters:
        equal contents, more than one file, not empty; in listing order."""
        for name, content in files.items():
            write(os.path.join(self.dir, name), content)
        listed = os.listdir(self.dir)
        by_content = {}
        for name in listed:
            content = files.get(name)
            if content:
                by_content.setdefault(content, []).append(name)
        clusters = [names for names in by_content.values() if len(names) > 1]
        return sorted(clusters, key=lambda names: listed.index(names[0]))

    def test_copies_under_other_names_join_and_nothing_else_does(self):
        big = os.urandom(700 * 1024)  # several blocks of the scan's reads
        files = {
            'a.jpg': b'first picture', 'copy of a.jpg': b'first picture',
            'b.jpg': b'other picture', 'b2.jpg': b'other picture', 'b3.jpg': b'other picture',
            # The same size as a, other bytes.
            'c.jpg': b'first pictur!', 'unique.jpg': b'x' * 31,
            'large.jpg': big, 'large copy.jpg': big,
            # Equal size and all but the last byte.
            'large near.jpg': big[:-1] + (b'\0' if big[-1:] != b'\0' else b'\1'),
            'empty1.jpg': b'', 'empty2.jpg': b'',
        }
        expected = self.tree(files)
        self.assertEqual(len(expected), 3)
        for jobs in (None, 1, 2, 16):
            self.assertEqual(splitmaker.find_duplicates(self.dir, jobs=jobs), expected, jobs)

    def test_what_is_no_regular_file_never_joins(self):
        expected = self.tree({'a.jpg': b'same', 'b.jpg': b'same'})
        os.mkfifo(os.path.join(self.dir, 'pipe.jpg'))
        # A link, even to an identical file of the folder, is not followed.
        os.symlink('a.jpg', os.path.join(self.dir, 'link.jpg'))
        os.symlink(os.path.join(self.tmp, 'outside'), os.path.join(self.dir, 'out.jpg'))
        write(os.path.join(self.tmp, 'outside'), b'same')
        os.mkdir(os.path.join(self.dir, 'sub.jpg'))
        if os.geteuid() == 0:
            os.mknod(os.path.join(self.dir, 'device.jpg'), stat.S_IFCHR | 0o600,
                     os.stat(os.devnull).st_rdev)
        self.assertEqual(splitmaker.find_duplicates(self.dir), expected)

    def test_a_listed_file_that_is_gone_is_left_out(self):
        expected = self.tree({'a.jpg': b'same', 'b.jpg': b'same', 'c.jpg': b'same'})
        real = splitmaker.os.listdir

        def listing_a_gone_file(path):
            return real(path) + ['gone.jpg']
        with support.Swap(splitmaker, 'os', support.os_with(listdir=listing_a_gone_file)):
            self.assertEqual(splitmaker.find_duplicates(self.dir), expected)

    def test_bad_arguments_are_refused(self):
        cases = [
            ({'near': True, 'max_distance': 33}, ValueError),
            ({'near': True, 'max_distance': '4'}, TypeError),
            ({'max_distance': 4}, ValueError),
            ({'jobs': 0}, ValueError),
            ({'jobs': 5000}, ValueError),
            ({'jobs': 'many'}, TypeError),
            ({'jobs': 2.0}, TypeError),
            ({'jobs': True}, TypeError),
        ]
        for keywords, exception in cases:
            self.assertRaises(exception, splitmaker.find_duplicates, self.dir, **keywords)
        self.assertRaises(EnvironmentError, splitmaker.find_duplicates,
                          os.path.join(self.tmp, 'missing'))
        self.assertRaises(TypeError, splitmaker.find_duplicates, self.dir, False)
        # A rebound listing that names no file of the directory.
        for listed in (['../escape.jpg'], ['sub/name.jpg'], ['nul\0.jpg']):
            with support.Swap(splitmaker, 'os', support.os_with(listdir=lambda path: listed)):
                self.assertRaises(ValueError, splitmaker.find_duplicates, self.dir)
        self.assertEqual(splitmaker.find_duplicates(self.dir), [])


INTERRUPTED_CHILD = r'''
from __future__ import print_function
import ctypes, os, signal, sys
import data.splitmaker as splitmaker
shim = ctypes.CDLL(os.environ['SPLITMAKER_CALL_SHIM'])


def on_interrupt(signum, frame):
    shim.shim_release_reads()
    raise KeyboardInterrupt


signal.signal(signal.SIGINT, on_interrupt)
if len(sys.argv) > 3:
    # The scan runs on this thread, where no Python handler runs until it
    # ends: the C library's own releases the held read.
    shim.shim_release_reads_on(signal.SIGINT)
# The scan's first read of a file says "held" here and waits, until the
# interrupt releases it.
shim.shim_hold_next_read(1)
try:
    if sys.argv[2] == 'split':
        splitmaker.make_data_files(sys.argv[1], 0.6, 0.5, None, duplicates='exact', jobs=4)
    elif sys.argv[2] == 'labels':
        splitmaker.make_data_files(sys.argv[1], 0.6, 0.5, None, stratify=True, jobs=4)
    else:
        splitmaker.find_duplicates(sys.argv[1], jobs=4)
except KeyboardInterrupt:
    print('interrupted')
else:
    print('not interrupted')
'''


class InterruptTest(support.TempDirTest):

    def test_ctrl_c_ends_a_scan_at_once(self):
        # Of find_duplicates, of a split run and of the reading of the
        # labels, which leave the previous split as it was.
        shim = support.call_shim(self, alone=True)
        data_dir = self.make_tree(['%d.jpg' % i for i in range(8)])
        image_dir = os.path.join(data_dir, 'dataset', 'JPEGImages')
        os.makedirs(os.path.join(data_dir, 'dataset', 'Annotations'))
        for i in range(8):
            write(os.path.join(image_dir, '%d.jpg' % i), b'same bytes')
            write(os.path.join(data_dir, 'dataset', 'Annotations', '%d.xml' % i),
                  b'<annotation><object><name>dog</name></object></annotation>')
        support.run_split(data_dir, 0.6, 0.5, None)
        before = support.snapshot(support.txt_dir(data_dir))
        for call, path in (('find', image_dir), ('split', data_dir), ('labels', data_dir)):
            child = support.start_held_child(self, shim, INTERRUPTED_CHILD, [path, call])
            sent = time.time()
            child.send_signal(signal.SIGINT)
            said = child.stdout.readline()
            waited = time.time() - sent
            out, err = child.communicate()
            self.assertEqual(said, b'interrupted\n', err)
            self.assertEqual(child.returncode, 0, err)
            self.assertLess(waited, 1.0)
            self.assertEqual(support.snapshot(support.txt_dir(data_dir)), before, call)


class InterruptWithoutThreadsTest(support.TempDirTest):

    def test_ctrl_c_ends_a_scan_that_runs_on_the_calling_thread(self):
        # No thread can start: the scan runs where it was called. Two sparse
        # copies of a terabyte would take minutes to read; the interrupt,
        # once a read of them is under way, ends the scan at once.
        shim = support.call_shim(self, alone=True)
        image_dir = os.path.join(self.make_tree([]), 'dataset', 'JPEGImages')
        size = 1 << 40
        for name in ('a.jpg', 'b.jpg'):
            with open(os.path.join(image_dir, name), 'wb') as f:
                f.truncate(size)
        os.environ['SPLITMAKER_SHIM_REFUSE_THREADS'] = '1'
        try:
            child = support.start_held_child(self, shim, INTERRUPTED_CHILD,
                                             [image_dir, 'find', 'on this thread'])
        finally:
            del os.environ['SPLITMAKER_SHIM_REFUSE_THREADS']
        child.send_signal(signal.SIGINT)
        out, err = child.communicate()
        self.assertEqual((child.returncode, out), (0, b'interrupted\n'), err)


PROGRESS_CHILD = r'''
from __future__ import print_function
import ctypes, os, signal, sys
import data.splitmaker as splitmaker
shim = ctypes.CDLL(os.environ['SPLITMAKER_CALL_SHIM'])
signal.signal(signal.SIGUSR1, lambda signum, frame: shim.shim_release_reads())
# The scan's first read of a file says "held" here and waits, until the
# parent has seen the progress line and signals.
shim.shim_hold_next_read(1)
print(len(splitmaker.find_duplicates(sys.argv[1], jobs=2)))
'''


class ProgressTest(support.TempDirTest):

    def start_held_scan(self, stderr):
        """The child of PROGRESS_CHILD on eight copies, held at its first
        read, its standard error on `stderr`."""
        shim = support.call_shim(self, alone=True)
        image_dir = os.path.join(self.tmp, 'images')
        if not os.path.isdir(image_dir):
            os.mkdir(image_dir)
            for i in range(8):
                write(os.path.join(image_dir, '%d.jpg' % i), b'same bytes')
        child = support.start_held_child(self, shim, PROGRESS_CHILD, [image_dir], stderr=stderr)
        os.close(stderr)
        return child

    def test_a_scan_that_lasts_shows_how_far_it_is_on_a_terminal(self):
        import pty
        for terminal in (True, False):
            master, slave = pty.openpty() if terminal else os.pipe()
            child = self.start_held_scan(slave)
            if terminal:
                seen = b''
                while b'duplicates: hashing ' not in seen:
                    seen += os.read(master, 1024)
            else:
                # Not a terminal: nothing is shown, however long it lasts.
                # The watch looks for signals every tenth of a second.
                seen = b''
            child.send_signal(signal.SIGUSR1)
            self.assertEqual(child.stdout.readline(), b'1\n')
            child.wait()
            try:
                while True:
                    more = os.read(master, 1024)
                    if not more:
                        break
                    seen += more
            except OSError:
                pass  # a terminal whose other side closed
            os.close(master)
            child.stdout.close()
            if terminal:
                self.assertTrue(re.search(br'\rduplicates: hashing [0-7]/8', seen), seen)
                self.assertTrue(seen.endswith(b'\r\x1b[K'), seen)
            else:
                self.assertEqual(seen, b'')

    def test_a_scan_in_its_first_second_shows_nothing_on_a_terminal(self):
        import pty
        import select
        master, slave = pty.openpty()
        started = time.time()
        child = self.start_held_scan(slave)
        # The scan is held at its first read; the watch looks at it every
        # tenth of a second. Whatever it wrote by now came before its first
        # second, unless this machine stalled the test that long.
        readable, _, _ = select.select([master], [], [], 0.3)
        seen = os.read(master, 1024) if readable else b''
        within_a_second = time.time() - started < 1.0
        child.send_signal(signal.SIGUSR1)
        self.assertEqual(child.stdout.readline(), b'1\n')
        child.wait()
        os.close(master)
        child.stdout.close()
        if within_a_second:
            self.assertEqual(seen, b'')


class AuditTest(support.TempDirTest):

    def test_identical_images_on_both_sides_of_a_split_are_reported(self):
        names = ['s%02d_%d.jpg' % (i // 3, i) for i in range(30)]
        data_dir = self.make_tree(names)
        image_dir = os.path.join(data_dir, 'dataset', 'JPEGImages')
        for i, name in enumerate(names):
            write(os.path.join(image_dir, name), b'picture %d' % i)
        support.run_split(data_dir, 0.6, 0.5, '_', seed=4)
        lists, _ = support.read_lists(data_dir)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([support.PACKAGE_ROOT, support.ROOT]))

        def audit():
            proc = subprocess.Popen([sys.executable, CHECKER, data_dir, '--split_str', '_',
                                     '--duplicates', 'exact'], env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            out, err = proc.communicate()
            return proc.returncode, out.decode('utf-8'), err
        rc, out, err = audit()
        self.assertEqual(rc, 0, (out, err))
        # A copy of a train image placed under a test image's name.
        train, test = lists['train'][0], lists['test'][0]
        with open(os.path.join(image_dir, train.decode() + '.jpg'), 'rb') as f:
            write(os.path.join(image_dir, test.decode() + '.jpg'), f.read())
        rc, out, err = audit()
        self.assertEqual(rc, 1, (out, err))
        self.assertEqual(out.splitlines(), ['identical images %r, %r stand in test+train' % tuple(
            sorted([train, test], key=lambda n: os.listdir(image_dir).index(n.decode() + '.jpg')))])
