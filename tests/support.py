"""Fixtures shared by the tests: temporary data trees, reading the written
lists, and child interpreters for what only a fresh process shows."""
from __future__ import print_function

import contextlib
import ctypes
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Where the data package with the module under test is: the repository
# itself, or the package directory of a sanitizer build.
PACKAGE_ROOT = os.environ.get('SPLITMAKER_PACKAGE_ROOT') or ROOT
for entry in (ROOT, PACKAGE_ROOT):
    if entry in sys.path:
        sys.path.remove(entry)
    sys.path.insert(0, entry)

import data.splitmaker as splitmaker  # noqa: E402

LIST_NAMES = ('train', 'val', 'trainval', 'test')
OUTPUT_NAMES = ('info.txt', 'train.txt', 'val.txt', 'trainval.txt', 'test.txt')
PY3 = sys.version_info[0] >= 3


class TempDirTest(unittest.TestCase):
    """A test with a fresh temporary directory in self.tmp."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='splitmaker-test-')
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def make_tree(self, names, root=None):
        """A data directory whose dataset/JPEGImages holds empty files `names`
        (a name ending in / makes a subdirectory)."""
        root = root or os.path.join(self.tmp, 'data')
        image_dir = os.path.join(root, 'dataset', 'JPEGImages')
        os.makedirs(image_dir)
        for name in names:
            path = os.path.join(image_dir, name.rstrip('/'))
            if name.endswith('/'):
                os.mkdir(path)
            else:
                open(path, 'w').close()
        return root


class PreviousSplitTest(TempDirTest):
    """A test that starts from a data directory with a good split in place:
    self.data_dir, and self.before, the snapshot of its five files."""

    NAMES = ['s%02d_%d.jpg' % (i // 3, i) for i in range(30)]

    def setUp(self):
        super(PreviousSplitTest, self).setUp()
        self.data_dir = self.make_tree(self.NAMES)
        self.remake_previous_split()
        self.assertEqual(len(self.before), 5)

    def remake_previous_split(self):
        run_split(self.data_dir, 0.6, 0.5, '_')
        self.before = snapshot(txt_dir(self.data_dir))


def txt_dir(data_dir):
    return os.path.join(data_dir, 'ImageSets', 'Main')


def fs_bytes(text):
    if isinstance(text, bytes):
        return text
    return os.fsencode(text) if PY3 else text.encode(sys.getfilesystemencoding())


def read_bytes(path):
    with open(path, 'rb') as f:
        return f.read()


def read_lists(data_dir):
    """The four lists as lists of entries (bytes), and info.txt as bytes."""
    lists = {}
    for name in LIST_NAMES:
        content = read_bytes(os.path.join(txt_dir(data_dir), name + '.txt'))
        lists[name] = content.split(b'\n') if content else []
    return lists, read_bytes(os.path.join(txt_dir(data_dir), 'info.txt'))


def lists(data_dir, lines=False):
    """The four lists by name: their bytes, or with `lines` their entries as
    text."""
    found = {}
    for name in LIST_NAMES:
        content = read_bytes(os.path.join(txt_dir(data_dir), name + '.txt'))
        found[name] = content.decode('utf-8').splitlines() if lines else content
    return found


def coarse_clock_ns():
    """The clock a scan compares the files' times with: CLOCK_REALTIME_COARSE,
    the tick that coarse file times are taken from."""
    class Timespec(ctypes.Structure):
        _fields_ = [('tv_sec', ctypes.c_long), ('tv_nsec', ctypes.c_long)]
    now = Timespec()
    if ctypes.CDLL(None, use_errno=True).clock_gettime(5, ctypes.byref(now)) != 0:
        raise OSError(ctypes.get_errno(), 'clock_gettime')
    return now.tv_sec * 10 ** 9 + now.tv_nsec


def settle(directory, scratch=None):
    """Waits until a file made in `scratch` (by default `directory`) gets a
    later change time than any file of `directory`, and the coarse clock has
    passed them too (file systems with fine-grained change times give times
    ahead of it): a scan that begins now may keep their hashes, where a scan
    makes no record of a file changed in the clock tick it begins in."""
    def ns(st):
        # CPython 2.7 gives the time as a float, a few hundred ns off:
        # rounded up past any error, so that a time within the same tick is
        # never taken for an earlier one.
        return getattr(st, 'st_ctime_ns', None) or int(st.st_ctime * 10 ** 9) + 1000
    paths = [os.path.join(directory, n) for n in os.listdir(directory)]
    last = max(ns(os.stat(p)) for p in paths) if paths else 0
    probe = os.path.join(scratch or directory, '.clock probe')
    while True:
        with open(probe, 'w'):
            pass
        now = ns(os.stat(probe))
        os.unlink(probe)
        if now > last and coarse_clock_ns() > last:
            return


def snapshot(directory):
    """Every file below `directory` with its bytes and mode; links as links."""
    found = {}
    if not os.path.isdir(directory):
        return found
    for base, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = os.path.join(base, name)
            rel = os.path.relpath(path, directory)
            if os.path.islink(path):
                found[rel] = ('link', os.readlink(path))
            elif os.path.isfile(path):
                found[rel] = (read_bytes(path), os.stat(path).st_mode)
            else:
                found[rel] = ('dir',)
    return found


@contextlib.contextmanager
def captured_stdout():
    """sys.stdout replaced by an in-memory stream for the module's console."""
    # CPython 2's print writes str and unicode alike; StringIO.StringIO takes both.
    stream = io.StringIO() if PY3 else __import__('StringIO').StringIO()
    old = sys.stdout
    sys.stdout = stream
    try:
        yield stream
    finally:
        sys.stdout = old


def run_split(*args, **kwargs):
    """make_data_files with its console captured; returns the console text."""
    with captured_stdout() as out:
        splitmaker.make_data_files(*args, **kwargs)
    return out.getvalue()


def run_python(code, cwd=None, env=None, args=(), **kwargs):
    """Runs `code` in a child of this interpreter; returns (rc, out, err).
    The child starts in the package root, which `-c` puts first on its path:
    it imports the module under test, not another build's."""
    full_env = dict(os.environ)
    full_env['PYTHONPATH'] = os.pathsep.join([PACKAGE_ROOT, ROOT])
    full_env.update(env or {})
    proc = subprocess.Popen([sys.executable, '-c', code] + list(args), cwd=cwd or PACKAGE_ROOT,
                            env=full_env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)
    out, err = proc.communicate()
    return proc.returncode, out.decode('utf-8', 'replace'), err.decode('utf-8', 'replace')


def built_file(variable, name):
    """A file the build made among its tests: where the environment
    variable says, or `name` in the build directory's tests/."""
    path = os.environ.get(variable)
    if not path:
        build = os.environ.get('SPLITMAKER_BUILD_DIR') or os.path.join(ROOT, 'build')
        path = os.path.join(build, 'tests', name)
    return path


def start_held_child(test, shim, code, args, stderr=subprocess.PIPE):
    """A child of this interpreter running `code` with the stand-in library
    preloaded, once it says that its first read of a file is held (the lines
    a split prints before are skipped). The child is killed at the end of
    the test if it still runs."""
    env = dict(os.environ, LD_PRELOAD=shim, SPLITMAKER_CALL_SHIM=shim,
               PYTHONPATH=os.pathsep.join([PACKAGE_ROOT, ROOT]))
    child = subprocess.Popen([sys.executable, '-c', code] + list(args), env=env,
                             cwd=PACKAGE_ROOT, stdout=subprocess.PIPE, stderr=stderr)
    test.addCleanup(lambda: child.poll() is None and child.kill())
    line = child.stdout.readline()
    while line.startswith(b'Save splits files to '):
        line = child.stdout.readline()
    test.assertEqual(line, b'held\n')
    return child


def call_shim(test, alone=False):
    """The preloadable stand-in for a few C library calls that this build
    made (tests/call_shim.cpp), or the test skipped without it. `alone`: the
    test needs it to be the only stand-in for its calls (malloc, read), which
    a sanitizer's runtime takes for itself."""
    shim = built_file('SPLITMAKER_CALL_SHIM', 'libcall_shim.so')
    if not os.path.exists(shim):
        test.skipTest('no stand-in for the C library calls built')
    if alone and 'asan' in os.environ.get('LD_PRELOAD', ''):
        test.skipTest("the sanitizer's runtime stands in for these calls itself")
    return shim


def image_maker(test):
    """The program that draws this suite's pictures (tests/image_maker.cpp),
    or the test skipped where the build decodes no images."""
    maker = built_file('SPLITMAKER_IMAGE_MAKER', 'image_maker')
    if not os.path.exists(maker):
        test.skipTest('no image maker built: the build decodes no images')
    return maker


def make_picture(maker, path, seed, width=160, height=120, format='jpg', quality=90,
                 brighten=0):
    """The picture of `seed` at a size, as JPEG of a quality or as PNG."""
    subprocess.check_call([maker, path, str(seed), str(width), str(height), format,
                           str(quality), str(brighten)])


def module_file():
    return splitmaker.__file__


def program():
    """The module's direct-run entry of this build: the interpreter that
    initializes the module as "__main__" (a program built for the tests)."""
    return os.environ.get('SPLITMAKER_PROGRAM') or os.path.join(ROOT, 'build', 'direct',
                                                                'splitmaker')


def user_program():
    """The splitmaker program of this build, as its users run it."""
    return os.environ.get('SPLITMAKER_USER_PROGRAM') or os.path.join(ROOT, 'build', 'splitmaker')


def shared_program():
    """The program of this build on the interpreter's shared library: the
    program itself, unless it links the static one."""
    return os.environ.get('SPLITMAKER_SHARED_PROGRAM') or program()


def run_program(args, cwd, env=None, executable=None):
    """Runs the program; returns (exit code, stdout, stderr) as text."""
    full_env = dict(os.environ)
    for name in ('PYTHONOPTIMIZE', 'PYTHONPATH'):
        full_env.pop(name, None)
    full_env.update(env or {})
    proc = subprocess.Popen([executable or program()] + list(args), cwd=cwd, env=full_env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    return proc.returncode, out.decode('utf-8', 'replace'), err.decode('utf-8', 'replace')


MISSING = object()


def list_chunk_size():
    """The size of the chunks the lists are written in, read from the one
    place that sets it, so that tests of the chunk edges follow it."""
    import re
    with open(os.path.join(ROOT, 'src', 'split', 'list_writer.h')) as f:
        match = re.search(r'kChunk = 1 << (\d+);', f.read())
    return 1 << int(match.group(1))


class StandIn(object):
    """Stands in for a module: the attributes given replace the module's own,
    and every other one is the module's."""

    def __init__(self, module, **attributes):
        self._module = module
        self.__dict__.update(attributes)

    def __getattr__(self, name):
        return getattr(self._module, name)


def os_with(listdir=None, splitext=None, exists=None):
    """A stand-in for os with the given listdir, and os.path with the given
    splitext and exists; None keeps the real one."""
    path = dict((k, v) for k, v in (('splitext', splitext), ('exists', exists)) if v)
    attributes = {'path': StandIn(os.path, **path)}
    if listdir:
        attributes['listdir'] = listdir
    return StandIn(os, **attributes)


def assert_matches_reference(test, data_dir, expected, what=None):
    """Each of the files the plain rendering wrote (`expected`: name ->
    bytes) is what the run wrote in data_dir's output directory."""
    for name, content in expected.items():
        path = os.path.join(txt_dir(data_dir), name)
        test.assertEqual(read_bytes(path), content, (what, name))


class Swap(object):
    """For the length of a with block, `owner.name` is `value` (or absent,
    for MISSING); the old binding comes back afterwards. The one way the tests
    rebind a module global or a sys attribute."""

    def __init__(self, owner, name, value):
        self.owner, self.name, self.value = owner, name, value

    def __enter__(self):
        self.old = getattr(self.owner, self.name, MISSING)
        self.put(self.value)
        return self.value

    def __exit__(self, *exc):
        self.put(self.old)

    def put(self, value):
        if value is not MISSING:
            setattr(self.owner, self.name, value)
        elif hasattr(self.owner, self.name):
            delattr(self.owner, self.name)


@contextlib.contextmanager
def nothing_swapped():
    """Stands where a Swap may be, when nothing is to be swapped."""
    yield


class RaisingRandom(object):
    """A stand-in for the random module: samples plainly, and its n-th call
    raises."""

    def __init__(self, failing_call, exception):
        self.calls = 0
        self.failing_call = failing_call
        self.exception = exception

    def sample(self, population, k):
        self.calls += 1
        if self.calls == self.failing_call:
            raise self.exception
        return list(population)[:k]
