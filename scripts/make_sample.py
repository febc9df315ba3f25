"""Writes the bundled sample in data/dataset: 36 small pictures of 12 scenes
(three views each: left, right, top) drawn by the suite's picture maker, a
byte-identical copy, three near copies (smaller, as PNG, brighter), and an
annotation a picture (VOC's form: one or two objects of dog, cat or bird).
The only writer of the sample; no test writes it.

    python3 scripts/make_sample.py [--maker build/tests/image_maker]
"""
from __future__ import print_function

import argparse
import os
import shutil
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLASSES = ['dog', 'cat', 'bird']


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--maker', default=os.path.join(ROOT, 'build', 'tests', 'image_maker'))
    options = parser.parse_args()
    dataset = os.path.join(ROOT, 'data', 'dataset')
    images = os.path.join(dataset, 'JPEGImages')
    annotations = os.path.join(dataset, 'Annotations')
    for folder in (images, annotations):
        shutil.rmtree(folder, True)
        os.makedirs(folder)

    def picture(name, seed, width=200, height=150, form='jpg', quality=85, brighten=0):
        subprocess.check_call([options.maker, os.path.join(images, name), str(seed), str(width),
                               str(height), form, str(quality), str(brighten)])

    stems = []
    for scene in range(1, 13):
        for view, side in enumerate(('left', 'right', 'top')):
            stem = 'scene%02d_%s' % (scene, side)
            picture(stem + '.jpg', 100 * scene + view)
            stems.append((stem, scene))
    shutil.copyfile(os.path.join(images, 'scene03_left.jpg'),
                    os.path.join(images, 'scene03_leftcopy.jpg'))
    stems.append(('scene03_leftcopy', 3))
    picture('scene07_topsmall.jpg', 702, 120, 90)
    picture('scene09_leftpng.png', 900, form='png')
    picture('scene11_rightbright.jpg', 1101, brighten=24)
    stems += [('scene07_topsmall', 7), ('scene09_leftpng', 9), ('scene11_rightbright', 11)]
    for stem, scene in stems:
        objects = [CLASSES[(scene - 1) // 4]] + (['bird'] if scene % 5 == 0 else [])
        with open(os.path.join(annotations, stem + '.xml'), 'w') as f:
            f.write('<annotation>\n  <filename>%s</filename>\n' % stem)
            for name in objects:
                f.write('  <object>\n    <name>%s</name>\n    <difficult>0</difficult>\n'
                        '  </object>\n' % name)
            f.write('</annotation>\n')
    size = sum(os.path.getsize(os.path.join(folder, n)) for folder in (images, annotations)
               for n in os.listdir(folder))
    print('wrote %d pictures and %d annotations, %d bytes, in %s' % (
        len(os.listdir(images)), len(os.listdir(annotations)), size, dataset))


if __name__ == '__main__':
    main()
