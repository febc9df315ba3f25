"""Near duplicates: pictures re-encoded, resized, brightened or saved in
another format join; other pictures, and pictures of too little detail, do
not; files that do not decode are counted. The pictures come from the
suite's own maker (tests/image_maker.cpp), so that CPython 2.7 runs these
too; the measurements on pictures PIL makes are in test_near_quality."""
from __future__ import print_function

import binascii
import os
import signal
import struct
import subprocess
import sys
import zlib

from tests import support, test_commit
from tests.support import splitmaker
from tests.test_duplicate_split import images_opened

# Each picture's copies: (name, width, height, format, quality, brighten).
COPIES = [('o', 320, 240, 'jpg', 90, 0), ('q40', 320, 240, 'jpg', 40, 0),
          ('q75', 320, 240, 'jpg', 75, 0), ('half', 160, 120, 'jpg', 90, 0),
          ('double', 640, 480, 'jpg', 90, 0), ('bright', 320, 240, 'jpg', 90, 25),
          ('png', 320, 240, 'png', 0, 0), ('interlaced', 320, 240, 'png-interlaced', 0, 0)]


def png(width, height, color_type, data, interlace=0):
    """A PNG of one IHDR, one IDAT of `data` and IEND."""
    def chunk(kind, body):
        return (struct.pack('>I', len(body)) + kind + body +
                struct.pack('>I', zlib.crc32(kind + body) & 0xffffffff))
    header = struct.pack('>IIBBBBB', width, height, 8, color_type, 0, 0, interlace)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'IDAT', data) +
            chunk(b'IEND', b''))


def write(path, content):
    with open(path, 'wb') as f:
        f.write(content)


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def progressive_gray_jpeg(width, height):
    """A progressive JPEG of one gray, written by hand: a DC scan of no
    difference in every block, then one scan of runs of empty blocks. Its
    decoding keeps the coefficients of every block, 128 bytes each."""
    def marker(code, payload):
        return b'\xff' + struct.pack('>BH', code, len(payload) + 2) + payload

    def one_code(table_class, symbol):
        return struct.pack('>B', table_class << 4) + b'\x01' + b'\x00' * 15 + \
            struct.pack('>B', symbol)
    blocks = ((width + 7) // 8) * ((height + 7) // 8)
    out = b'\xff\xd8' + marker(0xdb, b'\x00' + b'\x01' * 64)
    out += marker(0xc2, struct.pack('>BHHB', 8, height, width, 1) + b'\x01\x11\x00')
    out += marker(0xc4, one_code(0, 0)) + marker(0xc4, one_code(1, 0xe0))
    # DC: a code of one 0 bit a block, padded with ones.
    out += marker(0xda, b'\x01\x01\x00\x00\x00\x00')
    out += b'\x00' * (blocks // 8) + (b'\x00' if blocks % 8 == 0 else
                                      struct.pack('>B', 0xff >> (blocks % 8)))
    # AC: runs of 32767 empty blocks, each a 0 bit and 14 one bits, with
    # the 0xff bytes stuffed.
    runs = (blocks + 32766) // 32767
    bits = ''.join('0' + '1' * 14 for _ in range(runs))
    bits += '1' * (-len(bits) % 8)
    data = b''.join(struct.pack('>B', int(bits[i:i + 8], 2)) for i in range(0, len(bits), 8))
    out += marker(0xda, b'\x01\x01\x00\x01\x3f\x00') + data.replace(b'\xff', b'\xff\x00')
    return out + b'\xff\xd9'


# The hash of a picture of one gray: no coefficient but the mean, so the
# bits set are those of the 32 lowest frequencies.
ONE_GRAY = (1 << 32) - 1

class NearTest(support.TempDirTest):

    def setUp(self):
        super(NearTest, self).setUp()
        self.maker = support.image_maker(self)

    def picture(self, directory, name, seed, width=320, height=240, format='jpg', quality=90,
                brighten=0):
        support.make_picture(self.maker, os.path.join(directory, name), seed, width, height,
                             format, quality, brighten)

    def copies_of(self, directory, seed, prefix=None):
        """Writes the copies of a picture; their names."""
        names = []
        for copy, width, height, format, quality, brighten in COPIES:
            name = '%s_%s.%s' % (prefix or 'p%d' % seed, copy, 'png' if 'png' in format else 'jpg')
            self.picture(directory, name, seed, width, height, format, quality, brighten)
            names.append(name)
        return names


class FindNearDuplicatesTest(NearTest):

    def test_copies_join_and_other_pictures_do_not(self):
        expected = []
        for seed in range(11, 17):
            expected.append(set(self.copies_of(self.tmp, seed)))
        for seed in range(30, 42):
            self.picture(self.tmp, 'other%d.jpg' % seed, seed)
        for jobs in (1, 8):
            found = splitmaker.find_duplicates(self.tmp, near=True, jobs=jobs)
            self.assertEqual(sorted(map(sorted, found)), sorted(map(sorted, expected)), jobs)
            # Each cluster in listing order.
            listed = os.listdir(self.tmp)
            for cluster in found:
                self.assertEqual(cluster, sorted(cluster, key=listed.index))
        self.assertEqual(splitmaker.find_duplicates(self.tmp), [])
        # The median rule: every picture's hash has 32 of its 64 bits set.
        support.settle(self.tmp, self.tmp)
        records = splitmaker.hash_images([os.path.join(self.tmp, n)
                                          for n in sorted(os.listdir(self.tmp))])
        self.assertEqual([bin(r[6]).count('1') for r in records], [32] * len(records))
        # A distance of 0 joins only equal hashes: parts of the clusters.
        for cluster in splitmaker.find_duplicates(self.tmp, near=True, max_distance=0):
            self.assertTrue(any(set(cluster) <= group for group in expected), cluster)

    def test_paths_over_many_folders_are_hashed_as_one_by_one(self):
        # More folders than are held open at once, a missing one, a path in
        # the working directory: every record that of the path hashed alone,
        # in the paths' order, whatever the threads.
        pictures = []
        for seed in range(6):
            self.picture(self.tmp, 'source%d.jpg' % seed, seed, 160, 120)
            pictures.append(read(os.path.join(self.tmp, 'source%d.jpg' % seed)))
        paths = []
        for folder in range(300):
            directory = os.path.join(self.tmp, 'f%03d' % folder)
            os.mkdir(directory)
            for k in range(2):
                path = os.path.join(directory, 'p%d.jpg' % k)
                write(path, pictures[(folder + k) % len(pictures)])
                paths.append(path)
        paths.insert(7, os.path.join(self.tmp, 'missing', 'p0.jpg'))
        support.settle(self.tmp, self.tmp)
        alone = [splitmaker.hash_images([p], jobs=1)[0] for p in paths]
        self.assertIsNone(alone[7])
        for jobs in (1, 5):
            self.assertEqual(splitmaker.hash_images(paths, jobs=jobs), alone, jobs)
        # With fewer descriptors than folders: the folders are open a batch
        # at a time, never all at once.
        child = ('import resource, sys\n'
                 'import data.splitmaker as m\n'
                 'resource.setrlimit(resource.RLIMIT_NOFILE, (290, 290))\n'
                 'paths = sys.argv[1:]\n'
                 'print(sum(1 for r in m.hash_images(paths, jobs=4) if r is not None))\n')
        rc, out, err = support.run_python(child, args=paths)
        self.assertEqual(rc, 0, err)
        self.assertEqual(int(out), len(paths) - 1)
        cwd = os.getcwd()
        os.chdir(os.path.join(self.tmp, 'f000'))
        try:
            self.assertEqual(splitmaker.hash_images(['p0.jpg', paths[0]]),
                             [alone[0], alone[0]])
        finally:
            os.chdir(cwd)

    def test_pictures_without_detail_join_only_by_their_bytes_and_a_ramp_by_its_turn(self):
        for name, seed, width, format in [
                ('black.jpg', 'flat-0', 320, 'jpg'), ('black.png', 'flat-0', 320, 'png'),
                ('gray.jpg', 'flat-128', 320, 'jpg'), ('white.jpg', 'flat-255', 320, 'jpg'),
                ('dark gray.jpg', 'flat-40', 160, 'jpg'), ('ramp.jpg', 'ramp-h', 320, 'jpg'),
                ('ramp small.jpg', 'ramp-h', 160, 'jpg'), ('ramp.png', 'ramp-h', 320, 'png'),
                ('down.jpg', 'ramp-v', 320, 'jpg'), ('down small.jpg', 'ramp-v', 200, 'jpg')]:
            self.picture(self.tmp, name, seed, width, width * 3 // 4, format)
        write(os.path.join(self.tmp, 'black copy.jpg'), read(os.path.join(self.tmp, 'black.jpg')))
        found = splitmaker.find_duplicates(self.tmp, near=True)
        # Pictures of one gray have nothing but their mean to compare: only
        # their bytes join them. A ramp across is a ramp down turned a
        # quarter, at any size, in either format.
        self.assertEqual(sorted(map(sorted, found)), [
            ['black copy.jpg', 'black.jpg'],
            ['down small.jpg', 'down.jpg', 'ramp small.jpg', 'ramp.jpg', 'ramp.png']])

    def test_bad_files_never_join_by_looks_and_never_crash(self):
        self.picture(self.tmp, 'whole.jpg', 5)
        whole = read(os.path.join(self.tmp, 'whole.jpg'))
        rows = zlib.compress(b'\0' * 33 * 4)
        # A JPEG whose frame header claims 30000 x 30000 pixels.
        frame = whole.index(b'\xff\xc0')
        claims = whole[:frame + 5] + struct.pack('>HH', 30000, 30000) + whole[frame + 9:]
        files = {
            'empty.jpg': b'',
            'text.jpg': b'not a picture at all',
            'cut.jpg': whole[:len(whole) // 2],
            'cut copy.jpg': whole[:len(whole) // 2],
            'header only.jpg': whole[:300],
            'gif.jpg': b'GIF89a' + b'\0' * 64,
            'claims.jpg': claims,
            # Claims of 20000 x 20000 pixels, with the data of a few rows.
            'huge.png': png(20000, 20000, 0, rows),
            'huge interlaced.png': png(20000, 20000, 2, rows, interlace=1),
            'bad crc.png': png(32, 32, 0, rows)[:-5] + b'\0\0\0\0\0',
            'no idat.png': png(32, 32, 0, b'')[:33],
        }
        for name, content in files.items():
            write(os.path.join(self.tmp, name), content)
        support.settle(self.tmp, self.tmp)
        self.assertEqual(sorted(map(sorted, splitmaker.find_duplicates(self.tmp, near=True))),
                         [['cut copy.jpg', 'cut.jpg']])
        records = dict((r[0], r) for r in splitmaker.hash_images(
            [os.path.join(self.tmp, n) for n in sorted(files)]))
        for name in files:
            self.assertIsNone(records[name][6], name)
        self.assertIsInstance(records['cut.jpg'][5], int if support.PY3 else (int, long))

    def test_the_threads_decodings_together_stay_within_the_memory_bound(self):
        # Eight progressive JPEGs of 250 kB, each of whose decoding keeps
        # 244 MiB of coefficients, on eight threads: together they
        # hold no more than the bound (a sixteenth of the machine, between
        # 256 MiB and 1 GiB) at once.
        machine = os.sysconf('SC_PHYS_PAGES') * os.sysconf('SC_PAGE_SIZE')
        bound = min(1 << 30, max(machine // 16, 1 << 28))
        picture = progressive_gray_jpeg(16000, 8000)
        for i in range(8):
            write(os.path.join(self.tmp, 'p%d.jpg' % i), picture)
        support.settle(self.tmp, self.tmp)
        child = ('import os, resource, sys\nimport data.splitmaker as m\n'
                 'clusters = m.find_duplicates(sys.argv[1], near=True, jobs=8)\n'
                 'print(len(clusters[0]) if clusters else 0)\n'
                 'print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n'
                 "print(m.hash_images([os.path.join(sys.argv[1], 'p0.jpg')])[0][6])\n")
        rc, out, err = support.run_python(child, args=[self.tmp])
        self.assertEqual(rc, 0, err)
        joined, peak_kib, picture_hash = out.split()
        # Decoded (a picture of one gray: every coefficient but the mean is
        # zero, and the hash's bits are the 32 lowest frequencies), and one
        # cluster of the eight copies.
        self.assertEqual((joined, picture_hash), ('8', str(ONE_GRAY)))
        # Beyond the bound: the interpreter and the module, and under
        # AddressSanitizer its shadow and the quarantine of freed memory.
        slack = (600 << 20) if 'asan' in os.environ.get('LD_PRELOAD', '') else (160 << 20)
        self.assertLess(int(peak_kib) * 1024, bound + slack)
        self.assertGreater(8 * (244 << 20), bound + slack)

    def test_a_picture_that_claims_many_pixels_is_decoded_a_row_at_a_time(self):
        # 12000 x 12000 gray pixels, 144 MB whole, each row 12 KB.
        compress = zlib.compressobj(1)
        data = b''.join(compress.compress(b'\0' * 12001) for _ in range(12000)) + compress.flush()
        path = os.path.join(self.tmp, 'large.png')
        write(path, png(12000, 12000, 0, data))
        support.settle(self.tmp, self.tmp)
        child = ('from __future__ import print_function\n'
                 'import resource, sys\n'
                 'import data.splitmaker as m\n'
                 'before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n'
                 'record, = m.hash_images([sys.argv[1]], jobs=1)\n'
                 'after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n'
                 'print(record[6], after - before)\n')
        rc, out, err = support.run_python(child, args=[path])
        self.assertEqual(rc, 0, err)
        image, grown_kb = out.split()
        # Black: decoded, and never held whole.
        self.assertEqual(image, str(ONE_GRAY))
        self.assertLess(int(grown_kb), 32 * 1024)


def find_program(name):
    for folder in os.environ.get('PATH', '').split(os.pathsep):
        path = os.path.join(folder, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


class ClusterPageTest(NearTest):
    """check_splits.py --details and --html: every cluster and member shown,
    the names escaped, the page bounded, and the page as Chromium sees it."""

    def setUp(self):
        super(NearTest, self).setUp()
        self.maker = support.image_maker(self)
        sys.path.insert(0, os.path.join(support.ROOT, 'tools'))
        import check_splits
        self.check_splits = check_splits

    def test_every_cluster_is_shown_with_its_members_distances_and_splits(self):
        data_dir = os.path.join(self.tmp, 'data')
        images = os.path.join(data_dir, 'dataset', 'JPEGImages')
        os.makedirs(images)
        expected = []
        for seed in range(1, 5):
            expected.append(sorted(self.copies_of(images, seed, prefix='p%d <b>&amp;' % seed)))
        for seed in range(20, 30):
            self.picture(images, 'other %d.jpg' % seed, seed)
        support.settle(images, self.tmp)
        splitmaker.make_data_files(data_dir, 0.5, 0.5, None, seed=2)
        page = os.path.join(self.tmp, 'page.html')
        with support.captured_stdout() as out:
            rc = self.check_splits.main([data_dir, '--duplicates', 'near', '--details',
                                         '--html', page])
        lines = out.getvalue().splitlines()
        self.assertEqual(rc, 1)  # the clusters stand in several splits
        where = {}
        for split in ('train', 'val', 'test'):
            for line in read(os.path.join(data_dir, 'ImageSets', 'Main',
                                          split + '.txt')).decode().splitlines():
                where[line] = split
        clusters, crossing = [], []
        for line in lines:
            if line.startswith('cluster '):
                clusters.append([])
                crossing.append(line.endswith('(crosses splits)'))
            elif '\t' in line:
                distance, match, split, name = line.split('\t', 3)
                self.assertEqual(split, where[os.path.splitext(name)[0]], line)
                self.assertEqual(match == 'centre', not clusters[-1], line)
                self.assertLessEqual(int(distance), 12 if match != 'centre' else 0, line)
                clusters[-1].append(name)
        self.assertEqual(sorted(map(sorted, clusters)), sorted(expected))
        self.assertEqual(crossing, sorted(crossing, reverse=True))
        # The page: every cluster and member, the names escaped.
        html = read(page).decode('utf-8')
        self.assertEqual(html.count('<section class="cluster'), len(expected))
        self.assertEqual(html.count('<figure class="member"'), sum(map(len, expected)))
        self.assertNotIn('<b>', html)
        self.assertIn('p1 &lt;b&gt;&amp;amp;', html)
        chromium = find_program('chromium')
        if chromium is None:
            self.skipTest('no chromium: the page is not opened')
        # Chromium's profile and caches go to the test's own folder; the
        # sanitizer the module's tests may preload is not Chromium's; and a
        # browser that hangs is stopped.
        env = dict((k, v) for k, v in os.environ.items()
                   if k not in ('LD_PRELOAD', 'ASAN_OPTIONS'))
        env['HOME'] = self.tmp
        common = ['timeout', '120', chromium, '--headless', '--no-sandbox', '--disable-gpu',
                  '--user-data-dir=' + os.path.join(self.tmp, 'profile')]
        dom = subprocess.check_output(common + ['--dump-dom', 'file://' + page], env=env,
                                      stderr=open(os.devnull, 'wb')).decode('utf-8')
        self.assertEqual(dom.count('<section class="cluster'), len(expected))
        self.assertEqual(dom.count('<figure class="member"'), sum(map(len, expected)))
        # Small pictures where PIL is there, else a word for each.
        try:
            import PIL  # noqa: F401
            shown = sum(map(len, expected))
        except ImportError:
            shown = 0
        self.assertEqual(dom.count('<img alt="" src="data:image/jpeg;base64,'), shown)
        self.assertEqual(dom.count('no preview'), sum(map(len, expected)) - shown)
        for names in expected:
            for name in names:
                self.assertIn(name.replace('&', '&amp;').replace('<', '&lt;').replace('>', '&gt;'),
                              dom)
        # A screenshot for a person to look at: where the build keeps such
        # things, or in the test's own folder.
        kept = os.environ.get('SPLITMAKER_KEPT_DIR') or self.tmp
        if not os.path.isdir(kept):
            os.makedirs(kept)
        shot = os.path.join(kept, 'near-clusters-py%d%s.png' % (
            sys.version_info[0], '-debug' if hasattr(sys, 'gettotalrefcount') else ''))
        subprocess.check_call(common + ['--screenshot=' + shot, '--window-size=1200,1600',
                                        'file://' + page], env=env,
                              stdout=open(os.devnull, 'wb'), stderr=open(os.devnull, 'wb'))
        self.assertEqual(read(shot)[:8], b'\x89PNG\r\n\x1a\n')

    def test_the_page_is_bounded(self):
        # 250 clusters of 30 pictures that are not there: 200 clusters of 24
        # shown, each saying how many more it holds, and a count of the rest.
        detailed = [([('c%03d m%02d.jpg' % (c, m), m % 3, 'mirrored', 'train')
                      for m in range(30)], set(['train'])) for c in range(250)]
        html = self.check_splits.html_page(self.tmp, detailed)
        self.assertEqual(html.count('<section class="cluster'), 200)
        self.assertEqual(html.count('<figure class="member"'), 200 * 24)
        self.assertEqual(html.count('and 6 more images'), 200)
        self.assertIn('and 50 more clusters', html)
        self.assertEqual(html.count('no preview'), 200 * 24)


CHANGING_CHILD = r'''
from __future__ import print_function
import ctypes, os, signal, sys
import data.splitmaker as splitmaker
shim = ctypes.CDLL(os.environ['SPLITMAKER_CALL_SHIM'])
signal.signal(signal.SIGUSR1, lambda signum, frame: shim.shim_release_reads())
# The scan's first read of a file says "held" here and waits until the
# parent has changed the files and signals.
shim.shim_hold_next_read(1)
splitmaker.make_data_files(sys.argv[1], 0.6, 0.5, None, duplicates='near', jobs=1)
'''


def riff_webp(chunk, payload):
    """A WebP file of one chunk."""
    body = chunk + struct.pack('<I', len(payload)) + payload + (b'\0' if len(payload) % 2 else b'')
    return b'RIFF' + struct.pack('<I', 4 + len(body)) + b'WEBP' + body


class WebpTest(NearTest):
    """WebP pictures, lossy, lossless and animated, hashed as JPEG ones are,
    within the same bounds."""

    def setUp(self):
        super(WebpTest, self).setUp()
        probe = os.path.join(self.tmp, 'probe.webp')
        try:
            with open(os.devnull, 'w') as quiet:
                subprocess.check_call([self.maker, probe, '1', '40', '30', 'webp', '80', '0'],
                                      stderr=quiet)
        except subprocess.CalledProcessError:
            self.skipTest('the picture maker writes no WebP')
        support.settle(self.tmp, self.tmp)
        decoded = splitmaker.hash_images([probe])[0][6] is not None
        os.remove(probe)
        if not decoded:
            self.skipTest('this build decodes no WebP')

    def test_webp_copies_join_as_jpeg_ones(self):
        expected = []
        for seed in range(3):
            names = []
            for name, width, height, format, quality in [
                    ('a.jpg', 320, 240, 'jpg', 90), ('b.webp', 320, 240, 'webp', 80),
                    ('c.webp', 320, 240, 'webp', 40), ('d.webp', 320, 240, 'webp-lossless', 0),
                    ('e.webp', 640, 480, 'webp', 75), ('f.webp', 200, 150, 'webp', 90)]:
                names.append('p%d_%s' % (seed, name))
                self.picture(self.tmp, names[-1], seed, width, height, format, quality)
            expected.append(sorted(names))
        for seed in range(20, 28):
            self.picture(self.tmp, 'other%d.webp' % seed, seed, 320, 240, 'webp', 80)
        found = splitmaker.find_duplicates(self.tmp, near=True)
        self.assertEqual(sorted(map(sorted, found)), sorted(expected))
        support.settle(self.tmp, self.tmp)
        records = splitmaker.hash_images([os.path.join(self.tmp, n) for n in expected[0]])
        self.assertEqual([bin(r[6]).count('1') for r in records], [32] * len(records))

    def test_webp_that_claims_too_much_or_is_cut_is_not_decodable(self):
        self.picture(self.tmp, 'whole.webp', 5, 320, 240, 'webp', 80)
        whole = read(os.path.join(self.tmp, 'whole.webp'))
        # A lossless stream of 16384 x 16384 pixels, four bytes each: over
        # the bound of a picture held whole.
        size_bits = 16383 | (16383 << 14)
        lossless = riff_webp(b'VP8L', b'\x2f' + struct.pack('<I', size_bits) + b'\0' * 64)
        # A lossy key frame that claims 16383 x 16383 with ten bytes of data.
        tag = (0 | (1 << 4) | (10 << 5))
        lossy = riff_webp(b'VP8 ', struct.pack('<I', tag)[:3] + b'\x9d\x01\x2a' +
                          struct.pack('<HH', 16383, 16383) + b'\0' * 10)
        files = {'lossless claims.webp': lossless, 'lossy claims.webp': lossy,
                 'cut.webp': whole[:len(whole) // 2], 'header only.webp': whole[:30],
                 'riff only.webp': b'RIFF\x04\0\0\0WEBP', 'not vp8.webp': riff_webp(b'ABCD', b'x')}
        for name, content in files.items():
            write(os.path.join(self.tmp, name), content)
        support.settle(self.tmp, self.tmp)
        child = ('from __future__ import print_function\n'
                 'import os, resource, sys, time\n'
                 'import data.splitmaker as m\n'
                 'started = time.time()\n'
                 'records = m.hash_images(sys.argv[2:], jobs=2)\n'
                 'print(time.time() - started)\n'
                 'print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n'
                 'print(" ".join(str(r[6]) for r in records))\n')
        names = sorted(files)
        rc, out, err = support.run_python(child, args=[self.tmp] +
                                          [os.path.join(self.tmp, n) for n in names])
        self.assertEqual(rc, 0, err)
        seconds, peak_kib, hashes = out.splitlines()
        self.assertEqual(hashes.split(), ['None'] * len(names))
        self.assertLess(float(seconds), 5)
        # The interpreter and the module, and under AddressSanitizer its
        # shadow and the quarantine of freed memory.
        bound = (800 << 10) if 'asan' in os.environ.get('LD_PRELOAD', '') else (200 << 10)
        self.assertLess(int(peak_kib), bound)
        # A lossless picture of one gray, a few hundred bytes: of 4000 x 4000
        # pixels it is held whole and decoded, of 4200 x 4200 (over 2^24) it
        # is not decodable.
        self.picture(self.tmp, 'held.webp', 'flat-128', 4000, 4000, 'webp-lossless', 0)
        self.picture(self.tmp, 'too many.webp', 'flat-128', 4200, 4200, 'webp-lossless', 0)
        support.settle(self.tmp, self.tmp)
        held, too_many = splitmaker.hash_images([os.path.join(self.tmp, 'held.webp'),
                                                 os.path.join(self.tmp, 'too many.webp')])
        self.assertEqual((held[6], too_many[6]), (ONE_GRAY, None))
        whole_record = splitmaker.hash_images([os.path.join(self.tmp, 'whole.webp')])[0]
        self.assertIsInstance(whole_record[6], int if support.PY3 else (int, long))  # noqa: F821

    def test_an_animation_is_hashed_by_its_first_frame(self):
        try:
            from PIL import Image, features
        except ImportError:
            self.skipTest('no PIL')
        if not features.check('webp_anim'):
            self.skipTest('PIL writes no animated WebP')
        self.picture(self.tmp, 'still.jpg', 8, 320, 240, 'jpg', 90)
        self.picture(self.tmp, 'later.jpg', 9, 320, 240, 'jpg', 90)
        first = Image.open(os.path.join(self.tmp, 'still.jpg')).convert('RGB')
        later = Image.open(os.path.join(self.tmp, 'later.jpg')).convert('RGB')
        first.save(os.path.join(self.tmp, 'moving.webp'), save_all=True,
                   append_images=[later, later], duration=80, quality=85)
        found = splitmaker.find_duplicates(self.tmp, near=True)
        self.assertEqual(sorted(map(sorted, found)), [['moving.webp', 'still.jpg']])


class NearSplitTest(NearTest):

    def setUp(self):
        super(NearSplitTest, self).setUp()
        self.data_dir = self.make_tree([])
        self.images = os.path.join(self.data_dir, 'dataset', 'JPEGImages')

    def split_of(self, lists, name):
        stem = os.path.splitext(name)[0]
        return [list_name for list_name, stems in lists.items()
                if list_name != 'trainval' and stem in stems]

    def test_each_cluster_lands_in_one_split_per_file_and_grouped(self):
        clusters = [self.copies_of(self.images, seed) for seed in range(3)]
        # Grouped: the copies of a picture carry other group keys, which
        # the cluster merges.
        clusters += [self.copies_of(self.images, seed, prefix='g%d' % seed) for seed in (3,)]
        for seed in range(50, 70):
            self.picture(self.images, 'single%d_a.jpg' % seed, seed)
        for split_str in (None, '_'):
            for seed in range(4):
                console = support.run_split(self.data_dir, 0.7, 0.3, split_str,
                                            duplicates='near', seed=seed)
                lists = support.lists(self.data_dir, lines=True)
                for cluster in clusters:
                    where = set(tuple(self.split_of(lists, name)) for name in cluster)
                    self.assertEqual(len(where), 1, (split_str, seed, cluster, where))
                    self.assertEqual(len(list(where)[0]), 1)
                self.assertIn('duplicates: 4 clusters join 32 images (0 exact, 32 near, '
                              '0 not decodable)', console)
                listed = read(os.path.join(support.txt_dir(self.data_dir),
                                           'duplicates.txt')).decode().split('\n\n')
                self.assertEqual(sorted(sorted(c.split()) for c in listed),
                                 sorted(map(sorted, clusters)))

    def test_the_command_line_options(self):
        self.copies_of(self.images, 4)
        self.picture(self.images, 'other.jpg', 5)
        rc, out, err = support.run_program(['--duplicates', 'near', '--max-distance', '8',
                                            '--seed', '1'], cwd=self.tmp)
        self.assertEqual(rc, 0, err)
        self.assertIn('duplicates: 1 clusters join 8 images (0 exact, 8 near, 0 not decodable)',
                      out)
        rc, out, err = support.run_program(['--duplicates', 'near', '--max-distance', '40'],
                                           cwd=self.tmp)
        self.assertEqual(rc, 1)
        self.assertIn('max_distance must be between 0 and 32', err)

    def test_the_report_counts_exact_near_and_not_decodable(self):
        self.copies_of(self.images, 7)
        write(os.path.join(self.images, 'p7_copy.jpg'), read(os.path.join(self.images,
                                                                          'p7_o.jpg')))
        write(os.path.join(self.images, 'broken.jpg'), b'\xff\xd8\xff broken')
        write(os.path.join(self.images, 'broken too.png'), b'\x89PNG\r\n\x1a\n')
        console = support.run_split(self.data_dir, 0.7, 0.3, None, duplicates='near')
        line = 'duplicates: 1 clusters join 9 images (2 exact, 7 near, 2 not decodable)'
        self.assertIn(line, console)
        self.assertIn(line + '\n', read(os.path.join(support.txt_dir(self.data_dir),
                                                     'info.txt')).decode())
        # The audit of the split accepts it.
        proc = subprocess.Popen([sys.executable, os.path.join(support.ROOT, 'tools',
                                                              'check_splits.py'), self.data_dir],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate()
        self.assertEqual(proc.returncode, 0, out + err)
        # The next run takes what it knows from the cache, and says the same,
        # the files that do not decode among it.
        support.settle(self.images, self.tmp)
        support.run_split(self.data_dir, 0.7, 0.3, None, duplicates='near')
        self.assertIn(line, support.run_split(self.data_dir, 0.7, 0.3, None, duplicates='near'))

    def test_at_a_distance_of_0_one_picture_in_other_bytes_is_near(self):
        self.picture(self.images, 'p.jpg', 3)
        # The same picture, with a byte after its end: other bytes, the
        # same hash.
        write(os.path.join(self.images, 'p again.jpg'),
              read(os.path.join(self.images, 'p.jpg')) + b'\0')
        self.picture(self.images, 'other.jpg', 4)
        console = support.run_split(self.data_dir, 0.7, 0.3, None, duplicates='near',
                                    max_distance=0)
        self.assertIn('duplicates: 1 clusters join 2 images (0 exact, 2 near, 0 not decodable)',
                      console)

    def test_an_extended_split_puts_a_new_copy_beside_its_kept_picture(self):
        for seed in range(8):
            self.picture(self.images, 'p%d.jpg' % seed, seed)
        support.run_split(self.data_dir, 0.6, 0.5, None, duplicates='near', seed=3, sort=True)
        kept = support.lists(self.data_dir, lines=True)
        # In the sorted listing, a copy named 'a...' comes before its kept
        # picture, one named 'q...' after it: the first of its cluster, or
        # not, it joins the kept picture's split.
        for seed in range(8):
            self.picture(self.images, 'a%d new copy.jpg' % seed, seed, 200, 150, 'jpg', 60)
            self.picture(self.images, 'q%d new copy.jpg' % seed, seed, 160, 120, 'jpg', 70)
        support.run_split(self.data_dir, 0.6, 0.5, None, duplicates='near', extend=True,
                          sort=True)
        extended = support.lists(self.data_dir, lines=True)
        for seed in range(8):
            for copy in ('a%d new copy.jpg', 'q%d new copy.jpg'):
                self.assertEqual(self.split_of(extended, copy % seed),
                                 self.split_of(kept, 'p%d.jpg' % seed), copy % seed)

    def test_a_truncated_png_read_after_its_whole_copy_is_not_decodable(self):
        # One thread reads the whole copy, then the cut one into the same
        # buffer, which still holds the whole copy's end there: the cut file
        # is not decodable all the same.
        self.picture(self.images, 'first.png', 5, format='png')
        whole = read(os.path.join(self.images, 'first.png'))
        write(os.path.join(self.images, 'second.png'), whole[:len(whole) // 2])
        listed = os.listdir(self.images)
        if listed.index('first.png') > listed.index('second.png'):
            # The listing's first is read first: it takes the whole bytes.
            write(os.path.join(self.images, 'second.png'), whole)
            write(os.path.join(self.images, 'first.png'), whole[:len(whole) // 2])
        self.picture(self.images, 'third.jpg', 6)
        console = support.run_split(self.data_dir, 0.6, 0.5, None, duplicates='near', jobs=1)
        self.assertIn('(0 exact, 0 near, 1 not decodable)', console)

    def test_a_file_that_changes_while_it_is_hashed_never_joins(self):
        shim = support.call_shim(self, alone=True)
        self.picture(self.images, 'a.jpg', 1)
        self.picture(self.images, 'b.jpg', 1, quality=70)
        child = support.start_held_child(self, shim, CHANGING_CHILD, [self.data_dir])
        for name in ('a.jpg', 'b.jpg'):
            with open(os.path.join(self.images, name), 'ab') as f:
                f.write(b'more')
        child.send_signal(signal.SIGUSR1)
        out, err = child.communicate()
        self.assertEqual(child.returncode, 0, err)
        self.assertIn(b'duplicates: 0 clusters join 0 images', out)
        self.assertIn(b'2 changed while read', out)

    def test_the_audit_names_near_duplicates_on_both_sides(self):
        for seed in range(10):
            self.picture(self.images, 'p%d.jpg' % seed, seed)
        support.run_split(self.data_dir, 0.6, 0.5, None, seed=2)
        lists = support.lists(self.data_dir, lines=True)
        train, test = lists['train'][0], lists['test'][0]
        # A smaller copy of a train picture under a test picture's name.
        self.picture(self.images, test + '.jpg', int(train[1:]), 200, 150, 'jpg', 70)

        def audit(*options):
            proc = subprocess.Popen([sys.executable, os.path.join(support.ROOT, 'tools',
                                                                  'check_splits.py'),
                                     self.data_dir] + list(options),
                                    env=dict(os.environ, PYTHONPATH=os.pathsep.join(
                                        [support.PACKAGE_ROOT, support.ROOT])),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            out, err = proc.communicate()
            return proc.returncode, out.decode(), err
        self.assertEqual(audit('--duplicates', 'exact')[0], 0)
        rc, out, err = audit('--duplicates', 'near')
        self.assertEqual(rc, 1, (out, err))
        listed = os.listdir(self.images)
        pair = sorted([train, test], key=lambda stem: listed.index(stem + '.jpg'))
        self.assertEqual(out.splitlines(), ['near duplicates %r, %r stand in test+train' % tuple(
            s.encode() for s in pair)])

    def images_read(self, child):
        """The images a child run opens, by name."""
        return images_opened(self, child, self.data_dir)

    def test_the_cache_and_records_made_elsewhere_spare_the_decoding(self):
        if not test_commit.have_strace():
            self.skipTest('no strace')
        for seed in range(4):
            self.picture(self.images, 'p%d.jpg' % seed, seed)
            self.picture(self.images, 'p%d small.jpg' % seed, seed, 160, 120)
        support.settle(self.images, self.tmp)
        near_run = ('import sys\nimport data.splitmaker as m\n'
                    "m.make_data_files(sys.argv[1], 0.6, 0.5, None, duplicates='near', seed=1)\n")
        exact_run = near_run.replace("'near'", "'exact'")
        # An exact run hashes no picture: the near run after it decodes all.
        self.assertEqual(self.images_read(exact_run), [])
        self.assertEqual(len(self.images_read(near_run)), 8)
        first = support.snapshot(support.txt_dir(self.data_dir))
        self.assertEqual(self.images_read(near_run), [])
        self.assertEqual(support.snapshot(support.txt_dir(self.data_dir)), first)
        # An exact run keeps what the cache knows of the pictures.
        self.assertEqual(self.images_read(exact_run), [])
        self.assertEqual(self.images_read(near_run), [])
        # Records made by hash_images, written by write_hashes: nothing is
        # decoded, and the split is the same.
        os.unlink(os.path.join(support.txt_dir(self.data_dir), '.splitmaker-hashes'))
        support.settle(self.images, self.tmp)
        paths = [os.path.join(self.images, n) for n in sorted(os.listdir(self.images))]
        records = splitmaker.hash_images(paths + [os.path.join(self.images, 'gone.jpg')])
        self.assertIsNone(records[-1])
        self.assertEqual(splitmaker.write_hashes(self.data_dir, records[:-1]), 8)
        self.assertEqual(self.images_read(near_run), [])
        self.assertEqual(support.snapshot(support.txt_dir(self.data_dir)), first)
        # A record of a name the cache holds replaces its record there.
        cache = os.path.join(support.txt_dir(self.data_dir), '.splitmaker-hashes')
        changed = records[0][:5] + (records[0][5] ^ 1, records[0][6])
        self.assertEqual(splitmaker.write_hashes(self.data_dir, [changed]), 1)
        name = binascii.hexlify(support.fs_bytes(records[0][0])).decode('ascii')
        lines = [l for l in read(cache).decode('ascii').splitlines()
                 if l.split(' ')[0] == name]
        self.assertEqual(len(lines), 1)
        self.assertEqual(int(lines[0].split(' ')[5], 16), records[0][5] ^ 1)
        self.assertEqual(len(read(cache).decode('ascii').splitlines()), 9)
        # Records of the version before (seven fields: the picture's hash
        # alone), and a cache of the version before (64-bit hashes of the
        # pictures): the hashes of the bytes stand, every picture is decoded
        # again, and the cache is written in this version, the split as it
        # was.
        for older in ('records', 'cache'):
            self.assertEqual(splitmaker.write_hashes(self.data_dir, records[:-1]), 8)
            if older == 'records':
                self.assertEqual(splitmaker.write_hashes(self.data_dir,
                                                         [r[:7] for r in records[:-1]]), 8)
            else:
                lines = read(cache).decode('ascii').splitlines()
                self.assertEqual(lines[0], 'splitmaker hashes 3')
                write(cache, ('\n'.join(['splitmaker hashes 2'] + [
                    ' '.join(l.split(' ')[:6] + ['%016x' % 0xffffffff]) for l in lines[1:]]) +
                    '\n').encode('ascii'))
            self.assertEqual(len(self.images_read(near_run)), 8, older)
            self.assertEqual(support.snapshot(support.txt_dir(self.data_dir)), first, older)
            self.assertEqual(self.images_read(near_run), [], older)

    def test_a_file_too_large_to_decode_is_read_only_where_another_shares_its_size(self):
        if not test_commit.have_strace():
            self.skipTest('no strace')
        for seed in range(3):
            self.picture(self.images, 'p%d.jpg' % seed, seed)
        large = (1 << 28) + 1  # past the bound on a decoded file

        def sparse(name, size):
            with open(os.path.join(self.images, name), 'wb') as f:
                f.truncate(size)
        sparse('large.jpg', large)
        sparse('terabyte.jpg', 1 << 40)
        support.settle(self.images, self.tmp)
        near_run = ('import sys\nimport data.splitmaker as m\n'
                    "m.make_data_files(sys.argv[1], 0.6, 0.5, None, duplicates='near', seed=1)\n")
        # Sizes of their own: never opened, and counted not decodable.
        self.assertEqual(self.images_read(near_run), ['p0.jpg', 'p1.jpg', 'p2.jpg'])
        info = read(os.path.join(support.txt_dir(self.data_dir), 'info.txt')).decode()
        self.assertIn('2 not decodable', info)
        # A file of the same size appears: both are read for their bytes
        # (hashed, then compared), and join as the copies they are.
        sparse('large copy.jpg', large)
        support.settle(self.images, self.tmp)
        self.assertEqual(sorted(set(self.images_read(near_run))), ['large copy.jpg', 'large.jpg'])
        self.assertEqual(sorted(read(os.path.join(support.txt_dir(self.data_dir),
                                                  'duplicates.txt')).decode().splitlines()),
                         ['large copy.jpg', 'large.jpg'])
        # hash_images sees only its share of the files: a record of a file
        # too large to decode says it has no hash of its bytes, and
        # write_hashes takes it.
        os.unlink(os.path.join(support.txt_dir(self.data_dir), '.splitmaker-hashes'))
        hash_child = ('import os, sys\nimport data.splitmaker as m\n'
                      "images = os.path.join(sys.argv[1], 'dataset', 'JPEGImages')\n"
                      "paths = [os.path.join(images, n) for n in ('terabyte.jpg', 'p0.jpg')]\n"
                      'records = m.hash_images(paths)\n'
                      'assert records[0][5:] == (None, None, None), records\n'
                      'assert records[1][5] is not None and records[1][6] is not None, records\n'
                      'assert m.write_hashes(sys.argv[1], records) == 2\n')
        self.assertEqual(self.images_read(hash_child), ['p0.jpg'])

    def test_records_that_are_not_records_are_refused_and_nothing_is_written(self):
        self.picture(self.images, 'p.jpg', 1)
        support.settle(self.images, self.tmp)
        record = splitmaker.hash_images([os.path.join(self.images, 'p.jpg')])[0]
        out = support.txt_dir(self.data_dir)
        for bad in [record[:6], record + (1,), ('a/b.jpg',) + record[1:], ('',) + record[1:],
                    (record[0], -1) + record[2:], record[:6] + ('round',),
                    record[:6] + (2 ** 64,), (record[0], 1.5) + record[2:], 'p.jpg', None,
                    # A signature cut short, of another version, not bytes,
                    # not the picture's hash's, or beside no picture.
                    record[:7] + (record[7][:-1],), record[:7] + (b'\x02' + record[7][1:],),
                    record[:7] + (u'signature',), record[:6] + (record[6] ^ 3, record[7]),
                    record[:6] + (None, record[7]), record[:6] + ('flat', record[7])]:
            self.assertRaises(ValueError, splitmaker.write_hashes, self.data_dir, [bad])
            self.assertFalse(os.path.exists(out), bad)
        self.assertRaises(TypeError, splitmaker.hash_images, [1])
        self.assertRaises(TypeError, splitmaker.hash_images, None)
        self.assertRaises(ValueError, splitmaker.hash_images, [os.path.join(self.tmp, '')])


class WithoutImagesTest(support.TempDirTest):
    """A build without libjpeg and libpng: exact duplicates are found, near
    ones refused with a clear error, before anything is touched."""

    def test_near_duplicates_are_refused_and_exact_ones_found(self):
        data_dir = self.make_tree(['a.jpg', 'b.jpg', 'c.jpg'])
        images = os.path.join(data_dir, 'dataset', 'JPEGImages')
        write(os.path.join(images, 'a.jpg'), b'same')
        write(os.path.join(images, 'b.jpg'), b'same')
        # The build says whether it decodes; the module must refuse exactly
        # when it does not.
        built_with_images = os.environ.get('SPLITMAKER_BUILT_WITH_IMAGES')
        if built_with_images is None:
            self.skipTest('the build does not say whether it decodes images')
        if built_with_images == '1':
            splitmaker.hash_images([os.path.join(images, 'a.jpg')])
            self.skipTest('this build decodes images')
        with self.assertRaises(RuntimeError) as caught:
            splitmaker.hash_images([os.path.join(images, 'a.jpg')])
        self.assertIn('built without libjpeg and libpng', str(caught.exception))
        for call in (lambda: splitmaker.find_duplicates(images, near=True),
                     lambda: splitmaker.make_data_files(data_dir, 0.6, 0.5, None,
                                                        duplicates='near')):
            with self.assertRaises(RuntimeError) as caught:
                call()
            self.assertIn('built without libjpeg and libpng', str(caught.exception))
        self.assertFalse(os.path.exists(support.txt_dir(data_dir)))
        self.assertEqual(splitmaker.find_duplicates(images), [['a.jpg', 'b.jpg']] if
                         os.listdir(images).index('a.jpg') < os.listdir(images).index('b.jpg')
                         else [['b.jpg', 'a.jpg']])


if __name__ == '__main__':
    import unittest
    unittest.main()
