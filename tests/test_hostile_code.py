"""Python code that runs in the middle of a split run (a rebound function, a
finalizer or a collection callback) and changes the listing under it: the
run reads its own copy of the listing, and gives the split it gives when
nothing interferes."""
from __future__ import print_function

import gc
import os
import random
import sys

from tests import support

splitmaker = support.splitmaker


class Random(object):
    """Stands in for random: `sample` sees the population first."""

    def __init__(self, before_sample):
        self.before_sample = before_sample

    def sample(self, population, k):
        self.before_sample(population)
        return random.sample(population, k)


def copies(names):
    """Equal names that are new objects."""
    return [n[:1] + n[1:] for n in names]


class Collections(object):
    """Runs `action` at garbage collections while active: from a collection
    callback on CPython 3, from a finalizer on CPython 2.7 (a cycle holding
    an object with __del__, planted anew each time)."""

    def __init__(self, action, times):
        self.action = action
        self.left = times

    def fire(self):
        if self.left > 0 and self.action:
            self.left -= 1
            self.action()

    def __enter__(self):
        self.threshold = gc.get_threshold()
        if support.PY3:
            self.callback = lambda phase, info: phase == 'start' and self.fire()
            gc.callbacks.append(self.callback)
        else:
            self.plant()
        gc.set_threshold(1)
        return self

    def plant(self):
        owner = self

        class Finalizer(object):
            def __del__(self):
                if owner.left > 0:
                    owner.fire()
                    owner.plant()
        a, b = [], []
        a.append(b)
        b.append(a)
        a.append(Finalizer())

    def __exit__(self, *exc):
        gc.set_threshold(*self.threshold)
        self.left = 0
        if support.PY3:
            gc.callbacks.remove(self.callback)
        gc.collect()


class HostileCodeTest(support.TempDirTest):

    NAMES = ['g%03d_%d.jpg' % (i // 3, i % 3) for i in range(300)]

    def setUp(self):
        super(HostileCodeTest, self).setUp()
        self.data_dir = self.make_tree(self.NAMES)
        self.listing = os.listdir(os.path.join(self.data_dir, 'dataset', 'JPEGImages'))

    def split_with(self, split_str, os_module=None, random_module=None, during=None, seed=11):
        """The lists of a seeded run with the given stand-ins."""
        random.seed(seed)
        with support.Swap(splitmaker, 'os', os_module or os), \
                support.Swap(splitmaker, 'random', random_module or random), \
                during or Collections(None, 0):
            support.run_split(self.data_dir, 0.6, 0.5, split_str)
        return support.read_lists(self.data_dir)

    def test_the_run_reads_its_own_copy_of_the_listing(self):
        held = {}

        class ArmingList(list):
            # len() of the listing comes right after the run has copied it.
            def __len__(self):
                length = list.__len__(self)
                held['armed'] = True
                return length

        def listing_kept(path):
            held['listing'] = ArmingList(self.listing)
            return held['listing']

        def plain_listing_kept(path):
            held['listing'] = list(self.listing)
            return held['listing']

        def keep_first(population):
            held.setdefault('listing', population)

        def grow():
            if held.get('armed'):
                held['listing'].extend('zz%05d_x.jpg' % i for i in range(2000))

        def copy_names(name):
            # Every call replaces the listing's names by equal copies.
            held['listing'][:] = copies(held['listing'])
            return os.path.splitext(name)

        def rotate_listing(population):
            held['listing'].append(held['listing'].pop(0))

        cases = [
            # (what, split_str, stand-ins for os and random, collections)
            ('a collection grows the listing during grouping', '_',
             lambda: support.os_with(listdir=listing_kept), lambda: None,
             lambda: Collections(grow, 40)),
            ('splitext copies the names of the real listing', None,
             lambda: support.os_with(splitext=copy_names), lambda: Random(keep_first),
             lambda: None),
            ('the listing changes while the groups are sampled', '_',
             lambda: support.os_with(listdir=plain_listing_kept), lambda: Random(rotate_listing),
             lambda: None),
        ]
        for what, split_str, make_os, make_random, make_during in cases:
            real_listing = support.os_with(listdir=lambda path: list(self.listing))
            expected = self.split_with(split_str, real_listing)
            held.clear()
            got = self.split_with(split_str, make_os(), make_random(), make_during())
            self.assertEqual(got, expected, what)
            lists = got[0]
            self.assertEqual(sum(len(lists[n]) for n in ('train', 'val', 'test')),
                             len(self.NAMES), what)

    def test_a_collection_that_grows_the_listing_as_it_is_copied(self):
        # The first collection after os.listdir returns comes as the run
        # makes its copy of the listing; it adds names, and the copy walks
        # them all, as iterating the list would.
        if sys.version_info >= (3, 12):
            self.skipTest('collections run between bytecodes from 3.12 on: none comes inside '
                          'the copy')
        held = {}

        def listdir(path):
            held['listing'] = list(self.listing)
            held['armed'] = True
            return held['listing']

        def grow():
            if held.pop('armed', False):
                held['listing'].extend('zz%05d_x.jpg' % i for i in range(2000))
        for split_str in (None, '_'):
            held.clear()
            lists = self.split_with(split_str, support.os_with(listdir=listdir),
                                    during=Collections(grow, 10 ** 6))[0]
            self.assertEqual(len(held['listing']), len(self.NAMES) + 2000, split_str)
            self.assertEqual(sorted(lists['train'] + lists['val'] + lists['test']),
                             sorted(os.path.splitext(n)[0].encode('ascii')
                                    for n in held['listing']), split_str)

    def test_the_plain_rendering_agrees_under_a_listing_that_changes(self):
        from tests import reference_split
        held = {}

        def listing_kept(path):
            held['listing'] = list(self.listing)
            return held['listing']

        def shuffle_listing(population):
            held['listing'][:] = copies(held['listing'])[::-1]

        for split_str in (None, '_'):
            random.seed(5)
            old_random = reference_split.random
            reference_split.random = Random(shuffle_listing)
            try:
                _, expected = reference_split.make_data_files(self.data_dir, 0.6, 0.5, split_str,
                                                              listdir=listing_kept)
            finally:
                reference_split.random = old_random
            self.split_with(split_str, support.os_with(listdir=listing_kept),
                            Random(shuffle_listing), seed=5)
            support.assert_matches_reference(self, self.data_dir, expected, (split_str))


if __name__ == '__main__':
    import unittest
    unittest.main()
