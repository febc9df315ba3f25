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


class SymmetryAndWindowTest(support.TempDirTest):
    """Mirrored, turned and cropped copies join their original, each through
    the view that holds it; pictures that only look alike
    when their coefficients' order is compared do not."""

    def setUp(self):
        super(SymmetryAndWindowTest, self).setUp()
        if near_images is None:
            self.skipTest('PIL or numpy missing: ' + WHY)
        support.image_maker(self)  # a build that decodes images
        from PIL import Image
        self.Image = Image

    def save(self, picture, name, **options):
        picture.save(os.path.join(self.tmp, name), **options)
        return name

    def test_every_symmetry_and_window_joins_its_original(self):
        Image = self.Image
        w, h = 400, 300

        def crop(p, side, where):
            cw, ch = int(w * side), int(h * side)
            x, y = {'centre': ((w - cw) // 2, (h - ch) // 2), 'top left': (0, 0),
                    'top right': (w - cw, 0), 'bottom left': (0, h - ch),
                    'bottom right': (w - cw, h - ch)}[where]
            return p.crop((x, y, x + cw, y + ch))

        copies = [
            ('mirrored', lambda p: p.transpose(Image.FLIP_LEFT_RIGHT)),
            ('flipped', lambda p: p.transpose(Image.FLIP_TOP_BOTTOM)),
            ('turned 90', lambda p: p.transpose(Image.ROTATE_90)),
            ('turned 180', lambda p: p.transpose(Image.ROTATE_180)),
            ('turned 270', lambda p: p.transpose(Image.ROTATE_270)),
            ('transposed', lambda p: p.transpose(Image.TRANSPOSE)),
            ('crop centre 95', lambda p: crop(p, 0.95, 'centre')),
            ('crop centre 90', lambda p: crop(p, 0.9, 'centre')),
            ('crop centre 85', lambda p: crop(p, 0.85, 'centre')),
            ('crop top left 95', lambda p: crop(p, 0.95, 'top left')),
            ('crop top right 95', lambda p: crop(p, 0.95, 'top right')),
            ('crop bottom left 95', lambda p: crop(p, 0.95, 'bottom left')),
            ('crop bottom right 95', lambda p: crop(p, 0.95, 'bottom right')),
        ]
        expected = []
        for seed in range(8):
            original = near_images.distinct_image(500 + seed, w, h)
            names = [self.save(original, '%d original.jpg' % seed, quality=90)]
            for kind, make in copies:
                names.append(self.save(make(original), '%d %s.jpg' % (seed, kind), quality=90))
            expected.append(sorted(names))
        support.settle(self.tmp)
        for jobs in (1, 6):
            found = splitmaker.find_duplicates(self.tmp, near=True, jobs=jobs)
            missing = [sorted(set(e) - set(max(found, key=lambda c: len(set(c) & set(e)))))
                       for e in expected]
            self.assertEqual(sorted(map(sorted, found)), sorted(expected), (jobs, missing))

    def test_dark_frames_with_a_few_bright_spots_elsewhere_do_not_join(self):
        # Frames of sensor noise with three to six spots each, in places of
        # their own: their hashes are decided by where the few spots fall,
        # and the confirmation, which sees how strong each coefficient is,
        # holds them apart. The same frame at another quality still joins.
        import numpy
        Image = self.Image
        names = []
        for seed in range(60):
            rng = numpy.random.RandomState(seed)
            frame = rng.normal(12, 3, (240, 320)).clip(0, 255)
            for _ in range(rng.randint(3, 7)):
                y, x = rng.randint(10, 230), rng.randint(10, 310)
                frame[y - 3:y + 4, x - 3:x + 4] = rng.randint(150, 256)
            picture = Image.fromarray(numpy.uint8(frame)).convert('RGB')
            names.append(self.save(picture, 'frame %02d.jpg' % seed, quality=90))
        again = self.save(Image.open(os.path.join(self.tmp, names[0])), 'frame 00 again.jpg',
                          quality=60)
        support.settle(self.tmp)
        found = splitmaker.find_duplicates(self.tmp, near=True)
        self.assertEqual(sorted(map(sorted, found)), [sorted([names[0], again])])


if __name__ == '__main__':
    import unittest
    unittest.main()
