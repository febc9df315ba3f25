"""How a split run replaces the five files when it is killed at any step,
when several runs meet on one directory, when others can write the
directory, and with odd names and files in the lists' places."""
from __future__ import print_function

import errno
import fcntl
import os
import re
import shutil
import signal
import stat
import subprocess
import random
import sys
import tempfile
import threading
import time

from tests import reference_split, support

sys.path.insert(0, os.path.join(support.ROOT, 'tools'))
import check_splits  # noqa: E402

splitmaker = support.splitmaker


def work_dirs(data_dir):
    """The work directories of runs in the output directory."""
    out = support.txt_dir(data_dir)
    return [os.path.join(out, n) for n in sorted(os.listdir(out))
            if check_splits.WORK_DIR.match(n)]

# One seeded run in a child: data_dir, seed, train_percent, split_str ('-' for
# none) come from the command line.
CHILD = '''
import random, sys
import data.splitmaker as splitmaker
data_dir, seed, train_percent, split_str = sys.argv[1:5]
random.seed(int(seed))
splitmaker.make_data_files(data_dir, float(train_percent), 0.5,
                           None if split_str == '-' else split_str)
'''


def child_command(data_dir, seed, train_percent=0.6, split_str=None):
    return [sys.executable, '-c', CHILD, data_dir, str(seed), str(train_percent),
            split_str or '-']


def start_child(*args):
    """A child running CHILD; it starts in the package root, which `-c` puts
    first on its path, so that it imports the module under test."""
    return subprocess.Popen(child_command(*args), env=child_env(), cwd=support.PACKAGE_ROOT,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def blocked_lock_waiters():
    """The processes whose lock requests wait in the kernel's queue: the
    lines of /proc/locks marked "->"."""
    with open('/proc/locks') as f:
        return set(int(line.split()[5]) for line in f if line.split()[1] == '->')


def wait_until(condition, seconds):
    """Polls `condition` until it holds or `seconds` have passed."""
    deadline = time.time() + seconds
    while not condition():
        if time.time() > deadline:
            return False
        time.sleep(0.01)
    return True


def ancestors(path):
    path = os.path.abspath(path)
    while True:
        yield path
        parent = os.path.dirname(path)
        if parent == path:
            return
        path = parent


def kill_quietly(proc):
    if proc.poll() is None:
        proc.kill()


def child_env():
    env = dict(os.environ)
    env['PYTHONPATH'] = os.pathsep.join([support.PACKAGE_ROOT, support.ROOT])
    env['PYTHONDONTWRITEBYTECODE'] = '1'
    return env


def run_as_other_user(body, data_dir):
    """Runs `body` in a child that imports the module (the interpreter's own
    files may be closed to the other user) and then becomes uid and gid
    65534, with sys.argv[1] the data directory; returns (rc, stdout, err)."""
    code = ('import os, sys\n'
            'import data.splitmaker as s\n'
            'os.setgid(65534)\n'
            'os.setuid(65534)\n' + body)
    return support.run_python(code, args=[data_dir])


def five_files(data_dir):
    """The content of each of the five files; None for one that is missing
    or no regular file (a device is not read)."""
    out = support.txt_dir(data_dir)
    return dict((n, support.read_bytes(os.path.join(out, n))
                 if os.path.isfile(os.path.join(out, n)) else None)
                for n in support.OUTPUT_NAMES)


def hidden_files(data_dir):
    return sorted(n for n in os.listdir(support.txt_dir(data_dir)) if n.startswith('.'))


def have_program(name):
    return any(os.access(os.path.join(d, name), os.X_OK)
               for d in os.environ.get('PATH', '').split(os.pathsep) if d)


def have_strace():
    try:
        return subprocess.call(['strace', '-V'], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE) == 0
    except OSError:
        return False


def run_strace(options, command):
    """`command` (a child of the module) under strace with `options`; its
    exit code and standard error."""
    env = child_env()
    # The sanitizer runtime goes to the child interpreter, not to strace.
    preload = env.pop('LD_PRELOAD', None)
    extra = ['-E', 'LD_PRELOAD=' + preload] if preload else []
    proc = subprocess.Popen(['strace', '-f', '-qq'] + extra + options + command, env=env,
                            cwd=support.PACKAGE_ROOT,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    err = proc.communicate()[1]
    return proc.returncode, err


def count_syscalls(tmp, syscall, command):
    """How many times `command` makes `syscall`."""
    trace = os.path.join(tmp, 'trace')
    run_strace(['-o', trace, '-e', 'trace=' + syscall], command)
    with open(trace) as f:
        return sum(1 for line in f if (' %s(' % syscall) in line or line.startswith(syscall))


class KillTest(support.PreviousSplitTest):
    """A child killed at each step of its commit leaves the previous split;
    once a later run has begun, a whole split and no hidden file."""

    SYSCALLS = ('fsync', 'linkat', 'renameat', 'unlinkat', 'ftruncate', 'mkdirat', 'fchmod',
                'renameat2')

    def strace(self, options, command):
        rc, self.last_stderr = run_strace(options, command)
        return rc

    def count_calls(self, syscall, command):
        return count_syscalls(self.tmp, syscall, command)

    def put_back(self, files):
        out = support.txt_dir(self.data_dir)
        for name, content in files.items():
            with open(os.path.join(out, name), 'wb') as f:
                f.write(content)

    def before_and_after(self, split_str):
        """The previous split, the one a seeded child makes of it (the one
        its seed must give), and the child's command; the previous split is
        put back."""
        self.remake_previous_split()
        before = five_files(self.data_dir)
        command = child_command(self.data_dir, 2, 0.6, split_str)
        state = random.getstate()
        try:
            random.seed(2)
            _, expected = reference_split.make_data_files(self.data_dir, 0.6, 0.5, split_str)
        finally:
            random.setstate(state)
        self.assertEqual(start_child(self.data_dir, 2, 0.6, split_str).communicate()[1], b'')
        after = five_files(self.data_dir)
        self.assertEqual(after, expected)
        self.put_back(before)
        return before, after, command

    def assert_a_later_run_finds(self, left, split_str, what):
        """A later run that fails at its sampling finds what the stopped one
        left, under the lock: `left`, whole, and no hidden file."""
        later = start_child(self.data_dir, 3, 2.0, split_str)
        self.assertIn(b'ValueError', later.communicate()[1], what)
        self.assertEqual(five_files(self.data_dir), left, what)
        self.assertEqual(hidden_files(self.data_dir), [], what)
        self.assertEqual(check_splits.check(self.data_dir, split_str), [], what)

    def recorded(self):
        return check_splits.unfinished_commit(support.txt_dir(self.data_dir))

    def mutating_calls(self, command):
        """The mutating calls `command` makes, with their arguments, the run's
        work directory's random name left out; a creating openat only."""
        trace = os.path.join(self.tmp, 'trace')
        self.strace(['-o', trace, '-e', 'trace=' + ','.join(self.MUTATING)], command)
        calls = []
        with open(trace) as f:
            for line in f:
                call = re.sub(r'^\d+\s+', '', line).split(' = ')[0].rstrip()
                if call.startswith('openat(') and 'O_CREAT' not in call:
                    continue
                calls.append(re.sub(r'splitmaker-\d+-[0-9a-f]{16}(\.making-\d+)?', 'splitmaker-WORK',
                                    call))
        return calls

    def test_a_kill_at_each_step_of_the_commit(self):
        if not have_strace():
            self.skipTest('no strace')
        # A per-file run makes the grouped run's calls in the same order,
        # less the grouped run's trims (ftruncate): a kill at each step of the
        # grouped commit covers each step of the per-file one.
        self.remake_previous_split()
        grouped = iter(self.mutating_calls(child_command(self.data_dir, 2, 0.6, '_')))
        for call in self.mutating_calls(child_command(self.data_dir, 3, 0.6)):
            self.assertIn(call, grouped, 'a per-file call the grouped run does not make there')
        split_str = '_'
        before, after, command = self.before_and_after(split_str)
        kills = 0
        for syscall in self.SYSCALLS:
            calls = self.count_calls(syscall, command)
            for n in range(1, calls + 1):
                what = (split_str, syscall, n)
                sig = 'SIGTERM' if n == calls else 'SIGKILL'
                rc = self.strace(['-o', os.devnull, '-e', 'trace=' + syscall, '-e',
                                  'inject=%s:signal=%s:when=%d' % (syscall, sig, n)], command)
                self.assertNotEqual(rc, 0, what)
                kills += 1
                if self.recorded():
                    self.assertEqual(check_splits.check(self.data_dir, split_str),
                                     [check_splits.UNFINISHED], what)
                    left = after
                else:
                    self.assertIn(five_files(self.data_dir), (before, after), what)
                    left = five_files(self.data_dir)
                self.assert_a_later_run_finds(left, split_str, what)
                self.put_back(before)
        self.assertGreater(kills, 15)

    # The calls that change something on disk, where a kill may fall.
    MUTATING = ('fsync', 'linkat', 'renameat', 'unlinkat', 'ftruncate', 'openat', 'fchown',
                'fchmod', 'mkdirat', 'renameat2')
    TRIM_MARKER = '/splitmaker-test-trim-raises'
    # os.access, which marks the trim's place: access, or faccessat.
    MARKER_CALLS = ('access', 'faccessat')

    def calls_after(self, failure, command):
        """The mutating calls of `command` after its `failure` (an strace
        option, or None: the rebound trim that raises, which marks its place
        with a faccessat of TRIM_MARKER), each as (syscall, its number among
        that syscall's calls); a creating openat only."""
        trace = os.path.join(self.tmp, 'trace')
        options = ['-o', trace, '-e', 'trace=' + ','.join(self.MUTATING + self.MARKER_CALLS)]
        self.strace(options + (['-e', failure] if failure else []), command)
        counts, after, failed = {}, [], False
        with open(trace) as f:
            for line in f:
                name = line.split()[1].split('(')[0] if line.split()[0].isdigit() else \
                    line.split('(')[0]
                if name not in self.MUTATING + self.MARKER_CALLS:
                    continue
                counts[name] = counts.get(name, 0) + 1
                if failed and name in self.MUTATING and (name != 'openat' or 'O_CREAT' in line):
                    after.append((name, counts[name]))
                if 'INJECTED' in line or self.TRIM_MARKER in line:
                    failed = True
        self.assertTrue(failed, failure)
        return after

    def test_a_kill_after_each_failure_of_the_commit(self):
        # Each failure of the commit (the n-th rename, removal or sync), then
        # a kill at each mutating call that follows it: the next run finds
        # one whole split.
        if not have_strace():
            self.skipTest('no strace')
        split_str = '_'
        before, after, command = self.before_and_after(split_str)
        # A rebound trim that raises: the commit is whole before the trims
        # run, so the run leaves the new split untrimmed and makes no
        # mutating call after the trim, where a kill could fall.
        raising_trim = command[:2] + [CHILD.replace(
            'splitmaker.make_data_files(',
            'def trim(path):\n'
            '    import os\n'
            '    os.access(%r, os.F_OK)\n'
            '    raise IOError("trim refused")\n'
            'splitmaker.remove_lastline_blank = trim\n'
            'splitmaker.make_data_files(' % self.TRIM_MARKER)] + command[3:]
        untrimmed = dict(after)
        for name in ('trainval.txt', 'test.txt', 'train.txt', 'val.txt'):
            if untrimmed[name]:
                untrimmed[name] += b'\n'
        self.assertEqual(self.calls_after(None, raising_trim), [])
        self.assertEqual(five_files(self.data_dir), untrimmed)
        self.assertEqual(hidden_files(self.data_dir), [])
        self.put_back(before)
        failures = []
        for syscall in ('renameat', 'unlinkat', 'fsync'):
            for n in range(1, self.count_calls(syscall, command) + 1):
                failures.append('inject=%s:error=EIO:when=%d' % (syscall, n))
        kills = 0
        for failure in failures:
            failing_call = failure.split('=')[1].split(':')[0]
            calls = self.calls_after(failure, command)
            # What the traced run left is finished by a later run, and each
            # kill starts from the previous split again.
            self.assert_a_later_run_finds(
                after if self.recorded() else five_files(self.data_dir), split_str, failure)
            self.put_back(before)
            for syscall, n in calls:
                what = (failure, syscall, n)
                # strace keeps one injection a syscall, so a kill at a later
                # call of the failing syscall could not be made: the commit
                # makes none after a failure.
                self.assertNotEqual(syscall, failing_call, what)
                options = ['-o', os.devnull, '-e', 'trace=' + ','.join(self.MUTATING),
                           '-e', 'inject=%s:signal=SIGKILL:when=%d' % (syscall, n), '-e', failure]
                rc = self.strace(options, command)
                self.assertNotEqual(rc, 0, what)
                kills += 1
                left = after if self.recorded() else five_files(self.data_dir)
                self.assertIn(left, (before, after), what)
                self.assert_a_later_run_finds(left, split_str, what)
                self.put_back(before)
        self.assertGreater(kills, 10)

    def test_a_directory_that_refuses_the_lock_fails_the_run(self):
        # A file system without locks (ENOLCK): the run fails, saying so,
        # rather than run unprotected, and the previous split stays.
        if not have_strace():
            self.skipTest('no strace')
        before = five_files(self.data_dir)
        trace = os.path.join(self.tmp, 'trace')
        env = child_env()
        preload = env.pop('LD_PRELOAD', None)
        proc = subprocess.Popen(
            ['strace', '-f', '-qq', '-o', trace, '-e', 'trace=flock', '-e',
             'inject=flock:error=ENOLCK'] + (['-E', 'LD_PRELOAD=' + preload] if preload else []) +
            child_command(self.data_dir, 2), env=env, cwd=support.PACKAGE_ROOT,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        err = proc.communicate()[1].decode('utf-8', 'replace')
        self.assertNotEqual(proc.returncode, 0, err)
        self.assertIn('Error: [Errno %d] cannot lock the output directory (%s)' % (
            errno.ENOLCK, os.strerror(errno.ENOLCK)), err)
        self.assertEqual(five_files(self.data_dir), before)
        self.assertEqual(hidden_files(self.data_dir), [])

    def test_an_error_at_each_step_of_the_commit(self):
        # Every call of the commit that fails (EIO) fails the run; before the
        # first move the previous split stays, from it on the record does and
        # the next run puts the new split in place.
        if not have_strace():
            self.skipTest('no strace')
        for split_str in (None, '_'):
            before, after, command = self.before_and_after(split_str)
            outcomes = set()
            for syscall in ('fsync', 'renameat', 'unlinkat'):
                for n in range(1, self.count_calls(syscall, command) + 1):
                    what = (split_str, syscall, n)
                    start = five_files(self.data_dir)
                    rc = self.strace(['-o', os.devnull, '-e', 'trace=' + syscall, '-e',
                                      'inject=%s:error=EIO:when=%d' % (syscall, n)], command)
                    self.assertNotEqual(rc, 0, what)
                    # The failure is told as it happened.
                    self.assertIn(b'[Errno %d]' % errno.EIO, self.last_stderr, what)
                    left = after if self.recorded() else five_files(self.data_dir)
                    self.assertIn(left, (before, after), what)
                    outcomes.add(left == after)
                    # A failure that leaves the new split, recorded or in
                    # place, says so.
                    if left != start:
                        self.assertIn(b'the new split is', self.last_stderr, what)
                    self.assert_a_later_run_finds(left, split_str, what)
                    self.put_back(before)
            self.assertEqual(outcomes, set([False, True]))

    def test_every_temporary_is_synced_before_the_first_rename(self):
        if not have_strace():
            self.skipTest('no strace')
        trace = os.path.join(self.tmp, 'trace')
        self.strace(['-o', trace, '-e', 'trace=fsync,renameat'],
                    child_command(self.data_dir, 2, 0.6, '_'))
        with open(trace) as f:
            calls = [line.split()[1].split('(')[0] for line in f if '(' in line]
        self.assertIn('renameat', calls)
        # Five temporaries, then the record of the moves, then the moves.
        self.assertGreaterEqual(calls.index('renameat'), 6, calls)

    def traced_calls(self, command, options=()):
        """The commit's calls of `command`, in order, as (call, the path of
        the descriptor it works on, the name it names): strace -y shows the
        paths."""
        trace = os.path.join(self.tmp, 'trace')
        self.strace(['-y', '-o', trace, '-e', 'trace=fsync,renameat,unlinkat,openat'] +
                    list(options), command)
        calls = []
        with open(trace) as f:
            for line in f:
                call = line.split('(')[0].split()[-1]
                if call not in ('fsync', 'renameat', 'unlinkat', 'openat') or 'ENOENT' in line:
                    continue
                paths = [p.split('>')[0] for p in line.split('<')[1:]]
                names = [n.split('"')[0] for n in line.split('"')[1::2]]
                if call == 'openat' and 'O_WRONLY' not in line:
                    continue
                calls.append((call, paths[-1] if call == 'openat' else paths[0],
                              names[-1] if names else None))
        return calls

    def test_a_work_directory_is_locked_before_it_takes_a_name_sweeps_take(self):
        # A run of another output directory whose list links beside this
        # run's sweeps the work directories of dead runs there, each it can
        # lock: a work directory is made under a name no sweep takes, and
        # named as a work directory only once its run holds it locked.
        if not have_strace():
            self.skipTest('no strace')
        trace = os.path.join(self.tmp, 'trace')
        self.strace(['-y', '-o', trace, '-e', 'trace=mkdirat,flock,renameat2,renameat'],
                    child_command(self.data_dir, 2, 0.6, '_'))
        with open(trace) as f:
            lines = [re.sub(r'^\d+\s+', '', line) for line in f]
        made = [l for l in lines if l.startswith('mkdirat(') and '.splitmaker-' in l]
        self.assertEqual(len(made), 1, lines)
        making = made[0].split('"')[1]
        self.assertFalse(check_splits.WORK_DIR.match(making), making)
        at = lines.index(made[0])
        locked = [i for i, l in enumerate(lines) if l.startswith('flock(') and making in l]
        named = [i for i, l in enumerate(lines)
                 if l.startswith('renameat2(') and '"%s"' % making in l]
        self.assertEqual(len(named), 1, lines)
        self.assertTrue(check_splits.WORK_DIR.match(lines[named[0]].split('"')[3]), lines)
        self.assertTrue(locked and at < locked[0] < named[0], lines)

    def test_the_order_of_the_commit_and_of_the_recovery(self):
        # Written in place (a list sent to /dev/null) before the record; the
        # record and its directory on disk before the first move; the moves
        # on disk before the record goes; the same in the recovery.
        if not have_strace():
            self.skipTest('no strace')
        out = os.path.realpath(support.txt_dir(self.data_dir))
        os.unlink(os.path.join(out, 'val.txt'))
        os.symlink(os.devnull, os.path.join(out, 'val.txt'))
        command = child_command(self.data_dir, 2, 0.6, '_')
        calls = self.traced_calls(command)
        record = [i for i, c in enumerate(calls) if c[0] == 'renameat' and c[2] == 'commit'][0]
        work_dir = calls[record][1]
        moves = [i for i, c in enumerate(calls) if c[0] == 'renameat' and c[2] != 'commit']
        removal = calls.index(('unlinkat', work_dir, 'commit'))
        self.assertLess(calls.index(('openat', os.devnull, 'null')), record, calls)
        self.assertEqual(calls[record + 1:moves[0]], [('fsync', work_dir, None),
                                                       ('fsync', out, None)], calls)
        self.assertEqual(len(moves), 4, calls)
        self.assertIn(('fsync', out, None), calls[moves[-1]:removal], calls)

        # A run killed at its second move; the next one finishes the moves,
        # and they are on disk before the record goes.
        os.unlink(os.path.join(out, 'val.txt'))
        self.remake_previous_split()
        self.assertNotEqual(self.strace(['-o', os.devnull, '-e', 'trace=renameat', '-e',
                                         'inject=renameat:signal=SIGKILL:when=3'], command), 0)
        self.assertTrue(self.recorded())
        calls = self.traced_calls(child_command(self.data_dir, 3, 0.6, '_'))
        moves = [i for i, c in enumerate(calls) if c[0] == 'renameat' and c[2] != 'commit']
        removal = [i for i, c in enumerate(calls) if c[0] == 'unlinkat' and c[2] == 'commit'][0]
        self.assertLess(moves[0], removal, calls)
        self.assertIn(('fsync', out, None), calls[moves[0]:removal], calls)
        self.assertFalse(self.recorded())

    def killed_among_the_moves(self, command):
        """Kills `command` at its third move (after the record, info.txt and
        train.txt): the lists are half new, half old, and recorded."""
        self.assertNotEqual(self.strace(['-o', os.devnull, '-e', 'trace=renameat', '-e',
                                         'inject=renameat:signal=SIGKILL:when=4'], command), 0)
        self.assertTrue(self.recorded())
        return five_files(self.data_dir)

    def test_a_recovery_that_cannot_reach_a_list_keeps_the_record(self):
        # test.txt links into a folder beside the output directory, whose
        # temporary stands in a work directory there. The folder goes away
        # (a share unmounted, a folder moved aside) once the run is killed
        # among its moves: the next run cannot tell whether that move is
        # made, and must neither drop the record nor its temporaries.
        if not have_strace():
            self.skipTest('no strace')
        out = support.txt_dir(self.data_dir)
        shared = os.path.join(self.tmp, 'shared')
        os.mkdir(shared)
        shutil.move(os.path.join(out, 'test.txt'), os.path.join(shared, 'test.txt'))
        os.symlink(os.path.join(shared, 'test.txt'), os.path.join(out, 'test.txt'))
        before, after, command = self.before_and_after('_')
        half = self.killed_among_the_moves(command)
        os.rename(shared, shared + ' away')
        later = start_child(self.data_dir, 3, 0.6, '_')
        err = later.communicate()[1].decode('utf-8', 'replace')
        self.assertNotEqual(later.returncode, 0)
        self.assertIn('half committed', err)
        self.assertIn('test.txt cannot be reached', err)
        self.assertIn('the next run finishes the moves', err)
        self.assertTrue(self.recorded())
        self.assertEqual(check_splits.check(self.data_dir, '_'), [check_splits.UNFINISHED])
        # Back again: the next run finishes the moves.
        os.rename(shared + ' away', shared)
        self.assert_a_later_run_finds(after, '_', 'the folder back')
        self.assertEqual(os.listdir(shared), ['test.txt'])

        # A folder that never comes back: the half commit is given up, on
        # the user's word, which says what it leaves.
        self.put_back(before)
        self.assertEqual(self.killed_among_the_moves(command), half)
        os.rename(shared, shared + ' away')
        with support.captured_stdout() as printed:
            self.assertEqual(check_splits.main([self.data_dir, '--give-up']), 0)
        said = printed.getvalue()
        self.assertIn('gave up the half commit', said)
        self.assertIn('new info.txt, train.txt; as before val.txt, trainval.txt; cannot be '
                      'reached test.txt', said)
        self.assertFalse(self.recorded())
        self.assertEqual(five_files(self.data_dir), dict(half, **{'test.txt': None}))
        # The lists do not make one split until a run writes a whole one.
        self.assertNotEqual(check_splits.check(self.data_dir, '_'), [])
        os.rename(shared + ' away', shared)
        self.assertEqual(start_child(self.data_dir, 4, 0.6, '_').communicate()[1], b'')
        self.assertEqual(check_splits.check(self.data_dir, '_'), [])
        self.assertEqual(os.listdir(shared), ['test.txt'])
        with support.captured_stdout() as printed:
            check_splits.main([self.data_dir, '--give-up'])
        self.assertIn('no half commit of yours', printed.getvalue())

    def test_a_recovery_whose_calls_fail_never_leaves_a_mixed_split(self):
        # EIO at each openat of the recovery, and a limit on descriptors:
        # the recovery finishes the moves, or fails with the record kept;
        # it never drops the record of a split half committed.
        if not have_strace():
            self.skipTest('no strace')
        before, after, command = self.before_and_after('_')
        later = child_command(self.data_dir, 3, 2.0, '_')
        half = self.killed_among_the_moves(command)
        trace = os.path.join(self.tmp, 'trace')
        self.strace(['-y', '-o', trace, '-e', 'trace=openat'], later)
        with open(trace) as f:
            calls = [i + 1 for i, line in enumerate(f)
                     if os.path.realpath(self.data_dir) in line]
        self.assertFalse(self.recorded())
        self.put_back(before)
        self.assertGreater(len(calls), 3)
        outcomes = set()

        def assert_finished_or_kept(what):
            # Kept: the record stays, and the next run finishes the moves.
            if self.recorded():
                outcomes.add('kept')
                self.assert_a_later_run_finds(after, '_', what)
            else:
                outcomes.add('finished')
                self.assertEqual(five_files(self.data_dir), after, what)
            self.put_back(before)
        for n in calls:
            self.assertEqual(self.killed_among_the_moves(command), half)
            self.strace(['-o', os.devnull, '-e', 'trace=openat', '-e',
                         'inject=openat:error=EIO:when=%d' % n], later)
            assert_finished_or_kept(('EIO at openat', n))
        self.assertEqual(outcomes, set(['kept', 'finished']))
        for limit in range(6, 16):
            self.assertEqual(self.killed_among_the_moves(command), half)
            rc, _, err = support.run_python(
                'import resource, sys\n'
                'resource.setrlimit(resource.RLIMIT_NOFILE, (%d, %d))\n'
                'import data.splitmaker as s\n'
                's.make_data_files(sys.argv[1], 2.0, 0.5, "_")\n' % (limit, limit),
                args=[self.data_dir])
            self.assertNotEqual(rc, 0)
            assert_finished_or_kept(('descriptors', limit, err))

    def test_names_of_no_work_directory_stay(self):
        # Only work directories of dead runs are swept: files of other
        # shapes (an earlier build's temporaries among them) stay.
        out = support.txt_dir(self.data_dir)
        kept = ['.splitmaker-0123456789abcdef', '.train.txt.4242-0123456789abcdef.tmp',
                '.keep', '.train.txt.tmp', 'notes.txt', '.splitmaker-0123456789abcdeg',
                '.splitmaker-commit']
        for name in kept:
            with open(os.path.join(out, name), 'w') as f:
                f.write('not the run\'s')
        os.mkfifo(os.path.join(out, '.splitmaker-00000000000000ff'))
        kept.append('.splitmaker-00000000000000ff')
        # A pipe in a list's place is not opened.
        os.rename(os.path.join(out, 'test.txt'), os.path.join(out, 'old-test.txt'))
        os.mkfifo(os.path.join(out, 'test.txt'))
        # A run that fails at its sampling still clears up.
        with self.assertRaises(ValueError):
            support.run_split(self.data_dir, 2.0, 0.5, None)
        self.assertEqual(sorted(n for n in os.listdir(out) if n.startswith('.')), sorted(
            n for n in kept if n.startswith('.')))
        self.assertTrue(stat.S_ISFIFO(os.lstat(os.path.join(out, 'test.txt')).st_mode))
        self.assertTrue(os.path.exists(os.path.join(out, 'notes.txt')))

    def test_a_record_of_a_format_the_build_does_not_know_fails_the_run(self):
        out = support.txt_dir(self.data_dir)
        work = '.splitmaker-%d-00000000000000ab' % os.geteuid()
        # (what, the record's text, whether the run fails)
        cases = [
            ('a later format', b'splitmaker commit 4\ntrain.txt x 1 2 3 4 0 0\n', True),
            ('no record header at all', b'train.txt\n', True),
            ('the earlier format', b'splitmaker commit 1\n.splitmaker-0123456789abcdef '
             b'test.txt\n', True),
            ('cut short within its header', b'splitmaker comm', False),
            ('empty', b'', False),
        ]
        for what, text, fails in cases:
            os.mkdir(os.path.join(out, work), 0o700)
            fd = os.open(os.path.join(out, work, 'commit'), os.O_WRONLY | os.O_CREAT, 0o600)
            os.write(fd, text)
            os.close(fd)
            before = five_files(self.data_dir)
            if fails:
                with self.assertRaises(EnvironmentError) as caught:
                    support.run_split(self.data_dir, 0.6, 0.5, None)
                self.assertEqual(caught.exception.errno, errno.EPROTO, what)
                self.assertIn(work + '/commit is a commit record of a format this build does '
                              'not know', str(caught.exception), what)
                self.assertEqual(five_files(self.data_dir), before, what)
                self.assertEqual(support.read_bytes(os.path.join(out, work, 'commit')), text,
                                 what)
                shutil.rmtree(os.path.join(out, work))
            else:
                support.run_split(self.data_dir, 0.6, 0.5, None)
                self.assertFalse(os.path.lexists(os.path.join(out, work)), what)

    def test_a_record_or_work_directory_the_runner_cannot_trust_is_not_followed(self):
        # A record is the runner's own: a regular file, mode 0600, one link.
        # One that is not moves nothing: the lists stay as the killed run
        # left them. A work directory others may read is not the runner's,
        # nor is one of a name with a suffix: both stay; so does one a live
        # run holds locked.
        if not have_strace():
            self.skipTest('no strace')
        before, after, command = self.before_and_after('_')
        out = support.txt_dir(self.data_dir)
        second_name = os.path.join(self.tmp, 'second name')

        def record_of():
            return os.path.join(work_dirs(self.data_dir)[0], 'commit')
        rows = [('mode 0600', lambda: None, True),
                ('mode 0400', lambda: os.chmod(record_of(), 0o400), False),
                ('mode 0700', lambda: os.chmod(record_of(), 0o700), False),
                ('a second link', lambda: os.link(record_of(), second_name), False)]
        for what, spoil, trusted in rows:
            half = self.killed_among_the_moves(command)
            spoil()
            later = start_child(self.data_dir, 3, 2.0, '_')
            self.assertIn(b'ValueError', later.communicate()[1], what)
            self.assertEqual(five_files(self.data_dir), after if trusted else half, what)
            if os.path.exists(second_name):
                os.unlink(second_name)
            self.put_back(before)
        readable, suffixed, locked = ['.splitmaker-%d-%016x%s' % (os.geteuid(), number, suffix)
                                      for number, suffix in ((7, ''), (8, 'x'), (9, ''))]
        for name, mode in ((readable, 0o755), (suffixed, 0o700), (locked, 0o700)):
            os.mkdir(os.path.join(out, name))
            os.chmod(os.path.join(out, name), mode)
            open(os.path.join(out, name, 'val.txt'), 'w').close()
        held = os.open(os.path.join(out, locked), os.O_RDONLY)
        self.addCleanup(os.close, held)
        fcntl.flock(held, fcntl.LOCK_EX)
        support.run_split(self.data_dir, 0.6, 0.5, '_', seed=4)
        self.assertEqual(sorted(n for n in os.listdir(out) if n.startswith('.splitmaker-')),
                         sorted([readable, suffixed, locked]))
        self.assertEqual(check_splits.check(self.data_dir, '_'), [])

    def test_a_recovery_moves_nothing_where_identities_no_longer_match(self):
        # A record names each file by its identity. Where what stands now is
        # not what the record saw or made, the moves stop (or the removal is
        # left), so that a file someone wrote since is never replaced.
        if not have_strace():
            self.skipTest('no strace')
        out = support.txt_dir(self.data_dir)
        duplicates = os.path.join(out, 'duplicates.txt')
        with_duplicates = [sys.executable, '-c', CHILD.replace(
            "None if split_str == '-' else split_str)",
            "None if split_str == '-' else split_str, duplicates='exact')"),
            self.data_dir, '2', '0.6', '_']

        def someones(path, content=b'written since'):
            # Made before the old file goes, so that it cannot take the old
            # one's inode number.
            with open(path + '.new', 'wb') as f:
                f.write(content)
            os.rename(path + '.new', path)

        def copied_work_dir():
            # The same temporaries (the same inodes) in another directory of
            # the work directory's name.
            work = work_dirs(self.data_dir)[0]
            os.mkdir(work + '.other', 0o700)
            for name in os.listdir(work):
                os.rename(os.path.join(work, name), os.path.join(work + '.other', name))
            os.rmdir(work)
            os.rename(work + '.other', work)
        rows = [
            # (what, the previous split has duplicates.txt, the killed run
            # writes one, what changes, whether the moves go on)
            ('a destination found absent that stands now', False, True,
             lambda: someones(duplicates), False),
            ('a destination replaced since its move', False, False,
             lambda: someones(os.path.join(out, 'train.txt')), False),
            ('a work directory under another identity', False, False, copied_work_dir, False),
            ('a removal whose file has another inode now', True, False,
             lambda: someones(duplicates), True),
        ]
        for what, had_duplicates, writes_duplicates, change, moves_go_on in rows:
            if os.path.lexists(duplicates):
                os.unlink(duplicates)
            support.run_split(self.data_dir, 0.6, 0.5, '_',
                              duplicates='exact' if had_duplicates else None)
            before = five_files(self.data_dir)
            command = with_duplicates if writes_duplicates else child_command(
                self.data_dir, 2, 0.6, '_')
            self.assertEqual(start_child(self.data_dir, 2, 0.6, '_').communicate()[1], b'')
            after = five_files(self.data_dir)
            self.put_back(before)
            if had_duplicates:
                support.run_split(self.data_dir, 0.6, 0.5, '_', duplicates='exact')
                self.put_back(before)
            self.killed_among_the_moves(command)
            change()
            changed = five_files(self.data_dir)
            planted = support.read_bytes(duplicates) if os.path.lexists(duplicates) else None
            later = start_child(self.data_dir, 3, 2.0, '_')
            self.assertIn(b'ValueError', later.communicate()[1], what)
            self.assertFalse(self.recorded(), what)
            if moves_go_on:
                self.assertEqual(five_files(self.data_dir), after, what)
            else:
                self.assertEqual(five_files(self.data_dir), changed, what)
                self.assertNotEqual(changed, after, what)
            if planted is not None:
                self.assertEqual(support.read_bytes(duplicates), planted, what)
            self.put_back(before)


class ConcurrencyTest(support.TempDirTest):

    def test_simultaneous_runs_on_one_directory(self):
        data_dir = self.make_tree(['s%04d_%d.jpg' % (i // 3, i % 3) for i in range(3000)])
        for round_number in range(30):
            runs = [start_child(data_dir, seed, 0.7, '_') for seed in range(4)]
            for run in runs:
                out, err = run.communicate()
                self.assertEqual(run.returncode, 0, (round_number, err))
            self.assertEqual(check_splits.check(data_dir, '_'), [], round_number)
            self.assertEqual(hidden_files(data_dir), [])


class LockTest(support.PreviousSplitTest):

    def test_a_run_inside_a_run_on_the_same_directory_is_refused(self):
        data_dir = self.data_dir

        class Nested(object):
            @staticmethod
            def sample(population, k):
                splitmaker.make_data_files(data_dir, 0.5, 0.5, None)

        with support.Swap(splitmaker, 'random', Nested):
            with self.assertRaises(RuntimeError) as caught:
                support.run_split(self.data_dir, 0.6, 0.5, None)
        self.assertIn('already writing to', str(caught.exception))
        self.assertEqual(support.snapshot(support.txt_dir(self.data_dir)), self.before)

    def test_a_run_of_another_thread_waits(self):
        import random
        order, errors = [], []
        started = threading.Event()

        def second_run():
            started.set()
            try:
                splitmaker.make_data_files(self.data_dir, 0.5, 0.5, '_')
                order.append('second')
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)

        class Pausing(object):
            # The first run, holding the directory, lets the second start.
            first = [True]

            @staticmethod
            def sample(population, k):
                if Pausing.first[0]:
                    Pausing.first[0] = False
                    second.start()
                    started.wait()
                    # Until the second run's request for the lock waits in
                    # the kernel's queue.
                    waits = wait_until(lambda: os.getpid() in blocked_lock_waiters(), 120)
                    if not waits:
                        errors.append('the second run never waited for the lock')
                return random.sample(population, k)

        second = threading.Thread(target=second_run)
        with support.Swap(splitmaker, 'random', Pausing):
            with support.captured_stdout():
                splitmaker.make_data_files(self.data_dir, 0.6, 0.5, '_')
                order.append('first')
                second.join(120)
        self.assertEqual(errors, [])
        self.assertEqual(order, ['first', 'second'])
        self.assertEqual(check_splits.check(self.data_dir, '_'), [])

    def test_a_directory_replaced_while_the_run_waits(self):
        # The run that gets the lock of a directory moved away meanwhile
        # lets go and starts over on the one now at the path, up to three
        # times; a third replacement fails it with EAGAIN.
        out = support.txt_dir(self.data_dir)
        for times, finished in ((2, True), (3, False)):
            for name in os.listdir(self.tmp):
                if name.startswith('moved '):
                    shutil.rmtree(os.path.join(self.tmp, name))
            held = self.lock_here(out)
            waiting = start_child(self.data_dir, 1)
            self.addCleanup(kill_quietly, waiting)
            for i in range(times):
                self.assertTrue(wait_until(lambda: waiting.pid in blocked_lock_waiters(), 120),
                                (times, i))
                os.rename(out, os.path.join(self.tmp, 'moved %d' % i))
                os.mkdir(out)
                new = self.lock_here(out)
                os.close(held)
                held = new
            os.close(held)
            err = waiting.communicate()[1]
            if finished:
                self.assertEqual(waiting.returncode, 0, err)
                self.assertEqual(check_splits.check(self.data_dir), [])
            else:
                self.assertNotEqual(waiting.returncode, 0)
                self.assertIn(b'the output directory was replaced while the run waited for it',
                              err)
                self.assertEqual(os.listdir(out), [])

    def lock_here(self, path):
        """A descriptor of this process that holds the lock of `path`; no
        child inherits it (CPython 2.7 hands its descriptors on)."""
        fd = os.open(path, os.O_RDONLY)
        fcntl.fcntl(fd, fcntl.F_SETFD, fcntl.FD_CLOEXEC)
        fcntl.flock(fd, fcntl.LOCK_EX)
        return fd

    def test_a_signal_ends_the_wait(self):
        # The holder keeps the lock far longer than the test waits: only the
        # signal can end the wait in time.
        holder = self.hold_lock()
        waiting = start_child(self.data_dir, 1)
        self.addCleanup(waiting.wait)
        self.addCleanup(kill_quietly, waiting)
        # Signalled only once its request is queued on the lock: by then the
        # interpreter has long installed its handler.
        self.assertTrue(wait_until(lambda: waiting.pid in blocked_lock_waiters(), 120),
                        'the run never waited for the lock')
        waiting.send_signal(signal.SIGINT)
        self.assertTrue(wait_until(lambda: waiting.poll() is not None, 10),
                        'the signal did not end the wait')
        # The holder still holds the lock: the signal ended the wait.
        self.assertIsNone(holder.poll())
        out, err = waiting.communicate()
        self.assertNotEqual(waiting.returncode, 0)
        self.assertIn(b'KeyboardInterrupt', err)
        self.assertEqual(support.snapshot(support.txt_dir(self.data_dir)), self.before)

    def hold_lock(self):
        """A process that holds the output directory's lock until it is
        killed."""
        holder = subprocess.Popen(
            [sys.executable, '-c', 'import fcntl, os, sys, time\n'
             'fd = os.open(sys.argv[1], os.O_RDONLY)\n'
             'fcntl.flock(fd, fcntl.LOCK_EX)\n'
             'print("locked"); sys.stdout.flush(); time.sleep(600)',
             support.txt_dir(self.data_dir)], stdout=subprocess.PIPE)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.wait)
        self.addCleanup(kill_quietly, holder)
        self.assertEqual(holder.stdout.readline().strip(), b'locked')
        return holder

    def test_a_directory_moved_aside_during_the_wait_is_left_alone(self):
        holder = self.hold_lock()
        waiting = start_child(self.data_dir, 1, 0.6, '_')
        self.addCleanup(kill_quietly, waiting)
        self.assertTrue(wait_until(lambda: waiting.pid in blocked_lock_waiters(), 120))
        out = support.txt_dir(self.data_dir)
        os.rename(out, out + '.kept')
        os.mkdir(out)
        holder.kill()
        stdout, err = waiting.communicate()
        self.assertEqual(waiting.returncode, 0, err)
        # The kept split is as it was; the new one is whole, where the run
        # says it is.
        self.assertEqual(support.snapshot(out + '.kept'), self.before)
        self.assertEqual(check_splits.check(self.data_dir, '_'), [])
        self.assertEqual(stdout.decode().count('Save splits files to'), 1)
        self.assertIn('Save splits files to ' + os.path.abspath(out) + '\n', stdout.decode())

    def test_a_child_forked_during_a_run_neither_keeps_the_lock_nor_commits(self):
        code = '''
import fcntl, os, random, sys
import data.splitmaker as splitmaker
data_dir = sys.argv[1]
real_sample = random.sample
report_r, report_w = os.pipe()
go_r, go_w = os.pipe()
children = []
def forking_sample(population, k):
    result = real_sample(population, k)
    if not children:
        pid = os.fork()
        if pid == 0:
            # The child holds its copy of the run, the lock's descriptor
            # included, until the run itself is over; then it returns into
            # the run, which must stop there.
            children.append(0)
            os.read(go_r, 1)
            return result
        children.append(pid)
    return result
random.sample = forking_sample
try:
    splitmaker.make_data_files(data_dir, 0.6, 0.5, '_')
    outcome = 'committed'
except RuntimeError as e:
    outcome = 'refused: %s' % e
if children == [0]:
    os.write(report_w, outcome.encode() + b'\\n')
    os._exit(0)
fd = os.open(os.path.join(data_dir, 'ImageSets', 'Main'), os.O_RDONLY)
try:
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    fcntl.flock(fd, fcntl.LOCK_UN)
    lock = 'free'
except (IOError, OSError):
    lock = 'held'
os.write(go_w, b'x')
os.close(report_w)
child_said = os.read(report_r, 1000).decode().strip()
os.waitpid(children[0], 0)
print('%s|%s|%s' % (outcome, child_said, lock))
'''
        rc, stdout, err = support.run_python(code, args=[self.data_dir])
        self.assertEqual(rc, 0, err)
        outcome, child_said, lock = stdout.strip().splitlines()[-1].split('|')
        self.assertEqual(outcome, 'committed')
        self.assertEqual(child_said, 'refused: this process is a forked copy of a split run: '
                         'only the process that started the run writes its files')
        self.assertEqual(lock, 'free')
        self.assertEqual(check_splits.check(self.data_dir, '_'), [])
        self.assertEqual(hidden_files(self.data_dir), [])

    def test_losing_the_race_to_create_the_directory(self):
        # os.path.exists says the directory is missing, as to a run that
        # looked just before another run made it.
        racing = support.os_with(exists=lambda path: False)
        other = self.make_tree(['x_1.jpg'], os.path.join(self.tmp, 'other'))
        os.makedirs(os.path.join(other, 'ImageSets'))
        open(support.txt_dir(other), 'w').close()
        with support.Swap(splitmaker, 'os', racing):
            support.run_split(self.data_dir, 0.6, 0.5, None)
            # Where the name is taken by a file, the failure stands.
            with self.assertRaises(OSError) as caught:
                support.run_split(other, 0.6, 0.5, None)
        self.assertEqual(caught.exception.errno, errno.EEXIST)
        self.assertEqual(check_splits.check(self.data_dir), [])


class SharedDirectoryTest(support.PreviousSplitTest):
    """What the run does itself in a directory that others can write."""

    def temporaries(self):
        return [os.path.join(d, n) for d in work_dirs(self.data_dir) for n in os.listdir(d)
                if n != check_splits.RECORD]

    def run_sampling_with(self, action):
        import random

        class Acting(object):
            @staticmethod
            def sample(population, k):
                action()
                return random.sample(population, k)

        with support.Swap(splitmaker, 'random', Acting):
            support.run_split(self.data_dir, 0.6, 0.5, '_')

    def test_a_swapped_temporary_is_never_moved_into_place(self):
        victim = os.path.join(self.tmp, 'victim')
        with open(victim, 'w') as f:
            f.write('secret')
        os.chmod(victim, 0o600)
        if os.geteuid() == 0:
            os.chown(victim, 4321, 4321)
        old_victim = os.stat(victim)

        def by_a_link(path):
            os.symlink(victim, path)

        def by_a_file(path):
            with open(path, 'w') as f:
                f.write('planted')
        for what, put in (('a link', by_a_link), ('another file', by_a_file)):
            def swap():
                for path in self.temporaries():
                    os.unlink(path)
                    put(path)
            with self.assertRaises(RuntimeError) as caught:
                self.run_sampling_with(swap)
            self.assertIn('was replaced by another file', str(caught.exception), what)
            now = os.stat(victim)
            self.assertEqual((now.st_uid, now.st_gid, now.st_mode),
                             (old_victim.st_uid, old_victim.st_gid, old_victim.st_mode), what)
            self.assertEqual(support.read_bytes(victim), b'secret', what)
            self.assertEqual(five_files(self.data_dir),
                             dict((n, self.before[n][0]) for n in support.OUTPUT_NAMES), what)
            self.assertEqual(work_dirs(self.data_dir), [], what)

    def test_the_bits_of_replaced_lists_and_of_buffers(self):
        # A 0666 list stays 0666 whatever the umask; while a list sent to
        # /dev/null is written, its buffer is the run's alone.
        out = support.txt_dir(self.data_dir)
        os.chmod(os.path.join(out, 'train.txt'), 0o666)
        os.unlink(os.path.join(out, 'val.txt'))
        os.symlink(os.devnull, os.path.join(out, 'val.txt'))
        seen = {}

        def look():
            if not seen:
                seen.update((os.path.basename(p), stat.S_IMODE(os.lstat(p).st_mode))
                            for p in self.temporaries())
        old_umask = os.umask(0o022)
        try:
            self.run_sampling_with(look)
        finally:
            os.umask(old_umask)
        self.assertEqual((seen['train.txt'], seen['val.txt']), (0o666, 0o600), seen)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(out, 'train.txt')).st_mode), 0o666)

    def test_temporaries_have_the_final_bits_and_owner_from_the_start(self):
        out = support.txt_dir(self.data_dir)
        for name in support.OUTPUT_NAMES:
            os.chmod(os.path.join(out, name), 0o600)
        as_root = os.geteuid() == 0
        # Another owner, or another group alone, or another owner alone.
        owners = {'train.txt': (4321, 4322), 'val.txt': (0, 4322), 'test.txt': (4321, 0)}
        if as_root:
            for name, (uid, gid) in owners.items():
                os.chown(os.path.join(out, name), uid, gid)
        seen = []

        def look():
            if not seen:
                seen.extend(stat.S_IMODE(os.lstat(p).st_mode)
                            for p in self.temporaries())
        old_umask = os.umask(0o022)
        try:
            self.run_sampling_with(look)
        finally:
            os.umask(old_umask)
        self.assertEqual(seen, [0o600] * 5)
        for name in support.OUTPUT_NAMES:
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(out, name)).st_mode), 0o600)
        if as_root:
            for name, owner in owners.items():
                st = os.stat(os.path.join(out, name))
                self.assertEqual((st.st_uid, st.st_gid), owner, name)


    def other_user_can_reach(self):
        return all(os.stat(d).st_mode & stat.S_IXOTH
                   for d in ancestors(os.path.dirname(self.tmp)))

    def test_another_users_entries_are_never_used_and_block_nothing(self):
        if os.geteuid() != 0:
            self.skipTest('making files of another user needs root')
        out = support.txt_dir(self.data_dir)
        os.chmod(out, 0o1777)
        other = 4321

        def plant(name, content, mode):
            path = os.path.join(out, name)
            with open(path, 'wb') as f:
                f.write(content)
            os.chmod(path, mode)
            os.chown(path, other, other)
        plant('.splitmaker-0123456789abcdef', b'planted', 0o666)
        # A work directory of root's pattern, made by the other user, with a
        # record naming a file of theirs.
        planted_dir = os.path.join(out, '.splitmaker-0-00000000000000aa')
        os.mkdir(planted_dir, 0o700)
        with open(os.path.join(planted_dir, 'train.txt'), 'wb') as f:
            f.write(b'planted')
        st = os.stat(os.path.join(planted_dir, 'train.txt'))
        with open(os.path.join(planted_dir, 'commit'), 'w') as f:
            f.write('splitmaker commit 2\n'
                    'train.txt .splitmaker-0-00000000000000aa %d %d %d %d 0 0\n'
                    % (os.stat(planted_dir).st_dev, os.stat(planted_dir).st_ino, st.st_dev,
                       st.st_ino))
        os.chmod(os.path.join(planted_dir, 'commit'), 0o600)
        for name in ('commit', 'train.txt', ''):
            os.chown(os.path.join(planted_dir, name), other, other)
        planted = sorted(os.listdir(out))
        owner = os.stat(os.path.join(out, 'train.txt')).st_uid

        support.run_split(self.data_dir, 0.6, 0.5, '_')
        lists, _ = support.read_lists(self.data_dir)
        self.assertNotIn(b'planted', lists['train'])
        self.assertEqual(sorted(lists['train'] + lists['val'] + lists['test']),
                         sorted(n[:-4].encode('ascii') for n in self.NAMES))
        self.assertEqual(os.stat(os.path.join(out, 'train.txt')).st_uid, owner)
        # Every planted entry stays, as it was.
        self.assertEqual(sorted(os.listdir(out)), planted)
        self.assertEqual(support.read_bytes(os.path.join(out, '.splitmaker-0123456789abcdef')),
                         b'planted')
        self.assertEqual(sorted(os.listdir(planted_dir)), ['commit', 'train.txt'])

    def test_the_temporaries_are_closed_to_other_users(self):
        # Another user, in a directory open to all, can neither see nor
        # replace what the run writes; nor does a record the run leaves in
        # its work directory stop that user's own runs.
        if os.geteuid() != 0:
            self.skipTest('acting as another user needs root')
        if not self.other_user_can_reach():
            self.skipTest('the temporary root is closed to other users')
        out = support.txt_dir(self.data_dir)
        os.chmod(out, 0o1777)
        os.chmod(self.tmp, 0o755)
        attempt = (
            'import os, sys\n'
            'os.setgid(65534)\n'
            'os.setuid(65534)\n'
            'work = sys.argv[1]\n'
            'for act in (lambda: os.listdir(work),\n'
            '            lambda: os.rename(os.path.join(work, "..", "info.txt"),\n'
            '                              os.path.join(work, "train.txt")),\n'
            '            lambda: open(os.path.join(work, "train.txt"), "w")):\n'
            '    try:\n'
            '        act()\n'
            '        print("done")\n'
            '    except (IOError, OSError) as e:\n'
            '        print(e.errno)\n')
        seen = []

        def try_as_another_user():
            if seen:
                return
            work = work_dirs(self.data_dir)
            seen.append([(stat.S_IMODE(os.stat(w).st_mode), os.stat(w).st_uid) for w in work])
            rc, stdout, err = support.run_python(attempt, args=[work[0]])
            seen.append((rc, stdout.split(), err))
        self.run_sampling_with(try_as_another_user)
        self.assertEqual(seen[0], [(0o700, 0)])
        self.assertEqual(seen[1][:2], (0, [str(errno.EACCES)] * 3), seen[1][2])

        # A record of root's left in its work directory: the other user's
        # run on the same directory ignores it and makes its split.
        for base, dirs, files in os.walk(self.data_dir):
            for name in dirs + files:
                os.chown(os.path.join(base, name), 65534, 65534)
        os.chown(out, 0, 0)
        left = os.path.join(out, '.splitmaker-0-00000000000000bb')
        os.mkdir(left, 0o700)
        fd = os.open(os.path.join(left, 'commit'), os.O_WRONLY | os.O_CREAT, 0o600)
        os.write(fd, b'splitmaker commit 2\n')
        os.close(fd)
        rc, stdout, err = run_as_other_user('s.make_data_files(sys.argv[1], 0.6, 0.5, "_")\n',
                                            self.data_dir)
        self.assertEqual(rc, 0, err)
        self.assertEqual(check_splits.check(self.data_dir, '_'), [check_splits.UNFINISHED])
        # Root's own next run clears what it left.
        support.run_split(self.data_dir, 0.6, 0.5, '_')
        self.assertEqual(work_dirs(self.data_dir), [])
        self.assertEqual(check_splits.check(self.data_dir, '_'), [])


class UnreadableListDirectoryTest(support.PreviousSplitTest):

    def test_a_list_in_a_directory_the_runner_cannot_read_is_written(self):
        # The recovery looks beside each list for work directories dead runs
        # left; a directory it cannot list holds none of the runner's, and
        # the run goes on.
        if os.geteuid() != 0:
            self.skipTest('needs root to run as another user')
        out = support.txt_dir(self.data_dir)
        hidden = os.path.join(self.tmp, 'write only')
        os.mkdir(hidden)
        os.rename(os.path.join(out, 'val.txt'), os.path.join(hidden, 'val.txt'))
        os.symlink(os.path.join(hidden, 'val.txt'), os.path.join(out, 'val.txt'))
        for base, dirs, files in os.walk(self.tmp):
            for name in dirs + files:
                os.lchown(os.path.join(base, name), 65534, 65534)
        os.chmod(hidden, 0o300)
        os.chmod(self.tmp, 0o755)
        rc, stdout, err = run_as_other_user('s.make_data_files(sys.argv[1], 0.6, 0.5, "_")\n',
                                            self.data_dir)
        self.assertEqual(rc, 0, err)
        os.chmod(hidden, 0o700)
        self.assertEqual(check_splits.check(self.data_dir, '_'), [])
        self.assertNotEqual(support.snapshot(out), self.before)


class OddPlacesTest(support.PreviousSplitTest):

    def out(self, name=''):
        return os.path.join(support.txt_dir(self.data_dir), name)

    def device(self, minor):
        path = os.path.join(self.tmp, 'device-%d' % minor)
        try:
            os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, minor))
            open(path, 'rb').close()
        except (OSError, IOError):
            self.skipTest('no device nodes here')
        return path

    def test_a_run_started_with_its_standard_input_closed(self):
        # Descriptor 0 free: the run's own descriptors take it, the directory
        # of a list linked into a subdirectory included.
        os.mkdir(self.out('kept'))
        for name in ('train.txt', 'test.txt'):
            os.rename(self.out(name), self.out(os.path.join('kept', name)))
            os.symlink(os.path.join('kept', name), self.out(name))
        proc = subprocess.Popen(child_command(self.data_dir, 4, 0.6, '_'), env=child_env(),
                                cwd=support.PACKAGE_ROOT, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, preexec_fn=lambda: os.close(0))
        err = proc.communicate()[1]
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(check_splits.check(self.data_dir, '_'), [])
        for name in ('train.txt', 'test.txt'):
            self.assertEqual(os.readlink(self.out(name)), os.path.join('kept', name))
        self.assertNotEqual(support.snapshot(self.out()), self.before)

    def test_long_names(self):
        # A list linked to a name of 240 bytes beside it.
        long_name = 'l' * 236 + '.txt'
        os.rename(self.out('train.txt'), self.out(long_name))
        os.symlink(long_name, self.out('train.txt'))
        support.run_split(self.data_dir, 0.6, 0.5, '_')
        self.assertEqual(os.readlink(self.out('train.txt')), long_name)
        self.assertEqual(check_splits.check(self.data_dir, '_'), [])
        # A data directory whose trainval.txt path is 4,080 bytes long.
        root = self.tmp
        while len(os.path.join(root, 'ImageSets', 'Main', 'trainval.txt')) < 4080 - 200:
            root = os.path.join(root, 'd' * 199)
        pad = 4080 - len(os.path.join(root, 'x', 'ImageSets', 'Main', 'trainval.txt')) + 1
        root = os.path.join(root, 'x' * pad)
        self.assertEqual(len(os.path.join(root, 'ImageSets', 'Main', 'trainval.txt')), 4080)
        self.make_tree(['a_1.jpg', 'b_1.jpg'], root)
        support.run_split(root, 0.6, 0.5, None)
        self.assertEqual(check_splits.check(root), [])

    def test_an_output_directory_that_admits_no_new_file(self):
        out = support.txt_dir(self.data_dir)
        # As root the run is made by another user, who must reach the data
        # directory: the test opens its own directory to others, and nothing
        # above it.
        if os.geteuid() == 0 and any(
                not os.stat(d).st_mode & stat.S_IXOTH
                for d in ancestors(os.path.dirname(self.tmp))):
            self.skipTest('the temporary root is closed to other users')
        code = '''
import os, sys
import data.splitmaker as splitmaker
data_dir, out, uid = sys.argv[1], sys.argv[2], int(sys.argv[3])
if os.geteuid() == 0:
    for base, dirs, files in os.walk(data_dir):
        for name in dirs + files:
            os.chown(os.path.join(base, name), uid, uid)
    os.chown(data_dir, uid, uid)
    os.chmod(os.path.dirname(data_dir), 0o755)
    os.setgid(uid)
    os.setuid(uid)
os.chmod(out, 0o555)
try:
    splitmaker.make_data_files(data_dir, 0.6, 0.5, None)
except IOError as e:
    print('%s|%s|%s' % (e.errno, e.filename, e.strerror))
finally:
    os.chmod(out, 0o755)
'''
        rc, stdout, err = support.run_python(code, args=[self.data_dir, out, '65534'])
        self.assertEqual(rc, 0, err)
        self.assertEqual(stdout.strip().splitlines()[-1].split('|')[:2], [str(errno.EACCES), out])
        self.assertEqual(five_files(self.data_dir),
                         dict((n, self.before[n][0]) for n in support.OUTPUT_NAMES))
        self.assertEqual(hidden_files(self.data_dir), [])

    def test_a_list_linked_into_another_mount_of_the_same_file_system(self):
        # A bind mount of a directory beside the data: the same device, but
        # no rename reaches it from here. The list gets its work directory
        # there. The mount is made in a mount namespace of the child's own,
        # so that it goes with the child.
        if os.geteuid() != 0 or not have_program('unshare'):
            self.skipTest('needs root and unshare for a private bind mount')
        source, bound = os.path.join(self.tmp, 'source'), os.path.join(self.tmp, 'bound')
        os.mkdir(source)
        os.mkdir(bound)
        shutil.copy(self.out('val.txt'), os.path.join(source, 'val.txt'))
        os.unlink(self.out('val.txt'))
        os.symlink(os.path.join(bound, 'val.txt'), self.out('val.txt'))
        code = ('import sys\n'
                'import data.splitmaker as s\n'
                's.make_data_files(sys.argv[1], 0.6, 0.5, "_", seed=6)\n')
        env = child_env()
        # A sanitizer runtime goes to the interpreter only.
        env['CHILD_PRELOAD'] = env.pop('LD_PRELOAD', '')
        proc = subprocess.Popen(
            ['unshare', '-m', 'sh', '-c',
             'mount --bind "$1" "$2" && shift 2 && LD_PRELOAD="$CHILD_PRELOAD" exec "$@"', 'sh',
             source, bound, sys.executable, '-c', code, self.data_dir],
            env=env, cwd=support.PACKAGE_ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate()
        if proc.returncode != 0 and b'mount' in err and b'denied' in err:
            self.skipTest('no bind mount here: %s' % err.decode('utf-8', 'replace'))
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(os.listdir(source), ['val.txt'])
        self.assertEqual(hidden_files(self.data_dir), [])
        os.unlink(self.out('val.txt'))
        shutil.copy(os.path.join(source, 'val.txt'), self.out('val.txt'))
        self.assertEqual(check_splits.check(self.data_dir, '_'), [])

    def test_a_list_linked_onto_another_file_system(self):
        # The list is replaced there as the others are here: by a rename,
        # from a work directory of the run's own beside it, which goes.
        other = None
        for base in ('/dev/shm', tempfile.gettempdir()):
            if os.path.isdir(base) and os.stat(base).st_dev != os.stat(self.tmp).st_dev:
                other = tempfile.mkdtemp(prefix='splitmaker-test-', dir=base)
                break
        if other is None:
            self.skipTest('no second file system to link to')
        self.addCleanup(shutil.rmtree, other, True)
        linked = os.path.join(other, 'val.txt')
        shutil.copy(self.out('val.txt'), linked)
        os.unlink(self.out('val.txt'))
        os.symlink(linked, self.out('val.txt'))
        old_inode = os.stat(linked).st_ino
        support.run_split(self.data_dir, 0.6, 0.5, '_', seed=9)
        self.assertTrue(os.path.islink(self.out('val.txt')))
        self.assertNotEqual(os.stat(linked).st_ino, old_inode)
        self.assertEqual(os.listdir(other), ['val.txt'])
        self.assertEqual(check_splits.check(self.data_dir, '_'), [])

        # What dead runs left there goes with the next run; a work directory
        # that holds a record, or that a live run holds locked, stays.
        own = '.splitmaker-%d-%%016x' % os.geteuid()
        for number, content in ((1, 'val.txt'), (2, 'commit'), (3, 'val.txt')):
            os.mkdir(os.path.join(other, own % number), 0o700)
            open(os.path.join(other, own % number, content), 'w').close()
        held = os.open(os.path.join(other, own % 3), os.O_RDONLY)
        self.addCleanup(os.close, held)
        fcntl.flock(held, fcntl.LOCK_EX)
        support.run_split(self.data_dir, 0.6, 0.5, '_', seed=11)
        self.assertEqual(sorted(os.listdir(other)), [own % 2, own % 3, 'val.txt'])

        kept = five_files(self.data_dir)
        os.chmod(self.tmp, 0o755)
        os.chmod(other, 0o755)
        if os.geteuid() == 0 and self.other_user_can_reach_dir(other):
            # Where the directory admits no work directory of the runner's
            # (another user's run, the directory root's), the list is written
            # in place: the same file, new content.
            for base, dirs, files in os.walk(self.data_dir):
                for name in dirs + files:
                    os.lchown(os.path.join(base, name), 65534, 65534)
            os.chown(linked, 65534, 65534)
            inode = os.stat(linked).st_ino
            rc, stdout, err = run_as_other_user(
                's.make_data_files(sys.argv[1], 0.6, 0.5, "_", seed=10)\n', self.data_dir)
            self.assertEqual(rc, 0, err)
            self.assertEqual(os.stat(linked).st_ino, inode)
            self.assertNotEqual(five_files(self.data_dir), kept)
            self.assertEqual(sorted(os.listdir(other)), [own % 2, own % 3, 'val.txt'])
            self.assertEqual(check_splits.check(self.data_dir, '_'), [])

    def other_user_can_reach_dir(self, path):
        return all(os.stat(d).st_mode & stat.S_IXOTH for d in ancestors(path)) and all(
            os.stat(d).st_mode & stat.S_IXOTH for d in ancestors(os.path.dirname(self.tmp)))

    def test_ctrl_c_ends_a_run_that_waits_for_the_reader_of_a_pipe(self):
        fifo = os.path.join(self.tmp, 'fifo')
        os.mkfifo(fifo)
        os.unlink(self.out('val.txt'))
        os.symlink(fifo, self.out('val.txt'))
        before = five_files(self.data_dir)
        waiting = start_child(self.data_dir, 1, 0.6, '_')
        self.addCleanup(kill_quietly, waiting)

        def opening_the_pipe():
            try:
                with open('/proc/%d/wchan' % waiting.pid) as f:
                    return f.read().strip() == 'wait_for_partner'
            except (IOError, OSError):
                return False
        self.assertTrue(wait_until(opening_the_pipe, 120), 'the run never opened the pipe')
        waiting.send_signal(signal.SIGINT)
        self.assertTrue(wait_until(lambda: waiting.poll() is not None, 10),
                        'the signal did not end the wait for a reader')
        out, err = waiting.communicate()
        self.assertNotEqual(waiting.returncode, 0)
        self.assertIn(b'KeyboardInterrupt', err)
        self.assertEqual(five_files(self.data_dir), before)
        self.assertEqual(work_dirs(self.data_dir), [])

    def test_a_read_only_list_is_refused_to_a_runner_who_cannot_write_it(self):
        if os.geteuid() != 0:
            self.skipTest('acting as another user needs root')
        if not self.other_user_can_reach_dir(os.path.dirname(self.tmp)):
            self.skipTest('the temporary root is closed to other users')
        os.chmod(self.tmp, 0o755)
        for base, dirs, files in os.walk(self.data_dir):
            for name in dirs + files:
                os.lchown(os.path.join(base, name), 65534, 65534)
        os.chmod(self.out('train.txt'), 0o444)
        before = support.snapshot(self.out())
        rc, stdout, err = run_as_other_user(
            'try:\n'
            '    s.make_data_files(sys.argv[1], 0.6, 0.5, "_")\n'
            'except IOError as e:\n'
            '    print("%s|%s" % (e.errno, e.filename))\n', self.data_dir)
        self.assertEqual(rc, 0, err)
        self.assertEqual(stdout.split()[-1], '%d|%s' % (errno.EACCES, self.out('train.txt')))
        self.assertEqual(support.snapshot(self.out()), before)

    def test_lists_linked_to_devices(self):
        zero = self.device(5)
        os.unlink(self.out('val.txt'))
        os.symlink(zero, self.out('val.txt'))
        # An endless device in a list's place: the run ends.
        proc = start_child(self.data_dir, 1, 0.6, '_')
        deadline = time.time() + 60
        while proc.poll() is None and time.time() < deadline:
            time.sleep(0.05)
        if proc.poll() is None:
            proc.kill()
        err = proc.communicate()[1]
        self.assertEqual(proc.returncode, 0, err)
        self.assertTrue(stat.S_ISCHR(os.stat(self.out('val.txt')).st_mode))

        # A full device fails the run, and the other four stay as they were.
        self.remake_previous_split()
        full = self.device(7)
        os.unlink(self.out('val.txt'))
        os.symlink(full, self.out('val.txt'))
        before = five_files(self.data_dir)
        with self.assertRaises(IOError) as caught:
            support.run_split(self.data_dir, 0.6, 0.5, '_')
        self.assertEqual(caught.exception.errno, errno.ENOSPC)
        del before['val.txt']
        now = five_files(self.data_dir)
        del now['val.txt']
        self.assertEqual(now, before)
        self.assertEqual(hidden_files(self.data_dir), [])

    def test_names_linked_to_one_file_after_a_failing_trim(self):
        os.unlink(self.out('val.txt'))
        os.unlink(self.out('test.txt'))
        with open(self.out('shared.txt'), 'wb') as f:
            f.write(b'shared before')
        os.symlink('shared.txt', self.out('val.txt'))
        os.symlink(self.out('shared.txt'), self.out('test.txt'))
        before = support.snapshot(self.out())

        def failing_trim(path):
            raise OSError(errno.EIO, 'trim failed', path)
        with support.Swap(splitmaker, 'remove_lastline_blank', failing_trim):
            with self.assertRaises(OSError):
                support.run_split(self.data_dir, 0.6, 0.5, '_')
        # The trim fails once everything is in place: the links stay links,
        # and the file they share holds the list moved last, test.txt.
        after = support.snapshot(self.out())
        self.assertEqual(after['val.txt'], before['val.txt'])
        self.assertEqual(after['test.txt'], before['test.txt'])
        lines = after['shared.txt'][0].split(b'\n')
        self.assertEqual(lines[-1], b'')
        self.assertEqual(len(lines) - 1, int(after['info.txt'][0].split(b'test: ')[1].split(b'/')[0]))
        self.assertEqual(hidden_files(self.data_dir), [])


if __name__ == '__main__':
    import unittest
    unittest.main()
