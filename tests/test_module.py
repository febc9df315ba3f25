"""The module object: its globals, its function objects, the lookups at each
use, the classic import rule and a failing initialization."""
from __future__ import print_function

import os
import random
import shutil
import sys
import textwrap

from tests import support
from tests.support import splitmaker

FUNCTIONS = {
    'parse_args': (),
    'remove_lastline_blank': ('path',),
    'make_data_files': ('data_dir', 'train_percent', 'val_percent', 'split_str'),
    'find_duplicates': ('image_dir',),
    'hash_images': ('paths',),
    'write_hashes': ('data_dir', 'records'),
}
BUILTINS_NAME = 'builtins' if support.PY3 else '__builtin__'
builtins = __import__(BUILTINS_NAME)


class GlobalsTest(support.TempDirTest):

    def test_globals_hold_what_init_stores(self):
        g = vars(splitmaker)
        self.assertEqual(splitmaker.__name__, 'data.splitmaker')
        self.assertIs(g['__builtins__'], builtins)
        self.assertIs(g['os'], os)
        self.assertIs(g['random'], random)
        self.assertIs(g['argparse'], sys.modules['argparse'])
        self.assertEqual(g['__test__'], {})
        self.assertNotIn('args', g)
        given = {'__name__', '__doc__', '__file__', '__package__', '__loader__', '__spec__'}
        own = set(g) - given
        self.assertEqual(own, {'__builtins__', 'os', 'argparse', 'random', '__test__'}
                         | set(FUNCTIONS))
        self.assertIsNone(splitmaker.__doc__)

    def test_function_objects_carry_their_names_and_parameters(self):
        for name, params in FUNCTIONS.items():
            fn = getattr(splitmaker, name)
            self.assertEqual(fn.__name__, name)
            self.assertEqual(fn.__qualname__, 'data.splitmaker.' + name)
            self.assertEqual(fn.__module__, 'data.splitmaker')
            self.assertIsNone(fn.__doc__)
            self.assertIs(fn.__globals__, vars(splitmaker))
            code = fn.__code__
            self.assertEqual(code.co_varnames[:code.co_argcount], params)
            self.assertIn(name, repr(fn))

    def test_rebinding_random_changes_what_the_next_call_samples_with(self):
        data_dir = self.make_tree(['a.jpg', 'b.jpg', 'c.jpg'])
        calls = []

        class Recorder(object):
            @staticmethod
            def sample(population, k):
                calls.append((sorted(population), k))
                return list(population)[:k]

        with support.Swap(splitmaker, 'random', Recorder):
            support.run_split(data_dir, 1.0, 0.0, None)
        self.assertEqual(calls, [(['a.jpg', 'b.jpg', 'c.jpg'], 3), (['a.jpg', 'b.jpg', 'c.jpg'], 0)])

    def test_a_global_is_looked_up_at_each_use(self):
        path = os.path.join(self.tmp, 'f')
        with open(path, 'w') as f:
            f.write('a\n')
        with support.Swap(splitmaker, 'os', support.MISSING):
            with self.assertRaises(NameError) as caught:
                splitmaker.remove_lastline_blank(path)
            # Found in the builtins module when the globals lack it.
            with support.Swap(builtins, 'os', os):
                splitmaker.remove_lastline_blank(path)
        self.assertEqual(str(caught.exception), "name 'os' is not defined")
        self.assertEqual(support.read_bytes(path), b'a')

    def test_replacing_builtin_open_after_import_changes_nothing(self):
        path = os.path.join(self.tmp, 'f')
        with open(path, 'wb') as f:
            f.write(b'a\n')

        def broken_open(*args):
            raise AssertionError('the cached open must be used')

        old = builtins.open
        builtins.open = broken_open
        try:
            splitmaker.remove_lastline_blank(path)
        finally:
            builtins.open = old
        self.assertEqual(support.read_bytes(path), b'a')


def make_package(tmp, extra_files):
    """A copy of the data package in `tmp`, with `extra_files` beside the module."""
    package = os.path.join(tmp, 'data')
    os.mkdir(package)
    open(os.path.join(package, '__init__.py'), 'w').close()
    shutil.copy(support.module_file(), package)
    for name, text in extra_files.items():
        with open(os.path.join(package, name), 'w') as f:
            f.write(textwrap.dedent(text))
    return tmp


class VersionWarningTest(support.TempDirTest):

    def test_another_release_is_warned_about(self):
        # A program on the interpreter's shared library reaches it through
        # its dynamic symbols, where a preloaded stand-in answers for the
        # version.
        shim = os.environ.get('SPLITMAKER_VERSION_SHIM')
        if not shim:
            self.skipTest('no version stand-in built')
        preload = ' '.join(p for p in (os.environ.get('LD_PRELOAD'), shim) if p)
        rc, out, err = support.run_program(['-h'], cwd=self.tmp, env={'LD_PRELOAD': preload},
                                           executable=support.shared_program())
        self.assertEqual(rc, 0, err)
        built = '%d.%d' % sys.version_info[:2]
        self.assertIn("RuntimeWarning: compiletime version %s of module 'data.splitmaker' "
                      "does not match runtime version 2.6" % built, err)
        rc, out, err = support.run_program(['-h'], cwd=self.tmp,
                                           executable=support.shared_program())
        self.assertNotIn('compiletime version', err)


class ImportRuleTest(support.TempDirTest):

    @classmethod
    def setUpClass(cls):
        if support.PY3:
            raise __import__('unittest').SkipTest('CPython 3 has no implicit relative import')

    def test_an_os_module_in_the_package_wins(self):
        root = make_package(self.tmp, {'os.py': 'from __future__ import absolute_import\nfrom os import *\nFAKE = True\n'})
        rc, out, err = support.run_python(
            'import data.splitmaker as m; print(getattr(m.os, "FAKE", False))',
            cwd=root, env={'PYTHONPATH': root})
        self.assertEqual((rc, out.strip()), (0, 'True'), err)


class ImportAgainTest(support.TempDirTest):

    def test_an_import_after_removal_copies_the_first_modules_globals(self):
        # The module is initialized once per interpreter: an import after it
        # left sys.modules makes a new module from a copy of the first one's
        # globals, on CPython 3 as on 2.7, and runs no initialization again.
        code = textwrap.dedent('''
            from __future__ import print_function
            import sys
            import data.splitmaker as first
            del sys.modules['data.splitmaker']
            import random
            del sys.modules['random']
            import data.splitmaker as again
            print(again is first, again.make_data_files is first.make_data_files,
                  again.random is first.random)
        ''')
        rc, out, err = support.run_python(code)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.split(), ['False', 'True', 'True'])


class FailedInitTest(support.TempDirTest):

    def test_a_failed_import_raises_with_the_init_entry_and_leaves_no_module(self):
        code = textwrap.dedent('''
            from __future__ import print_function
            import sys, traceback
            sys.modules['random'] = None  # "import random" fails
            for attempt in range(2):
                try:
                    import data.splitmaker
                except ImportError as e:
                    entries = traceback.extract_tb(sys.exc_info()[2])
                    print([(f[0], f[2]) for f in entries if f[0] == 'data\\\\splitmaker'])
                    print('data.splitmaker' in sys.modules)
        ''')
        rc, out, err = support.run_python(code)
        self.assertEqual(rc, 0, err)
        lines = out.splitlines()
        self.assertEqual(lines[0], "[('data\\\\splitmaker', 'init data.splitmaker')]")
        self.assertEqual(lines[1], 'False')
        # A second import fails the same way rather than finding a half module.
        self.assertEqual(lines[2:], lines[:2])
