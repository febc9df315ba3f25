"""The near-duplicate hash on pictures PIL makes (tests/near_images.py): every
copy a dataset gathers of a picture joins it at the default distance, and no
two of several hundred distinct pictures join. Needs PIL and numpy (Debian's
python3-pil and python3-numpy); bench/near_quality.py prints the full tables
of distances behind these bounds."""
from __future__ import print_function

import itertools
import os

from tests import support
from tests.support import splitmaker

try:
    from tests import near_images
except ImportError as missing:  # no PIL or numpy
    near_images = None
    WHY = str(missing)

DEFAULT_DISTANCE = 10
DISTINCT, WITH_COPIES = 300, 60


def distance(a, b):
    return bin(a ^ b).count('1')


class QualityTest(support.TempDirTest):

    def setUp(self):
        super(QualityTest, self).setUp()
        if near_images is None:
            self.skipTest('PIL or numpy missing: ' + WHY)
        support.image_maker(self)  # a build that decodes images

    def test_copies_join_and_distinct_pictures_do_not(self):
        expected = []
        copy_names = {}  # seed: [(copy, name)] of the pictures with copies
        for seed in range(DISTINCT):
            image = near_images.distinct_image(seed, 250, 188)
            copies = near_images.copies(image)[:None if seed < WITH_COPIES else 1]
            names = []
            for copy, content, extension in copies:
                names.append('%03d_%s.%s' % (seed, copy, extension))
                copy_names.setdefault(seed, []).append((copy, names[-1]))
                with open(os.path.join(self.tmp, names[-1]), 'wb') as f:
                    f.write(content)
            if len(names) > 1:
                expected.append(sorted(names))
        for name, image in near_images.low_detail_images(250, 188):
            with open(os.path.join(self.tmp, 'flat_%s.jpg' % name), 'wb') as f:
                f.write(near_images.encoded(image, 'JPEG', quality=90))
        names = sorted(os.listdir(self.tmp))
        support.settle(self.tmp)
        records = dict((r[0], r) for r in splitmaker.hash_images(
            [os.path.join(self.tmp, n) for n in names]))

        # Every copy within the default distance of its original.
        worst = {}
        for seed in range(WITH_COPIES):
            original = records['%03d_original.jpg' % seed][6]
            for copy, name in copy_names[seed]:
                worst[copy] = max(worst.get(copy, 0), distance(original, records[name][6]))
        self.assertLessEqual(max(worst.values()), DEFAULT_DISTANCE, worst)
        # No two distinct pictures within it.
        originals = [records['%03d_original.jpg' % s][6] for s in range(DISTINCT)]
        close = [(a, b) for a, b in itertools.combinations(range(DISTINCT), 2)
                 if distance(originals[a], originals[b]) <= DEFAULT_DISTANCE]
        self.assertEqual(close, [])
        # Pictures of little detail are hashed like any other.
        for name, _ in near_images.low_detail_images(8, 6):
            self.assertEqual(bin(records['flat_%s.jpg' % name][6]).count('1'), 32, name)
        # And the scan finds exactly the copies' clusters; of the pictures
        # of little detail, the ramp across is the ramp down turned a
        # quarter and toned.
        found = splitmaker.find_duplicates(self.tmp, near=True)
        expected.append(['flat_ramp.jpg', 'flat_vertical.jpg'])
        self.assertEqual(sorted(map(sorted, found)), sorted(expected))


if __name__ == '__main__':
    import unittest
    unittest.main()
