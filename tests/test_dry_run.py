"""A dry run (make_data_files(..., dry_run=True), the programs' --dry-run):
the report, the summaries and the warnings of the real run, with nothing
created, locked, recovered or written."""
from __future__ import print_function

import fcntl
import os
import re
import shutil
import subprocess
import sys
import threading

from tests import support
from tests.test_commit import have_strace
from tests.support import splitmaker

sys.path.insert(0, os.path.join(support.ROOT, 'tools'))
import check_splits  # noqa: E402

DRY_FIRST = 'Dry run, nothing is written: the splits files would go to '
REAL_FIRST = 'Save splits files to '
PENDING = re.compile(r"^Dry run: a stopped run left a half-finished commit in "
                     r"\.splitmaker-[^ ;]+; the real run finishes it first$")


def tree_state(root):
    """Every entry below `root` with what a write would change: bytes and
    mode of a file, and each entry's inode and modification time."""
    state = {}
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(base, name)
            st = os.lstat(path)
            content = support.read_bytes(path) if os.path.isfile(path) else None
            state[os.path.relpath(path, root)] = (content, st.st_mode, st.st_ino, st.st_mtime)
    return state


class DryRunTest(support.TempDirTest):

    def setUp(self):
        super(DryRunTest, self).setUp()
        self.data_dir = os.path.join(self.tmp, 'data')

    def sample(self, junk=False):
        """A fresh copy of the bundled sample (pictures, copies, annotations),
        with a file that is no picture where asked."""
        if os.path.exists(self.data_dir):
            shutil.rmtree(self.data_dir)
        shutil.copytree(os.path.join(support.ROOT, 'data', 'dataset'),
                        os.path.join(self.data_dir, 'dataset'))
        if junk:
            open(os.path.join(self.data_dir, 'dataset', 'JPEGImages', '.DS_Store'), 'w').close()

    def run_user(self, args, env=None):
        return support.run_program(['--data_dir', self.data_dir] + args, cwd=self.tmp, env=env,
                                   executable=support.user_program())

    def option_sets(self):
        sets = [
            ('plain', [], False),
            ('grouped and sorted', ['--split_str', '_', '--sort'], False),
            ('junk in the folder', ['--train_percent', '0.5'], True),
            ('exact duplicates and classes', ['--duplicates', 'exact', '--stratify',
                                              '--class-lists'], False),
        ]
        if os.environ.get('SPLITMAKER_BUILT_WITH_IMAGES') != '0':
            sets.append(('near duplicates', ['--duplicates', 'near', '--split_str', '_'], False))
        return sets

    def assert_same_but_the_first_line(self, dry, real, what):
        dry_lines, real_lines = dry.splitlines(), real.splitlines()
        out = os.path.join(self.data_dir, 'ImageSets', 'Main')
        self.assertEqual(dry_lines[0], DRY_FIRST + out, what)
        self.assertEqual(real_lines[0], REAL_FIRST + out, what)
        self.assertEqual(dry_lines[1:], real_lines[1:], what)

    def test_the_real_runs_report_and_warnings_and_nothing_written(self):
        for what, args, junk in self.option_sets():
            args = args + ['--seed', '7']
            self.sample(junk)
            before = tree_state(self.data_dir)
            rc, dry_out, dry_err = self.run_user(['--dry-run'] + args)
            self.assertEqual(rc, 0, (what, dry_err))
            self.assertEqual(tree_state(self.data_dir), before, what)
            self.assertFalse(os.path.exists(os.path.join(self.data_dir, 'ImageSets')), what)
            # The library's keyword says the same.
            with support.captured_stdout() as printed:
                self.library_run(args, dry_run=True)
            self.assertEqual(printed.getvalue(), dry_out, what)
            self.assertEqual(tree_state(self.data_dir), before, what)
            rc, real_out, real_err = self.run_user(args)
            self.assertEqual(rc, 0, (what, real_err))
            self.assert_same_but_the_first_line(dry_out, real_out, what)
            self.assertEqual(dry_err, real_err, what)
            if junk:
                self.assertIn('warning: 1 entries are no pictures by their names (.DS_Store)',
                              dry_err)
            # Over the split just written, with its cache and class lists,
            # extending it: again the real run's lines, and not a byte, name
            # or time changed.
            before = tree_state(self.data_dir)
            rc, dry_out, dry_err = self.run_user(['--dry-run', '--extend'] + args)
            self.assertEqual(rc, 0, (what, dry_err))
            self.assertEqual(tree_state(self.data_dir), before, what)
            rc, real_out, real_err = self.run_user(['--extend'] + args)
            self.assertEqual(rc, 0, (what, real_err))
            self.assert_same_but_the_first_line(dry_out, real_out, what)
            self.assertEqual(dry_err, real_err, what)

    def test_which_records_are_pending(self):
        # Only a record a run would finish is said: the runner's own work
        # directory (mode 0700), holding the runner's own record (mode 0600,
        # one name). A record of a format this build does not know fails the
        # dry run as it fails the real one. None of them is touched.
        self.sample()
        self.assertEqual(self.run_user(['--seed', '1'])[0], 0)
        out = os.path.join(self.data_dir, 'ImageSets', 'Main')
        work = os.path.join(out, '.splitmaker-%d-0123456789abcdef' % os.geteuid())
        # (what the row checks, the work directory's mode, the record's
        # mode, its text, said as pending, failing words)
        table = [
            ('the runner\'s own', 0o700, 0o600, b'splitmaker commit 3\n', True, None),
            ('a directory others may enter', 0o755, 0o600, b'splitmaker commit 3\n', False, None),
            ('a record others may read', 0o700, 0o644, b'splitmaker commit 3\n', False, None),
            ('no record', 0o700, None, None, False, None),
            ('another format', 0o700, 0o600, b'splitmaker commit 99\n', False,
             'a commit record of a format this build does not know'),
        ]
        for what, dir_mode, record_mode, text, pending, failing in table:
            os.mkdir(work)
            if record_mode is not None:
                with open(os.path.join(work, 'commit'), 'wb') as f:
                    f.write(text)
                os.chmod(os.path.join(work, 'commit'), record_mode)
            os.chmod(work, dir_mode)
            before = tree_state(self.data_dir)
            rc, out_text, err = self.run_user(['--dry-run', '--seed', '1'])
            self.assertEqual(tree_state(self.data_dir), before, what)
            if failing:
                self.assertEqual(rc, 1, (what, err))
                self.assertIn(failing, err, what)
            else:
                self.assertEqual(rc, 0, (what, err))
                self.assertEqual(bool(PENDING.match(out_text.splitlines()[1])), pending,
                                 (what, out_text))
            os.chmod(work, 0o700)
            shutil.rmtree(work)

    def test_extending_where_no_split_is(self):
        # No ImageSets/Main at all: the real run extends nothing, a fresh
        # split; so does the dry run, which creates no folder for it.
        self.sample()
        before = tree_state(self.data_dir)
        rc, dry_out, dry_err = self.run_user(['--dry-run', '--extend', '--seed', '4'])
        self.assertEqual(rc, 0, dry_err)
        self.assertEqual(tree_state(self.data_dir), before)
        rc, real_out, real_err = self.run_user(['--extend', '--seed', '4'])
        self.assertEqual(rc, 0, real_err)
        self.assert_same_but_the_first_line(dry_out, real_out, 'extend')
        self.assertIn('extend: 0 kept, 40 new, 0 dropped', dry_out)

    def library_run(self, args, **keywords):
        """make_data_files with the program's options `args`."""
        value = dict(zip(args[::1], args[1::1]))
        percent = float(value.get('--train_percent', 0.9))
        for flag, keyword in (('--sort', 'sort'), ('--stratify', 'stratify'),
                              ('--class-lists', 'class_lists'), ('--extend', 'extend')):
            if flag in args:
                keywords[keyword] = True
        if '--duplicates' in args:
            keywords['duplicates'] = value['--duplicates']
        splitmaker.make_data_files(self.data_dir, percent, 0.1, value.get('--split_str'),
                                   seed=int(value['--seed']), **keywords)

    def test_no_lock_no_mutating_call(self):
        # Another run holds the output directory's lock: a dry run does not
        # wait for it, and makes no call that creates, changes, syncs or
        # locks anything of the tree.
        self.sample()
        self.assertEqual(self.run_user(['--duplicates', 'exact', '--class-lists',
                                        '--stratify'])[0], 0)
        out = os.path.join(self.data_dir, 'ImageSets', 'Main')
        held = os.open(out, os.O_RDONLY)
        self.addCleanup(os.close, held)
        fcntl.flock(held, fcntl.LOCK_EX)
        before = tree_state(self.data_dir)
        command = [support.user_program(), '--data_dir', self.data_dir, '--dry-run', '--extend',
                   '--duplicates', 'exact', '--class-lists', '--stratify']
        if have_strace():
            trace = os.path.join(self.tmp, 'trace')
            # A file a thread, so that no call is cut in two by another's.
            command = ['strace', '-ff', '-qq', '-y', '-o', trace, '-e',
                       'trace=flock,fsync,fdatasync,syncfs,linkat,renameat,renameat2,unlinkat,'
                       'ftruncate,fchown,fchmod,mkdirat,openat,write'] + command
        proc = subprocess.Popen(command, cwd=self.tmp, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        # A bound, not a pause: a dry run that waited for the lock is
        # stopped and fails the test.
        watchdog = threading.Timer(120, proc.kill)
        watchdog.start()
        try:
            out_text, err_text = proc.communicate()
        finally:
            watchdog.cancel()
        self.assertEqual(proc.returncode, 0, err_text)
        self.assertIn(b'extend: 40 kept, 0 new, 0 dropped', out_text)
        self.assertEqual(tree_state(self.data_dir), before)
        if not have_strace():
            return
        touched = []
        traces = [n for n in os.listdir(self.tmp) if n.startswith('trace.')]
        self.assertTrue(traces)
        for name in traces:
            with open(os.path.join(self.tmp, name)) as f:
                for call in f:
                    # Reading is what a dry run does, and its files are the
                    # null device's.
                    if self.data_dir not in call or call.rstrip().endswith('</dev/null>'):
                        continue
                    if call.startswith('openat(') and not re.search(r'O_CREAT|O_WRONLY|O_RDWR|'
                                                                    r'O_TRUNC', call):
                        continue
                    touched.append(call.strip())
        self.assertEqual(touched, [])

    def test_a_pending_commit_is_said_and_left_for_the_real_run(self):
        if not have_strace():
            self.skipTest('no strace')
        self.sample()
        self.assertEqual(self.run_user(['--seed', '1'])[0], 0)
        # A run killed among its moves leaves its record.
        proc = subprocess.Popen(['strace', '-f', '-qq', '-o', os.devnull, '-e', 'trace=renameat',
                                 '-e', 'inject=renameat:signal=SIGKILL:when=4',
                                 support.user_program(), '--data_dir', self.data_dir,
                                 '--seed', '2'],
                                cwd=self.tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        proc.communicate()
        self.assertNotEqual(proc.returncode, 0)
        out = os.path.join(self.data_dir, 'ImageSets', 'Main')
        self.assertTrue(check_splits.unfinished_commit(out))
        before = tree_state(self.data_dir)
        rc, dry_out, err = self.run_user(['--dry-run', '--seed', '3'])
        self.assertEqual(rc, 0, err)
        lines = dry_out.splitlines()
        self.assertTrue(PENDING.match(lines[1]), lines)
        self.assertEqual(tree_state(self.data_dir), before)
        # Extending, the split kept would be the one the commit leaves: refused.
        rc, _, err = self.run_user(['--dry-run', '--extend', '--seed', '3'])
        self.assertEqual(rc, 1)
        self.assertTrue(err.splitlines()[-1].startswith(
            os.path.basename(support.user_program()) + ': error: RuntimeError: a stopped run left '
            'a half-finished commit in '), err)
        self.assertEqual(tree_state(self.data_dir), before)
        # The real run finishes the commit, then splits as the dry run said.
        rc, real_out, err = self.run_user(['--seed', '3'])
        self.assertEqual(rc, 0, err)
        self.assertFalse(check_splits.unfinished_commit(out))
        self.assertEqual(lines[2:], real_out.splitlines()[1:])
        rc, dry_out, err = self.run_user(['--dry-run', '--seed', '3'])
        self.assertFalse(any(PENDING.match(l) for l in dry_out.splitlines()), dry_out)
