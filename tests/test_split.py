"""make_data_files: the lists, the report and the console of good runs, in
both modes, against the expected figures and against a plain rendering."""
from __future__ import print_function

import os
import random
import textwrap

from tests import reference_split, support
from tests.support import splitmaker


def names_of(count, prefix='img'):
    return ['%s%03d.jpg' % (prefix, i) for i in range(count)]


def stems(names):
    return sorted(os.path.splitext(n)[0].encode('ascii') for n in names)


def info_text(train, val, train_val, test, total):
    return ('train: %d/%d \nval: %d/%d \ntrainval: %d/%d \ntest: %d/%d \n' % (
        train, total, val, total, train_val, total, test, total)).encode('ascii')


class SplitChecks(support.TempDirTest):

    def check_invariants(self, data_dir, listed):
        """Every listed name once across train/val/test; trainval is train and
        val merged in listing order; no list ends in a line feed."""
        lists, _ = support.read_lists(data_dir)
        for name in support.LIST_NAMES:
            content = support.read_bytes(
                os.path.join(support.txt_dir(data_dir), name + '.txt'))
            self.assertFalse(content.endswith(b'\n'), name)
        self.assertEqual(sorted(lists['train'] + lists['val'] + lists['test']), stems(listed))
        self.assertEqual(sorted(lists['trainval']), sorted(lists['train'] + lists['val']))
        return lists


class PerFileTest(SplitChecks):

    # (what the row checks, number of images, train_percent, val_percent,
    #  expected train, val, trainval, test)
    CASES = [
        ('empty directory', 0, 0.9, 0.1, 0, 0, 0, 0),
        ('one image goes to test', 1, 0.9, 0.1, 0, 0, 0, 1),
        ('ten images', 10, 0.9, 0.1, 9, 0, 9, 1),
        ('twenty images', 20, 0.9, 0.1, 17, 1, 18, 2),
        ('a hundred images', 100, 0.9, 0.1, 81, 9, 90, 10),
        ('everything to train', 10, 1.0, 0.0, 10, 0, 10, 0),
        ('everything to val', 10, 1.0, 1.0, 0, 10, 10, 0),
        ('everything to test', 7, 0.0, 0.5, 0, 0, 0, 7),
    ]

    def test_cases(self):
        for what, count, train_percent, val_percent, train, val, train_val, test in self.CASES:
            data_dir = self.make_tree(names_of(count), os.path.join(self.tmp, what))
            console = support.run_split(data_dir, train_percent, val_percent, None)
            lists, info = support.read_lists(data_dir)
            self.assertEqual([len(lists[n]) for n in support.LIST_NAMES],
                             [train, val, train_val, test], what)
            self.assertEqual(info, info_text(train, val, train_val, test, count), what)
            self.check_invariants(data_dir, names_of(count))
            lines = console.splitlines()
            self.assertEqual(lines[0], 'Save splits files to ' +
                             os.path.abspath(support.txt_dir(data_dir)), what)
            self.assertEqual(lines[1:], info.decode('ascii').replace(' \n', '\n').splitlines(),
                             what)

    def test_lists_keep_listing_order(self):
        data_dir = self.make_tree(names_of(50))
        support.run_split(data_dir, 0.8, 0.25, None)
        lists, _ = support.read_lists(data_dir)
        order = [os.path.splitext(n)[0].encode('ascii')
                 for n in os.listdir(os.path.join(data_dir, 'dataset', 'JPEGImages'))]
        for name in support.LIST_NAMES:
            self.assertEqual(lists[name], [n for n in order if n in set(lists[name])], name)

    def test_any_entry_is_listed_by_its_stem(self):
        listed = ['photo.big.jpg', 'sub/', '.hidden', 'noext', 'a b.png', '...dots']
        data_dir = self.make_tree(listed)
        support.run_split(data_dir, 1.0, 0.0, None)
        lists, _ = support.read_lists(data_dir)
        self.assertEqual(sorted(lists['train']),
                         sorted([b'photo.big', b'sub', b'.hidden', b'noext', b'a b', b'...dots']))

    def test_a_pending_soft_space_gives_one_blank(self):
        # CPython 2.7's print statement leaves a soft space after `print "x",`:
        # the first console line of the run begins with one blank.
        if support.PY3:
            self.skipTest('CPython 3 has no soft space')
        data_dir = self.make_tree(names_of(2))
        with support.captured_stdout() as out:
            # Compiled without this file's print_function.
            eval(compile('print "x",', '<soft space>', 'exec', 0, True))
            splitmaker.make_data_files(data_dir, 0.5, 0.5, None)
        self.assertTrue(out.getvalue().startswith('x Save splits files to '), out.getvalue())

    def test_existing_outputs_are_overwritten(self):
        data_dir = self.make_tree(names_of(3))
        out = support.txt_dir(data_dir)
        os.makedirs(out)
        for name in support.OUTPUT_NAMES:
            with open(os.path.join(out, name), 'w') as f:
                f.write('old content that is longer than the new one\n' * 10)
        support.run_split(data_dir, 1.0, 0.0, None)
        lists, info = support.read_lists(data_dir)
        self.assertEqual(lists['val'], [])
        self.assertEqual(info, info_text(3, 0, 3, 0, 3))


class GroupedTest(SplitChecks):

    def run_grouped(self, names, split_str='_', train_percent=0.9, val_percent=0.1):
        data_dir = self.make_tree(names, os.path.join(self.tmp, str(len(os.listdir(self.tmp)))))
        console = support.run_split(data_dir, train_percent, val_percent, split_str)
        return data_dir, console.splitlines()

    def test_groups_stay_together(self):
        names = ['a_1.jpg', 'a_2.jpg', 'b_1.jpg', 'c_1.jpg']
        for seed in range(20):
            random.seed(seed)
            data_dir, console = self.run_grouped(names)
            self.assertEqual(console[1:5], ['total images: 4', 'base images: 3',
                                            'tran_val: 2, train: 2, val: 0, test: 1', ''])
            lists = self.check_invariants(data_dir, names)
            where = [n for n in support.LIST_NAMES if b'a_1' in lists[n]]
            self.assertEqual(where, [n for n in support.LIST_NAMES if b'a_2' in lists[n]])
            # The report counts images, over all listed entries.
            self.assertEqual(console[5:], ['train: %d/4' % len(lists['train']),
                                           'val: 0/4', 'trainval: %d/4' % len(lists['trainval']),
                                           'test: %d/4' % len(lists['test'])])

    def test_every_name_belongs_to_exactly_its_own_group(self):
        # d.jpg has no separator: its own group, and still listed. ba_1.jpg
        # holds "a_" too, yet belongs to group ba alone.
        names = ['a_1.jpg', 'ba_1.jpg', 'ba_2.jpg', 'd.jpg', 'e_.jpg', '_x.jpg']
        for seed in range(30):
            random.seed(seed)
            data_dir, console = self.run_grouped(names, train_percent=0.5, val_percent=0.5)
            self.assertEqual(console[1:3], ['total images: 6', 'base images: 5'])
            lists = self.check_invariants(data_dir, names)
            self.assertEqual([n for n in support.LIST_NAMES if b'ba_1' in lists[n]],
                             [n for n in support.LIST_NAMES if b'ba_2' in lists[n]], seed)

    def test_single_image_groups(self):
        names = ['g%d_x.jpg' % i for i in range(10)]
        data_dir, console = self.run_grouped(names)
        self.assertEqual(console[3], 'tran_val: 9, train: 9, val: 0, test: 1')
        lists, info = support.read_lists(data_dir)
        self.assertEqual([len(lists[n]) for n in support.LIST_NAMES], [9, 0, 9, 1])
        self.assertEqual(info, info_text(9, 0, 9, 1, 10))

    def test_an_empty_listing_and_a_long_separator(self):
        data_dir, console = self.run_grouped([], split_str='')
        self.assertEqual(console[1:4], ['total images: 0', 'base images: 0',
                                        'tran_val: 0, train: 0, val: 0, test: 0'])
        names = ['scene--a.jpg', 'scene--b.jpg', 'other.jpg']
        data_dir, console = self.run_grouped(names, split_str='--', train_percent=1.0,
                                             val_percent=0.0)
        self.assertEqual(console[2], 'base images: 2')
        self.check_invariants(data_dir, names)


class ReboundOsTest(support.TempDirTest):
    """The run calls whatever os.listdir and os.path.splitext are bound to."""

    def run_with_os(self, fake, split_str):
        with support.Swap(splitmaker, 'os', fake):
            support.run_split(self.data_dir, 1.0, 0.0, split_str)
        return support.read_lists(self.data_dir)[0]['train']

    def setUp(self):
        super(ReboundOsTest, self).setUp()
        self.data_dir = self.make_tree(['a_1.jpg', 'b_2.png'])

    def test_a_rebound_splitext_is_called_for_every_name(self):
        calls = []

        def splitext(name):
            calls.append(name)
            return name.upper(), ''

        for split_str in (None, '_'):
            del calls[:]
            self.assertEqual(sorted(self.run_with_os(support.os_with(splitext=splitext),
                                                     split_str)), [b'A_1.JPG', b'B_2.PNG'])
            self.assertEqual(sorted(calls), ['a_1.jpg', 'b_2.png'])

    def test_a_rebound_listdir_gives_the_listing(self):
        # Not the real listdir: names may repeat, and `in` decides.
        fake = support.os_with(listdir=lambda path: ['x.jpg', 'y.jpg', 'x.jpg'])
        for split_str in (None, '_'):
            self.assertEqual(sorted(self.run_with_os(fake, split_str)), [b'x', b'x', b'y'])


class ReproducibilityTest(support.TempDirTest):

    def test_a_seed_reproduces_the_split(self):
        data_dir = self.make_tree(['s%02d_%d.jpg' % (i // 3, i) for i in range(60)])
        for split_str in (None, '_'):
            outputs = []
            for attempt in range(2):
                random.seed(1234)
                support.run_split(data_dir, 0.7, 0.3, split_str)
                outputs.append(support.snapshot(support.txt_dir(data_dir)))
            self.assertEqual(outputs[0], outputs[1])


class ProcessReproducibilityTest(support.TempDirTest):

    def test_a_seed_reproduces_the_grouped_split_in_another_process(self):
        # CPython 3 randomizes string hashes per process: the group keys keep
        # their order of first appearance there, so the split does not depend
        # on the hash seed. CPython 2.7 hashes strings the same in every
        # process unless told otherwise, and keeps the set order.
        # Names of ASCII text, of other text, and bytes that do not decode
        # (which CPython 3 lists with surrogate escapes) take different paths.
        ascii_names = ['s%02d_%d.jpg' % (i // 3, i) for i in range(90)]
        other = [u'\u00e9t\u00e9%02d_%d.jpg' % (i // 3, i) for i in range(30)]
        undecodable = [b'\xff\xfe%02d_%d.jpg' % (i // 3, i) if support.PY3 else
                       '\xff\xfe%02d_%d.jpg' % (i // 3, i) for i in range(30)]
        code = textwrap.dedent('''
            import random, sys
            import data.splitmaker as m
            random.seed(99)
            m.make_data_files(sys.argv[1], 0.5, 0.5, '_')
        ''')
        for what, names in (('ascii', ascii_names), ('mixed', ascii_names + [
                n.encode('utf-8') for n in other] + undecodable)):
            data_dir = os.path.join(self.tmp, what)
            image_dir = os.path.join(data_dir, 'dataset', 'JPEGImages')
            os.makedirs(image_dir)
            for name in names:
                open(os.path.join(support.fs_bytes(image_dir), support.fs_bytes(name)),
                     'w').close()
            seeds = ['1', '2', '3'] if support.PY3 else [None, None]
            splits = []
            for seed in seeds:
                env = {'PYTHONHASHSEED': seed} if seed else {}
                rc, out, err = support.run_python(code, env=env, args=[data_dir])
                self.assertEqual(rc, 0, err)
                splits.append(support.snapshot(support.txt_dir(data_dir)))
            for split in splits[1:]:
                self.assertEqual(split, splits[0], what)


def random_tree_names(rng, count):
    alphabet = 'abc_.- xyz'
    names = set()
    while len(names) < count:
        prefix = 'g%d' % rng.randrange(max(1, count // 3))
        tail = ''.join(rng.choice(alphabet) for _ in range(rng.randrange(0, 6)))
        ext = rng.choice(['.jpg', '.png', '', '.tar.gz'])
        name = prefix + rng.choice(['_', '', '__', '.']) + tail + ext
        if name not in ('.', '..'):
            names.add(name)
    return sorted(names)


class DifferentialTest(support.TempDirTest):

    def test_module_matches_the_plain_rendering(self):
        rng = random.Random(20261222)
        for case in range(40):
            count = rng.choice([0, 1, 2, 5, 17, 60, 200])
            names = random_tree_names(rng, count)
            data_dir = self.make_tree(names, os.path.join(self.tmp, 'case%d' % case))
            if case % 4 == 0 and not support.PY3:
                # A unicode path lists unicode names: the general paths.
                data_dir = data_dir.decode('ascii')
            split_str = rng.choice([None, None, '_', '.', 'g1', '__'])
            train_percent = rng.choice([0.9, 0.5, 1.0, 0.0, rng.random()])
            val_percent = rng.choice([0.1, 0.0, 1.0, rng.random()])
            seed = rng.randrange(10 ** 6)
            what = (case, count, split_str, train_percent, val_percent, seed)

            random.seed(seed)
            expected_console, expected_files = reference_split.make_data_files(
                data_dir, train_percent, val_percent, split_str)
            random.seed(seed)
            console = support.run_split(data_dir, train_percent, val_percent, split_str)
            self.assertEqual(console.splitlines(), expected_console, what)
            support.assert_matches_reference(self, data_dir, expected_files, what)
