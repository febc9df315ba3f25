"""A split with duplicates='exact': byte-identical images kept in one split,
per file and in groups, extended, sorted and seeded; and a run without
duplicates in the folder exactly as a run without the option."""
from __future__ import print_function

import binascii
import os
import random
import shutil
import signal
import stat
import subprocess

from tests import reference_split, support, test_commit
from tests.test_commit import check_splits
from tests.support import splitmaker

NAMES = ['s%02d_%d.jpg' % (i // 3, i % 3) for i in range(60)] + ['lone.png', 'b_1.jpg']


def image_dir(data_dir):
    return os.path.join(data_dir, 'dataset', 'JPEGImages')


def fill(data_dir, contents):
    """Gives the images of the tree their bytes: `contents` maps a name to
    its bytes; every other image gets bytes of its own (its name)."""
    for name in os.listdir(image_dir(data_dir)):
        with open(os.path.join(image_dir(data_dir), name), 'wb') as f:
            f.write(contents.get(name, support.fs_bytes(name)))


class Recording(object):
    """A stand-in for the random module that notes each call it gets."""

    def __init__(self):
        self.calls = []

    def seed(self, value):
        self.calls.append(('seed', value))
        random.seed(value)

    def sample(self, population, k):
        self.calls.append(('sample', list(population), k))
        return random.sample(population, k)


class SplitWithDuplicatesTest(support.TempDirTest):

    def run_recorded(self, data_dir, split_str, **options):
        recording = Recording()
        random.seed(9)
        with support.Swap(splitmaker, 'random', recording):
            console = support.run_split(data_dir, 0.6, 0.5, split_str, **options)
        return console, recording.calls, random.getstate()

    def test_without_duplicates_the_split_is_a_run_without_the_option(self):
        # Two trees alike, with distinct contents and two empty files, which
        # never join; one split without the option, one with it.
        rows = [(None, {}), ('_', {}), (None, {'sort': True}), ('_', {'sort': True}),
                (None, {'seed': 4}), (None, {'extend': True}), ('_', {'extend': True})]
        for row, (split_str, options) in enumerate(rows):
            what = (split_str, options)
            trees = []
            for side in ('plain', 'found'):
                data_dir = self.make_tree(NAMES + ['empty_1.jpg', 'empty_2.jpg'],
                                          os.path.join(self.tmp, '%d %s' % (row, side)))
                if options.get('extend'):
                    # A split to extend, and new images.
                    support.run_split(data_dir, 0.6, 0.5, split_str, seed=1)
                    for i in range(7):
                        open(os.path.join(image_dir(data_dir), 'new%d_1.jpg' % i), 'w').close()
                fill(data_dir, {'empty_1.jpg': b'', 'empty_2.jpg': b''})
                trees.append(data_dir)
            console, calls, state = self.run_recorded(trees[0], split_str, **options)
            console_found, calls_found, state_found = self.run_recorded(
                trees[1], split_str, duplicates='exact', **options)
            self.assertEqual(support.lists(trees[1]), support.lists(trees[0]), what)
            self.assertEqual(calls_found, calls, what)
            self.assertEqual(state_found, state, what)
            # The console says what a run without the option says, then what
            # it found.
            lines, plain_lines = console_found.splitlines()[1:], console.splitlines()[1:]
            self.assertEqual(lines[:len(plain_lines)], plain_lines, what)
            self.assertEqual(lines[len(plain_lines):], [
                'duplicates: 0 clusters join 0 images (0 exact, 0 near, 0 not decodable)',
                'duplicates: never joined: 2 empty, 0 unreadable or no regular file, '
                '0 changed while read'], what)
            self.assertEqual(support.read_bytes(
                os.path.join(support.txt_dir(trees[1]), 'duplicates.txt')), b'', what)

    def test_copies_under_other_names_are_split_as_the_plain_rendering_says(self):
        # Copies within a group, across groups (merging three of them), and
        # of the lone image; per file and in groups, sorted or not, over
        # seeds.
        data_dir = self.make_tree(NAMES + ['copy of s03_0.jpg', 'x_1.jpg'])
        contents = {'s00_1.jpg': b'A', 's00_2.jpg': b'A',
                    's05_0.jpg': b'B', 's11_2.jpg': b'B', 's17_1.jpg': b'B',
                    'copy of s03_0.jpg': b'C', 's03_0.jpg': b'C',
                    'lone.png': b'D', 'x_1.jpg': b'D'}
        fill(data_dir, contents)
        by_content = {}
        for name, content in contents.items():
            by_content.setdefault(content, []).append(name)
        clusters = list(by_content.values())
        for split_str in (None, '_'):
            for sort in (False, True):
                for seed in range(6):
                    what = (split_str, sort, seed)
                    random.seed(seed)
                    console, expected = reference_split.make_data_files(
                        data_dir, 0.6, 0.5, split_str, sort=sort, clusters=clusters)
                    random.seed(seed)
                    printed = support.run_split(data_dir, 0.6, 0.5, split_str, sort=sort,
                                                duplicates='exact')
                    self.assertEqual(printed.splitlines(), console, what)
                    support.assert_matches_reference(self, data_dir, expected, what)
                    lists, _ = support.read_lists(data_dir)
                    for cluster in clusters:
                        stems = [support.fs_bytes(os.path.splitext(n)[0]) for n in cluster]
                        where = set(split for split in ('train', 'val', 'test')
                                    for stem in stems if stem in lists[split])
                        self.assertEqual(len(where), 1, (what, cluster))

    def test_a_seed_and_the_jobs_give_the_same_split(self):
        data_dir = self.make_tree(NAMES)
        fill(data_dir, {'s01_0.jpg': b'same', 's09_1.jpg': b'same', 's15_2.jpg': b'same'})
        splits = []
        for jobs in (None, 1, 3):
            support.run_split(data_dir, 0.6, 0.5, None, seed=12, duplicates='exact', jobs=jobs)
            split = support.snapshot(support.txt_dir(data_dir))
            del split['.splitmaker-hashes']
            splits.append(split)
        self.assertEqual(splits[1:], splits[:1] * 2)

    def test_a_large_cluster_is_named_and_warned_of(self):
        # 20 images: the val target is 6, the test target 8. Of two largest
        # clusters, the one whose first name the walk meets first is named.
        for size, warned in [(9, ['val', 'test']), (8, ['val']), (6, [])]:
            data_dir = self.make_tree(['i%02d.jpg' % i for i in range(20)],
                                      os.path.join(self.tmp, str(size)))
            contents = dict(('i%02d.jpg' % i, b'same') for i in range(size))
            contents.update(('i%02d.jpg' % i, b'other') for i in range(size, 2 * size)
                            if size <= 8)
            fill(data_dir, contents)
            printed = support.run_split(data_dir, 0.6, 0.5, None, duplicates='exact', seed=1,
                                        sort=True)
            clusters = 1 if size > 8 else 2
            self.assertIn('duplicates: %d clusters join %d images (%d exact, 0 near, '
                          '0 not decodable)' % (clusters, clusters * size, clusters * size),
                          printed)
            self.assertIn('duplicates: the largest cluster holds %d images, first i00.jpg' % size,
                          printed)
            for split in ('val', 'test'):
                line = ('warning: the largest cluster of duplicates (%d images) exceeds the %s '
                        'target of %d images' % (size, split, 6 if split == 'val' else 8))
                self.assertEqual(line in printed, split in warned, (size, split))

    def split_to_extend(self, split_str):
        """A tree of distinct images and a split of it, and its lists."""
        data_dir = self.make_tree(NAMES, os.path.join(self.tmp, str(split_str)))
        fill(data_dir, {})
        support.run_split(data_dir, 0.6, 0.5, split_str, seed=2)
        return data_dir, support.read_lists(data_dir)[0]

    def test_an_extended_split_puts_a_new_copy_beside_its_kept_duplicate(self):
        for split_str in (None, '_'):
            data_dir, lists = self.split_to_extend(split_str)
            # New copies of a kept image of each split.
            copies = {}
            for split in ('train', 'val', 'test'):
                kept = support.fs_bytes(lists[split][0]).decode('ascii') + '.jpg'
                copy = 'new%s_0.jpg' % split
                copies[copy] = split
                with open(os.path.join(image_dir(data_dir), copy), 'wb') as f:
                    f.write(support.fs_bytes(kept))
            # And four new images of their own.
            for i in range(4):
                with open(os.path.join(image_dir(data_dir), 'fresh%d_0.jpg' % i), 'wb') as f:
                    f.write(b'fresh %d' % i)
            printed = support.run_split(data_dir, 0.6, 0.5, split_str, extend=True,
                                        duplicates='exact', seed=3)
            self.assertIn('extend: 62 kept, 7 new, 0 dropped', printed)
            if split_str is None:
                # 66 groups: the targets over them are 39 in trainval, 19 in
                # val; the kept ones hold 37 and 18, and the copies join
                # theirs: of the four new groups one goes to train, one to
                # val, two to test.
                for line in ('train: 21/69', 'val: 20/69', 'trainval: 41/69', 'test: 28/69'):
                    self.assertIn(line, printed)
            lists, _ = support.read_lists(data_dir)
            for copy, split in copies.items():
                self.assertIn(support.fs_bytes(os.path.splitext(copy)[0]), lists[split],
                              (split_str, copy))

    def test_a_kept_split_with_duplicates_in_two_splits_is_refused_whole(self):
        for split_str in (None, '_'):
            data_dir, lists = self.split_to_extend(split_str)
            train = lists['train'][0].decode('ascii') + '.jpg'
            test = lists['test'][0].decode('ascii') + '.jpg'
            fill(data_dir, {train: b'one picture', test: b'one picture'})
            before = support.snapshot(support.txt_dir(data_dir))
            with self.assertRaises(ValueError) as caught:
                support.run_split(data_dir, 0.6, 0.5, split_str, extend=True, duplicates='exact')
            message = str(caught.exception)
            self.assertIn('stand in two splits', message)
            self.assertIn(train, message)
            self.assertIn(test, message)
            self.assertEqual(support.snapshot(support.txt_dir(data_dir)), before, split_str)

    def test_a_run_without_the_option_removes_the_list_of_clusters(self):
        data_dir = self.make_tree(NAMES)
        fill(data_dir, {'s01_0.jpg': b'same', 's09_1.jpg': b'same'})
        out = support.txt_dir(data_dir)
        support.run_split(data_dir, 0.6, 0.5, '_', duplicates='exact')
        self.assertEqual(support.read_bytes(os.path.join(out, 'duplicates.txt')),
                         b's01_0.jpg\ns09_1.jpg\n')
        support.run_split(data_dir, 0.6, 0.5, '_')
        # The cache of hashes stays for a later run that looks for duplicates.
        self.assertEqual(sorted(os.listdir(out)), ['.splitmaker-hashes', 'info.txt', 'test.txt',
                                                   'train.txt', 'trainval.txt', 'val.txt'])
        # A directory of that name is no list of the tool's: it stays.
        os.mkdir(os.path.join(out, 'duplicates.txt'))
        support.run_split(data_dir, 0.6, 0.5, '_')
        self.assertTrue(os.path.isdir(os.path.join(out, 'duplicates.txt')))
        os.rmdir(os.path.join(out, 'duplicates.txt'))
        # A link in its place is removed, not what it leads to.
        target = os.path.join(self.tmp, 'kept elsewhere')
        with open(target, 'w') as f:
            f.write('mine')
        os.symlink(target, os.path.join(out, 'duplicates.txt'))
        support.run_split(data_dir, 0.6, 0.5, '_')
        self.assertFalse(os.path.lexists(os.path.join(out, 'duplicates.txt')))
        self.assertEqual(support.read_bytes(target), b'mine')

    def test_bad_options_are_refused_before_anything_is_touched(self):
        data_dir = self.make_tree(NAMES)
        out = support.txt_dir(data_dir)
        cases = [({'duplicates': 'Exact'}, ValueError, "duplicates must be None, 'exact' or 'near'"),
                 ({'duplicates': True}, ValueError, "duplicates must be None, 'exact' or 'near'"),
                 ({'duplicates': b'exact' if support.PY3 else 1}, ValueError,
                  "duplicates must be None, 'exact' or 'near'"),
                 ({'duplicates': 'exact', 'max_distance': 4}, ValueError,
                  "max_distance is a distance of near duplicates"),
                 ({'max_distance': 4}, ValueError, "max_distance is a distance of near duplicates"),
                 ({'duplicates': 'near', 'max_distance': 33}, ValueError,
                  'max_distance must be between 0 and 32'),
                 ({'duplicates': 'near', 'max_distance': -1}, ValueError,
                  'max_distance must be between 0 and 32'),
                 ({'duplicates': 'near', 'max_distance': 4.0}, TypeError,
                  'max_distance must be an integer or None'),
                 ({'duplicates': 'exact', 'jobs': 0}, ValueError, 'jobs must be between'),
                 ({'jobs': 'all'}, TypeError, 'jobs must be an integer or None')]
        for keywords, exception, text in cases:
            with self.assertRaises(exception) as caught:
                support.run_split(data_dir, 0.6, 0.5, None, **keywords)
            self.assertIn(text, str(caught.exception), keywords)
            self.assertFalse(os.path.exists(out), keywords)

    def test_the_command_line_options(self):
        data_dir = self.make_tree(NAMES)
        fill(data_dir, {'s01_0.jpg': b'same', 's09_1.jpg': b'same'})
        rc, out, err = support.run_program(['--duplicates', 'exact', '--jobs', '2', '--seed', '1'],
                                           cwd=self.tmp)
        self.assertEqual(rc, 0, err)
        self.assertIn('duplicates: 1 clusters join 2 images (2 exact, 0 near, 0 not decodable)',
                      out)
        rc, out, err = support.run_program(['--duplicates', 'similar'], cwd=self.tmp)
        self.assertNotEqual(rc, 0)
        self.assertIn("duplicates must be None, 'exact' or 'near'", err)
        rc, out, err = support.run_program(['--max-distance', '3'], cwd=self.tmp)
        self.assertNotEqual(rc, 0)
        self.assertIn("max_distance is a distance of near duplicates", err)
        rc, out, err = support.run_program(['--jobs', 'x'], cwd=self.tmp)
        self.assertEqual(rc, 2)
        self.assertIn("invalid int value: 'x'", err)


KILLED_CHILD = r'''
import random, sys
import data.splitmaker as splitmaker
random.seed(int(sys.argv[2]))
options = {'duplicates': 'exact'} if sys.argv[4] == 'exact' else {}
splitmaker.make_data_files(sys.argv[1], float(sys.argv[3]), 0.5, '_', **options)
'''


class CachePlaceTest(support.TempDirTest):

    def test_what_is_no_file_of_the_tools_in_the_caches_place_stays(self):
        # A directory or a pipe in the cache's place: the split goes on
        # without writing a cache, write_hashes refuses, and it stays.
        for kind in ('directory', 'pipe'):
            data_dir = self.make_tree(NAMES)
            fill(data_dir, {'s01_0.jpg': b'same', 's09_1.jpg': b'same'})
            out = support.txt_dir(data_dir)
            os.makedirs(out)
            cache = os.path.join(out, '.splitmaker-hashes')
            if kind == 'directory':
                os.mkdir(cache)
            else:
                os.mkfifo(cache)
            console = support.run_split(data_dir, 0.6, 0.5, None, duplicates='exact')
            self.assertIn('duplicates: 1 clusters join 2 images', console, kind)
            with self.assertRaises(EnvironmentError) as caught:
                splitmaker.write_hashes(data_dir, [])
            self.assertIn('the place of the hash cache holds no regular file',
                          str(caught.exception), kind)
            self.assertEqual(os.path.isdir(cache), kind == 'directory', kind)
            self.assertEqual(stat.S_ISFIFO(os.lstat(cache).st_mode), kind == 'pipe', kind)
            shutil.rmtree(data_dir)


class KillTest(support.TempDirTest):
    """A run killed at each step of a commit that writes the list of
    clusters and the cache, or that removes the list: the next run finds
    either the previous split or the new one, whole."""

    def test_a_kill_at_each_step_of_the_commit(self):
        if not test_commit.have_strace():
            self.skipTest('no strace')
        kills = 0
        for before_option, option in (('exact', '-'), ('-', 'exact')):
            data_dir = self.make_tree(NAMES, os.path.join(self.tmp, option))
            fill(data_dir, {'s01_0.jpg': b'same', 's09_1.jpg': b'same'})
            out = support.txt_dir(data_dir)
            self.run_child(data_dir, 5, 0.6, before_option)
            before = support.snapshot(out)
            command = [os.sys.executable, '-c', KILLED_CHILD, data_dir, '2', '0.6', option]
            kill = test_commit.KillTest('run')
            kill.tmp = self.tmp
            self.assertEqual(kill.strace(['-o', os.devnull], command), 0, kill.last_stderr)
            after = support.snapshot(out)
            self.assertNotEqual('duplicates.txt' in after, 'duplicates.txt' in before)
            for syscall in ('renameat', 'unlinkat', 'fsync'):
                self.restore(out, before)
                calls = kill.count_calls(syscall, command)
                for n in range(1, calls + 1):
                    what = (option, syscall, n)
                    self.restore(out, before)
                    rc = kill.strace(['-o', os.devnull, '-e', 'trace=' + syscall, '-e',
                                      'inject=%s:signal=SIGKILL:when=%d' % (syscall, n)], command)
                    self.assertNotEqual(rc, 0, what)
                    kills += 1
                    # A later run that fails at its sampling finishes what
                    # the killed one recorded.
                    self.run_child(data_dir, 3, 2.0, '-', b'ValueError')
                    self.assertIn(support.snapshot(out), (before, after), what)
        self.assertGreater(kills, 20)

    def test_a_recovery_whose_removal_fails_leaves_the_record(self):
        # A run killed among the renames of a commit that removes the list
        # of clusters; the next run meets an error at each of its unlinks in
        # turn: it fails and leaves the record, or finishes; either way a
        # run after it finds the new split whole, without the list.
        if not test_commit.have_strace():
            self.skipTest('no strace')
        data_dir = self.make_tree(NAMES)
        fill(data_dir, {'s01_0.jpg': b'same', 's09_1.jpg': b'same'})
        out = support.txt_dir(data_dir)
        self.run_child(data_dir, 5, 0.6, 'exact')
        before = support.snapshot(out)
        command = [os.sys.executable, '-c', KILLED_CHILD, data_dir, '2', '0.6', '-']
        recovering = [os.sys.executable, '-c', KILLED_CHILD, data_dir, '3', '2.0', '-']
        kill = test_commit.KillTest('run')
        kill.tmp = self.tmp
        self.assertEqual(kill.strace(['-o', os.devnull], command), 0, kill.last_stderr)
        after = support.snapshot(out)
        failed = 0
        for n in range(1, 8):
            self.restore(out, before)
            # Killed at its third rename: the record and one file in place.
            kill.strace(['-o', os.devnull, '-e', 'trace=renameat', '-e',
                         'inject=renameat:signal=SIGKILL:when=3'], command)
            self.assertTrue(check_splits.unfinished_commit(out), n)
            kill.strace(['-o', os.devnull, '-e', 'trace=unlinkat', '-e',
                         'inject=unlinkat:error=EIO:when=%d' % n], recovering)
            failed += b'[Errno 5]' in kill.last_stderr
            self.run_child(data_dir, 3, 2.0, '-', b'ValueError')
            self.assertEqual(support.snapshot(out), after, n)
        self.assertGreater(failed, 0)

    def run_child(self, data_dir, seed, train_percent, option, error=b''):
        command = [os.sys.executable, '-c', KILLED_CHILD, data_dir, str(seed), str(train_percent),
                   option]
        proc = subprocess.Popen(command, env=test_commit.child_env(), cwd=support.PACKAGE_ROOT,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        err = proc.communicate()[1]
        self.assertIn(error, err)
        if not error:
            self.assertEqual(proc.returncode, 0, err)

    def restore(self, out, files):
        for name in os.listdir(out):
            path = os.path.join(out, name)
            if os.path.isdir(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)
        for name, (content, mode) in files.items():
            with open(os.path.join(out, name), 'wb') as f:
                f.write(content)


def images_opened(test, child, data_dir):
    """The images of `data_dir` that a child running `child` on it opens,
    by name, sorted (strace)."""
    trace = os.path.join(test.tmp, 'trace')
    kill = test_commit.KillTest('run')
    rc = kill.strace(['-y', '-o', trace, '-e', 'trace=openat'],
                     [os.sys.executable, '-c', child, data_dir])
    test.assertEqual(rc, 0, kill.last_stderr)
    opened = []
    with open(trace) as f:
        for line in f:
            if 'JPEGImages>, "' in line and 'O_DIRECTORY' not in line:
                opened.append(line.split('JPEGImages>, "')[1].split('"')[0])
    return sorted(opened)


CACHE_CHILD = r'''
import sys
import data.splitmaker as splitmaker
splitmaker.make_data_files(sys.argv[1], 0.6, 0.5, None, duplicates='exact', seed=1, jobs=2)
'''


COMPARED_CHILD = r'''
from __future__ import print_function
import ctypes, os, signal, sys
import data.splitmaker as splitmaker
shim = ctypes.CDLL(os.environ['SPLITMAKER_CALL_SHIM'])
signal.signal(signal.SIGUSR1, lambda signum, frame: shim.shim_release_reads())
# The first read of a file of the copies' size says "held" and waits.
shim.shim_hold_read_of_size(1, ctypes.c_longlong(int(sys.argv[2])))
splitmaker.make_data_files(sys.argv[1], 0.6, 0.5, None, duplicates='exact', jobs=1)
'''


class ChangedWhileComparedTest(support.TempDirTest):

    def test_a_copy_changed_while_compared_never_joins(self):
        # The hashes come from the cache: the first read of the copies is
        # their comparison, held while one of them is written again with the
        # same bytes and a new time, or cut short.
        shim = support.call_shim(self, alone=True)
        copy = b'c' * 4321

        def written_again(f):
            f.write(copy)

        def cut_short(f):
            f.truncate(len(copy) // 2)
        for change in (written_again, cut_short):
            data_dir = self.make_tree(NAMES[:12], os.path.join(self.tmp, change.__name__))
            fill(data_dir, {'s00_0.jpg': copy, 's02_1.jpg': copy})
            images = image_dir(data_dir)
            support.settle(images, self.tmp)
            console = support.run_split(data_dir, 0.6, 0.5, None, duplicates='exact')
            self.assertIn('duplicates: 1 clusters join 2 images', console)
            child = support.start_held_child(self, shim, COMPARED_CHILD,
                                             [data_dir, str(len(copy))])
            with open(os.path.join(images, 's02_1.jpg'), 'r+b') as f:
                change(f)
            child.send_signal(signal.SIGUSR1)
            out, err = child.communicate()
            self.assertEqual(child.returncode, 0, err)
            self.assertIn(b'duplicates: 0 clusters join 0 images', out, change.__name__)
            self.assertIn(b'1 changed while read', out, change.__name__)


class HashCacheTest(support.TempDirTest):

    def setUp(self):
        super(HashCacheTest, self).setUp()
        if not test_commit.have_strace():
            self.skipTest('no strace')
        # Names of one length, contents of one size: every image is hashed.
        self.data_dir = self.make_tree(NAMES[:60])
        fill(self.data_dir, {})
        self.images = image_dir(self.data_dir)
        self.cache = os.path.join(support.txt_dir(self.data_dir), '.splitmaker-hashes')
        support.settle(self.images, self.tmp)

    def images_read(self):
        """The images a run with duplicates='exact' opens, by name."""
        return images_opened(self, CACHE_CHILD, self.data_dir)

    def test_a_second_run_reads_only_what_is_new_or_changed(self):
        self.assertEqual(len(self.images_read()), 60)
        first = support.snapshot(support.txt_dir(self.data_dir))
        self.assertEqual(self.images_read(), [])
        # The same split, from the cache.
        self.assertEqual(support.snapshot(support.txt_dir(self.data_dir)), first)
        # A touched file, and a file replaced by another of the same size
        # and times, holding the bytes of a third: read again, and joined.
        touched = os.path.join(self.images, 's01_0.jpg')
        os.utime(touched, (1, 1))
        replaced = os.path.join(self.images, 's02_0.jpg')
        st = os.stat(replaced)
        os.unlink(replaced)
        with open(replaced, 'wb') as f:
            f.write(b's03_0.jpg')
        os.utime(replaced, (st.st_atime, st.st_mtime))
        support.settle(self.images, self.tmp)
        self.assertEqual(self.images_read(), ['s01_0.jpg', 's02_0.jpg', 's02_0.jpg', 's03_0.jpg'])
        self.assertEqual(support.read_bytes(os.path.join(support.txt_dir(self.data_dir),
                                                         'duplicates.txt')),
                         b's02_0.jpg\ns03_0.jpg\n'
                         if os.listdir(self.images).index('s02_0.jpg') <
                         os.listdir(self.images).index('s03_0.jpg') else
                         b's03_0.jpg\ns02_0.jpg\n')
        # The cluster's members are compared again at each run; nothing
        # else is read.
        self.assertEqual(self.images_read(), ['s02_0.jpg', 's03_0.jpg'])

    def test_a_cache_of_the_first_version_still_gives_its_hashes(self):
        self.images_read()
        with open(self.cache) as f:
            lines = f.read().splitlines()
        # The first version's lines end with the hash of the bytes.
        first = ['splitmaker hashes 1'] + [' '.join(l.split(' ')[:-1]) for l in lines[1:]]
        with open(self.cache, 'w') as f:
            f.write('\n'.join(first) + '\n')
        self.assertEqual(self.images_read(), [])
        with open(self.cache) as f:
            self.assertEqual(f.read().splitlines(), lines)

    def test_files_of_one_forged_hash_are_still_compared(self):
        # Three files of one size, the cache forged to give them one hash:
        # the two identical ones join, by their bytes, and the third not.
        fill(self.data_dir, {'s00_0.jpg': b'x' * 9, 's01_0.jpg': b'y' * 9, 's02_0.jpg': b'y' * 9})
        support.settle(self.images, self.tmp)
        self.images_read()
        with open(self.cache) as f:
            lines = f.read().splitlines(True)
        forged = '0123456789abcdef'
        names = [binascii.hexlify(n.encode('ascii')).decode('ascii')
                 for n in ('s00_0.jpg', 's01_0.jpg', 's02_0.jpg')]
        text = lines[0] + ''.join(
            ' '.join(l.split(' ')[:5] + [forged] + l.split(' ')[6:])
            if l.split(' ')[0] in names else l for l in lines[1:])
        with open(self.cache, 'w') as f:
            f.write(text)
        read = self.images_read()
        self.assertEqual(sorted(set(read)), ['s00_0.jpg', 's01_0.jpg', 's02_0.jpg'])
        self.assertEqual(sorted(support.read_bytes(os.path.join(
            support.txt_dir(self.data_dir), 'duplicates.txt')).splitlines()),
            [b's01_0.jpg', b's02_0.jpg'])

    def test_a_cache_that_cannot_be_trusted_is_ignored_and_rewritten(self):
        self.images_read()
        with open(self.cache) as f:
            good = f.read()
        lines = good.splitlines(True)
        # A record whose key does not match: that file alone is read.
        wrong_size = lines[1].split(' ')
        wrong_size[1] = str(int(wrong_size[1]) + 1)
        # The key is the size, both times and the inode: each alone decides.
        def one_field_off(field):
            record = lines[1].split(' ')
            record[field] = str(int(record[field]) + 1)
            return ''.join([lines[0], ' '.join(record)] + lines[2:])

        def records_of_gone_files(count):
            return ''.join('%s %s' % (('gone%06d.jpg' % i).encode('ascii').hex()
                                      if hasattr(bytes, 'hex') else
                                      ('gone%06d.jpg' % i).encode('hex'),
                                      lines[1].split(' ', 1)[1]) for i in range(count))
        cases = [
            # Records of files since removed stay readable, while the cache
            # is no larger than the records of the listed files can be.
            ('a few records of files gone', good + records_of_gone_files(10), 0),
            ('more records than the listed files can have', good + records_of_gone_files(600),
             60),
            ('corrupt', 'splitmaker hashes 2\nnot a record\n', 60),
            ('cut short', good[:-3], 60),
            ('newer version', good.replace('hashes 3', 'hashes 4', 1), 60),
            ('a record whose key does not match', ''.join([lines[0], ' '.join(wrong_size)] +
                                                          lines[2:]), 1),
            ('a record whose modification time alone differs', one_field_off(2), 1),
            ('a record whose change time alone differs', one_field_off(3), 1),
            ('a record whose inode alone differs', one_field_off(4), 1),
        ]
        for what, text, reads in cases:
            with open(self.cache, 'w') as f:
                f.write(text)
            self.assertEqual(len(self.images_read()), reads, what)
            with open(self.cache) as f:
                self.assertEqual(f.read().splitlines()[0], 'splitmaker hashes 3', what)
            self.assertEqual(self.images_read(), [], what)
        # A cache of a terabyte, sparse, after its header: not read, and
        # replaced.
        with open(self.cache, 'w') as f:
            f.write(lines[0])
            f.truncate(1 << 40)
        self.assertEqual(len(self.images_read()), 60)
        self.assertEqual(support.read_bytes(self.cache).splitlines(True)[0], b'splitmaker hashes 3\n')
        self.assertLess(os.path.getsize(self.cache), 1 << 20)
        # Another user's cache.
        os.chown(self.cache, 65534, 65534) if os.geteuid() == 0 else None
        if os.geteuid() == 0:
            self.assertEqual(len(self.images_read()), 60)
            self.assertEqual(os.stat(self.cache).st_uid, 0)
        # A link in its place is left, and no cache is written.
        os.unlink(self.cache)
        target = os.path.join(self.tmp, 'elsewhere')
        with open(target, 'w') as f:
            f.write(good)
        os.symlink(target, self.cache)
        self.assertEqual(len(self.images_read()), 60)
        self.assertTrue(os.path.islink(self.cache))
        self.assertEqual(support.read_bytes(target), good.encode('ascii'))
