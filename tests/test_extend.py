"""Growing a dataset: a run with extend keeps the existing split and splits
only what is new, and refuses an existing split it cannot keep."""
from __future__ import print_function

import errno
import os
import random
import sys

from tests import support

sys.path.insert(0, os.path.join(support.ROOT, 'tools'))
import check_splits  # noqa: E402

splitmaker = support.splitmaker


def add_images(data_dir, names):
    image_dir = os.path.join(data_dir, 'dataset', 'JPEGImages')
    for name in names:
        open(os.path.join(image_dir, name), 'w').close()


def remove_images(data_dir, names):
    for name in names:
        os.remove(os.path.join(data_dir, 'dataset', 'JPEGImages', name))


class ExtendTest(support.TempDirTest):

    def earlier(self, data_dir):
        """A copy of the split as it stands, for check_splits --against."""
        copy = os.path.join(self.tmp, 'earlier-%d' % len(os.listdir(self.tmp)))
        os.makedirs(copy)
        for name, (content, mode) in support.snapshot(support.txt_dir(data_dir)).items():
            with open(os.path.join(copy, name), 'wb') as f:
                f.write(content)
        return copy

    def extend(self, data_dir, split_str, seed=5, percents=(0.8, 0.25)):
        return support.run_split(data_dir, percents[0], percents[1], split_str, seed=seed,
                                 extend=True)

    def test_images_keep_their_lists_as_the_dataset_changes(self):
        for split_str in (None, '_'):
            data_dir = self.make_tree(['g%03d_%d.jpg' % (i // 3, i % 3) for i in range(90)],
                                      os.path.join(self.tmp, 'd%s' % bool(split_str)))
            support.run_split(data_dir, 0.8, 0.25, split_str, seed=1)
            earlier = self.earlier(data_dir)
            # New images, some of them in existing groups, and some removed.
            add_images(data_dir, ['g%03d_%d.jpg' % (i, 9) for i in range(0, 40, 4)] +
                       ['n%03d_0.jpg' % i for i in range(20)])
            remove_images(data_dir, ['g%03d_%d.jpg' % (i // 3, i % 3) for i in range(0, 12)])
            console = self.extend(data_dir, split_str)
            self.assertIn('extend: 78 kept, 30 new, 12 dropped', console.splitlines(), console)
            self.assertEqual(check_splits.check(data_dir, split_str), [])
            self.assertEqual(check_splits.moved_images(support.txt_dir(data_dir), earlier), [])
            lists, _ = support.read_lists(data_dir)
            listed = set(sum((lists[n] for n in ('train', 'val', 'test')), []))
            self.assertFalse(any(b'g000_0' == e for e in listed))
            if split_str:
                # A new image of an existing group joins it.
                where = dict((e, n) for n in ('train', 'val', 'test') for e in lists[n])
                self.assertEqual(where[b'g004_9'], where[b'g004_0'])

    def test_images_arriving_one_at_a_time_keep_the_proportions(self):
        for split_str in (None, '_'):
            data_dir = self.make_tree(['a%03d_x.jpg' % i for i in range(100)],
                                      os.path.join(self.tmp, 'd%s' % bool(split_str)))
            support.run_split(data_dir, 0.8, 0.25, split_str, seed=2)
            for step in range(15):
                add_images(data_dir, ['b%03d_x.jpg' % step])
                self.extend(data_dir, split_str, seed=step)
                lists, _ = support.read_lists(data_dir)
                num_all = 101 + step
                train_val = int(num_all * 0.8)
                self.assertEqual(len(lists['trainval']), train_val, (split_str, step))
                self.assertEqual(len(lists['val']), int(train_val * 0.25), (split_str, step))
                self.assertEqual(check_splits.check(data_dir, split_str), [])

    def test_stems_cut_by_a_rebound_splitext_are_kept(self):
        # The lists hold whole names when splitext cuts nothing: the stems the
        # extension looks up are those, not the ones the native cut would give.
        data_dir = self.make_tree(['k%02d.jpg' % i for i in range(40)])
        whole = lambda path: (path, '')
        with support.Swap(os.path, 'splitext', whole):
            support.run_split(data_dir, 0.8, 0.25, None, seed=2)
            earlier = self.earlier(data_dir)
            add_images(data_dir, ['k%02d.jpg' % i for i in range(40, 45)])
            console = self.extend(data_dir, None)
        self.assertIn('extend: 40 kept, 5 new, 0 dropped', console.splitlines(), console)
        self.assertEqual(check_splits.moved_images(support.txt_dir(data_dir), earlier), [])

    def test_no_split_yet_makes_a_fresh_one(self):
        data_dir = self.make_tree(['a_%d.jpg' % i for i in range(10)])
        console = self.extend(data_dir, None)
        self.assertIn('extend: 0 kept, 10 new, 0 dropped', console.splitlines())
        self.assertEqual(check_splits.check(data_dir), [])
        lists, _ = support.read_lists(data_dir)
        self.assertEqual(len(lists['trainval']), 8)

    def test_files_that_share_a_stem_take_its_entries_in_order(self):
        # Three files of one stem: one entry each, train, val, test.
        data_dir = self.make_tree(['a.jpg', 'a.png', 'b.jpg', 'a.gif'])
        out = support.txt_dir(data_dir)
        os.makedirs(out)
        # Written by hand: a carriage return, blank lines, a last line feed.
        for name, content in (('train', b'a\r\n'), ('val', b'\na\n'), ('trainval', b'a\na\n'),
                              ('test', b'a\n\nb\n')):
            with open(os.path.join(out, name + '.txt'), 'wb') as f:
                f.write(content)
        console = self.extend(data_dir, None, percents=(0.5, 0.5))
        self.assertIn('extend: 4 kept, 0 new, 0 dropped', console.splitlines())
        lists, _ = support.read_lists(data_dir)
        self.assertEqual((lists['train'], lists['val'], sorted(lists['test'])),
                         ([b'a'], [b'a'], [b'a', b'b']))

    def test_an_existing_split_that_cannot_be_kept_is_refused(self):
        names = ['a_1.jpg', 'a_2.jpg', 'b_1.jpg', 'c_1.jpg']
        cases = [
            # (what, split_str, lists to write (None: remove), words of the message)
            ('test.txt deleted', None, {'test': None}, 'test.txt is missing'),
            ('a stem in more entries than files', None,
             {'train': b'a_1\nb_1', 'val': b'', 'trainval': b'a_1\nb_1', 'test': b'a_1'},
             'more entries than images share'),
            ('a stem twice in train', None,
             {'train': b'a_1\na_1', 'val': b'', 'trainval': b'a_1\na_1', 'test': b'c_1'},
             'more entries than images share'),
            ('a stem twice in val', None,
             {'train': b'', 'val': b'a_1\na_1', 'trainval': b'a_1\na_1', 'test': b'c_1'},
             'more entries than images share'),
            ('a stem twice in test', None,
             {'train': b'b_1', 'val': b'', 'trainval': b'b_1', 'test': b'a_1\na_1'},
             'more entries than images share'),
            ('trainval not train and val', None,
             {'train': b'a_1', 'val': b'b_1', 'trainval': b'a_1', 'test': b'c_1'},
             'trainval.txt does not hold'),
            ('a group in two splits', '_',
             {'train': b'a_1', 'val': b'', 'trainval': b'a_1', 'test': b'a_2'},
             'stands in two splits'),
            ('a list that is a pipe', None, {'val': 'fifo'}, 'is not a regular file'),
            ('val.txt deleted', None, {'val': None}, 'val.txt is missing'),
            ('trainval with the count but another entry', None,
             {'train': b'a_1', 'val': b'b_1', 'trainval': b'a_1\nc_1', 'test': b'c_1'},
             'trainval.txt does not hold'),
            ('a stem in 256 entries of one list', None,
             {'train': b'\n'.join([b'a_1'] * 256), 'val': b'', 'trainval': b'', 'test': b'c_1'},
             'stands in too many entries'),
            # A last line with no line feed, longer than any stem and its
            # carriage return.
            ('a last line longer than any stem', None,
             {'train': b'a_1\n' + b'x' * (0x7fff + 2), 'val': b'', 'trainval': b'a_1',
              'test': b'c_1'}, 'a stem is too long'),
        ]
        for what, split_str, lists, words in cases:
            data_dir = self.make_tree(names, os.path.join(self.tmp, what))
            support.run_split(data_dir, 0.5, 0.5, split_str, seed=3)
            out = support.txt_dir(data_dir)
            for name, content in lists.items():
                path = os.path.join(out, name + '.txt')
                os.remove(path)
                if content == 'fifo':
                    os.mkfifo(path)
                elif content is not None:
                    with open(path, 'wb') as f:
                        f.write(content)
            before = support.snapshot(out)
            with self.assertRaises(ValueError) as caught:
                self.extend(data_dir, split_str)
            self.assertIn(words, str(caught.exception), what)
            self.assertEqual(support.snapshot(out), before, what)

    def test_a_stem_in_255_entries_and_a_split_without_trainval_are_kept(self):
        # 255 files of one stem may stand in 255 entries of one list; a split
        # whose trainval.txt is gone is extended, and gets it back.
        names = ['a.%d' % i for i in range(255)] + ['b_1.jpg', 'c_1.jpg']
        data_dir = self.make_tree(names)
        out = support.txt_dir(data_dir)
        os.makedirs(out)
        for name, content in (('train', b'\n'.join([b'a'] * 255)), ('val', b'b_1'),
                              ('trainval', b'\n'.join([b'a'] * 255 + [b'b_1'])),
                              ('test', b'c_1')):
            with open(os.path.join(out, name + '.txt'), 'wb') as f:
                f.write(content)
        console = self.extend(data_dir, None)
        self.assertIn('extend: 257 kept, 0 new, 0 dropped', console.splitlines())
        self.assertEqual(support.read_lists(data_dir)[0]['train'], [b'a'] * 255)
        os.remove(os.path.join(out, 'trainval.txt'))
        add_images(data_dir, ['d_1.jpg'])
        console = self.extend(data_dir, None)
        self.assertIn('extend: 257 kept, 1 new, 0 dropped', console.splitlines())
        self.assertEqual(check_splits.check(data_dir), [])

    def test_kept_lists_above_the_new_targets_take_nothing_new(self):
        # Everything kept is in train and val already, more than the new
        # percents ask: the new images all go to test, and nothing fails.
        data_dir = self.make_tree(['a.jpg', 'b.jpg', 'c.jpg', 'd.jpg'])
        support.run_split(data_dir, 0.75, 0.34, None, seed=1)
        add_images(data_dir, ['e.jpg', 'f.jpg'])
        console = self.extend(data_dir, None, percents=(0.1, 0.0))
        self.assertIn('extend: 4 kept, 2 new, 0 dropped', console.splitlines())
        lists, _ = support.read_lists(data_dir)
        self.assertEqual(sorted(lists['test'])[-2:], [b'e', b'f'])

    def test_percents_a_fresh_split_refuses_are_refused(self):
        # A val_percent above 1 asks val for more than trainval holds, and a
        # train_percent above 1 more than there are images: an extended run
        # refuses them as a fresh one does, before anything is replaced.
        data_dir = self.make_tree(['s%02d.jpg' % i for i in range(10)])
        support.run_split(data_dir, 0.5, 0.5, None, seed=1)
        before = support.snapshot(support.txt_dir(data_dir))
        for percents in ((0.5, 1.5), (1.5, 0.5)):
            with self.assertRaises(ValueError):
                support.run_split(data_dir, percents[0], percents[1], None)
            with self.assertRaises(ValueError):
                self.extend(data_dir, None, percents=percents)
            self.assertEqual(support.snapshot(support.txt_dir(data_dir)), before, percents)
        # The bounds themselves are allowed: every image to trainval, all of
        # trainval to val.
        for step, percents in enumerate(((1.0, 0.5), (0.5, 1.0), (1.0, 1.0))):
            add_images(data_dir, ['t%d.jpg' % step])
            console = self.extend(data_dir, None, percents=percents)
            self.assertIn(' 1 new, 0 dropped', console)
            self.assertEqual(check_splits.check(data_dir), [])
            lists, _ = support.read_lists(data_dir)
            # Trainval takes all it can: the new image goes there.
            if percents[0] == 1.0:
                self.assertNotIn(b't%d' % step, lists['test'], percents)

    def test_lists_longer_than_a_read_keep_every_entry(self):
        # 150,000 names, with carriage returns: the lists come in many reads,
        # and entries and line ends fall across their edges. A third of the
        # stems stand twice, for a JPEG and a PNG, in one list or in two.
        names = ['image_%07d.jpg' % i for i in range(150000)]
        names += ['image_%07d.png' % i for i in range(0, 150000, 3)]
        data_dir = self.make_tree(['a.jpg'])
        with support.Swap(support.splitmaker.os, 'listdir', lambda path: list(names)):
            support.run_split(data_dir, 0.5, 0.25, None, seed=1)
            lists, _ = support.read_lists(data_dir)
            for name in ('train', 'val', 'trainval', 'test'):
                with open(os.path.join(support.txt_dir(data_dir), name + '.txt'), 'wb') as f:
                    f.write(b''.join(e + b'\r\n' for e in lists[name]))
            console = self.extend(data_dir, None)
        self.assertIn('extend: 200000 kept, 0 new, 0 dropped', console.splitlines())
        # Every entry stays in its list; a shared stem's entries go to its
        # names in listing order, which may reorder a list.
        sort = lambda lists: dict((name, sorted(entries)) for name, entries in lists.items())
        self.assertEqual(sort(support.read_lists(data_dir)[0]), sort(lists))

    def test_a_list_too_large_to_keep_is_refused_in_bounded_memory(self):
        # Sparse lists: zeros, one line longer than any stem, read no further
        # than that line.
        # The child's own peak (VmHWM, in kB): unlike ru_maxrss, it starts
        # anew at exec.
        code = (
            'import sys\n'
            'import data.splitmaker as s\n'
            'try:\n'
            '    s.make_data_files(sys.argv[1], 0.8, 0.1, None, extend=True)\n'
            'except ValueError as e:\n'
            '    print(e)\n'
            'status = open("/proc/self/status").read().split("VmHWM:")[1]\n'
            'print(int(status.split()[0]) // 1024)\n')
        # The lists' identities and times: reading a sparse list whole is
        # what the run must not do either.
        state = lambda: [(s.st_ino, s.st_size, s.st_mtime) for s in (
            os.stat(os.path.join(support.txt_dir(data_dir), n))
            for n in sorted(os.listdir(support.txt_dir(data_dir))))]
        for what, size in [('2 GiB', 2 << 30), ('4 EiB', 4 << 60)]:
            data_dir = self.make_tree(['a.jpg'], os.path.join(self.tmp, what))
            support.run_split(data_dir, 0.8, 0.1, None)
            train = os.path.join(support.txt_dir(data_dir), 'train.txt')
            try:
                with open(train, 'r+b') as f:
                    f.truncate(size)
            except (IOError, OSError) as e:
                if e.errno != errno.EFBIG:
                    raise
                continue  # a file system whose files stop short of it
            before = state()
            rc, out, err = support.run_python(code, args=[data_dir])
            self.assertEqual(rc, 0, what + err)
            lines = out.splitlines()
            self.assertIn('a stem is too long', lines[-2], what)
            self.assertLess(int(lines[-1]), 1024, what + ': peak MiB')
            self.assertEqual(state(), before, what)

    def test_trainval_is_compared_by_a_hash_no_list_can_be_made_to(self):
        # An entry made to collide, under a fixed unkeyed hash, with one of
        # train's entries stands in trainval in its place.
        def fixed_hash(data):
            mask, c1, c2 = (1 << 64) - 1, 0xbf58476d1ce4e5b9, 0x94d049bb133111eb
            h = 0x9e3779b97f4a7c15 ^ len(data)
            padded = data + b'\0' * (-len(data) % 8 or 8)
            blocks = [int.from_bytes(padded[i:i + 8], 'little') if support.PY3 else
                      int(padded[i:i + 8][::-1].encode('hex'), 16)
                      for i in range(0, len(padded), 8)]
            blocks[-1] ^= (len(data) % 8) << 56
            for w in blocks:
                h = ((h ^ w) * c1) & mask
                h ^= h >> 29
            h = (h * c2) & mask
            return h ^ (h >> 32)

        def unshift(y, shift):
            x = y
            for _ in range(64 // shift + 1):
                x = y ^ (x >> shift)
            return x

        def colliding(target, rng):
            """16 bytes whose fixed hash is `target`: the first block at
            random, the second solved for."""
            mask, c1, c2 = (1 << 64) - 1, 0xbf58476d1ce4e5b9, 0x94d049bb133111eb
            inverse = lambda c: pow(c, (1 << 63) - 1, 1 << 64)
            while True:
                w1 = rng.getrandbits(64)
                h = ((0x9e3779b97f4a7c15 ^ 16 ^ w1) * c1) & mask
                h ^= h >> 29
                # Back from the result through the final steps and the
                # empty last block to the second block's mix.
                x = (unshift(target, 32) * inverse(c2)) & mask
                x = (unshift(x, 29) * inverse(c1)) & mask
                x = (unshift(x, 29) * inverse(c1)) & mask
                w2 = x ^ h
                data = bytes(bytearray((w >> (8 * i)) & 0xff for w in (w1, w2) for i in range(8)))
                if b'\n' not in data and not data.endswith(b'\r'):
                    return data

        data_dir = self.make_tree(['a.jpg', 'b.jpg', 'c.jpg'])
        out = support.txt_dir(data_dir)
        os.makedirs(out)
        forged = colliding(fixed_hash(b'a'), random.Random(7))
        self.assertEqual(fixed_hash(forged), fixed_hash(b'a'))
        for name, content in (('train', b'a\nb\n'), ('val', b''), ('test', b'c\n'),
                              ('trainval', forged + b'\nb\n')):
            with open(os.path.join(out, name + '.txt'), 'wb') as f:
                f.write(content)
        before = support.snapshot(out)
        with self.assertRaises(ValueError) as caught:
            self.extend(data_dir, None)
        self.assertIn('trainval.txt does not hold', str(caught.exception))
        self.assertEqual(support.snapshot(out), before)

    def test_the_command_line_extends(self):
        data_dir = self.make_tree(['s%02d_%d.jpg' % (i // 2, i % 2) for i in range(40)])
        rc, out, err = support.run_program(['--split_str', '_', '--seed', '4'], cwd=self.tmp)
        self.assertEqual(rc, 0, err)
        earlier = self.earlier(data_dir)
        add_images(data_dir, ['t%02d_0.jpg' % i for i in range(10)])
        rc, out, err = support.run_program(['--split_str', '_', '--extend'], cwd=self.tmp)
        self.assertEqual(rc, 0, err)
        self.assertIn('extend: 40 kept, 10 new, 0 dropped', out.splitlines())
        self.assertEqual(check_splits.moved_images(support.txt_dir(data_dir), earlier), [])
        self.assertEqual(check_splits.check(data_dir, '_'), [])


if __name__ == '__main__':
    import unittest
    unittest.main()
