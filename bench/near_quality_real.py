"""The near join on real photographs: Debian's wallpaper packages and
scikit-image's samples (installed where they are missing and this runs as
root), the copies a dataset gathers of each made with PIL, and for each kind
of copy the share found in its original's cluster at the default distance.
Beside it, the pairs of distinct pictures whose whole hashes lie within the
distance (the candidates the confirmation must refuse) and those the join
took, and an end-to-end split of all of them with duplicates='near': the
copies left in another split than their original, and the clusters that
join distinct pictures.

The pictures: one of each wallpaper (the largest of a folder of sizes, the
light one of a light and dark pair), each resized to about half a
megapixel, and 64 tiles of the Hubble deep field, each a deep-sky picture of
its own. A few pictures are the same picture under two names in the
packages; they are listed in SAME and counted once. The distance and the
confirmation's threshold were set on the pictures of even place in this
order; --held-out judges on those of odd place alone.

    /usr/bin/python3.11 bench/near_quality_real.py [--held-out] [--dir /dev/shm]
"""
from __future__ import division, print_function

import argparse
import io
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from PIL import Image, ImageDraw, ImageEnhance  # noqa: E402

import data.splitmaker as splitmaker  # noqa: E402

PACKAGES = ['plasma-workspace-wallpapers', 'mate-backgrounds', 'gnome-backgrounds',
            'lomiri-wallpapers', 'lomiri-wallpapers-16.04', 'lomiri-wallpapers-20.04',
            'ukui-wallpapers', 'python3-skimage']
SOURCES = ['/usr/share/backgrounds', '/usr/share/wallpapers']
# The same picture under two names, or a stereo pair: counted once.
SAME = ('motorcycle_right', 'warty-final', 'Elephants_', 'Ubuntu-Mate-Warm',
        'Ubuntu-Mate-Radioactive')
DEFAULT_DISTANCE = 12


def install_missing():
    missing = [p for p in PACKAGES
               if subprocess.call(['dpkg', '-s', p], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL) != 0]
    if missing and os.geteuid() == 0:
        subprocess.call(['apt-get', 'install', '-y', '-q', '-o', 'DPkg::Lock::Timeout=600'] +
                        missing, env=dict(os.environ, DEBIAN_FRONTEND='noninteractive'))
    elif missing:
        print('not installed (run as root to install): %s' % ' '.join(missing))


def skimage_samples():
    try:
        import skimage
    except ImportError:
        return None
    return os.path.join(os.path.dirname(skimage.__file__), 'data')


def pictures():
    """(name, RGB picture) of every distinct picture found."""
    Image.MAX_IMAGE_PIXELS = None
    found = []
    for top in SOURCES:
        for folder, _, names in os.walk(top):
            found += [os.path.join(folder, n) for n in names
                      if n.lower().endswith(('.jpg', '.jpeg', '.png', '.webp'))]
    samples = skimage_samples()
    if samples:
        found += [os.path.join(samples, n) for n in os.listdir(samples)
                  if n.lower().endswith(('.jpg', '.png'))]
    best = {}
    for path in sorted(found):
        if 'screenshot' in path.lower() or any(s in path for s in SAME):
            continue
        key = path
        folder = re.match(r'(/usr/share/wallpapers/[^/]+)/', path)
        if folder:
            key = folder.group(1)
        pair = re.match(r'(.*)-[ld]\.(jpg|png|webp)$', path)
        if pair:
            key = pair.group(1)
        try:
            size = Image.open(path).size
        except Exception:
            continue
        if size[0] * size[1] >= 150000 and (key not in best or size[0] * size[1] > best[key][1]):
            best[key] = (path, size[0] * size[1])
    out = []
    for key in sorted(best):
        path = best[key][0]
        picture = Image.open(path).convert('RGB')
        scale = (500000.0 / (picture.width * picture.height)) ** 0.5
        if scale < 1:
            picture = picture.resize((int(picture.width * scale), int(picture.height * scale)),
                                     Image.LANCZOS)
        gray = picture.convert('L')
        if max(gray.getextrema()) - min(gray.getextrema()) < 8:
            continue  # no picture: one color, or transparent
        out.append((os.path.basename(os.path.dirname(path)) + '/' + os.path.basename(path),
                    picture))
    if samples and os.path.exists(os.path.join(samples, 'hubble_deep_field.jpg')):
        field = Image.open(os.path.join(samples, 'hubble_deep_field.jpg')).convert('RGB')
        for ty in range(8):
            for tx in range(8):
                tile = field.crop((tx * 125, ty * 109, tx * 125 + 125, ty * 109 + 109))
                out.append(('deep-sky %02d' % (ty * 8 + tx),
                            tile.resize((250, 218), Image.LANCZOS)))
    return out


def crop_area(picture, area, where):
    w, h = picture.size
    side = math.sqrt(area)
    cw, ch = int(round(w * side)), int(round(h * side))
    x, y = {'centre': ((w - cw) // 2, (h - ch) // 2), 'top left': (0, 0),
            'top right': (w - cw, 0), 'bottom right': (w - cw, h - ch)}[where]
    return picture.crop((x, y, x + cw, y + ch))


def watermark(picture):
    # A half-transparent white label in the lower right corner, an eighth of
    # the width and a twentieth of the height, with a line of text.
    base = picture.convert('RGBA')
    layer = Image.new('RGBA', base.size, (0, 0, 0, 0))
    draw = ImageDraw.Draw(layer)
    w, h = picture.size
    bw, bh = max(8, w // 8), max(4, h // 20)
    x0, y0 = w - bw - w // 40, h - bh - h // 40
    draw.rectangle([x0, y0, x0 + bw, y0 + bh], fill=(255, 255, 255, 128))
    draw.text((x0 + 2, y0 + 1), '(c) sample', fill=(0, 0, 0, 160))
    return Image.alpha_composite(base, layer).convert('RGB')


def letterbox(picture, share):
    w, h = picture.size
    bar = int(round(h * share))
    out = Image.new('RGB', (w, h + 2 * bar), (0, 0, 0))
    out.paste(picture, (0, bar))
    return out


def gamma(picture, g):
    return picture.point([int(255 * (i / 255.0) ** g + 0.5) for i in range(256)] * 3)


JPEG = ('jpg', {'quality': 90})
# Each kind of copy: its name, the picture it makes, its format.
KINDS = [
    ('quality 95', lambda p: p, ('jpg', {'quality': 95})),
    ('quality 50', lambda p: p, ('jpg', {'quality': 50})),
    ('quality 30', lambda p: p, ('jpg', {'quality': 30})),
    ('resized 25 %', lambda p: p.resize((max(1, p.width // 4), max(1, p.height // 4)),
                                        Image.LANCZOS), JPEG),
    ('resized 50 %', lambda p: p.resize((p.width // 2, p.height // 2), Image.LANCZOS), JPEG),
    ('resized 200 %', lambda p: p.resize((p.width * 2, p.height * 2), Image.BICUBIC), JPEG),
    ('brighter', lambda p: ImageEnhance.Brightness(p).enhance(1.3), JPEG),
    ('contrast', lambda p: ImageEnhance.Contrast(p).enhance(1.4), JPEG),
    ('gamma 0.6', lambda p: gamma(p, 0.6), JPEG),
    ('gray', lambda p: p.convert('L'), JPEG),
    ('PNG', lambda p: p, ('png', {})),
    ('WebP', lambda p: p, ('webp', {'quality': 80})),
    ('mirrored', lambda p: p.transpose(Image.FLIP_LEFT_RIGHT), JPEG),
    ('flipped', lambda p: p.transpose(Image.FLIP_TOP_BOTTOM), JPEG),
    ('turned 90', lambda p: p.transpose(Image.ROTATE_90), JPEG),
    ('turned 180', lambda p: p.transpose(Image.ROTATE_180), JPEG),
    ('turned 270', lambda p: p.transpose(Image.ROTATE_270), JPEG),
    ('crop 90 % centre', lambda p: crop_area(p, 0.9, 'centre'), JPEG),
    ('crop 90 % corner', lambda p: crop_area(p, 0.9, 'top left'), JPEG),
    ('crop 90 % corner 2', lambda p: crop_area(p, 0.9, 'bottom right'), JPEG),
    ('crop 80 % centre', lambda p: crop_area(p, 0.8, 'centre'), JPEG),
    ('crop 80 % corner', lambda p: crop_area(p, 0.8, 'top right'), JPEG),
    ('turned 3 degrees', lambda p: p.rotate(3, Image.BICUBIC), JPEG),
    ('watermark', watermark, JPEG),
    ('letterbox 5 %', lambda p: letterbox(p, 0.05), JPEG),
]


def settle(paths):
    # hash_images records only files older than the clock's tick.
    probe = paths[0] + '.probe'
    last = max(os.stat(p).st_ctime for p in paths)
    while True:
        open(probe, 'w').close()
        if os.stat(probe).st_ctime > last + 0.02:
            break
    os.unlink(probe)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--held-out', action='store_true')
    parser.add_argument('--dir', default=None)
    parser.add_argument('--no-install', action='store_true')
    options = parser.parse_args()
    if not options.no_install:
        install_missing()
    found = pictures()
    if options.held_out:
        found = found[1::2]
    work = tempfile.mkdtemp(prefix='splitmaker-real-', dir=options.dir)
    try:
        data_dir = os.path.join(work, 'data')
        images = os.path.join(data_dir, 'dataset', 'JPEGImages')
        os.makedirs(images)
        originals = {}  # file name: picture number
        copies = {}     # file name: (picture number, kind)
        for i, (name, picture) in enumerate(found):
            file_name = 'p%03d original.jpg' % i
            picture.save(os.path.join(images, file_name), quality=90)
            originals[file_name] = i
            for k, (kind, make, (extension, save)) in enumerate(KINDS):
                file_name = 'p%03d copy %02d.%s' % (i, k, extension)
                make(picture).save(os.path.join(images, file_name), **save)
                copies[file_name] = (i, kind)
        photos = sum(1 for n, _ in found if not n.startswith('deep-sky'))
        print('%d pictures (%d photographs, %d deep-sky)%s, %d copies of each' % (
            len(found), photos, len(found) - photos, ' held out' if options.held_out else '',
            len(KINDS)))

        names = sorted(os.listdir(images))
        settle([os.path.join(images, n) for n in names])
        clusters = splitmaker.find_duplicates(images, near=True)
        cluster_of = {}
        for c, members in enumerate(clusters):
            for n in members:
                cluster_of[n] = c
        print('\n%-20s %s' % ('copy', 'found at distance %d' % DEFAULT_DISTANCE))
        for kind, _, _ in KINDS:
            mine = [n for n, (i, k) in copies.items() if k == kind]
            hit = sum(1 for n in mine if n in cluster_of and
                      cluster_of.get('p%03d original.jpg' % copies[n][0]) == cluster_of[n])
            print('%-20s %6.1f %%  (%d of %d)' % (kind, 100.0 * hit / len(mine), hit, len(mine)))

        # Distinct pictures: the whole hashes within the distance, and what
        # the join took (a cluster of two originals, or of a copy and
        # another picture's original).
        records = dict((r[0], r) for r in splitmaker.hash_images(
            [os.path.join(images, n) for n in sorted(originals)]))
        hashes = [(n, records[n][6]) for n in sorted(originals) if records[n][6] is not None]
        close = sum(1 for a in range(len(hashes)) for b in range(a + 1, len(hashes))
                    if bin(hashes[a][1] ^ hashes[b][1]).count('1') <= DEFAULT_DISTANCE)
        mixed = [members for members in clusters
                 if len(set(originals.get(n, copies.get(n, (None,))[0]) for n in members)) > 1]
        print('\ndistinct pairs whose whole hashes lie within %d bits: %d of %d' % (
            DEFAULT_DISTANCE, close, len(hashes) * (len(hashes) - 1) // 2))
        print('clusters that join distinct pictures: %d' % len(mixed))
        for members in mixed[:10]:
            print('   ', ', '.join(sorted(set(found[originals.get(n, copies.get(n, (0,))[0])][0]
                                              for n in members))))

        # End to end: a split with duplicates='near'.
        child = ('import sys\nsys.path.insert(0, %r)\nimport data.splitmaker as m\n'
                 "m.make_data_files(sys.argv[1], 0.8, 0.5, '_', duplicates='near', seed=1)\n" % ROOT)
        out = subprocess.run([sys.executable, '-c', child, data_dir], capture_output=True,
                             text=True)
        if out.returncode:
            print(out.stderr)
            return
        main_dir = os.path.join(data_dir, 'ImageSets', 'Main')
        split_of = {}
        for split in ('train', 'val', 'test'):
            with open(os.path.join(main_dir, split + '.txt')) as f:
                for line in f.read().splitlines():
                    split_of[line] = split
        leaks = sum(1 for n, (i, _) in copies.items()
                    if split_of[os.path.splitext(n)[0]] !=
                    split_of['p%03d original' % i])
        print('\nend to end (duplicates=\'near\', seed 1): %d of %d copies in another split than '
              'their original; %d mixed clusters' % (leaks, len(copies), len(mixed)))
        for line in out.stdout.splitlines():
            if line.startswith(('duplicates:', 'num_')):
                print('   ', line)
    finally:
        shutil.rmtree(work, True)


if __name__ == '__main__':
    main()
