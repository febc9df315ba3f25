"""A plain Python rendering of a split run that reads labels: the units
(per-file names, key groups, merged by clusters of duplicates), their
labels from the annotations, the stratified assignment of
tests/reference_stratify.py seeded as the module seeds it, and the lists,
classes.txt and per-class lists that come out, for the module to match
name for name.

Also the generated corpora the tests and the benchmark share: VOC-like
class frequencies with classes that come together, a long tail, and groups
of views that share labels."""
from __future__ import print_function

import os
import random
import sys
import xml.parsers.expat

from tests import reference_split
from tests import reference_stratify

PY3 = sys.version_info[0] >= 3
SPLITS = ('train', 'val', 'test')

# VOC 2007 trainval's images per class (of 5,011), in its class order.
VOC_CLASSES = [
    ('aeroplane', 238), ('bicycle', 243), ('bird', 330), ('boat', 181), ('bottle', 244),
    ('bus', 186), ('car', 713), ('cat', 337), ('chair', 445), ('cow', 141),
    ('diningtable', 200), ('dog', 421), ('horse', 287), ('motorbike', 245),
    ('person', 2008), ('pottedplant', 245), ('sheep', 96), ('sofa', 229), ('train', 261),
    ('tvmonitor', 256)]
# Classes that come together in VOC's pictures: with the first, the second
# often appears.
VOC_TOGETHER = [('bicycle', 'person'), ('motorbike', 'person'), ('horse', 'person'),
                ('diningtable', 'chair'), ('sofa', 'chair'), ('chair', 'person'),
                ('bottle', 'person'), ('boat', 'person'), ('tvmonitor', 'chair')]


def annotation_xml(objects):
    """An annotation in VOC's form: objects as (class, difficult)."""
    parts = ['<annotation>\n\t<folder>VOC2007</folder>\n']
    for name, difficult in objects:
        parts.append('\t<object>\n\t\t<name>%s</name>\n\t\t<pose>Unspecified</pose>\n'
                     '\t\t<difficult>%d</difficult>\n\t\t<bndbox><xmin>1</xmin><ymin>1</ymin>'
                     '<xmax>9</xmax><ymax>9</ymax></bndbox>\n\t</object>\n'
                     % (name, 1 if difficult else 0))
    parts.append('</annotation>\n')
    return ''.join(parts).encode('utf-8')


def voc_objects(draw, classes=VOC_CLASSES, together=VOC_TOGETHER):
    """One picture's objects at VOC's class frequencies: each class with its
    share of pictures, a class that comes with another more often beside
    it, one to three objects of a class, about one in ten difficult."""
    total = float(sum(n for _, n in VOC_CLASSES))
    present = set()
    for name, n in classes:
        if draw.random() < 1.4 * n / total:
            present.add(name)
    for first, second in together:
        if first in present and draw.random() < 0.6:
            present.add(second)
    if not present:
        present.add(draw.choice(classes)[0])
    objects = []
    for name in sorted(present):
        for _ in range(draw.randint(1, 3)):
            objects.append((name, draw.random() < 0.1))
    return objects


def long_tail_objects(draw, num_classes=1203):
    """One picture's objects from a long tail of classes (a few frequent,
    most rare), one to eight classes a picture."""
    weights = long_tail_objects.cache.get(num_classes)
    if weights is None:
        total, cumulative = 0.0, []
        for c in range(num_classes):
            total += 1.0 / (c + 1) ** 1.1
            cumulative.append(total)
        weights = long_tail_objects.cache[num_classes] = cumulative
    import bisect
    count = min(1 + int(draw.expovariate(0.5)), 8)
    chosen = set()
    for _ in range(count):
        chosen.add(min(bisect.bisect(weights, draw.random() * weights[-1]), num_classes - 1))
    return [('c%04d' % c, draw.random() < 0.05) for c in sorted(chosen)]


long_tail_objects.cache = {}


def write_corpus(data_dir, pictures, missing=(), content=None):
    """Image files `name.jpg` and their annotations for `pictures`
    ({stem: objects}); the stems in `missing` get no annotation. An image
    holds `content[stem]` where given, else nothing."""
    images = os.path.join(data_dir, 'dataset', 'JPEGImages')
    notes = os.path.join(data_dir, 'dataset', 'Annotations')
    for d in (images, notes):
        if not os.path.isdir(d):
            os.makedirs(d)
    for stem, objects in pictures.items():
        with open(os.path.join(images, stem + '.jpg'), 'wb') as f:
            f.write((content or {}).get(stem, b''))
        if stem in missing:
            continue
        with open(os.path.join(notes, stem + '.xml'), 'wb') as f:
            f.write(annotation_xml(objects))


def grouped_pictures(draw, groups, objects_of, views=(1, 6)):
    """Groups of views (`g00012_3`) that share their group's classes, each
    view holding some of them."""
    pictures = {}
    for g in range(groups):
        shared = objects_of(draw)
        for v in range(draw.randint(*views)):
            kept = [o for o in shared if draw.random() < 0.8] or shared[:1]
            pictures['g%05d_%d' % (g, v)] = kept
    return pictures


def read_labels(path):
    """{class: 1 or 0} of the annotation at `path` (1: a non-difficult
    object), or None where there is none."""
    try:
        with open(path, 'rb') as f:
            content = f.read()
    except IOError:
        return None
    labels, state = {}, {'depth': 0, 'field': None, 'text': [], 'object': None}
    parser = xml.parsers.expat.ParserCreate()

    def start(name, attributes):
        state['depth'] += 1
        if state['depth'] == 2 and name == 'object':
            state['object'] = [None, False]
        elif state['depth'] == 3 and state['object'] is not None and name in ('name',
                                                                              'difficult'):
            state['field'], state['text'] = name, []

    def end(name):
        if state['depth'] == 3 and state['field']:
            text = ''.join(state['text']).strip()
            if state['field'] == 'name':
                state['object'][0] = text
            else:
                state['object'][1] = text == '1'
            state['field'] = None
        elif state['depth'] == 2 and state['object'] is not None:
            name, difficult = state['object']
            labels[name] = max(labels.get(name, 0), 0 if difficult else 1)
            state['object'] = None
        state['depth'] -= 1

    def text(data):
        if state['field']:
            state['text'].append(data)
    parser.StartElementHandler = start
    parser.EndElementHandler = end
    parser.CharacterDataHandler = text
    parser.Parse(content, True)
    return labels


def stem(name):
    return os.path.splitext(name)[0]


def labelled_run(data_dir, train_percent, val_percent, split_str, seed, sort=False,
                 stratify=True, clusters=None, kept=None):
    """The lists, classes.txt and per-class lists ({file name: text}) of a
    run with labels: `clusters` the duplicates' clusters (lists of names),
    `kept` an extended run's kept split ({stem: 'train' / 'val' / 'test'}).
    Without `stratify` the split is read back from the lists the module
    wrote, and only what follows from it is rendered."""
    names = list(os.listdir(os.path.join(data_dir, 'dataset', 'JPEGImages')))
    if sort:
        names.sort()
    notes = os.path.join(data_dir, 'dataset', 'Annotations')
    if not os.path.isdir(notes):
        notes = os.path.join(data_dir, 'Annotations')
    labels = [read_labels(os.path.join(notes, stem(f) + '.xml')) or {} for f in names]
    class_names = sorted(set(c for l in labels for c in l))
    class_id = dict((c, i) for i, c in enumerate(class_names))

    # The units: keys in the order they are sampled from, and each name's.
    place = dict((f, i) for i, f in enumerate(names))
    if split_str is None:
        first = dict((f, f) for f in names)
        for cluster in clusters or ():
            ordered = sorted(cluster, key=place.get)
            for f in ordered:
                first[f] = ordered[0]
        keys = [first[f] for f in names]
        unit_keys = [f for f in names if first[f] == f]
    else:
        keys = [f.split(split_str)[0] for f in names]
        unit_keys = sorted(set(keys)) if sort else reference_split.unique_keys(keys)
        if clusters:
            ordered = sorted((sorted(c, key=place.get) for c in clusters),
                             key=lambda c: place[c[0]])
            representative = reference_split.merged_keys(unit_keys, keys, names, ordered)
            keys = [representative[k] for k in keys]
            unit_keys = [k for k in unit_keys if representative[k] == k]
    unit_of_key = dict((k, u) for u, k in enumerate(unit_keys))
    unit_of_name = [unit_of_key[k] for k in keys]

    if stratify:
        counts = [{} for _ in unit_keys]
        for i, l in enumerate(labels):
            for c, value in l.items():
                if value == 1:
                    u = counts[unit_of_name[i]]
                    u[class_id[c]] = u.get(class_id[c], 0) + 1
        units = [sorted(u.items()) for u in counts]
        fixed = None
        num_units = len(unit_keys)
        train_val = int(num_units * train_percent)
        val = int(train_val * val_percent)
        if kept is not None:
            fixed = [-1] * num_units
            for i, f in enumerate(names):
                if stem(f) in kept:
                    fixed[unit_of_name[i]] = SPLITS.index(kept[stem(f)])
            kept_train_val = sum(1 for s in fixed if s in (0, 1))
            kept_val = sum(1 for s in fixed if s == 1)
            num_new = sum(1 for s in fixed if s < 0)
            train_val, val = (min(max(train_val - kept_train_val, 0), num_new),
                              min(max(val - kept_val, 0), min(max(train_val - kept_train_val, 0),
                                                              num_new)))
        else:
            num_new = num_units
        random.seed(seed)
        generator_seed = random.getrandbits(64)
        images = [0] * len(unit_keys)
        for u in unit_of_name:
            images[u] += 1
        split = reference_stratify.stratify(units, (train_val - val, val, num_new - train_val),
                                            fixed, generator_seed, images=images)
        split_of_name = [split[u] for u in unit_of_name]
    else:
        written = {}
        for s in SPLITS:
            path = os.path.join(data_dir, 'ImageSets', 'Main', s + '.txt')
            with open(path) as f:
                for line in f.read().split('\n'):
                    written[line] = SPLITS.index(s)
        split_of_name = [written[stem(f)] for f in names]

    # The walk: per-file the names in order; grouped the units in key order,
    # each one's names in order.
    if split_str is None:
        walk = list(range(len(names)))
    else:
        members = [[] for _ in unit_keys]
        for i in range(len(names)):
            members[unit_of_name[i]].append(i)
        walk = [i for m in members for i in m]
    out = {'train': [], 'val': [], 'trainval': [], 'test': []}
    for i in walk:
        s = SPLITS[split_of_name[i]]
        out[s].append(stem(names[i]))
        if s != 'test':
            out['trainval'].append(stem(names[i]))
    files = dict((n + '.txt', '\n'.join(entries)) for n, entries in out.items())

    sizes = [sum(1 for i in walk if split_of_name[i] == s) for s in range(3)]
    table = ['class\ttrain\tval\ttest\ttrain share\tval share\ttest share']
    empty = []
    total = sum(sizes)
    for c in class_names:
        per_split = [0, 0, 0]
        for i in walk:
            if labels[i].get(c) == 1:
                per_split[split_of_name[i]] += 1
        images = sum(per_split)
        if images == 0:
            continue
        table.append('\t'.join([c] + [str(n) for n in per_split] +
                               ['%.3f' % (float(n) / images) for n in per_split]))
        for s in range(3):
            if per_split[s] == 0 and sizes[s] * images >= total:
                empty.append("warning: class '%s' has no image in %s" % (c, SPLITS[s]))
    files['classes.txt'] = '\n'.join(table) + '\n'
    for c in class_names:
        for list_name, members in (('train', (0,)), ('val', (1,)), ('trainval', (0, 1)),
                                   ('test', (2,))):
            lines = []
            for i in walk:
                if split_of_name[i] in members:
                    label = labels[i].get(c, -1)
                    lines.append('%s %2d\n' % (stem(names[i]), label))
            files['%s_%s.txt' % (c, list_name)] = ''.join(lines)
    encode = (lambda s: os.fsencode(s)) if PY3 else (lambda s: s)
    return dict((k, encode(v)) for k, v in files.items()), empty


def label_distribution(class_counts, sizes):
    """Sechidis' LD of a split, as tools/check_splits.py measures it."""
    total = sum(sizes)
    measures = []
    for per_split in class_counts:
        positives = sum(per_split)
        if positives == 0 or positives == total:
            continue
        whole = float(positives) / (total - positives)
        terms = [abs(float(p) / (n - p) - whole) for p, n in zip(per_split, sizes) if n > p]
        if terms:
            measures.append(sum(terms) / len(terms))
    return sum(measures) / len(measures) if measures else 0.0
