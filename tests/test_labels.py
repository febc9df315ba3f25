"""A split that reads the labels of Annotations/: the stratified split
matches tests/reference_labels.py name for name (per-file, grouped, with
duplicates, sorted, extended); classes.txt and the per-class lists follow
the annotations; hostile and broken annotations fail the run naming the
file and leave the previous split; the per-class lists an earlier commit
wrote are the only ones a later run removes."""
from __future__ import print_function

import os
import random
import shutil
import subprocess
import sys
import unittest

from tests import reference_labels
from tests import support
from tests.test_commit import (check_splits, child_env, count_syscalls, have_strace,
                               run_strace)

SPLITS = ('train', 'val', 'test')


def output_files(data_dir):
    """{name: bytes} of every file in ImageSets/Main but the tool's hidden
    ones."""
    out = support.txt_dir(data_dir)
    return dict((n, support.read_bytes(os.path.join(out, n))) for n in os.listdir(out)
                if not n.startswith('.') and os.path.isfile(os.path.join(out, n)))


def kept_split(data_dir):
    """{stem: split} of the lists in place."""
    kept = {}
    for s in SPLITS:
        path = os.path.join(support.txt_dir(data_dir), s + '.txt')
        with open(path) as f:
            for line in f.read().split('\n'):
                if line:
                    kept[line] = s
    return kept


class LabelledSplitTest(support.TempDirTest):

    def corpus(self, draw, grouped, count=60, duplicates=False, missing=0.1, root=None):
        root = root or os.path.join(self.tmp, 'data%d' % draw.randint(0, 10 ** 9))
        if grouped:
            pictures = reference_labels.grouped_pictures(draw, count // 3,
                                                         reference_labels.voc_objects)
        else:
            pictures = dict(('%06d' % i, reference_labels.voc_objects(draw))
                            for i in range(count))
        stems = sorted(pictures)
        absent = set(s for s in stems if draw.random() < missing)
        content, clusters = {}, []
        if duplicates:
            for s in stems:
                content[s] = ('%s %d' % (s, draw.randint(0, 10 ** 9))).encode('ascii')
            # A few clusters of byte-identical images, across groups.
            for _ in range(max(1, len(stems) // 12)):
                members = draw.sample(stems, draw.randint(2, 3))
                for m in members[1:]:
                    content[m] = content[members[0]]
                clusters.append(members)
        reference_labels.write_corpus(root, pictures, absent, content)
        return root, self.clusters_of(content) if duplicates else None

    @staticmethod
    def clusters_of(content):
        by_bytes = {}
        for s, data in content.items():
            by_bytes.setdefault(data, []).append(s + '.jpg')
        return [sorted(c) for c in by_bytes.values() if len(c) > 1]

    def assert_matches(self, data_dir, expected, what):
        expected_files, expected_warnings = expected
        got = output_files(data_dir)
        for name, content in expected_files.items():
            self.assertEqual(got.get(name), content, (what, name))
        extra = set(got) - set(expected_files) - set(['info.txt'])
        self.assertEqual(extra, set(), what)

    def test_the_split_matches_the_plain_rendering(self):
        draw = random.Random(7)
        for case in range(24):
            grouped = case % 2 == 1
            duplicates = case % 3 == 2
            sort = case % 4 >= 2
            root, clusters = self.corpus(draw, grouped, count=draw.randint(5, 70),
                                         duplicates=duplicates)
            split_str = '_' if grouped else None
            seed = draw.randint(0, 10 ** 6)
            percents = draw.choice([(0.9, 0.1), (0.8, 0.25), (0.5, 0.5), (0.7, 0.3)])
            what = (case, grouped, duplicates, sort, seed, percents)
            console = support.run_split(root, percents[0], percents[1], split_str, seed=seed,
                                        sort=sort, stratify=True, class_lists=case % 5 != 4,
                                        duplicates='exact' if duplicates else None)
            expected = reference_labels.labelled_run(root, percents[0], percents[1], split_str,
                                                     seed, sort=sort, clusters=clusters)
            files, warnings = expected
            if case % 5 == 4:
                files = dict((n, c) for n, c in files.items()
                             if n in ('train.txt', 'val.txt', 'trainval.txt', 'test.txt',
                                      'classes.txt'))
            if duplicates:
                files['duplicates.txt'] = output_files(root)['duplicates.txt']
            self.assert_matches(root, (files, warnings), what)
            lines = console.splitlines()
            self.assertEqual([l for l in lines if l.startswith('warning: class')], warnings,
                             what)

    def test_a_sorted_split_is_the_same_under_both_interpreters(self):
        other = '/usr/bin/python3.11' if not support.PY3 else '/usr/bin/python2.7'
        if not os.path.exists(other):
            self.skipTest('no ' + other)
        if os.path.realpath(support.PACKAGE_ROOT) != os.path.realpath(support.ROOT) or \
                os.environ.get('LD_PRELOAD'):
            self.skipTest('a build of its own: the other interpreter has none there')
        draw = random.Random(13)
        for grouped in (False, True):
            root, _ = self.corpus(draw, grouped, count=90, missing=0.05)
            copy = root + '-other'
            shutil.copytree(os.path.join(root, 'dataset'), os.path.join(copy, 'dataset'))
            split_str = '_' if grouped else None
            support.run_split(root, 0.8, 0.25, split_str, seed=21, sort=True, stratify=True,
                              class_lists=True)
            code = ('import sys\n'
                    'import data.splitmaker as s\n'
                    's.make_data_files(sys.argv[1], 0.8, 0.25, %r, seed=21, sort=True, '
                    'stratify=True, class_lists=True)\n' % split_str)
            env = dict(os.environ)
            env['PYTHONPATH'] = os.pathsep.join([support.PACKAGE_ROOT, support.ROOT])
            proc = subprocess.Popen([other, '-c', code, copy], env=env, cwd=support.PACKAGE_ROOT,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            err = proc.communicate()[1]
            if proc.returncode != 0 and b'ImportError' in err:
                self.skipTest('no build of the module for ' + other)
            self.assertEqual(proc.returncode, 0, err)
            mine, theirs = output_files(root), output_files(copy)
            del mine['info.txt'], theirs['info.txt']
            self.assertEqual(mine, theirs, grouped)

    def test_an_extended_split_keeps_its_images_and_stratifies_the_new(self):
        draw = random.Random(11)
        for case in range(8):
            grouped = case % 2 == 1
            root, _ = self.corpus(draw, grouped, count=40)
            split_str = '_' if grouped else None
            support.run_split(root, 0.8, 0.25, split_str, seed=case, stratify=True)
            kept = kept_split(root)
            more = (reference_labels.grouped_pictures(draw, 8, reference_labels.voc_objects)
                    if grouped else
                    dict(('n%05d' % i, reference_labels.voc_objects(draw)) for i in range(20)))
            if grouped:
                more = dict(('h' + k, v) for k, v in more.items())
            reference_labels.write_corpus(root, more)
            support.run_split(root, 0.8, 0.25, split_str, seed=case + 100, stratify=True,
                              extend=True, class_lists=True)
            now = kept_split(root)
            for s, where in kept.items():
                self.assertEqual(now[s], where, (case, s))
            expected = reference_labels.labelled_run(root, 0.8, 0.25, split_str, case + 100,
                                                     kept=kept)
            self.assert_matches(root, expected, case)

    def test_no_group_or_cluster_is_divided_and_the_targets_hold(self):
        draw = random.Random(3)
        root, clusters = self.corpus(draw, True, count=150, duplicates=True)
        console = support.run_split(root, 0.8, 0.25, '_', seed=1, stratify=True,
                                    duplicates='exact')
        where = kept_split(root)
        groups = {}
        for s, split in where.items():
            groups.setdefault(s.split('_')[0], set()).add(split)
        self.assertTrue(all(len(v) == 1 for v in groups.values()))
        for cluster in clusters:
            self.assertEqual(len(set(where[os.path.splitext(f)[0]] for f in cluster)), 1)
        self.assertIn('tran_val: ', console)

    def test_the_class_lists_follow_the_annotations(self):
        draw = random.Random(5)
        root, _ = self.corpus(draw, False, count=50)
        support.run_split(root, 0.8, 0.25, None, seed=2, class_lists=True)
        notes = os.path.join(root, 'dataset', 'Annotations')
        where = kept_split(root)
        got = output_files(root)
        classes = set()
        for s in where:
            classes.update(reference_labels.read_labels(os.path.join(notes, s + '.xml')) or {})
        for c in classes:
            for list_name in ('train', 'val', 'trainval', 'test'):
                text = got['%s_%s.txt' % (c, list_name)].decode('ascii')
                self.assertTrue(text.endswith('\n'))
                stems = [l[:-3] for l in text.splitlines()]
                self.assertEqual(stems, got[list_name + '.txt'].decode('ascii').split('\n')
                                 if got[list_name + '.txt'] else [])
                for line in text.splitlines():
                    stem, label = line[:-3], line[-2:]
                    self.assertEqual(line[-3], ' ')
                    labels = reference_labels.read_labels(os.path.join(notes, stem + '.xml'))
                    self.assertEqual(int(label), (labels or {}).get(c, -1), (c, line))
        # Without stratify the split is the plain one, seed for seed.
        plain = os.path.join(self.tmp, 'plain')
        shutil.copytree(os.path.join(root, 'dataset'), os.path.join(plain, 'dataset'))
        support.run_split(plain, 0.8, 0.25, None, seed=2)
        for list_name in ('train', 'val', 'trainval', 'test'):
            self.assertEqual(got[list_name + '.txt'], output_files(plain)[list_name + '.txt'])

    def test_the_report_names_the_folder_and_counts_the_labels(self):
        root = os.path.join(self.tmp, 'data')
        pictures = {'a1': [('dog', False), ('dog', True), ('cat', False)],
                    'a2': [('cat', True)], 'a3': [], 'a4': [('dog', False)]}
        reference_labels.write_corpus(root, pictures, missing=('a4',))
        # Annotations beside dataset/ where dataset/Annotations is missing.
        os.rename(os.path.join(root, 'dataset', 'Annotations'), os.path.join(root, 'Annotations'))
        console = support.run_split(root, 0.5, 0.5, None, seed=1, stratify=True)
        folder = os.path.abspath(os.path.join(root, 'Annotations'))
        lines = ['labels: annotations in ' + folder,
                 'labels: 1 images without annotation, first a4.jpg',
                 'classes: 2 classes, 4 objects in 4 images (1 without annotation, '
                 '1 only difficult)']
        for line in lines:
            self.assertIn(line + '\n', console)
        with open(os.path.join(support.txt_dir(root), 'info.txt')) as f:
            info = f.read()
        self.assertTrue(info.endswith(''.join(l + '\n' for l in lines)), info)

    def test_an_empty_required_cell_is_warned_of(self):
        root = os.path.join(self.tmp, 'data')
        # One group holds every sheep: they cannot reach test.
        pictures = dict(('p%02d_0' % i, [('dog', False)]) for i in range(30))
        pictures.update(dict(('sheep_%d' % i, [('sheep', False)]) for i in range(12)))
        reference_labels.write_corpus(root, pictures)
        console = support.run_split(root, 0.9, 0.1, '_', seed=1, stratify=True)
        where = kept_split(root)
        sheep_split = where['sheep_0']
        for s in SPLITS:
            warning = "warning: class 'sheep' has no image in %s" % s
            if s != sheep_split and 12 * sum(1 for v in where.values() if v == s) >= len(where):
                self.assertIn(warning, console)
            else:
                self.assertNotIn(warning, console)

    def test_the_long_tail_leaves_no_required_cell_empty(self):
        draw = random.Random(1)
        pictures = dict(('%06d' % i, reference_labels.long_tail_objects(draw, 300))
                        for i in range(3000))
        root = os.path.join(self.tmp, 'data')
        reference_labels.write_corpus(root, pictures)
        console = support.run_split(root, 0.9, 0.1, None, seed=1, stratify=True)
        self.assertNotIn('warning: class', console)
        # A random split of the same images leaves some.
        console = support.run_split(root, 0.9, 0.1, None, seed=1, class_lists=True)
        self.assertIn('warning: class', console)


class BrokenLabelsTest(support.PreviousSplitTest):
    """Annotations that are none fail the run, naming the file, before
    anything is replaced."""

    def annotate(self, stem, content):
        notes = os.path.join(self.data_dir, 'dataset', 'Annotations')
        if not os.path.isdir(notes):
            os.makedirs(notes)
        path = os.path.join(notes, stem + '.xml')
        if os.path.lexists(path):
            os.remove(path)
        with open(path, 'wb') as f:
            f.write(content)
        return path

    def assert_refused(self, what, needle, exception=ValueError, **options):
        before = support.snapshot(support.txt_dir(self.data_dir))
        for stratify, class_lists in ((True, False), (False, True)):
            with self.assertRaises(exception) as caught:
                support.run_split(self.data_dir, 0.6, 0.5, None, stratify=stratify,
                                  class_lists=class_lists, **options)
            for part in needle:
                self.assertIn(part, str(caught.exception), what)
            self.assertEqual(support.snapshot(support.txt_dir(self.data_dir)), before, what)

    def test_no_annotations_folder(self):
        self.assert_refused('no folder', ['Annotations', self.data_dir])

    def test_hostile_and_broken_annotations(self):
        stem = os.path.splitext(self.NAMES[4])[0]
        good = reference_labels.annotation_xml([('dog', False)])
        for s in self.NAMES:
            self.annotate(os.path.splitext(s)[0], good)
        bomb = (b'<?xml version="1.0"?>\n<!DOCTYPE annotation [\n<!ENTITY a "aaaaaaaaaa">\n'
                b'<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">\n]>\n<annotation>&b;</annotation>')
        rows = [
            ('an entity declared', bomb, 'declares the entity a'),
            ('an external entity', b'<?xml version="1.0"?>\n<!DOCTYPE annotation [\n'
             b'<!ENTITY x SYSTEM "/etc/passwd">\n]>\n<annotation>&x;</annotation>', 'entity'),
            ('an external DTD', b'<?xml version="1.0"?>\n<!DOCTYPE annotation SYSTEM '
             b'"http://localhost/voc.dtd">\n<annotation>&x;</annotation>', 'external DTD'),
            ('not well formed', b'<annotation>\n<object>\n</annotation>', '(line 3)'),
            ('another root', b'<root/>', 'the root element is <root>, not <annotation>'),
            ('an object without a name', b'<annotation>\n<object><difficult>0</difficult>'
             b'</object></annotation>', 'an object without a name (line 2)'),
            ('bytes invalid in UTF-8', b'<annotation><object><name>\xff</name></object>'
             b'</annotation>', 'line 1'),
            ('an unknown encoding', b'<?xml version="1.0" encoding="KOI8-R"?><annotation/>',
             'encoding'),
            ('nested too deep', b'<annotation>' + b'<a>' * 70 + b'</a>' * 70 + b'</annotation>',
             'nest too deep'),
            ('over 16 MiB', b'<annotation>' + b' ' * (16 << 20) + b'</annotation>',
             'larger than 16 MiB'),
            ('a class name with a slash', reference_labels.annotation_xml([('a/b', False)]),
             "the class 'a/b'"),
            ('a class name of a dot first', reference_labels.annotation_xml([('.x', False)]),
             "the class '.x'"),
            ('a class name too long', reference_labels.annotation_xml([('c' * 101, False)]),
             'cannot be part of a file name'),
            ('a class name with a tab inside', reference_labels.annotation_xml([('a\tb', False)]),
             "the class 'a\\x09b', whose control characters cannot stand in a list"),
            ('a class name with a line break inside', b'<annotation><object><name> a\nb '
             b'</name></object></annotation>', "the class 'a\\x0ab'"),
        ]
        for what, content, message in rows:
            path = self.annotate(stem, content)
            self.assert_refused(what, [repr(path), message])
        os.remove(path)
        # A link, a FIFO and a folder in an annotation's place are no
        # missing annotation.
        os.symlink(os.path.join(self.tmp, 'elsewhere.xml'), path)
        self.assert_refused('a link', [path, 'symbolic link'])
        os.remove(path)
        os.mkfifo(path)
        self.assert_refused('a FIFO', [path, 'no regular file'])
        os.remove(path)
        os.mkdir(path)
        self.assert_refused('a folder', [path, 'no regular file'])
        os.rmdir(path)
        self.annotate(stem, good)
        # The folder itself reached through a link.
        notes = os.path.join(self.data_dir, 'dataset', 'Annotations')
        os.rename(notes, os.path.join(self.tmp, 'notes'))
        os.symlink(os.path.join(self.tmp, 'notes'), notes)
        self.assert_refused('a linked folder', ['is a link or no folder'])


class ClassListRecordTest(support.TempDirTest):
    """The per-class lists a commit wrote are recorded by their state; a
    later run removes those, and only those, that are still what it wrote."""

    def setUp(self):
        super(ClassListRecordTest, self).setUp()
        self.root = os.path.join(self.tmp, 'data')
        pictures = dict(('%03d' % i, [('dog', False)] if i % 2 else [('cat', i % 3 == 0)])
                        for i in range(20))
        reference_labels.write_corpus(self.root, pictures)
        self.out = support.txt_dir(self.root)

    def names(self):
        return sorted(os.listdir(self.out))

    def test_only_the_recorded_lists_that_are_unchanged_go(self):
        support.run_split(self.root, 0.8, 0.25, None, seed=1, class_lists=True)
        lists = ['%s_%s.txt' % (c, l) for c in ('cat', 'dog')
                 for l in ('test', 'train', 'trainval', 'val')]
        self.assertTrue(set(lists) <= set(self.names()))
        with open(os.path.join(self.out, 'aeroplane_train.txt'), 'w') as f:
            f.write('the user\'s own\n')
        with open(os.path.join(self.out, 'dog_val.txt'), 'a') as f:
            f.write('a line of the user\'s\n')
        # cat_test.txt replaced by another file of the same name.
        os.remove(os.path.join(self.out, 'cat_test.txt'))
        with open(os.path.join(self.out, 'cat_test.txt'), 'w') as f:
            f.write('000 -1\n')
        # dog_train.txt rewritten in place to the same size; cat_val.txt cut
        # short with its time put back: each field of the record counts.
        path = os.path.join(self.out, 'dog_train.txt')
        with open(path, 'r+b') as f:
            f.write(b'X')
        path = os.path.join(self.out, 'cat_val.txt')
        st = os.stat(path)
        with open(path, 'r+b') as f:
            f.truncate(1)
        if support.PY3:
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
        else:
            os.utime(path, (st.st_atime, st.st_mtime))
        support.run_split(self.root, 0.8, 0.25, None, seed=1)
        self.assertEqual(self.names(), ['aeroplane_train.txt', 'cat_test.txt', 'cat_val.txt',
                                        'dog_train.txt', 'dog_val.txt', 'info.txt', 'test.txt',
                                        'train.txt', 'trainval.txt', 'val.txt'])

    def test_a_record_that_cannot_be_trusted_removes_nothing(self):
        support.run_split(self.root, 0.8, 0.25, None, seed=1, class_lists=True)
        record = os.path.join(self.out, '.splitmaker-class-lists')
        with open(record, 'rb') as f:
            text = f.read()
        # Each made of the record of the lists in place at its turn; the
        # last, the record itself, shows that it is what removes them.
        cases = [
            ('a link to the record', None),
            ('a record of another format',
             lambda text: b'splitmaker class lists 2\n' + text.split(b'\n', 1)[1]),
            ('a line cut short', lambda text: text[:-1]),
            ('a name that is no per-class list', lambda text: text + b'1 2 3 4 5 info.txt\n'),
            ('a record writable by others', lambda text: text),
            ('the record as written', lambda text: text),
        ]
        for what, make in cases:
            content = make(text) if make else None
            os.remove(record)
            if content is None:
                os.symlink(os.path.join(self.tmp, 'elsewhere'), record)
                with open(os.path.join(self.tmp, 'elsewhere'), 'wb') as f:
                    f.write(text)
            else:
                with open(record, 'wb') as f:
                    f.write(content)
                os.chmod(record, 0o666 if what == 'a record writable by others' else 0o600)
            before = [n for n in self.names() if not n.startswith('.')]
            support.run_split(self.root, 0.8, 0.25, None, seed=1)
            after = [n for n in self.names() if not n.startswith('.')]
            if what == 'the record as written':
                self.assertEqual(after, ['info.txt', 'test.txt', 'train.txt', 'trainval.txt',
                                         'val.txt'], what)
                continue
            self.assertEqual(after, sorted(set(before) - set(['classes.txt'])), what)
            # Put the record back for the next case: a run that writes the
            # lists again.
            if os.path.lexists(record):
                os.remove(record)
            support.run_split(self.root, 0.8, 0.25, None, seed=1, class_lists=True)
            with open(record, 'rb') as f:
                text = f.read()

    def test_a_class_named_with_spaces_is_committed_and_recovered(self):
        notes = os.path.join(self.root, 'dataset', 'Annotations')
        with open(os.path.join(notes, '000.xml'), 'wb') as f:
            f.write(reference_labels.annotation_xml([('traffic light', False),
                                                     ('50% off', False)]))
        support.run_split(self.root, 0.8, 0.25, None, seed=1, class_lists=True)
        self.assertIn('traffic light_trainval.txt', self.names())
        self.assertIn('50% off_test.txt', self.names())
        support.run_split(self.root, 0.8, 0.25, None, seed=1)
        self.assertNotIn('traffic light_trainval.txt', self.names())
        self.assertNotIn('50% off_test.txt', self.names())

    def test_the_command_line_reads_the_labels(self):
        rc, out, err = support.run_program(['--data_dir', self.root, '--seed', '3',
                                            '--stratify', '--class-lists'], cwd=self.tmp)
        self.assertEqual(rc, 0, err)
        self.assertIn('classes: 2 classes', out)
        self.assertIn('dog_trainval.txt', self.names())
        self.assertIn('classes.txt', self.names())


# A labelled run in a child: data_dir, seed and train_percent from the
# command line.
LABELLED_CHILD = '''
import sys
import data.splitmaker as splitmaker
data_dir, seed, train_percent = sys.argv[1:4]
splitmaker.make_data_files(data_dir, float(train_percent), 0.5, None, seed=int(seed),
                           stratify=True, class_lists=True)
'''


class ClassListKillTest(support.TempDirTest):
    """A run killed at each step of a commit with per-class lists leaves the
    previous split and its lists, or, once recorded, the new ones whole after
    the next run; never a mix."""

    SYSCALLS = ('fsync', 'syncfs', 'renameat', 'unlinkat', 'mkdirat', 'fchmod', 'renameat2')

    def command(self, seed, train_percent=0.6):
        return [sys.executable, '-c', LABELLED_CHILD, self.root, str(seed), str(train_percent)]

    def strace(self, options, command):
        return run_strace(options, command)[0]

    def count_calls(self, syscall, command):
        return count_syscalls(self.tmp, syscall, command)

    def state(self):
        """The output files but the tool's records, whose identities change
        from run to run."""
        out = support.txt_dir(self.root)
        return dict((n, support.read_bytes(os.path.join(out, n))) for n in os.listdir(out)
                    if os.path.isfile(os.path.join(out, n)) and not n.startswith('.'))

    def annotate_first(self, name):
        with open(os.path.join(self.root, 'dataset', 'Annotations', '000.xml'), 'wb') as f:
            f.write(reference_labels.annotation_xml([(name, False)]))

    def make_previous(self):
        """The previous split: another seed's, with a class the next one
        lacks, made by a run, so that its record holds its lists."""
        out = support.txt_dir(self.root)
        if os.path.isdir(out):
            shutil.rmtree(out)
        self.annotate_first('bird')
        subprocess.check_call(self.command(1), env=child_env(), cwd=support.PACKAGE_ROOT,
                              stdout=subprocess.PIPE)
        self.annotate_first('dog')
        return self.state()

    def test_a_kill_at_each_step_of_a_commit_with_class_lists(self):
        if not have_strace():
            self.skipTest('no strace')
        self.root = os.path.join(self.tmp, 'data')
        draw = random.Random(2)
        pictures = dict(('%03d' % i, [('dog', False)] if draw.random() < 0.5 else
                         [('cat', False), ('sheep', draw.random() < 0.3)]) for i in range(16))
        reference_labels.write_corpus(self.root, pictures)
        before = self.make_previous()
        self.assertIn('bird_train.txt', before)
        subprocess.check_call(self.command(2), env=child_env(), cwd=support.PACKAGE_ROOT,
                              stdout=subprocess.PIPE)
        after = self.state()
        self.assertNotIn('bird_train.txt', after)
        self.assertEqual(self.make_previous(), before)
        kills = 0
        for syscall in self.SYSCALLS:
            calls = self.count_calls(syscall, self.command(2))
            for n in range(1, calls + 1):
                what = (syscall, n)
                sig = 'SIGTERM' if n == calls else 'SIGKILL'
                rc = self.strace(['-o', os.devnull, '-e', 'trace=' + syscall, '-e',
                                  'inject=%s:signal=%s:when=%d' % (syscall, sig, n)],
                                 self.command(2))
                self.assertNotEqual(rc, 0, what)
                kills += 1
                recorded = check_splits.unfinished_commit(support.txt_dir(self.root))
                # A later run that fails at its targets finishes what was
                # recorded and changes nothing else.
                later = subprocess.Popen(self.command(3, 2.0), env=child_env(),
                                         cwd=support.PACKAGE_ROOT, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE)
                self.assertIn(b'Error', later.communicate()[1], what)
                left = self.state()
                if recorded:
                    self.assertEqual(left, after, what)
                else:
                    self.assertIn(left, (before, after), what)
                hidden = [n for n in os.listdir(support.txt_dir(self.root))
                          if n.startswith('.') and n != '.splitmaker-class-lists']
                self.assertEqual(hidden, [], what)
                self.assertEqual(self.make_previous(), before, what)
        self.assertGreater(kills, 20)


if __name__ == '__main__':
    unittest.main()
