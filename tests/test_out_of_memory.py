"""A run that meets a failing allocation, at each allocation it makes in
turn: an exception (MemoryError, or the interpreter's own where its code
failed), never a crash, a result with an exception set, or a lost or broken
split. Where the interpreter cannot fail its allocations on request (2.7,
and the debug interpreters, which stop at a failure in their own code), a
preloaded stand-in for malloc fails each large allocation in turn."""
from __future__ import print_function

import ctypes
import errno
import os
import random
import sys
import traceback
import unittest

from tests import support

sys.path.insert(0, os.path.join(support.ROOT, 'tools'))
import check_splits  # noqa: E402

try:
    from _testcapi import remove_mem_hooks, set_nomemory
except ImportError:
    set_nomemory = None

import data.splitmaker as splitmaker  # noqa: E402

# What the interpreter's own code raises when one of its allocations fails
# (open() making its buffer's lock).
INTERPRETERS_OWN = ("RuntimeError: can't allocate read lock",
                    "RuntimeError: can't allocate write lock")


DEBUG_INTERPRETER = hasattr(sys, 'gettotalrefcount')
# Set in the child that the stand-in for malloc is preloaded into.
SHIM_LOADED = 'SPLITMAKER_MALLOC_SHIM_LOADED'


class Sweep(object):
    """The sweep over the allocations of runs; `fail_at(n)` arms the failure
    of allocation n, `stop_failing()` disarms it."""

    first_allocation = 0

    def sweep(self, split_str, **options):
        """Fails the n-th allocation of a run, for n = 0, 1, ... until runs
        no longer reach a failure; returns the outcomes seen."""
        data_dir = self.data_dir
        out = support.txt_dir(data_dir)
        # A split of the same mode in place, which an extended run keeps, and
        # what a run without a failure prints.
        support.run_split(data_dir, 0.6, 0.5, split_str)
        random.seed(3)
        console = support.run_split(data_dir, 0.6, 0.5, split_str, **options)
        previous = support.snapshot(out)
        seen, clean_runs, n = set(), 0, self.first_allocation
        while clean_runs < 50:
            what = (split_str, options, n)
            random.seed(3)
            with support.captured_stdout() as printed:
                self.fail_at(n)
                try:
                    splitmaker.make_data_files(data_dir, 0.6, 0.5, split_str, **options)
                    outcome = 'done'
                except MemoryError:
                    outcome = 'MemoryError'
                except EnvironmentError as e:
                    # A system call's own buffer (a directory stream's)
                    # that could not be allocated.
                    outcome = 'MemoryError' if e.errno == errno.ENOMEM else '%s: %s' % (
                        type(e).__name__, e)
                except Exception as e:
                    outcome = '%s: %s' % (type(e).__name__, e)
                finally:
                    self.stop_failing()
            self.assertIn(outcome, ('done', 'MemoryError') + INTERPRETERS_OWN, (what, outcome))
            if outcome == 'done':
                # A failure the run got past leaves no trace in what it says.
                self.assertEqual(printed.getvalue(), console, what)
                self.assertEqual(check_splits.check(data_dir, split_str), [], what)
                previous = support.snapshot(out)
            else:
                self.assertEqual(support.snapshot(out), previous, what)
            self.assertEqual([f for f in os.listdir(out) if f.startswith('.')], [], what)
            seen.add(outcome)
            clean_runs = clean_runs + 1 if outcome == 'done' else 0
            n += 1
        self.assertIn('MemoryError', seen)
        return seen

    def test_each_allocation_of_a_run_failing(self):
        for split_str, options in [(None, {}), ('_', {}), (None, {'sort': True}),
                                   ('_', {'extend': True}), (None, {'extend': True})]:
            self.sweep(split_str, **options)

    def test_each_allocation_of_a_run_whose_samples_are_copies(self):
        # A rebound random.sample that returns equal copies of what it drew:
        # membership in the samples cannot go by identity, and a set of them
        # is made, whose allocation fails too.
        real = random.sample

        def copying(population, k):
            return [(x + x[:1])[:-1] for x in real(population, k)]
        with support.Swap(random, 'sample', copying):
            for split_str in ('_', None):
                self.sweep(split_str)

    def test_each_allocation_of_a_run_on_names_the_interpreter_handles(self):
        # Names that are not ASCII take the interpreter's own ways: its sort,
        # its splitext, its text for the group keys.
        self.data_dir = self.make_tree(
            [u'\xe9t\xe9%02d_%d.jpg' % (i // 3, i) for i in range(self.OTHER_NAMES)],
            os.path.join(self.tmp, 'other'))
        for split_str, options in [(None, {'sort': True}), ('_', {'sort': True}),
                                   ('_', {'extend': True}), (None, {'extend': True})]:
            self.sweep(split_str, **options)


@unittest.skipIf(set_nomemory is None, 'this interpreter cannot fail its allocations on request')
@unittest.skipIf(DEBUG_INTERPRETER,
                 "a debug interpreter stops at its own os.stat, which goes on after a failed "
                 "allocation (fill_time)")
class OutOfMemoryTest(Sweep, support.PreviousSplitTest):

    OTHER_NAMES = 24

    def fail_at(self, n):
        set_nomemory(n, n + 1)

    def stop_failing(self):
        remove_mem_hooks()

    @unittest.skipIf(sys.version_info >= (3, 12),
                     "3.12's own locale.normalize, which argparse's gettext calls, crashes "
                     "when one of its allocations fails")
    def test_each_allocation_of_parse_args_failing(self):
        # The command line of every option. A failure inside argparse's own
        # code (its gettext loses a MemoryError on 3.11) is the interpreter's.
        argv = ['splitmaker', '--split_str', '_', '--seed', '3', '--sort', '--extend',
                '--duplicates', 'exact', '--jobs', '2']
        saved = sys.argv
        self.addCleanup(setattr, sys, 'argv', saved)
        sys.argv = argv
        want = vars(splitmaker.parse_args())
        seen, clean_runs, n = set(), 0, 0
        while clean_runs < 50:
            sys.argv = list(argv)
            set_nomemory(n, n + 1)
            try:
                got = vars(splitmaker.parse_args())
                outcome = 'done'
            except MemoryError:
                outcome = 'MemoryError'
            except Exception as e:
                # Raised in the interpreter's code: the innermost entry is
                # not the module's own.
                innermost = traceback.extract_tb(sys.exc_info()[2])[-1][0]
                outcome = ('interpreter' if innermost != 'data\\splitmaker'
                           else '%s: %s' % (type(e).__name__, e))
            finally:
                remove_mem_hooks()
            self.assertIn(outcome, ('done', 'MemoryError', 'interpreter'), (n, outcome))
            if outcome == 'done':
                self.assertEqual(got, want, n)
            seen.add(outcome)
            clean_runs = clean_runs + 1 if outcome == 'done' else 0
            n += 1
        self.assertIn('MemoryError', seen)

    @unittest.skipIf(sys.version_info >= (3, 13),
                     "3.13's own PyType_Ready crashes when one of its allocations fails "
                     "(type_add_members)")
    def test_each_allocation_of_the_import_failing(self):
        # Each in a forked copy of this process, where the module has not
        # been initialized yet: its initialization fails with MemoryError, or
        # succeeds; it never crashes, fails without its exception, or puts
        # another exception in the MemoryError's place.
        code = (
            'import os, sys, _testcapi, argparse, random, importlib.util\n'
            'sys.path.insert(0, %r)\n'
            '# Found before: the failures fall on the module initialization.\n'
            'found = importlib.util.find_spec("data.splitmaker")\n'
            'n = clean = 0\n'
            'while clean < 50:\n'
            '    pid = os.fork()\n'
            '    if pid == 0:\n'
            '        _testcapi.set_nomemory(n, n + 1)\n'
            '        try:\n'
            '            found.loader.exec_module(importlib.util.module_from_spec(found))\n'
            '            code = 0\n'
            '        except MemoryError:\n'
            '            code = 1\n'
            '        except SystemError:\n'
            '            code = 3\n'
            '        except Exception:\n'
            '            code = 2\n'
            '        _testcapi.remove_mem_hooks()\n'
            '        os._exit(code)\n'
            '    status = os.waitpid(pid, 0)[1]\n'
            '    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) in (2, 3):\n'
            '        print("broke at", n, status)\n'
            '        break\n'
            '    clean = clean + 1 if os.WEXITSTATUS(status) == 0 else 0\n'
            '    n += 1\n'
            'print("allocations", n)\n') % support.PACKAGE_ROOT
        rc, out, err = support.run_python(code)
        self.assertEqual(rc, 0, err)
        self.assertNotIn('broke', out, err)
        self.assertGreater(int(out.split()[-1]), 100, out)

class LargeAllocationSweep(Sweep, support.PreviousSplitTest):
    """Run in a child with the stand-in for malloc preloaded: each large
    allocation (the lists, the tables, the listing's buffers) fails in turn,
    on a tree large enough to make them."""

    NAMES = ['s%03d_%d.jpg' % (i // 3, i) for i in range(1500)]
    OTHER_NAMES = 1500
    first_allocation = 1

    @classmethod
    def setUpClass(cls):
        if not os.environ.get(SHIM_LOADED):
            raise unittest.SkipTest('run by LargeAllocationTest, with malloc stood in for')
        cls.shim = ctypes.CDLL(os.environ['SPLITMAKER_CALL_SHIM'])

    def fail_at(self, n):
        self.shim.shim_fail_large_allocation(ctypes.c_long(n))

    def stop_failing(self):
        self.shim.shim_fail_large_allocation(ctypes.c_long(0))


@unittest.skipIf(set_nomemory is not None and not DEBUG_INTERPRETER,
                 'this interpreter fails each of its allocations on request')
class LargeAllocationTest(unittest.TestCase):

    def test_each_large_allocation_of_runs_failing(self):
        shim = support.call_shim(self, alone=True)
        rc, out, err = support.run_python(
            'import sys, unittest\n'
            'sys.argv[1:] = ["tests.test_out_of_memory.LargeAllocationSweep"]\n'
            'unittest.main(module=None, argv=["x", "-v"] + sys.argv[1:])\n',
            cwd=support.ROOT,
            env={'LD_PRELOAD': shim, 'SPLITMAKER_CALL_SHIM': shim, SHIM_LOADED: '1'})
        self.assertEqual(rc, 0, err)
        self.assertNotIn('skipped', err)
        self.assertIn('Ran 3 tests', err)


if __name__ == '__main__':
    unittest.main()
