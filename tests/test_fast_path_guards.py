"""The conditions that choose between the run's fast paths and its general
paths: under each rebinding that a condition guards against, the run gives
what tests/reference_split.py gives, and each row fails when its condition
is taken away."""
from __future__ import print_function

import os
import random
import sys

from tests import reference_split, support

splitmaker = support.splitmaker


def copy_of(name):
    """An equal name that is another object."""
    return name[:1] + name[1:]


class Loose(str):
    """A name equal to any other that differs from it in case only, hashed by
    identity: `in` on a list and a hash set answer differently for it."""

    def __eq__(self, other):
        return str.lower(self) == str.lower(other)

    def __ne__(self, other):
        return not self.__eq__(other)

    def __hash__(self):
        return id(self)


class Sampler(object):
    """Stands in for random: `draw(population, k)` gives each sample."""

    def __init__(self, draw):
        self.sample = draw


def rebound_random(value):
    """random of both the module and the reference bound to `value`."""
    return support.Swap(splitmaker, 'random', value), support.Swap(reference_split, 'random',
                                                                   value)


class GuardTest(support.TempDirTest):

    def setUp(self):
        super(GuardTest, self).setUp()
        self.data_dir = self.make_tree([])

    def compare(self, what, split_str, listdir=None, sampler=None, percents=(0.5, 0.5)):
        for seed in range(6):
            random.seed(seed)
            kwargs = {'listdir': listdir} if listdir else {}
            module_swap, reference_swap = rebound_random(sampler() if sampler else random)
            with module_swap, reference_swap:
                expected_console, expected = reference_split.make_data_files(
                    self.data_dir, percents[0], percents[1], split_str, **kwargs)
            random.seed(seed)
            module_swap, reference_swap = rebound_random(sampler() if sampler else random)
            fake_os = support.os_with(listdir=listdir) if listdir else os
            with support.Swap(splitmaker, 'os', fake_os):
                with module_swap, reference_swap:
                    console = support.run_split(self.data_dir, percents[0], percents[1],
                                                split_str)
            self.assertEqual(console.splitlines(), expected_console, (what, seed))
            support.assert_matches_reference(self, self.data_dir, expected, (what, seed))

    def test_rebindings_against_the_plain_rendering(self):
        names = ['n%02d_%d.jpg' % (i // 2, i % 2) for i in range(16)]

        def repeated(path):
            # Names repeat as equal but distinct objects: identity cannot
            # stand for `in`, which a listing from the real listdir allows.
            return [copy_of(n) for n in names] + [copy_of(n) for n in names[:6]]

        def loose(path):
            return [Loose(n.upper() if i % 3 == 0 else n) for i, n in enumerate(names)] + [
                Loose(n) for n in names[:4]]

        def mixed(path):
            # Exact names beside loose equals of some of them: a hash set of
            # a sample holding a loose name misses its exact equal.
            return list(names) + [Loose(n.upper()) for n in names[:8]]

        def with_directories(path):
            return ['d/a.jpg', 'd.x/b', 'c.d/e.f', '../g.h', 'x/.y', 'p_q/r_s.t']

        def copies_sampler():
            # A sample of equal copies: no item of the population is in it.
            return Sampler(lambda population, k: [copy_of(x) for x in
                                                  random.sample(population, k)])

        def tuple_sampler():
            return Sampler(lambda population, k: tuple(random.sample(population, k)))

        def set_sampler():
            # Not a list or a tuple: only `in` can answer for it.
            return Sampler(lambda population, k: set(random.sample(list(population), k)))

        def rebinding_sampler():
            # The first draw rebinds random: the second draw uses the new one.
            def last_k(population, k):
                return list(population)[len(population) - k:]

            def first_draw(population, k):
                for m in (splitmaker, reference_split):
                    m.random = Sampler(last_k)
                return random.sample(population, k)
            return Sampler(first_draw)

        cases = [
            # (what it guards, split_str, listdir, sampler)
            ('equal names of a rebound listdir', None, repeated, None),
            ('equal names of a rebound listdir, grouped', '_', repeated, None),
            ('a sample of copies', None, None, copies_sampler),
            ('a sample of copies, grouped', '_', None, copies_sampler),
            ('a sample that is a tuple', None, None, tuple_sampler),
            ('a sample that is a tuple, grouped', '_', None, tuple_sampler),
            ('a sample that is a set', None, None, set_sampler),
            ('names that are not exact text', None, loose, None),
            ('names that are not exact text, grouped', '_', loose, None),
            ('exact names beside loose equals', None, mixed, None),
            ('exact names beside loose equals, grouped', '_', mixed, None),
            ('names with a directory part', None, with_directories, None),
            ('names with a directory part, grouped', '_', with_directories, None),
            ('random rebound between the draws', None, None, rebinding_sampler),
            ('random rebound between the draws, grouped', '_', None, rebinding_sampler),
        ]
        image_dir = os.path.join(self.data_dir, 'dataset', 'JPEGImages')
        for name in names:
            open(os.path.join(image_dir, name), 'w').close()
        for what, split_str, listdir, sampler in cases:
            self.compare(what, split_str, listdir, sampler)

    def test_a_target_whose_comparison_is_its_own(self):
        # On CPython 2.7 int() gives back the int subclass that __int__
        # returns, and the count is compared with the interpreter's `<`, where
        # the subclass's reflected __gt__ wins: here it says no entry follows.
        if support.PY3:
            self.skipTest('CPython 3 turns what __int__ returns into an exact int')

        class Never(int):
            def __gt__(self, other):
                return False

        class Percent(object):
            def __rmul__(self, number):
                return self

            def __int__(self):
                return Never(4)

        image_dir = os.path.join(self.data_dir, 'dataset', 'JPEGImages')
        for name in ('a.jpg', 'b.jpg', 'c.jpg', 'd.jpg', 'e.jpg'):
            open(os.path.join(image_dir, name), 'w').close()
        support.run_split(self.data_dir, Percent(), 0.0, None)
        lists, _ = support.read_lists(self.data_dir)
        # Four stems in one entry: no line feed between them.
        self.assertEqual(len(lists['trainval']), 1)
        self.assertEqual(len(lists['trainval'][0]), 4)
        self.assertEqual(len(lists['train']), 4)


if __name__ == '__main__':
    import unittest
    unittest.main()
