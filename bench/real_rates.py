"""Pictures hashed a second on one core, on real photographs: Debian's
wallpaper packages and scikit-image's samples (whatever of them is
installed), each resized to about half a megapixel and written as JPEG
(quality 90), PNG and WebP (quality 80) by PIL; the module's hash_images
with one job beside PIL: a JPEG opened with draft() to the size of the
module's thumbnail (the decoding both pay for), a PNG and a WebP decoded
whole. Best of --repeat rounds.

    /usr/bin/python3.11 bench/real_rates.py [--dir /dev/shm] [--repeat 5] [--package DIR]
"""
from __future__ import print_function

import argparse
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCES = ['/usr/share/backgrounds', '/usr/share/wallpapers']


def photographs():
    found = []
    for top in SOURCES:
        for folder, _, names in os.walk(top):
            for name in names:
                if name.lower().endswith(('.jpg', '.jpeg', '.png', '.webp')):
                    found.append(os.path.join(folder, name))
    try:
        import skimage
        samples = os.path.join(os.path.dirname(skimage.__file__), 'data')
        found += [os.path.join(samples, n) for n in sorted(os.listdir(samples))
                  if n.lower().endswith(('.jpg', '.png'))]
    except ImportError:
        pass
    return sorted(found)


def prepare(work):
    from PIL import Image
    made = {'jpg': [], 'png': [], 'webp': []}
    for i, path in enumerate(photographs()):
        try:
            picture = Image.open(path).convert('RGB')
        except Exception:
            continue
        if picture.width * picture.height < 200000:
            continue
        scale = (500000.0 / (picture.width * picture.height)) ** 0.5
        picture = picture.resize((max(1, int(picture.width * scale)),
                                  max(1, int(picture.height * scale))), Image.LANCZOS)
        for kind, options in (('jpg', {'quality': 90}), ('png', {}), ('webp', {'quality': 80})):
            out = os.path.join(work, '%03d.%s' % (i, kind))
            picture.save(out, **options)
            made[kind].append(out)
    return made


CHILD = r'''
import sys, time
sys.path.insert(0, sys.argv[1])
import data.splitmaker as m
from PIL import Image
kind, repeat, paths = sys.argv[2], int(sys.argv[3]), sys.argv[4:]
def pil():
    for p in paths:
        picture = Image.open(p)
        if kind == 'jpg':
            picture.draft('L', (32, 32))
        picture.load()
best = {}
for name, run in (('module', lambda: m.hash_images(paths, jobs=1)), ('PIL', pil)):
    b = 1e9
    for _ in range(repeat):
        t = time.time(); run(); b = min(b, time.time() - t)
    best[name] = len(paths) / b
print('%.0f %.0f' % (best['module'], best['PIL']))
'''


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--dir', default='/dev/shm')
    parser.add_argument('--repeat', type=int, default=5)
    parser.add_argument('--package', default=ROOT)
    options = parser.parse_args()
    work = os.path.join(options.dir, 'splitmaker-real-rates')
    if not os.path.isdir(work):
        os.makedirs(work)
    made = prepare(work)
    print('%d photographs of about 0.5 MP; pictures a second on one core, best of %d' % (
        len(made['jpg']), options.repeat))
    print('%-6s %10s %10s %8s' % ('format', 'module', 'PIL', 'ratio'))
    for kind in ('jpg', 'png', 'webp'):
        out = subprocess.check_output([sys.executable, '-c', CHILD, options.package, kind,
                                       str(options.repeat)] + made[kind] * 4)
        module, pil = (float(x) for x in out.split())
        print('%-6s %10.0f %10.0f %8.2f' % (kind, module, pil, module / pil))


if __name__ == '__main__':
    main()
