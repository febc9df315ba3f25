"""The run's native listing of the image directory: os.listdir's very list,
names of the same type and value in the same order, and os.listdir's own
exception where it fails."""
from __future__ import print_function

import errno
import os
import sys
import unittest

from tests import support
from tests.test_native_sample import PROBE_DIR, sample_probe

PY2 = sys.version_info[0] == 2

# Lists its first argument natively while the stand-in fails the read after
# the given number of reads, and prints whether that gave os.listdir's list,
# and what the listing left: descriptors and threads.
LATE_FAILURE_CHILD = r'''
from __future__ import print_function
import ctypes, errno, os, sys
sys.path.insert(0, sys.argv[3])
import sample_probe
shim = ctypes.CDLL(os.environ['SPLITMAKER_CALL_SHIM'])
fds, tasks = sorted(os.listdir('/proc/self/fd')), sorted(os.listdir('/proc/self/task'))
shim.shim_refuse_listing_after(int(sys.argv[2]), errno.EIO)
got = sample_probe.listdir(os.listdir, sys.argv[1])
shim.shim_refuse_listing(0)
print('same', got == os.listdir(sys.argv[1]), len(got))
print('left', sorted(os.listdir('/proc/self/fd')) == fds,
      sorted(os.listdir('/proc/self/task')) == tasks)
'''

# Lists its first argument natively with the n-th large allocation failing,
# for n = 1, 2, ... until a listing succeeds; prints what each gave and
# whether anything was left behind.
ALLOCATION_FAILURE_CHILD = r'''
from __future__ import print_function
import ctypes, os, sys
sys.path.insert(0, sys.argv[2])
import sample_probe
shim = ctypes.CDLL(os.environ['SPLITMAKER_CALL_SHIM'])
expected = os.listdir(sys.argv[1])
fds, tasks = sorted(os.listdir('/proc/self/fd')), sorted(os.listdir('/proc/self/task'))
for n in range(1, 200):
    shim.shim_fail_large_allocation(ctypes.c_long(n))
    try:
        got = sample_probe.listdir(os.listdir, sys.argv[1])
    except MemoryError:
        got = None
    shim.shim_fail_large_allocation(ctypes.c_long(0))
    if got is not None:
        print('listed', got == expected, n)
        break
    print('memory')
print('left', sorted(os.listdir('/proc/self/fd')) == fds,
      sorted(os.listdir('/proc/self/task')) == tasks)
'''


# Lists its first argument natively with the interpreter's n-th allocation
# failing, for n = 0, 1, ...; the free list of lists drained first, so that
# the listing's own list is allocated. Prints what each listing gave.
NO_MEMORY_CHILD = r'''
import os, sys
sys.path.insert(0, sys.argv[2])
import sample_probe
from _testcapi import remove_mem_hooks, set_nomemory
expected = os.listdir(sys.argv[1])
outcomes = []
for n in range(40):
    held = [[] for _ in range(200)]
    set_nomemory(n, n + 1)
    try:
        outcome = 'listed' if sample_probe.listdir(os.listdir, sys.argv[1]) == expected else 'wrong'
    except MemoryError:
        outcome = 'memory'
    finally:
        remove_mem_hooks()
    del held
    outcomes.append(outcome)
print(' '.join(outcomes))
'''


# Gives up root, then lists its first argument natively and with
# os.listdir: prints whether both failed alike, and the error number.
UNPRIVILEGED_CHILD = r'''
from __future__ import print_function
import os, sys
sys.path.insert(0, sys.argv[2])
import sample_probe
os.setgroups([])
os.setgid(65534)
os.setuid(65534)
outcomes = []
for listdir in (lambda p: sample_probe.listdir(os.listdir, p), os.listdir):
    try:
        outcomes.append(('listed', listdir(sys.argv[1])))
    except OSError as e:
        outcomes.append((type(e), e.errno, e.filename, str(e)))
print('same' if outcomes[0] == outcomes[1] else outcomes, outcomes[1][1])
'''


def outcome(listdir, path):
    try:
        names = listdir(path)
        return 'listed', [(type(n), n) for n in names]
    except Exception as e:
        return 'raised', type(e), getattr(e, 'errno', None), getattr(e, 'filename', None), str(e)


@unittest.skipIf(sample_probe is None, 'the sample probe is not built')
class NativeListingTest(support.TempDirTest):

    def assert_lists_as_listdir(self, path, what):
        got = outcome(lambda p: sample_probe.listdir(os.listdir, p), path)
        self.assertEqual(got, outcome(os.listdir, path), what)
        return got

    def test_the_same_names_in_the_same_order(self):
        many = os.path.join(self.tmp, 'many')
        os.mkdir(many)
        for i in range(3000):
            open(os.path.join(many, 'scene%05d_view%d.jpg' % (i // 3, i % 3)), 'w').close()
        odd = os.path.join(self.tmp, 'odd')
        os.mkdir(odd)
        for name in [b'\xff\xfe.jpg', u'caf\xe9.jpg'.encode('utf-8'), b'.hidden', b'..twice',
                     b'...', b'a b.jpg']:
            open(os.path.join(odd.encode('utf-8'), name), 'w').close()
        os.mkdir(os.path.join(odd, 'sub'))
        empty = os.path.join(self.tmp, 'empty')
        os.mkdir(empty)
        a_file = os.path.join(self.tmp, 'file')
        open(a_file, 'w').close()
        text = (lambda p: p.decode('utf-8')) if PY2 else (lambda p: p)
        binary = (lambda p: p) if PY2 else (lambda p: p.encode('utf-8'))
        for what, path in [('many', many), ('odd names', odd), ('empty', empty),
                           ('odd names, the other kind of path', text(odd) if PY2 else binary(odd)),
                           ('many, the other kind of path', text(many) if PY2 else binary(many))]:
            got = self.assert_lists_as_listdir(path, what)
            self.assertEqual(got[0], 'listed', what)
        self.assertEqual(len(outcome(os.listdir, many)[1]), 3000)
        failing = [('missing', os.path.join(self.tmp, 'missing')), ('a file', a_file),
                   ('an embedded null', self.tmp + '\0x')]
        if not PY2:
            failing.append(('a character the encoding lacks', self.tmp + '\ud800'))
        for what, path in failing:
            got = self.assert_lists_as_listdir(path, what)
            self.assertEqual(got[0], 'raised', what)

    def test_a_read_that_fails_late_gives_the_listing_of_listdir(self):
        # A directory read in many buffers: the listing reads ahead of the
        # names it makes, and a read that fails after some have come gives
        # os.listdir's own list (read again), with the reading ended.
        shim = support.call_shim(self)
        many = os.path.join(self.tmp, 'many')
        os.mkdir(many)
        count = 12000
        for i in range(count):
            open(os.path.join(many, 'a%0200d.jpg' % i), 'w').close()
        self.assert_lists_as_listdir(many, 'many buffers')
        for reads in (0, 1, 3, 6, 1000):
            rc, out, err = support.run_python(
                LATE_FAILURE_CHILD, args=[many, str(reads), PROBE_DIR],
                env={'LD_PRELOAD': ' '.join(p for p in (os.environ.get('LD_PRELOAD'), shim) if p),
                     'SPLITMAKER_CALL_SHIM': shim})
            self.assertEqual(rc, 0, err)
            self.assertEqual(out.split(), ['same', 'True', str(count), 'left', 'True', 'True'],
                             reads)

    def test_a_failed_allocation_ends_the_reading(self):
        # Wherever the names run out of memory (the buffers, the list, with
        # the reading a few buffers ahead), the listing fails with
        # MemoryError, and its reading ends with it.
        shim = support.call_shim(self, alone=True)
        many = os.path.join(self.tmp, 'many')
        os.mkdir(many)
        for i in range(12000):
            open(os.path.join(many, 'a%0200d.jpg' % i), 'w').close()
        rc, out, err = support.run_python(
            ALLOCATION_FAILURE_CHILD, args=[many, PROBE_DIR],
            env={'LD_PRELOAD': shim, 'SPLITMAKER_CALL_SHIM': shim})
        self.assertEqual(rc, 0, err)
        lines = out.splitlines()
        # How many large allocations a listing makes depends on how far its
        # reading runs ahead of the names, which the machine's load decides
        # (39 on an idle machine, 5 under a full test run): more than one
        # failure, at the buffers and after them.
        self.assertGreater(lines.count('memory'), 1, out)
        self.assertEqual(lines[-2].split()[:2], ['listed', 'True'], out)
        self.assertEqual(lines[-1], 'left True True', out)

    def test_each_allocation_of_the_interpreter_failing(self):
        # The list of the names, and each name: wherever the interpreter's
        # allocation fails, the listing fails with MemoryError, never a crash.
        try:
            import _testcapi
            _testcapi.set_nomemory
        except (ImportError, AttributeError):
            self.skipTest('this interpreter cannot fail its allocations on request')
        if hasattr(sys, 'gettotalrefcount'):
            self.skipTest("a debug interpreter's own allocations go on after a failed one")
        some = os.path.join(self.tmp, 'some')
        os.mkdir(some)
        for i in range(5):
            open(os.path.join(some, 'n%d.jpg' % i), 'w').close()
        rc, out, err = support.run_python(NO_MEMORY_CHILD, args=[some, PROBE_DIR])
        self.assertEqual(rc, 0, err)
        outcomes = out.split()
        self.assertEqual(set(outcomes), set(['memory', 'listed']), out)
        self.assertEqual(outcomes[-5:], ['listed'] * 5, out)

    def test_an_unreadable_directory_fails_as_listdir_fails(self):
        closed = os.path.join(self.tmp, 'closed')
        os.mkdir(closed, 0o000)
        self.addCleanup(os.chmod, closed, 0o700)
        if os.geteuid() != 0:
            got = self.assert_lists_as_listdir(closed, 'closed')
            self.assertEqual(got[2], errno.EACCES)
            return
        # Root reads any directory: a child that has given up root compares.
        os.chmod(self.tmp, 0o755)
        rc, out, err = support.run_python(UNPRIVILEGED_CHILD, args=[closed, PROBE_DIR])
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.split(), ['same', str(errno.EACCES)], out)

    @unittest.skipIf(PY2, 'CPython 2.7 has no audit events')
    def test_the_audit_event_of_os_listdir(self):
        seen = []
        listening = [True]

        def hook(event, args):
            if listening[0] and event == 'os.listdir':
                seen.append(args)
        sys.addaudithook(hook)
        try:
            sample_probe.listdir(os.listdir, self.tmp)
        finally:
            listening[0] = False
        self.assertEqual(seen, [(self.tmp,)])


if __name__ == '__main__':
    unittest.main()
