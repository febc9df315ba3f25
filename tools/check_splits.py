#!/usr/bin/env python
"""Checks a train / val / test split of a data directory.

    check_splits.py DATA_DIR [--split_str SEP] [--against DIR]

Reads DATA_DIR/dataset/JPEGImages and DATA_DIR/ImageSets/Main/{train,val,
trainval,test,info}.txt, written by splitmaker or by hand, and verifies:

- every listed image is in exactly one of train, val and test (by its name
  without extension), and nothing else is;
- trainval holds exactly the train and val entries, merged in the order they
  were written;
- no list ends in a line feed, and no entry is empty or has a carriage return;
- info.txt, where present, reports the lengths of the lists out of the
  number of images;
- with --split_str, no group (images whose names share the text before the
  first SEP) is spread over more than one of train, val and test.

With --against DIR, DIR holding an earlier ImageSets/Main, it also reports
every image that both splits list (by its stem) in different lists of train,
val and test: "no image crossed from test to train" becomes something to
check.

With --duplicates exact, it also reports every cluster of byte-identical
images that stands in more than one of train, val and test, whoever made
the split (this check imports data.splitmaker for its find_duplicates); with
--duplicates near, every cluster of near duplicates too (re-encoded,
resized, toned, mirrored, turned and cropped copies: pictures that match
within --max-distance bits, 12 by default). --details prints every cluster,
each member on a line: its distance in bits to the cluster's centre, what
matched (a symmetry or a window), its split, then after a tab its name to
the end of the line; the clusters across splits first. --html PAGE writes
one self-contained page that shows each cluster as a row of small pictures
(made with PIL where it is there), with their names, splits and distances:
at most 200 clusters of 24 pictures, and a count of the rest.

With --classes it reads the annotations of the split's images instead
(`<stem>.xml` in dataset/Annotations, or in Annotations beside dataset,
VOC's form: an object of a class counts where it is not difficult) and
prints, tab-separated, each class's images in train, val and test and each
as a share of the class's, then Sechidis' label distribution measure (LD),
then each class missing from a split whose share of the class's images is
at least one ("class 'sheep' has no image in test"); it exits 1 where one
is missing, or where an annotation cannot be read. An annotation is read
with expat and refused when it declares an entity, refers to an external
one, nests deeper than 64, is over 16 MiB, or is a link or no regular file.

A run of splitmaker that was killed while it moved its new files into place
leaves a record of the moves behind; the next run on the directory finishes
them. Such a directory is reported as half committed, not checked. Only a
record that the runs themselves would trust counts: in a work directory
".splitmaker-<uid>-<16 hex>" of that uid's, closed to others, a regular
file of the same uid, mode 0600, with one link. Anything else of such a
name is named in a note, and the split is checked all the same.

    check_splits.py DATA_DIR --give-up

gives up the half commit of the runner's own in DATA_DIR, where the next
run could not finish it (a list it linked to that is gone for good): it
takes the split's lock, removes the record with the new files it had not
moved yet, and says which lists are new and which old. The lists then do
not make one split: run a split again to write a whole one.

Prints each problem and exits 1 when there is one, 0 when the split is sound.
Works under CPython 2.7 and 3; file names are compared as bytes.
"""
from __future__ import print_function

import argparse
import bisect
import collections
import errno
import os
import re
import stat
import sys

LISTS = ('train', 'val', 'trainval', 'test')
# A run's work directory in ImageSets/Main: ".splitmaker-<uid>-<16 hex>",
# holding "commit" while its moves are under way.
WORK_DIR = re.compile(r'^\.splitmaker-[0-9]+-[0-9a-f]{16}$')
RECORD = 'commit'
UNFINISHED = ('half committed: a run was stopped while it replaced the split; '
              'the next run on this directory finishes it')


def fs_bytes(name):
    if isinstance(name, bytes):
        return name
    if hasattr(os, 'fsencode'):
        return os.fsencode(name)
    return name.encode(sys.getfilesystemencoding() or 'utf-8')


def stem(name):
    return os.path.splitext(name)[0]


def list_state(path):
    """'missing', 'regular', or what else stands at `path` (a pipe, a device
    or a directory is reported, never opened: a pipe would wait for a writer)."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return 'missing'
    if stat.S_ISREG(mode):
        return 'regular'
    if stat.S_ISDIR(mode):
        return 'a directory'
    if stat.S_ISFIFO(mode):
        return 'a pipe'
    return 'a device or another special file'


def read_list(path, problems):
    with open(path, 'rb') as f:
        content = f.read()
    if content.endswith(b'\n'):
        problems.append('%s ends in a line feed' % os.path.basename(path))
    entries = content.split(b'\n') if content else []
    for entry in entries:
        if not entry or b'\r' in entry:
            problems.append('%s holds an empty entry or a carriage return: %r'
                            % (os.path.basename(path), entry))
            break
    return entries


def runs_by_entry(entries):
    """For each entry, where its runs (repeats one after another) start and
    end in `entries`, in order."""
    runs = {}
    i = 0
    while i < len(entries):
        j = i
        while j + 1 < len(entries) and entries[j + 1] == entries[i]:
            j += 1
        starts, ends = runs.setdefault(entries[i], ([], []))
        starts.append(i)
        ends.append(j)
        i = j + 1
    return runs


def positions_of(runs, entry, low, high):
    """The spans of positions from `low` to `high` that hold `entry`."""
    starts, ends = runs.get(entry, ((), ()))
    r = bisect.bisect_left(ends, low)
    while r < len(starts) and starts[r] <= high:
        yield max(starts[r], low), min(ends[r], high)
        r += 1


def is_merge(merged, first, second):
    """Whether `merged` interleaves `first` and `second`, each in its order."""
    if len(merged) != len(first) + len(second):
        return False
    first_runs, second_runs = runs_by_entry(first), runs_by_entry(second)
    # After k entries of `merged`, the ways to have read them: i entries of
    # `first` and k - i of `second`, for each i in a set of spans of i. One
    # i while no entry stands in both lists; where entries repeat, a span
    # stands for all the ways at once, so a stem listed 40,000 times costs a
    # span, not 40,000 ways.
    reachable = [(0, 0)]
    for k, entry in enumerate(merged):
        following = []
        for low, high in reachable:
            if low == high:
                if low < len(first) and first[low] == entry:
                    following.append((low + 1, low + 1))
                if k - low < len(second) and second[k - low] == entry:
                    following.append((low, low))
                continue
            # From `first`: i entries read there, and the next one is this.
            for a, b in positions_of(first_runs, entry, low, min(high, len(first) - 1)):
                following.append((a + 1, b + 1))
            # From `second`: its entry k - i is this one.
            for a, b in positions_of(second_runs, entry, max(k - high, 0),
                                     min(k - low, len(second) - 1)):
                following.append((k - b, k - a))
        if not following:
            return False
        following.sort()
        reachable = [following[0]]
        for low, high in following[1:]:
            if low <= reachable[-1][1] + 1:
                if high > reachable[-1][1]:
                    reachable[-1] = (reachable[-1][0], high)
            else:
                reachable.append((low, high))
    return any(low <= len(first) <= high for low, high in reachable)


# What info.txt holds after the counts: the line of the duplicates a run
# looked for, then the lines of the labels a run read, each where asked for.
REPORT_TAIL = re.compile(
    br'(duplicates: \d+ clusters join \d+ images \(\d+ exact, \d+ near, \d+ not decodable\)\n)?'
    br'(labels: annotations in [^\n]*\n'
    br'(labels: \d+ images without annotation, first [^\n]*\n)?'
    br'classes: \d+ classes, \d+ objects in \d+ images '
    br'\(\d+ without annotation, \d+ only difficult\)\n)?\Z')


def is_trusted_file(st, uid):
    """A record a run of user `uid` trusts: a regular file of that user's,
    mode 0600, with no other name."""
    return (stat.S_ISREG(st.st_mode) and st.st_uid == uid and
            stat.S_IMODE(st.st_mode) == 0o600 and st.st_nlink == 1)


def lstat_or_none(path):
    try:
        return os.lstat(path)
    except OSError:
        return None


def commit_records(txt_dir):
    """The commit records in `txt_dir` that runs would trust, as paths, and
    a note for each entry named like one that they would not."""
    trusted, notes = [], []
    try:
        names = sorted(os.listdir(txt_dir))
    except OSError:
        return trusted, notes
    for name in names:
        path = os.path.join(txt_dir, name)
        if not name.startswith('.splitmaker-') or name.endswith('.tmp'):
            continue
        match = WORK_DIR.match(name)
        st = lstat_or_none(path)
        if match is None or st is None:
            if st is not None and stat.S_ISDIR(st.st_mode):
                notes.append('note: %s is no work directory of a run; ignored' % name)
            continue
        uid = int(name.split('-')[1])
        record = os.path.join(path, RECORD)
        record_st = lstat_or_none(record)
        if not (stat.S_ISDIR(st.st_mode) and st.st_uid == uid and not st.st_mode & 0o077):
            notes.append('note: %s is not the work directory of user %d (its type, mode or '
                         'owner); ignored' % (name, uid))
        elif record_st is not None and is_trusted_file(record_st, uid):
            trusted.append(record)
        elif record_st is not None:
            notes.append('note: %s/%s is not a record a run would trust (its type, mode, '
                         'links or owner); ignored' % (name, RECORD))
    return trusted, notes


def unfinished_commit(txt_dir):
    """Whether a run was stopped among its moves in `txt_dir`: a record it
    left that the runs trust and that this user can see (another user's
    work directory may be closed to them)."""
    return bool(commit_records(txt_dir)[0])


def is_picture_entry(image_dir, raw):
    """Whether a directory entry (bytes) is what images_only lists: a regular
    file, not hidden, of a picture's extension."""
    if raw.startswith(b'.') or os.path.splitext(raw)[1].decode(
            'ascii', 'replace').lower() not in PICTURE_EXTENSIONS:
        return False
    try:
        return stat.S_ISREG(os.lstat(os.path.join(image_dir, raw)).st_mode)
    except OSError:
        return False


def check(data_dir, split_str=None, images_only=False):
    """The problems of the split of `data_dir`, as a list of texts."""
    problems = []
    image_dir = os.path.join(data_dir, 'dataset', 'JPEGImages')
    txt_dir = os.path.join(data_dir, 'ImageSets', 'Main')
    if unfinished_commit(txt_dir):
        return [UNFINISHED]
    names = [fs_bytes(n) for n in os.listdir(fs_bytes(image_dir))]
    if images_only:
        names = [n for n in names if is_picture_entry(fs_bytes(image_dir), n)]
    lists = {}
    for name in LISTS:
        path = os.path.join(fs_bytes(txt_dir), name.encode('ascii') + b'.txt')
        state = list_state(path)
        lists[name] = []
        if state == 'missing':
            problems.append('%s.txt is missing' % name)
        elif state != 'regular':
            problems.append('%s.txt is %s, not a list' % (name, state))
        else:
            lists[name] = read_list(path, problems)

    expected = collections.Counter(stem(n) for n in names)
    listed = collections.Counter(lists['train'] + lists['val'] + lists['test'])
    for entry in sorted(expected - listed):
        problems.append('image %r is in none of train, val and test' % entry)
    for entry in sorted(listed - expected):
        problems.append('entry %r is no listed image, or is listed too often' % entry)
    if not is_merge(lists['trainval'], lists['train'], lists['val']):
        problems.append('trainval is not train and val merged in the order written')

    info_path = os.path.join(txt_dir, 'info.txt')
    info_state = list_state(info_path)
    if info_state not in ('missing', 'regular'):
        problems.append('info.txt is %s, not a report' % info_state)
    elif info_state == 'regular':
        with open(info_path, 'rb') as f:
            info = f.read()
        wanted = ''.join('%s: %d/%d \n' % (n, len(lists[n]), len(names)) for n in LISTS)
        # A run that looked for duplicates or read labels adds their lines.
        found = REPORT_TAIL.match(info[len(wanted):]) if info.startswith(
            wanted.encode('ascii')) else None
        if not found:
            problems.append('info.txt reads %r, the lists make %r' % (info, wanted))

    if split_str is not None:
        sep = fs_bytes(split_str)
        where = {}
        for name in LISTS:
            if name != 'trainval':
                for entry in lists[name]:
                    where.setdefault(entry, set()).add(name)
        groups = collections.defaultdict(set)
        for n in names:
            key = n.split(sep)[0] if sep else n
            groups[key].update(where.get(stem(n), ()))
        for key in sorted(groups):
            if len(groups[key]) > 1:
                problems.append('group %r is spread over %s' % (key, ', '.join(
                    sorted(groups[key]))))
    return problems


def lists_by_stem(directory, problems):
    """Where each entry of the directory's train, val and test stands: a map
    from entry (bytes) to the set of list names, and how many lists were
    read. A list that is there but no regular file is a problem."""
    found = {}
    read = 0
    for name in ('train', 'val', 'test'):
        path = os.path.join(fs_bytes(directory), name.encode('ascii') + b'.txt')
        state = list_state(path)
        if state == 'missing':
            continue
        if state != 'regular':
            problems.append('%s is %s, not a list' % (path.decode('utf-8', 'replace'), state))
            continue
        read += 1
        with open(path, 'rb') as f:
            for entry in f.read().split(b'\n'):
                entry = entry.rstrip(b'\r')
                if entry:
                    found.setdefault(entry, set()).add(name)
    return found, read


def moved_images(txt_dir, earlier_dir):
    """The problems for the stems listed in both directories' train, val and
    test, in different lists; or why the earlier directory holds no split."""
    problems = []
    now, _ = lists_by_stem(txt_dir, problems)
    before, read = lists_by_stem(earlier_dir, problems)
    if not read:
        return problems + ['%s holds none of train.txt, val.txt and test.txt: no earlier split '
                           'to compare with' % earlier_dir]
    return problems + ['image %r moved from %s to %s' % (stem, '+'.join(sorted(before[stem])),
                                                        '+'.join(sorted(now[stem])))
                       for stem in sorted(set(now) & set(before)) if now[stem] != before[stem]]


def duplicates_across_splits(data_dir, clusters, what='identical images'):
    """The problems for clusters of duplicate images (lists of file names)
    whose stems stand in more than one of train, val and test."""
    problems = []
    where, _ = lists_by_stem(os.path.join(data_dir, 'ImageSets', 'Main'), problems)
    for cluster in clusters:
        splits = set()
        for name in cluster:
            splits |= where.get(stem(fs_bytes(name)), set())
        if len(splits) > 1:
            problems.append('%s %s stand in %s' % (
                what, ', '.join(repr(stem(fs_bytes(n))) for n in cluster),
                '+'.join(sorted(splits))))
    return problems


PICTURE_EXTENSIONS = ('.jpg', '.jpeg', '.png', '.bmp', '.gif', '.tif', '.tiff', '.webp')


def non_image_entries(data_dir):
    """The problems for list entries that name no picture: no regular file
    of that stem and a picture's extension in dataset/JPEGImages, or a
    hidden name."""
    problems = []
    where, _ = lists_by_stem(os.path.join(data_dir, 'ImageSets', 'Main'), problems)
    images = fs_bytes(os.path.join(data_dir, 'dataset', 'JPEGImages'))
    pictures = set(stem(n) for n in os.listdir(images) if is_picture_entry(images, n))
    for entry in sorted(where):
        if entry not in pictures:
            problems.append('%s lists %r, which is no picture: no regular file of that stem '
                            'and a picture\'s extension' % ('+'.join(sorted(where[entry])), entry))
    return problems


def detailed_clusters(data_dir, clusters):
    """The clusters of find_duplicates(details=True) with each member's
    split: (members, splits) where each member is (name, distance, match,
    split), the clusters that stand in more than one split first."""
    problems = []
    where, _ = lists_by_stem(os.path.join(data_dir, 'ImageSets', 'Main'), problems)
    out = []
    for cluster in clusters:
        members = []
        splits = set()
        for name, distance, match in cluster:
            split = where.get(stem(fs_bytes(name)), set())
            splits |= split
            members.append((name, distance, match, '+'.join(sorted(split)) or '-'))
        out.append((members, splits))
    out.sort(key=lambda c: len(c[1]) < 2)  # stable: listing order within each kind
    return out


def display_name(name):
    """A name as text to show, whatever its bytes."""
    return fs_bytes(name).decode('utf-8', 'replace')


def details_lines(detailed):
    """The --details report: a line for each cluster, then one for each of
    its members, the fields first and the name last, after a tab."""
    lines = []
    for number, (members, splits) in enumerate(detailed, 1):
        lines.append('cluster %d: %d images, in %s%s' % (
            number, len(members), '+'.join(sorted(splits)) or 'no list',
            ' (crosses splits)' if len(splits) > 1 else ''))
        for name, distance, match, split in members:
            lines.append('%d\t%s\t%s\t%s' % (distance, match, split, display_name(name)))
    return lines


# The page shows at most this many clusters, and of each this many pictures;
# past them, a count of the rest.
MAX_PAGE_CLUSTERS = 200
MAX_PAGE_MEMBERS = 24
THUMBNAIL_SIDE = 128


def escape(text):
    try:
        from html import escape as html_escape
    except ImportError:  # Python 2
        from cgi import escape as html_escape
    return html_escape(text, True)


def thumbnail_uri(path):
    """A small JPEG of the picture as a data URI, made with PIL; None where
    PIL is not there or the picture does not open."""
    import base64
    import io
    try:
        from PIL import Image
        picture = Image.open(path)
        picture.draft('RGB', (THUMBNAIL_SIDE, THUMBNAIL_SIDE))
        picture = picture.convert('RGB')
        picture.thumbnail((THUMBNAIL_SIDE, THUMBNAIL_SIDE))
        out = io.BytesIO()
        picture.save(out, 'JPEG', quality=80)
    except Exception:
        return None
    return 'data:image/jpeg;base64,' + base64.b64encode(out.getvalue()).decode('ascii')


def html_page(data_dir, detailed):
    """One self-contained page: each cluster a row of small pictures, each
    with its name, split and distance to the cluster's centre."""
    images = os.path.join(data_dir, 'dataset', 'JPEGImages')
    parts = ['<!DOCTYPE html>\n<html><head><meta charset="utf-8">',
             '<title>duplicates of %s</title>' % escape(display_name(data_dir)),
             '<style>body{font-family:sans-serif;margin:1em}'
             '.cluster{border-top:1px solid #ccc;padding:.5em 0}'
             '.cluster.crossing h2{color:#b00}.members{display:flex;flex-wrap:wrap;gap:8px}'
             '.member{margin:0;width:%dpx;font-size:11px;word-break:break-all}'
             '.member img,.member .none{width:%dpx;height:%dpx;object-fit:contain;'
             'background:#eee;display:block}</style></head><body>' % (
                 THUMBNAIL_SIDE, THUMBNAIL_SIDE, THUMBNAIL_SIDE),
             '<h1>%d clusters of duplicates in %s</h1>' % (
                 len(detailed), escape(display_name(data_dir)))]
    for number, (members, splits) in enumerate(detailed[:MAX_PAGE_CLUSTERS], 1):
        crossing = len(splits) > 1
        parts.append('<section class="cluster%s"><h2>cluster %d: %d images, in %s%s</h2>'
                     '<div class="members">' % (
                         ' crossing' if crossing else '', number, len(members),
                         escape('+'.join(sorted(splits)) or 'no list'),
                         ' (crosses splits)' if crossing else ''))
        for name, distance, match, split in members[:MAX_PAGE_MEMBERS]:
            uri = thumbnail_uri(os.path.join(images, name))
            picture = ('<img alt="" src="%s">' % uri if uri else
                       '<div class="none">no preview</div>')
            parts.append('<figure class="member">%s<figcaption><div class="name">%s</div>'
                         '<div class="split">%s</div><div class="distance">%d bits, %s</div>'
                         '</figcaption></figure>' % (
                             picture, escape(display_name(name)), escape(split), distance,
                             escape(match)))
        if len(members) > MAX_PAGE_MEMBERS:
            parts.append('<p class="more-members">and %d more images</p>' % (
                len(members) - MAX_PAGE_MEMBERS))
        parts.append('</div></section>')
    if len(detailed) > MAX_PAGE_CLUSTERS:
        parts.append('<p class="more-clusters">and %d more clusters</p>' % (
            len(detailed) - MAX_PAGE_CLUSTERS))
    parts.append('</body></html>\n')
    return ''.join(parts)


MAX_ANNOTATION_BYTES = 16 << 20
MAX_ANNOTATION_DEPTH = 64
SPLITS = ('train', 'val', 'test')


class AnnotationError(Exception):
    pass


def annotation_classes(path):
    """The classes of label 1 in the annotation `path` (VOC's form: an
    object's name, not difficult), or None where there is no file. Refused
    with AnnotationError: a link, a pipe or anything but a regular file,
    over 16 MiB, an entity declared, any external entity or DTD, an
    undeclared entity, nesting deeper than 64, a document expat cannot
    read."""
    import xml.parsers.expat
    try:
        st = os.lstat(path)
    except OSError:
        return None
    if not stat.S_ISREG(st.st_mode):
        raise AnnotationError('is no regular file')
    if st.st_size > MAX_ANNOTATION_BYTES:
        raise AnnotationError('is larger than 16 MiB')
    with open(path, 'rb') as f:
        content = f.read(MAX_ANNOTATION_BYTES + 1)
    parser = xml.parsers.expat.ParserCreate()
    parser.SetParamEntityParsing(xml.parsers.expat.XML_PARAM_ENTITY_PARSING_NEVER)
    state = {'depth': 0, 'object': None, 'field': None, 'text': []}
    classes = set()

    def refuse(why):
        raise AnnotationError(why)

    def start(name, attributes):
        state['depth'] += 1
        depth = state['depth']
        if depth > MAX_ANNOTATION_DEPTH:
            refuse('nests elements too deep')
        if depth == 1 and name != 'annotation':
            refuse('has the root <%s>, not <annotation>' % name)
        if depth == 2 and name == 'object':
            state['object'] = {'name': None, 'difficult': False}
        elif depth == 3 and state['object'] is not None and name in ('name', 'difficult'):
            state['field'], state['text'] = name, []

    def end(name):
        depth = state['depth']
        if depth == 3 and state['field']:
            text = ''.join(state['text']).strip()
            if state['field'] == 'name':
                state['object']['name'] = text
            else:
                state['object']['difficult'] = text == '1'
            state['field'] = None
        elif depth == 2 and state['object'] is not None:
            if not state['object']['name']:
                refuse('has an object without a name (line %d)' % parser.CurrentLineNumber)
            if not state['object']['difficult']:
                classes.add(state['object']['name'])
            state['object'] = None
        state['depth'] -= 1

    def text(data):
        if state['field']:
            state['text'].append(data)

    parser.StartElementHandler = start
    parser.EndElementHandler = end
    parser.CharacterDataHandler = text
    parser.EntityDeclHandler = lambda name, *rest: refuse('declares the entity %s' % name)
    parser.ExternalEntityRefHandler = lambda *rest: refuse('refers to an external entity')
    parser.StartDoctypeDeclHandler = lambda name, system_id, public_id, internal: (
        refuse('refers to an external DTD') if system_id or public_id else None)
    parser.SkippedEntityHandler = lambda name, is_parameter: refuse(
        'uses the undeclared entity %s' % name)
    try:
        parser.Parse(content, True)
    except xml.parsers.expat.ExpatError as e:
        raise AnnotationError('cannot be read: %s' % e)
    return classes


def annotations_dir(data_dir):
    for where in (os.path.join(data_dir, 'dataset', 'Annotations'),
                  os.path.join(data_dir, 'Annotations')):
        if os.path.isdir(where):
            return where
    return None


def label_distribution(counts, sizes):
    """Sechidis' label distribution measure: over the classes, the mean over
    the splits of how far the split's ratio of positives to negatives lies
    from the whole's. A split that holds only positives of a class leaves
    its term out."""
    total = sum(sizes)
    measures = []
    for per_split in counts.values():
        positives = sum(per_split)
        if positives == 0 or positives == total:
            continue
        whole = float(positives) / (total - positives)
        terms = [abs(float(p) / (n - p) - whole) for p, n in zip(per_split, sizes) if n > p]
        if terms:
            measures.append(sum(terms) / len(terms))
    return sum(measures) / len(measures) if measures else 0.0


def check_classes(data_dir):
    """The lines of the classes' audit of the split of `data_dir`, and
    whether a required (class, split) cell is empty or an annotation could
    not be read: a cell is required where the split's share of the class's
    images is at least one."""
    txt_dir = os.path.join(data_dir, 'ImageSets', 'Main')
    where = annotations_dir(data_dir)
    if where is None:
        return ['no Annotations folder in %s or %s' % (os.path.join(data_dir, 'dataset'),
                                                        data_dir)], True
    problems = []
    found, _ = lists_by_stem(txt_dir, problems)
    if problems:
        return problems, True
    counts = collections.defaultdict(lambda: [0, 0, 0])
    sizes = [0, 0, 0]
    lines, failed = [], False
    for entry in sorted(found):
        splits = found[entry]
        try:
            classes = annotation_classes(os.path.join(fs_bytes(where), entry + b'.xml'))
        except AnnotationError as e:
            lines.append('annotation %r %s' % (entry + b'.xml', e))
            failed = True
            continue
        for split in splits:
            at = SPLITS.index(split)
            sizes[at] += 1
            for name in classes or ():
                counts[name][at] += 1
    total = sum(sizes)
    lines.append('\t'.join(['class'] + list(SPLITS) + ['%s share' % s for s in SPLITS]))
    empty = []
    for name in sorted(counts):
        per_split = counts[name]
        images = sum(per_split)
        lines.append('\t'.join([name] + [str(n) for n in per_split] +
                               ['%.3f' % (float(n) / images) for n in per_split]))
        for at, split in enumerate(SPLITS):
            if total and sizes[at] * images >= total and per_split[at] == 0:
                empty.append("class '%s' has no image in %s" % (name, split))
    lines.append('label distribution (LD): %.4f' % label_distribution(counts, sizes))
    return lines + empty, failed or bool(empty)


def give_up(data_dir):
    """Gives up the runner's own half commits in `data_dir` under the split's
    lock; the lines that say what each leaves."""
    import fcntl
    txt_dir = os.path.join(data_dir, 'ImageSets', 'Main')
    fd = os.open(txt_dir, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        lines = []
        for record in commit_records(txt_dir)[0]:
            work = os.path.dirname(record)
            if int(os.path.basename(work).split('-')[1]) != os.geteuid():
                lines.append('%s is the half commit of another user: only they can give it up'
                             % work)
                continue
            with open(record, 'rb') as f:
                moves = f.read().decode('utf-8', 'replace').splitlines()[1:]
            new, old, away = [], [], []
            for move in moves:
                fields = move.split(' ')
                if len(fields) != 8:
                    continue
                name, temp = fields[0], (int(fields[4]), int(fields[5]))
                try:
                    st = os.stat(os.path.join(txt_dir, name))
                except OSError:
                    (away if os.path.lexists(os.path.join(txt_dir, name)) else old).append(name)
                    continue
                (new if (st.st_dev, st.st_ino) == temp else old).append(name)
            for name in os.listdir(work):
                os.unlink(os.path.join(work, name))
            os.rmdir(work)
            os.fsync(fd)
            lines.append('gave up the half commit in %s: new %s; as before %s; cannot be '
                         'reached %s. The lists do not make one split: run a split again to '
                         'write a whole one' % (work, ', '.join(new) or 'none',
                                                ', '.join(old) or 'none',
                                                ', '.join(away) or 'none'))
        return lines or ['no half commit of yours in %s' % txt_dir]
    finally:
        os.close(fd)


def main(argv=None):
    parser = argparse.ArgumentParser(description='Checks a train / val / test split.')
    parser.add_argument('data_dir')
    parser.add_argument('--split_str', default=None)
    parser.add_argument('--against', default=None,
                        help='an earlier ImageSets/Main: report images whose list changed')
    parser.add_argument('--duplicates', choices=['exact', 'near'], default=None,
                        help='report duplicate images that stand in two splits: exact '
                        '(byte-identical) or near (also re-encoded, resized, toned, mirrored, '
                        'turned, cropped)')
    parser.add_argument('--max-distance', type=int, default=None,
                        help='bits in which the hashes of near duplicates may differ')
    parser.add_argument('--images-only', action='store_true',
                        help='check a split made with --images-only: the listing is the '
                        'regular files, not hidden, of a picture\'s extension (jpg, jpeg, png, '
                        'bmp, gif, tif, tiff, webp); and report list entries that are no such '
                        'picture')
    parser.add_argument('--details', action='store_true',
                        help='with --duplicates, print every cluster: each member with its '
                        'distance to the cluster\'s centre, what matched (a symmetry or a '
                        'window), its split and its name, the clusters across splits first')
    parser.add_argument('--html', metavar='PAGE', default=None,
                        help='with --duplicates, write a page that shows every cluster as a '
                        'row of small pictures')
    parser.add_argument('--classes', action='store_true',
                        help='read the annotations and print each class in each split, the '
                        'label distribution, and the classes missing from a split that '
                        'should hold one')
    parser.add_argument('--give-up', action='store_true',
                        help='give up a half commit of your own that no run can finish, and '
                        'say which lists it leaves new and which old')
    options = parser.parse_args(argv)
    if options.classes:
        lines, failed = check_classes(options.data_dir)
        for line in lines:
            print(line)
        return 1 if failed else 0
    if options.give_up:
        for line in give_up(options.data_dir):
            print(line)
        return 0
    for note in commit_records(os.path.join(options.data_dir, 'ImageSets', 'Main'))[1]:
        print(note)
    problems = check(options.data_dir, options.split_str, options.images_only)
    if options.against and problems != [UNFINISHED]:
        problems += moved_images(os.path.join(options.data_dir, 'ImageSets', 'Main'),
                                 options.against)
    if options.images_only and problems != [UNFINISHED]:
        problems += non_image_entries(options.data_dir)
    if options.duplicates and problems != [UNFINISHED]:
        # Only this check needs the module: the others are plain Python.
        try:
            from data import splitmaker
        except ImportError as e:
            problems.append('--duplicates needs the data.splitmaker module: %s' % e)
        else:
            near = options.duplicates == 'near'
            show = options.details or options.html
            clusters = splitmaker.find_duplicates(
                os.path.join(options.data_dir, 'dataset', 'JPEGImages'), near=near,
                max_distance=options.max_distance if near else None, details=bool(show))
            if show:
                detailed = detailed_clusters(options.data_dir, clusters)
                if options.details:
                    for line in details_lines(detailed):
                        print(line)
                if options.html:
                    page = html_page(options.data_dir, detailed).encode('utf-8')
                    with open(options.html, 'wb') as f:
                        f.write(page)
                clusters = [[member[0] for member in cluster] for cluster in clusters]
            problems += duplicates_across_splits(
                options.data_dir, clusters, 'near duplicates' if near else 'identical images')
    for problem in problems:
        print(problem)
    if not problems:
        print('split of %s is sound' % options.data_dir)
    return 1 if problems else 0


if __name__ == '__main__':
    try:
        sys.exit(main())
    except IOError as error:  # BrokenPipeError on CPython 3
        if error.errno != errno.EPIPE:
            raise
        # The reader went away (`| head`): what is left unsaid goes nowhere,
        # the interpreter's last flush included.
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, sys.stdout.fileno())
        sys.exit(1)
