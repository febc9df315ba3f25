"""Reproducible splits: a seed given to the run, and the names taken in
sorted order, so that the same images give the same split anywhere."""
from __future__ import print_function

import os
import random
import shutil
import tempfile

from tests import reference_split, support

splitmaker = support.splitmaker
NAMES = ['s%02d_%d.jpg' % (i // 3, i % 3) for i in range(60)] + ['lone.png', 'b_1.jpg']


class SeedTest(support.TempDirTest):

    def test_a_seed_is_given_to_random_before_the_first_sample(self):
        data_dir = self.make_tree(NAMES)
        calls = []

        class Recording(object):
            @staticmethod
            def seed(value):
                calls.append(('seed', value))
                random.seed(value)

            @staticmethod
            def sample(population, k):
                calls.append(('sample', k))
                return random.sample(population, k)

        for split_str in (None, '_'):
            del calls[:]
            with support.Swap(splitmaker, 'random', Recording):
                support.run_split(data_dir, 0.6, 0.5, split_str, seed=7)
            self.assertEqual([c[0] for c in calls], ['seed', 'sample', 'sample'])
            self.assertEqual(calls[0], ('seed', 7))
            seeded = support.snapshot(support.txt_dir(data_dir))
            random.seed(7)
            support.run_split(data_dir, 0.6, 0.5, split_str)
            self.assertEqual(support.snapshot(support.txt_dir(data_dir)), seeded, split_str)

    def test_no_seed_leaves_the_callers_seeding(self):
        data_dir = self.make_tree(NAMES)
        for split_str in (None, '_'):
            random.seed(3)
            support.run_split(data_dir, 0.6, 0.5, split_str, seed=None, sort=False)
            explicit = support.snapshot(support.txt_dir(data_dir))
            random.seed(3)
            support.run_split(data_dir, 0.6, 0.5, split_str)
            self.assertEqual(support.snapshot(support.txt_dir(data_dir)), explicit, split_str)

    def test_the_command_line_seed_repeats_in_every_process(self):
        data_dir = self.make_tree(NAMES)
        for options in ([], ['--split_str', '_']):
            runs = []
            for _ in range(2):
                rc, out, err = support.run_program(['--seed', '12'] + options, cwd=self.tmp)
                self.assertEqual(rc, 0, err)
                runs.append(support.snapshot(support.txt_dir(data_dir)))
            self.assertEqual(runs[0], runs[1], options)
        rc, out, err = support.run_program(['--seed', 'x'], cwd=self.tmp)
        self.assertEqual(rc, 2)
        self.assertIn("invalid int value: 'x'", err)


class SortTest(support.TempDirTest):

    def test_the_same_names_give_the_same_split_in_any_listing_order(self):
        # Two directories holding the same names, created in opposite
        # orders: their listings differ, their sorted splits do not.
        # tmpfs lists the newest first; ext4 lists both alike, by hash.
        base = self.tmp
        if os.path.isdir('/dev/shm'):
            base = tempfile.mkdtemp(prefix='splitmaker-test-', dir='/dev/shm')
            self.addCleanup(shutil.rmtree, base, True)
        # Names that share long beginnings too: their order is decided past
        # the first bytes.
        long_names = ['%s%02d_%s%d.jpg' % ('p' * 150, i % 7, 'q' * 60, i) for i in range(40)]
        for kind, names in (('short', NAMES), ('long', long_names)):
            trees = []
            for name, order in (('forward', names), ('backward', names[::-1])):
                trees.append(self.make_tree(order, os.path.join(base, kind, name)))
            listings = [os.listdir(os.path.join(t, 'dataset', 'JPEGImages')) for t in trees]
            if base != self.tmp:
                self.assertNotEqual(listings[0], listings[1])
            for split_str in (None, '_'):
                splits = []
                for data_dir in trees:
                    support.run_split(data_dir, 0.6, 0.5, split_str, seed=21, sort=True)
                    splits.append(support.snapshot(support.txt_dir(data_dir)))
                self.assertEqual(splits[0], splits[1], (kind, split_str))

    def test_sorted_runs_match_the_plain_rendering_of_a_sorted_listing(self):
        data_dir = self.make_tree(NAMES)
        for split_str in (None, '_'):
            random.seed(4)
            console, expected = reference_split.make_data_files(
                data_dir, 0.6, 0.5, split_str, sort=True)
            random.seed(4)
            self.assertEqual(support.run_split(data_dir, 0.6, 0.5, split_str,
                                               sort=True).splitlines(), console)
            support.assert_matches_reference(self, data_dir, expected, (split_str))

    def test_the_native_sort_gives_the_interpreters_order_of_many_names(self):
        # Enough names for the sort to split them byte by byte over several
        # rounds: names that are beginnings of others, names that differ only
        # past sixteen bytes of their shared beginning, bytes above 0x7f on
        # CPython 2.7, and a shared beginning of different lengths.
        rng = random.Random(11)
        names = set()
        for i in range(6000):
            stem = 'img%0*d' % (rng.choice([1, 3, 6]), rng.randrange(10 ** 6))
            names.add(stem + rng.choice(['', '_', '_view', '_' + 'x' * 20]) +
                      rng.choice(['.jpg', '.jpg.png', '', '_%d.jpg' % rng.randrange(4)]))
        names.update(['img', 'img0', 'img00', 'img0000000000000000000000001', 'img.'])
        if not support.PY3:
            names.update(['img\xff_1.jpg', 'img\x80', 'img\x7f'])
        names = list(names)
        rng.shuffle(names)
        listdir = lambda path: list(names)
        data_dir = self.make_tree([])
        for split_str in (None, '_'):
            random.seed(5)
            console, expected = reference_split.make_data_files(
                data_dir, 0.7, 0.3, split_str, listdir=listdir, sort=True)
            random.seed(5)
            with support.Swap(os, 'listdir', listdir):
                support.run_split(data_dir, 0.7, 0.3, split_str, sort=True)
            support.assert_matches_reference(self, data_dir, expected, (split_str))

    def test_the_sort_orders_names_by_all_their_bytes(self):
        # (what, the listing, in the order it is listed)
        long_beginning = 'p' + 'q' * 30
        cases = [
            ('names that differ only past sixteen bytes of their shared beginning',
             [long_beginning + c + '.jpg' for c in 'dbca'] + ['p.jpg', 'z.jpg']),
            ('the last-listed name ends the beginning all share early',
             ['aaaa3.jpg', 'aaaa1.jpg', 'aaaa2.jpg', 'aab.jpg']),
            ('a name that is the beginning of others, listed last',
             ['ab1.jpg', 'ab0.jpg', 'ab.jpg']),
            ('names that begin others past sixteen bytes, without extension',
             ['a'] + [long_beginning + 'z' * k for k in (3, 0, 2, 5, 1, 4)]),
        ]
        data_dir = self.make_tree([])
        for what, listing in cases:
            # Everything goes to test, which keeps the sorted listing's order.
            with support.Swap(os, 'listdir', lambda path: list(listing)):
                support.run_split(data_dir, 0.0, 0.0, None, sort=True)
            lists, _ = support.read_lists(data_dir)
            self.assertEqual(lists['test'], [os.path.splitext(n)[0].encode('ascii')
                                             for n in sorted(listing)], what)

    def test_a_thread_with_a_small_stack_sorts_names_that_share_long_beginnings(self):
        # Two values at each of sixteen bytes: the sort splits the names over
        # many rounds. Run in a child, where running out of stack is a crash,
        # in a thread of 64 KiB of stack; under the address sanitizer, whose
        # frames carry guard zones several times their size, of 256 KiB.
        stack = 65536 * (4 if 'libasan' in os.environ.get('LD_PRELOAD', '') else 1)
        code = '''if True:
            import itertools, os, random, sys, threading
            import data.splitmaker as splitmaker
            names = [''.join(p) + '.jpg' for p in itertools.product('ab', repeat=16)]
            random.Random(1).shuffle(names)
            os.listdir = lambda path: list(names)
            threading.stack_size(int(sys.argv[2]))
            done = []
            def run():
                splitmaker.make_data_files(sys.argv[1], 0.8, 0.2, None, sort=True, seed=1)
                done.append(True)
            thread = threading.Thread(target=run)
            thread.start()
            thread.join()
            sys.stderr.write('done %d' % len(done))
        '''
        data_dir = self.make_tree([])
        rc, out, err = support.run_python(code, args=[data_dir, str(stack)])
        self.assertEqual((rc, err[-6:]), (0, 'done 1'), err[-2000:])
        lists, _ = support.read_lists(data_dir)
        self.assertEqual(len(lists['train']) + len(lists['val']) + len(lists['test']), 2 ** 16)
        self.assertEqual(lists['test'], sorted(lists['test']))

    def test_a_listing_the_caller_keeps_is_not_reordered(self):
        kept = ['c_1.jpg', 'a_1.jpg', 'b_2.jpg', 'b_1.jpg']
        data_dir = self.make_tree([])
        for split_str in (None, '_'):
            random.seed(3)
            console, expected = reference_split.make_data_files(
                data_dir, 0.5, 0.5, split_str, listdir=lambda path: list(kept), sort=True)
            random.seed(3)
            with support.Swap(os, 'listdir', lambda path: kept):
                support.run_split(data_dir, 0.5, 0.5, split_str, sort=True)
            self.assertEqual(kept, ['c_1.jpg', 'a_1.jpg', 'b_2.jpg', 'b_1.jpg'])
            support.assert_matches_reference(self, data_dir, expected, (split_str))

    def test_names_that_are_not_native_text_use_the_interpreters_order(self):
        # A unicode listing on CPython 2.7, non-ASCII names on CPython 3.
        names = [u'\u00e9t\u00e9_%d.jpg' % i if support.PY3 else u'u%d_x.jpg' % i
                 for i in range(5)] + [u'z_1.jpg', u'a_1.jpg']
        data_dir = self.make_tree([])
        image_dir = os.path.join(data_dir, 'dataset', 'JPEGImages')
        for name in names:
            open(os.path.join(support.fs_bytes(image_dir), name.encode('utf-8')), 'w').close()
        if not support.PY3:
            data_dir = data_dir.decode('ascii')
        for split_str in (None, '_'):
            random.seed(8)
            console, expected = reference_split.make_data_files(
                data_dir, 0.6, 0.5, split_str, sort=True)
            random.seed(8)
            support.run_split(data_dir, 0.6, 0.5, split_str, sort=True)
            support.assert_matches_reference(self, data_dir, expected, (split_str))


if __name__ == '__main__':
    import unittest
    unittest.main()
