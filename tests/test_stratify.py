"""The module's stratification of units matches tests/reference_stratify.py
split for split, per-file units and groups, with kept units; and the plain
rendering's own promises: the exact counts, kept units where they stood."""
from __future__ import print_function

import random
import unittest

from tests import reference_labels
from tests import reference_stratify
from tests.test_native_sample import sample_probe


def corpus(draw, units, classes, grouped):
    """Units of one to three classes from a long tail, a group's images
    (1 to 6) sharing labels where `grouped`; a quarter of the units bare."""
    made = []
    for _ in range(units):
        if draw.random() < 0.25:
            made.append([])
            continue
        images = draw.randint(1, 6) if grouped else 1
        chosen = sorted(set(min(int(classes ** draw.random()) - 1, classes - 1)
                            for _ in range(draw.randint(1, 3))))
        made.append([(c, draw.randint(1, images)) for c in chosen])
    return made


def measure(units, images, split):
    """The split's LD, its cells that hold images and its required cells
    that hold none."""
    sizes = [0, 0, 0]
    counts = {}
    for u, unit in enumerate(units):
        sizes[split[u]] += images[u]
        for c, k in unit:
            counts.setdefault(c, [0, 0, 0])[split[u]] += k
    total = sum(sizes)
    required = set((c, s) for c, n in counts.items() for s in range(3)
                   if sizes[s] * sum(n) >= total)
    held = set((c, s) for c, n in counts.items() for s in range(3) if n[s] > 0)
    return (reference_labels.label_distribution(list(counts.values()), sizes), held,
            required - held)


@unittest.skipIf(sample_probe is None, 'the sample probe is not built')
class StratifyTest(unittest.TestCase):

    def test_the_module_and_the_plain_rendering_agree(self):
        draw = random.Random(5)
        for case in range(300):
            n = draw.randint(0, 80)
            units = corpus(draw, n, draw.randint(1, 12), grouped=case % 2 == 1)
            fixed = None
            if case % 3 == 0:
                fixed = [draw.choice([-1, -1, 0, 1, 2]) for _ in range(n)]
            free = n - sum(1 for f in fixed or [] if f >= 0)
            val = draw.randint(0, free // 4)
            test = draw.randint(0, free - val)
            targets = (free - val - test, val, test)
            seed = draw.getrandbits(64)
            complete = case % 5 != 0
            images = ([draw.randint(max([k for _, k in unit] + [1]), 7) for unit in units]
                      if case % 2 == 1 else None)
            got = sample_probe.stratify(units, targets, fixed, seed, complete, images)
            want = reference_stratify.stratify(units, targets, fixed, seed, complete, images)
            self.assertEqual(got, want, (case, units, targets, fixed, seed, complete, images))
            counts = [sum(1 for u in range(n) if got[u] == s and (fixed is None or fixed[u] < 0))
                      for s in range(3)]
            self.assertEqual(tuple(counts), targets, case)
            for u in range(n):
                if fixed is not None and fixed[u] >= 0:
                    self.assertEqual(got[u], fixed[u], case)

    def test_the_filling_lowers_the_measure_and_empties_no_required_cell(self):
        draw = random.Random(9)
        for case in range(60):
            n = draw.randint(20, 300)
            units = corpus(draw, n, draw.randint(5, 80), grouped=case % 2 == 1)
            images = [max([k for _, k in unit] + [1]) + draw.randint(0, 2) for unit in units]
            val = draw.randint(1, n // 5)
            test = draw.randint(1, n // 4)
            targets = (n - val - test, val, test)
            seed = draw.getrandbits(64)
            textbook = sample_probe.stratify(units, targets, None, seed, False, images)
            filled = sample_probe.stratify(units, targets, None, seed, True, images)
            self.assertLessEqual(measure(units, images, filled)[0],
                                 measure(units, images, textbook)[0] + 1e-12, case)
            held_before = measure(units, images, textbook)[1]
            for cell in measure(units, images, filled)[2] & held_before:
                self.fail('the filling emptied %r (case %d)' % (cell, case))
            self.assertLessEqual(len(measure(units, images, filled)[2]),
                                 len(measure(units, images, textbook)[2]), case)

    def test_a_unit_that_alone_holds_a_cell_gives_way_to_one_that_brings_it(self):
        # Twelve groups of three images: four of dogs, three of cats, one of
        # birds and cats, four of birds; val takes two, test four. A val of
        # a dog group and the one of birds and cats holds every class; where
        # the assignment gave val a dog group and a cat group, each alone
        # holds a class there, and only an exchange of the cat group for
        # the group of both fills the birds' cell.
        units = ([[(0, 3)]] * 4 + [[(1, 3)]] * 3 + [[(1, 3), (2, 3)]] + [[(2, 3)]] * 4)
        images = [3] * len(units)
        draw = random.Random(3)
        for _ in range(20):
            seed = draw.getrandbits(64)
            got = sample_probe.stratify(units, (6, 2, 4), None, seed, True, images)
            self.assertEqual(got, reference_stratify.stratify(units, (6, 2, 4), None, seed, True,
                                                              images))
            self.assertEqual(measure(units, images, got)[2], set(), (seed, got))

    def test_targets_that_do_not_hold_the_units_are_refused(self):
        self.assertIsNone(sample_probe.stratify([[(0, 1)], []], (1, 0, 0), None, 1))
        self.assertIsNone(reference_stratify.stratify([[(0, 1)], []], (1, 0, 0), None, 1))
        self.assertEqual(sample_probe.stratify([], (0, 0, 0), None, 1), [])


if __name__ == '__main__':
    unittest.main()
