"""tools/check_splits.py: sound splits pass, each kind of damage is named."""
from __future__ import print_function

import os
import shutil
import random
import sys

from tests import support

sys.path.insert(0, os.path.join(support.ROOT, 'tools'))
import check_splits  # noqa: E402

NAMES = ['a_1.jpg', 'a_2.jpg', 'b_1.jpg', 'c_1.jpg', 'd.jpg']


class CheckSplitsTest(support.TempDirTest):

    def write(self, data_dir, **lists):
        out = support.txt_dir(data_dir)
        if not os.path.isdir(out):
            os.makedirs(out)
        for name, content in lists.items():
            with open(os.path.join(out, name + '.txt'), 'wb') as f:
                f.write(content)

    def test_a_split_made_by_the_module_is_sound(self):
        data_dir = self.make_tree(NAMES)
        for split_str in (None, '_'):
            support.run_split(data_dir, 0.6, 0.5, split_str)
            self.assertEqual(check_splits.check(data_dir, split_str), [])

    def test_damage_is_named(self):
        good = dict(train=b'a_1\na_2', val=b'b_1', trainval=b'a_1\nb_1\na_2', test=b'c_1\nd')
        # (what the row checks, lists to change, separator, expected words)
        cases = [
            ('sound by hand', {}, '_', None),
            ('an image in no list', dict(test=b'c_1'), None, "'d' is in none"),
            ('an image twice', dict(test=b'c_1\nd\na_1'), None, 'listed too often'),
            ('trainval out of order', dict(trainval=b'a_2\nb_1\na_1'), None, 'merged'),
            ('trainval missing val', dict(trainval=b'a_1\na_2'), None, 'merged'),
            ('trailing line feed', dict(test=b'c_1\nd\n'), None, 'ends in a line feed'),
            ('carriage return', dict(test=b'c_1\r\nd'), None, 'carriage return'),
            ('group across splits', dict(train=b'a_1', test=b'a_2\nc_1\nd',
                                         trainval=b'a_1\nb_1'), '_', 'spread over'),
        ]
        for what, changes, split_str, words in cases:
            data_dir = self.make_tree(NAMES, os.path.join(self.tmp, what))
            lists = dict(good)
            lists.update(changes)
            self.write(data_dir, **lists)
            problems = check_splits.check(data_dir, split_str)
            if words is None:
                self.assertEqual(problems, [], what)
            else:
                self.assertTrue(any(words in p for p in problems), (what, problems))

    def test_the_merge_check_agrees_with_trying_every_way(self):
        def every_way(merged, first, second):
            ways = {(0, 0)}
            for entry in merged:
                ways = set([(i + 1, j) for i, j in ways if first[i:i + 1] == [entry]] +
                           [(i, j + 1) for i, j in ways if second[j:j + 1] == [entry]])
            return (len(first), len(second)) in ways and len(merged) == len(first) + len(second)

        rng = random.Random(11)
        seen = set()
        for _ in range(3000):
            # Few distinct entries, so that they repeat in runs and across
            # the lists; merged is a true merge, or one with a change.
            first = [rng.choice('aab') for _ in range(rng.randint(0, 7))]
            second = [rng.choice('abc') for _ in range(rng.randint(0, 7))]
            picks = sorted(rng.sample(range(len(first) + len(second)), len(first)))
            merged, i, j = [], 0, 0
            for k in range(len(first) + len(second)):
                if k in picks:
                    merged.append(first[i])
                    i += 1
                else:
                    merged.append(second[j])
                    j += 1
            if merged and rng.random() < 0.5:
                where = rng.randrange(len(merged))
                merged[where:where + 2] = merged[where:where + 2][::-1]
            expected = every_way(merged, first, second)
            seen.add(expected)
            self.assertEqual(check_splits.is_merge(merged, first, second), expected,
                             (merged, first, second))
        self.assertEqual(seen, {True, False})

    def test_forty_thousand_images_of_one_stem(self):
        names = ['x.%d' % i for i in range(40000)]
        data_dir = self.make_tree(['x.jpg'])
        with support.Swap(support.splitmaker.os, 'listdir', lambda path: list(names)), \
                support.Swap(check_splits.os, 'listdir', lambda path: list(names)):
            support.run_split(data_dir, 0.5, 0.3, None, seed=2)
            self.assertEqual(check_splits.check(data_dir), [])
            lists, _ = support.read_lists(data_dir)
            self.write(data_dir, trainval=b'\n'.join(lists['trainval'][:-1] + [b'y']))
            self.assertIn('trainval is not train and val merged in the order written',
                          check_splits.check(data_dir))

    def test_a_record_the_runs_trust_is_named_as_half_committed(self):
        data_dir = self.make_tree(NAMES)
        out = support.txt_dir(data_dir)
        # Half the moves of a commit: the lists disagree with each other.
        self.write(data_dir, train=b'a_1\na_2', val=b'b_1', trainval=b'a_1', test=b'c_1')
        checked = check_splits.check(data_dir)
        self.assertNotIn(check_splits.UNFINISHED, checked)
        uid = os.geteuid()
        work_name = '.splitmaker-%d-0123456789abcdef' % uid

        def record(path, mode=0o600):
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
            os.close(fd)
            os.chmod(path, mode)

        def work_dir(mode=0o700, name=work_name, record_mode=0o600, kind='file'):
            path = os.path.join(out, name)
            os.mkdir(path)
            os.chmod(path, mode)
            if kind == 'file':
                record(os.path.join(path, 'commit'), record_mode)
            elif kind == 'pipe':
                os.mkfifo(os.path.join(path, 'commit'), 0o600)
            elif kind == 'linked':
                record(os.path.join(path, 'commit'), record_mode)
                os.link(os.path.join(path, 'commit'), os.path.join(self.tmp, 'second name'))

        def other_users():
            work_dir()
            for path in (os.path.join(out, work_name), os.path.join(out, work_name, 'commit')):
                os.chown(path, 65534, 65534)
        rows = [
            ('a record in a work directory', work_dir, True),
            ('a work directory without a record', lambda: work_dir(kind=None), False),
            ('a record of mode 0400', lambda: work_dir(record_mode=0o400), False),
            ('a record of mode 0700', lambda: work_dir(record_mode=0o700), False),
            ('a record with a second link', lambda: work_dir(kind='linked'), False),
            ('a pipe for a record', lambda: work_dir(kind='pipe'), False),
            ('a work directory others may read', lambda: work_dir(mode=0o755), False),
            ('a work directory of another uid than its name',
             lambda: work_dir(name='.splitmaker-%d-0123456789abcdef' % (uid + 1)), False),
            ('a name with a suffix', lambda: work_dir(name=work_name + 'x'), False),
        ]
        def others_directory():
            # The record the runner's, the directory someone else's.
            work_dir()
            os.chown(os.path.join(out, work_name), 65534, 65534)
        if uid == 0:
            rows.append(("another user's entries under the runner's name", other_users, False))
            rows.append(("another user's directory under the runner's name", others_directory,
                         False))
        for what, plant, trusted in rows:
            plant()
            with support.captured_stdout() as printed:
                rc = check_splits.main([data_dir])
            self.assertEqual(rc, 1, what)
            if trusted:
                self.assertEqual(check_splits.check(data_dir), [check_splits.UNFINISHED], what)
                self.assertEqual(printed.getvalue().splitlines(), [check_splits.UNFINISHED],
                                 what)
            else:
                # Named, and the split checked all the same.
                self.assertEqual(check_splits.check(data_dir), checked, what)
                lines = printed.getvalue().splitlines()
                if what != 'a work directory without a record':
                    self.assertTrue(lines[0].startswith('note: .splitmaker-'), (what, lines))
                self.assertEqual([l for l in lines if not l.startswith('note: ')], checked,
                                 what)
            for name in os.listdir(out):
                if name.startswith('.splitmaker-'):
                    path = os.path.join(out, name)
                    if os.path.isdir(path):
                        shutil.rmtree(path)
                    else:
                        os.unlink(path)
            if os.path.exists(os.path.join(self.tmp, 'second name')):
                os.unlink(os.path.join(self.tmp, 'second name'))

    def test_images_that_changed_lists_against_an_earlier_split(self):
        data_dir = self.make_tree(NAMES)
        self.write(data_dir, train=b'a_1\na_2', val=b'b_1', trainval=b'a_1\nb_1\na_2',
                   test=b'c_1\nd')
        earlier = os.path.join(self.tmp, 'earlier')
        os.makedirs(earlier)
        for name, content in ((b'train', b'a_1\nc_1'), (b'val', b'b_1'), (b'test', b'a_2\nx')):
            with open(os.path.join(support.fs_bytes(earlier), name + b'.txt'), 'wb') as f:
                f.write(content)
        with support.captured_stdout() as out:
            rc = check_splits.main([data_dir, '--against', earlier])
        self.assertEqual(rc, 1)
        moved = [l for l in out.getvalue().splitlines() if 'moved' in l]
        self.assertEqual(len(moved), 2, out.getvalue())
        self.assertTrue(any("'a_2' moved from test to train" in l for l in moved), moved)
        self.assertTrue(any("'c_1' moved from train to test" in l for l in moved), moved)
        with support.captured_stdout() as out:
            self.assertEqual(check_splits.main([data_dir, '--against',
                                                support.txt_dir(data_dir)]), 0)
        # Earlier lists written with carriage returns name the same stems.
        for name, content in ((b'train', b'a_1\r\nc_1\r\n'), (b'val', b'b_1\r\n'),
                              (b'test', b'a_2\r\nx\r\n')):
            with open(os.path.join(support.fs_bytes(earlier), name + b'.txt'), 'wb') as f:
                f.write(content)
        with support.captured_stdout() as out:
            self.assertEqual(check_splits.main([data_dir, '--against', earlier]), 1)
        self.assertEqual(sorted(l for l in out.getvalue().splitlines() if 'moved' in l),
                         sorted(moved), out.getvalue())
        # A directory left half committed says only that, whatever it holds.
        self.write(data_dir, trainval=b'a_1')
        work = os.path.join(support.txt_dir(data_dir), '.splitmaker-%d-0123456789abcdef'
                            % os.geteuid())
        os.mkdir(work, 0o700)
        os.close(os.open(os.path.join(work, 'commit'), os.O_WRONLY | os.O_CREAT, 0o600))
        with support.captured_stdout() as out:
            self.assertEqual(check_splits.main([data_dir, '--against', earlier]), 1)
        self.assertEqual(out.getvalue().splitlines(), [check_splits.UNFINISHED])

    def test_an_earlier_directory_without_a_split(self):
        data_dir = self.make_tree(NAMES)
        support.run_split(data_dir, 0.6, 0.5, '_')
        # A typo, or the data directory in place of its ImageSets/Main.
        for earlier in (os.path.join(self.tmp, 'no-such-dir'), data_dir):
            with support.captured_stdout() as out:
                rc = check_splits.main([data_dir, '--against', earlier])
            self.assertEqual(rc, 1, earlier)
            self.assertIn('%s holds none of train.txt, val.txt and test.txt' % earlier,
                          out.getvalue())

    def test_lists_that_are_no_files_are_named_not_opened(self):
        # (what stands in the list's place, how it is made, expected words)
        cases = [
            ('a pipe', os.mkfifo, 'test.txt is a pipe'),
            ('a directory', os.mkdir, 'test.txt is a directory'),
            ('a device', lambda p: os.symlink('/dev/zero', p),
             'test.txt is a device or another special file'),
        ]
        for what, make, words in cases:
            data_dir = self.make_tree(NAMES, os.path.join(self.tmp, what))
            self.write(data_dir, train=b'a_1\na_2', val=b'b_1', trainval=b'a_1\nb_1\na_2')
            make(os.path.join(support.txt_dir(data_dir), 'test.txt'))
            problems = check_splits.check(data_dir)
            self.assertIn(words + ', not a list', problems, what)
            earlier = support.txt_dir(data_dir)
            with support.captured_stdout() as out:
                self.assertEqual(check_splits.main([data_dir, '--against', earlier]), 1)
            self.assertIn('test.txt is ' + words.split(' is ')[1], out.getvalue(), what)

    def test_info_and_missing_files(self):
        data_dir = self.make_tree(NAMES)
        self.write(data_dir, train=b'a_1\na_2', val=b'', trainval=b'a_1\na_2',
                   info=b'train: 2/5 \nval: 0/5 \ntrainval: 2/5 \ntest: 9/5 \n')
        problems = check_splits.check(data_dir)
        self.assertTrue(any('test.txt is missing' in p for p in problems), problems)
        self.assertTrue(any('info.txt reads' in p for p in problems), problems)

    def test_command_line_exit_codes(self):
        data_dir = self.make_tree(NAMES)
        support.run_split(data_dir, 0.9, 0.1, '_')
        with open(os.path.join(support.ROOT, 'tools', 'check_splits.py')) as f:
            tool = f.read()
        rc, out, err = support.run_python(tool, args=[data_dir, '--split_str', '_'])
        self.assertEqual((rc, out.strip()), (0, 'split of %s is sound' % data_dir), err)
        os.remove(os.path.join(support.txt_dir(data_dir), 'val.txt'))
        rc, out, err = support.run_python(tool, args=[data_dir])
        self.assertEqual(rc, 1)
        self.assertIn('val.txt is missing', out)
        # A reader that goes away (`| head`): exit 1, no traceback.
        names = ['x%05d.jpg' % i for i in range(3000)]
        for name in names:
            open(os.path.join(data_dir, 'dataset', 'JPEGImages', name), 'w').close()
        import subprocess
        read_end, write_end = os.pipe()
        os.close(read_end)
        proc = subprocess.Popen([sys.executable, os.path.join(support.ROOT, 'tools',
                                                              'check_splits.py'), data_dir],
                                stdout=write_end, stderr=subprocess.PIPE)
        os.close(write_end)
        err = proc.communicate()[1]
        self.assertEqual((proc.returncode, err), (1, b''))


def voc(*objects):
    """An annotation in VOC's form: (name, difficult) pairs."""
    return ('<annotation><filename>x.jpg</filename>' + ''.join(
        '<object><name> %s </name><difficult>%d</difficult></object>' % (name, difficult)
        for name, difficult in objects) + '</annotation>').encode('ascii')


class ClassesAuditTest(support.TempDirTest):

    def tree(self, annotations, folder=('dataset', 'Annotations')):
        data_dir = self.make_tree([stem + '.jpg' for stem in annotations])
        where = os.path.join(data_dir, *folder)
        os.makedirs(where)
        for stem, content in annotations.items():
            if content is not None:
                with open(os.path.join(where, stem + '.xml'), 'wb') as f:
                    f.write(content)
        return data_dir, where

    def audit(self, data_dir):
        with support.captured_stdout() as out:
            rc = check_splits.main([data_dir, '--classes'])
        return rc, out.getvalue().splitlines()

    def test_the_table_of_a_split_made_by_the_module(self):
        annotations = {}
        for i in range(40):
            objects = [('cat', 0)] if i % 2 else [('dog', 0), ('cat', 1)]
            if i % 10 == 0:
                objects.append(('sheep', 0))
            annotations['img%02d' % i] = voc(*objects)
        annotations['bare'] = None  # no annotation: no objects
        data_dir, _ = self.tree(annotations, folder=('Annotations',))
        support.run_split(data_dir, 0.6, 0.5, None, seed=3)
        lists = support.lists(data_dir, lines=True)
        rc, lines = self.audit(data_dir)
        self.assertEqual(lines[0], 'class\ttrain\tval\ttest\ttrain share\tval share\ttest share')
        rows = dict((line.split('\t')[0], line.split('\t')[1:]) for line in lines[1:4])
        self.assertEqual(sorted(rows), ['cat', 'dog', 'sheep'])
        # Recounted from the lists: a difficult cat is no cat.
        for name, has in (('cat', lambda i: i % 2), ('dog', lambda i: not i % 2),
                          ('sheep', lambda i: i % 10 == 0)):
            counts = [sum(1 for stem in lists[split] if stem != 'bare' and has(int(stem[3:])))
                      for split in ('train', 'val', 'test')]
            self.assertEqual([int(n) for n in rows[name][:3]], counts, name)
            self.assertEqual(rows[name][3:], ['%.3f' % (float(n) / sum(counts)) for n in counts])
        self.assertTrue(lines[4].startswith('label distribution (LD): '), lines)
        self.assertEqual(rc, 1 if len(lines) > 5 else 0, lines)

    def test_the_report_of_a_run_with_labels_is_sound(self):
        # info.txt of a run that read labels (with duplicates too) holds
        # their lines after the counts; a line changed or added is named.
        annotations = dict(('s%d_%d' % (i // 2, i), voc(('cat', 0))) for i in range(20))
        annotations['s0_0'] = None
        data_dir, _ = self.tree(annotations)
        info = os.path.join(support.txt_dir(data_dir), 'info.txt')
        for keywords in (dict(stratify=True), dict(class_lists=True),
                         dict(stratify=True, duplicates='exact')):
            support.run_split(data_dir, 0.6, 0.5, '_', seed=3, **keywords)
            self.assertEqual(check_splits.check(data_dir, '_'), [], keywords)
        with open(info, 'rb') as f:
            report = f.read()
        self.assertIn(b'\nlabels: 1 images without annotation, first s0_0.jpg\n', report)
        for damaged in (report.replace(b'classes: 1 classes', b'classes: one class'),
                        report + b'labels: annotations in elsewhere\n',
                        report.replace(b'duplicates: ', b'')):
            with open(info, 'wb') as f:
                f.write(damaged)
            self.assertTrue(any('info.txt reads' in p
                                for p in check_splits.check(data_dir, '_')), damaged)

    def test_a_class_missing_from_a_split_that_should_hold_it(self):
        annotations = dict(('i%d' % i, voc(('dog', 0)) if i < 10 else voc(('cat', 0)))
                           for i in range(20))
        data_dir, _ = self.tree(annotations)
        out = support.txt_dir(data_dir)
        os.makedirs(out)
        for name, stems in (('train', range(0, 12)), ('val', range(12, 16)),
                            ('test', range(16, 20))):
            with open(os.path.join(out, name + '.txt'), 'wb') as f:
                f.write('\n'.join('i%d' % i for i in stems).encode('ascii'))
        rc, lines = self.audit(data_dir)
        self.assertEqual(rc, 1)
        # dog: 10 images, all in train; its share of test is 2, of val 2.
        self.assertIn("class 'dog' has no image in val", lines)
        self.assertIn("class 'dog' has no image in test", lines)
        self.assertNotIn("class 'cat' has no image in train", lines)
        self.assertIn('dog\t10\t0\t0\t1.000\t0.000\t0.000', lines)

    def test_hostile_annotations_are_refused_and_named(self):
        secret = os.path.join(self.tmp, 'secret')
        with open(secret, 'w') as f:
            f.write('never read')
        rows = [
            ('an entity declared', b"<!DOCTYPE a [<!ENTITY a 'x'>]><annotation>&a;</annotation>",
             'declares the entity a'),
            ('an external entity', ('<!DOCTYPE a [<!ENTITY e SYSTEM "%s">]><annotation>&e;'
                                    '</annotation>' % secret).encode('ascii'),
             'declares the entity e'),
            ('another root', b'<voc/>', 'not <annotation>'),
            ('an object without a name', b'<annotation><object/></annotation>',
             'an object without a name'),
            ('too deep', b'<annotation>' + b'<a>' * 70 + b'</a>' * 70 + b'</annotation>',
             'too deep'),
            ('broken', b'<annotation><object></annotation>', 'cannot be read'),
        ]
        for what, content, says in rows:
            data_dir, where = self.tree({'a': content, 'b': voc(('cat', 0))})
            support.run_split(data_dir, 0.5, 0.5, None)
            rc, lines = self.audit(data_dir)
            self.assertEqual(rc, 1, what)
            self.assertTrue(any(says in line and 'a.xml' in line for line in lines), (what, lines))
            shutil.rmtree(data_dir)
        data_dir, where = self.tree({'a': None, 'b': voc(('cat', 0))})
        os.symlink(secret, os.path.join(where, 'a.xml'))
        support.run_split(data_dir, 0.5, 0.5, None)
        rc, lines = self.audit(data_dir)
        self.assertEqual(rc, 1)
        self.assertTrue(any('is no regular file' in line for line in lines), lines)

    def test_no_annotations_folder(self):
        data_dir = self.make_tree(['a.jpg'])
        support.run_split(data_dir, 0.5, 0.5, None)
        rc, lines = self.audit(data_dir)
        self.assertEqual(rc, 1)
        self.assertIn('no Annotations folder', lines[0])
