"""A plain Python rendering of the split run, in linear time: what the
module must produce, byte for byte, for the same listing and random state.

Every listed name belongs to the group of its own key, and the lists are
written only when the whole run has succeeded."""
from __future__ import print_function

import os
import random
import sys

PY3 = sys.version_info[0] >= 3


def unique_keys(keys):
    # CPython 3 randomizes string hashes per process, so its set order would
    # not repeat; there the keys keep their order of first appearance.
    if PY3:
        return list(dict.fromkeys(keys))
    return list(set(keys))


TEXT_TYPES = (str, bytes) if PY3 else (str, unicode)  # noqa: F821 - CPython 2.7


def membership(sample):
    """`x in sample`, answered by a hash set where that gives the same answer
    as the scan with equality: a sample and an item of exact text, whose
    equality agrees with its hash."""
    exact = set(sample) if all(type(x) in TEXT_TYPES for x in sample) else None
    return lambda x: x in exact if exact is not None and type(x) in TEXT_TYPES else x in sample


def merged_keys(base_names, keys, names, clusters):
    """Keys merged by clusters of duplicate names: each key's representative,
    the one of its merged keys that comes first in `base_names`."""
    rank = dict((key, i) for i, key in enumerate(base_names))
    parent = dict((key, key) for key in base_names)

    def root(key):
        while parent[key] != key:
            key = parent[key]
        return key
    key_of = dict(zip(names, keys))
    for cluster in clusters:
        for name in cluster[1:]:
            a, b = root(key_of[cluster[0]]), root(key_of[name])
            if a != b:
                a, b = (a, b) if rank[a] < rank[b] else (b, a)
                parent[b] = a
    return dict((key, root(key)) for key in base_names)


def duplicates_report(num_all, train_percent, val_percent, clusters, left_out):
    """The console lines and the info.txt line on duplicates."""
    joined = sum(len(c) for c in clusters)
    line = 'duplicates: {} clusters join {} images ({} exact, 0 near, 0 not decodable)'.format(
        len(clusters), joined, joined)
    console = [line]
    if any(left_out):
        console.append('duplicates: never joined: {} empty, {} unreadable or no regular file, '
                       '{} changed while read'.format(*left_out))
    if clusters:
        largest = max(clusters, key=len)
        console.append('duplicates: the largest cluster holds {} images, first {}'.format(
            len(largest), largest[0]))
        train_val = int(num_all * train_percent)
        targets = [('val', int(train_val * val_percent)), ('test', num_all - train_val)]
        for split, target in targets:
            if len(largest) > target:
                console.append('warning: the largest cluster of duplicates ({} images) exceeds '
                               'the {} target of {} images'.format(len(largest), split, target))
    return console, line + '\n'


def make_data_files(data_dir, train_percent, val_percent, split_str, listdir=os.listdir,
                    sort=False, clusters=None, left_out=(0, 0, 0)):
    """Returns (console lines, {file name: bytes}) without writing anything.
    `clusters`, for a run with duplicates='exact': the clusters of duplicate
    names it finds, each in the order of the walk, and `left_out` the empty,
    unread and changed files it counts."""
    console = []
    txt_dir = os.path.join(data_dir, 'ImageSets', 'Main')
    console.append('Save splits files to ' + os.path.abspath(txt_dir))
    files_all = listdir(os.path.join(data_dir, 'dataset', 'JPEGImages'))
    # The run reads its own copy of the listing, whatever the code it calls
    # does to the list that random.sample receives.
    names = tuple(files_all)
    num_all = len(files_all)
    if sort:
        # The population, the walk and the key order follow the sorted names.
        files_all = sorted(names)
        names = tuple(files_all)
    stem = lambda f: os.path.splitext(f)[0]
    out = {'train': [], 'val': [], 'trainval': [], 'test': []}

    if clusters:
        # The order of the walk: the clusters as the run finds them.
        place = dict((f, i) for i, f in enumerate(names))
        clusters = sorted((sorted(c, key=place.get) for c in clusters), key=lambda c: place[c[0]])
    if split_str is None and clusters:
        # Each cluster is one group, named by its first name; every other
        # name is a group of its own.
        first = dict((f, f) for f in names)
        for cluster in clusters:
            for f in cluster:
                first[f] = cluster[0]
        base_names = [f for f in names if first[f] == f]
        console.append('total images: {}'.format(num_all))
        console.append('base images: {}'.format(len(base_names)))
        num_train_val = int(len(base_names) * train_percent)
        num_val = int(num_train_val * val_percent)
        console.append('tran_val: {}, train: {}, val: {}, test: {}'.format(
            num_train_val, num_train_val - num_val, num_val, len(base_names) - num_train_val))
        sample_train_val = random.sample(base_names, num_train_val)
        sample_val = random.sample(sample_train_val, num_val)
        console.append('')
        in_train_val, in_val = membership(sample_train_val), membership(sample_val)
        for f in names:
            key = first[f]
            if in_train_val(key):
                out['val' if in_val(key) else 'train'].append(stem(f))
                out['trainval'].append(stem(f))
            else:
                out['test'].append(stem(f))
        counts = tuple(len(out[n]) for n in ('train', 'val', 'trainval', 'test'))
    elif split_str is None:
        num_train_val = int(num_all * train_percent)
        num_val = int(num_train_val * val_percent)
        num_train = num_train_val - num_val
        num_test = num_all - num_train_val
        sample_train_val = random.sample(files_all, num_train_val)
        sample_val = random.sample(sample_train_val, num_val)
        in_train_val, in_val = membership(sample_train_val), membership(sample_val)
        for f in names:
            name = stem(f)
            if in_train_val(f):
                out['val' if in_val(f) else 'train'].append(name)
                out['trainval'].append(name)
            else:
                out['test'].append(name)
        counts = (num_train, num_val, num_train_val, num_test)
        # A line feed follows an entry while the list's count is below its
        # target: where `in` lets more entries in than the target (names that
        # repeat), the last ones run together, as the per-file rule writes them.
        targets = dict(zip(('train', 'val', 'trainval', 'test'), counts))
        for name, entries in out.items():
            out[name] = [e + ('\n' if i < targets[name] else '')
                         for i, e in enumerate(entries, 1)]
    else:
        console.append('total images: {}'.format(num_all))
        keys = [f.split(split_str)[0] for f in names]
        base_names = sorted(set(keys)) if sort else unique_keys(keys)
        if clusters:
            # Duplicates merge the groups they touch.
            representative = merged_keys(base_names, keys, names, clusters)
            keys = [representative[key] for key in keys]
            base_names = [key for key in base_names if representative[key] == key]
        walk_order = tuple(base_names)
        num_base_all = len(base_names)
        console.append('base images: {}'.format(num_base_all))
        num_base_train_val = int(num_base_all * train_percent)
        num_base_val = int(num_base_train_val * val_percent)
        num_base_train = num_base_train_val - num_base_val
        num_base_test = num_base_all - num_base_train_val
        console.append('tran_val: {}, train: {}, val: {}, test: {}'.format(
            num_base_train_val, num_base_train, num_base_val, num_base_test))
        names_train_val = random.sample(base_names, num_base_train_val)
        names_val = random.sample(names_train_val, num_base_val)
        console.append('')
        in_train_val, in_val = membership(names_train_val), membership(names_val)
        groups = {}
        for f, key in zip(names, keys):
            groups.setdefault(key, []).append(f)
        for key in walk_order:
            if in_train_val(key):
                target = 'val' if in_val(key) else 'train'
                for f in groups[key]:
                    out[target].append(stem(f))
                    out['trainval'].append(stem(f))
            else:
                out['test'].extend(stem(f) for f in groups[key])
        counts = tuple(len(out[n]) for n in ('train', 'val', 'trainval', 'test'))

    report = ['train: {}/{}', 'val: {}/{}', 'trainval: {}/{}', 'test: {}/{}']
    lines = [r.format(c, num_all) for r, c in zip(report, counts)]
    console.extend(lines)
    files = {'info.txt': ''.join(l + ' \n' for l in lines)}
    if clusters is not None:
        more, info_line = duplicates_report(num_all, train_percent, val_percent, clusters,
                                            left_out)
        console.extend(more)
        files['info.txt'] += info_line
        files['duplicates.txt'] = '\n'.join(''.join(f + '\n' for f in c) for c in clusters)
    for name, entries in out.items():
        joined_lines = split_str is None and not clusters
        content = ''.join(entries) if joined_lines else '\n'.join(entries)
        # The trim drops one line feed that ends a list.
        files[name + '.txt'] = content[:-1] if content.endswith('\n') else content
    encode = (lambda s: os.fsencode(s)) if PY3 else (lambda s: s)
    return console, dict((k, encode(v)) for k, v in files.items())
