"""The command line: parse_args() and its option table, the module's
direct-run entry (an interpreter that runs the module as its main), and the
splitmaker programs as their users run them."""
from __future__ import print_function

import os
import random
import shutil
import subprocess
import sys

from tests import support
from tests.support import splitmaker

HELP_TEXTS = [
    'rcnn dataset dir',
    'percent for train images (train+val = all * train_percent)',
    'percent for val images (val = (train+val) * val_percent)',
]


def parse(argv):
    saved = sys.argv
    sys.argv = ['splitmaker'] + argv
    try:
        return splitmaker.parse_args()
    finally:
        sys.argv = saved


class ParseArgsTest(support.TempDirTest):

    def test_option_table(self):
        # (what the row checks, command line, expected data_dir, train, val, split_str)
        cases = [
            ('defaults', [], './data', 0.9, 0.1, None),
            ('separator', ['--split_str', '_'], './data', 0.9, 0.1, '_'),
            ('no range test', ['--train_percent', '1.5'], './data', 1.5, 0.1, None),
            ('every option', ['--data_dir', '/d', '--train_percent', '0.5', '--val_percent',
                              '0.25', '--split_str', '__'], '/d', 0.5, 0.25, '__'),
            ('equals form', ['--data_dir=x y', '--val_percent=0'], 'x y', 0.9, 0.0, None),
        ]
        for what, argv, data_dir, train, val, split_str in cases:
            args = parse(argv)
            self.assertEqual((args.data_dir, args.train_percent, args.val_percent,
                              args.split_str), (data_dir, train, val, split_str), what)
            self.assertIs(type(args.train_percent), float, what)

    def test_bad_command_lines_exit_through_argparse(self):
        for argv in (['--train_percent', 'abc'], ['--nope'], ['positional']):
            saved_err = sys.stderr
            sys.stderr = open(os.devnull, 'w')
            try:
                with self.assertRaises(SystemExit) as caught:
                    parse(argv)
            finally:
                sys.stderr.close()
                sys.stderr = saved_err
            self.assertEqual(caught.exception.code, 2, argv)


class ProgramTest(support.TempDirTest):

    def split_tree(self, names=('s1_a.jpg', 's1_b.jpg', 's2_a.jpg', 's3_a.jpg', 's4_a.jpg')):
        return self.make_tree(list(names))  # ./data under self.tmp

    def test_defaults_split_the_data_directory_below_the_working_directory(self):
        data_dir = self.split_tree()
        rc, out, err = support.run_program([], cwd=self.tmp)
        self.assertEqual(rc, 0, err)
        lines = out.splitlines()
        self.assertEqual(lines[0], 'Save splits files to ' + os.path.realpath(
            support.txt_dir(data_dir)))
        self.assertEqual(lines[1:], ['train: 4/5', 'val: 0/5', 'trainval: 4/5', 'test: 1/5'])
        lists, _ = support.read_lists(data_dir)
        self.assertEqual(len(lists['trainval']), 4)

    def test_separator_option(self):
        data_dir = self.split_tree()
        rc, out, err = support.run_program(['--split_str', '_', '--data_dir', data_dir],
                                           cwd=self.tmp)
        self.assertEqual(rc, 0, err)
        self.assertIn('base images: 4', out.splitlines())
        lists, _ = support.read_lists(data_dir)
        self.assertEqual(b's1_a' in lists['test'], b's1_b' in lists['test'])

    def test_seed_and_sort_options_run_as_the_keywords_do(self):
        # Two trees listed in different orders: sorted and seeded, the
        # program's split of each is the module's split with the keywords.
        names = ['s%02d_%d.jpg' % (i // 2, i % 2) for i in range(40)]
        data_dir = self.make_tree(names)
        for split_str in ([], ['--split_str', '_']):
            rc, out, err = support.run_program(['--seed', '7', '--sort'] + split_str,
                                               cwd=self.tmp)
            self.assertEqual(rc, 0, err)
            by_program = support.snapshot(support.txt_dir(data_dir))
            shuffled = list(names)
            random.Random(3).shuffle(shuffled)
            with support.Swap(support.splitmaker.os, 'listdir', lambda path: list(shuffled)):
                support.run_split(data_dir, 0.9, 0.1, split_str[-1] if split_str else None,
                                  seed=7, sort=True)
            self.assertEqual(support.snapshot(support.txt_dir(data_dir)), by_program, split_str)

    def test_a_missing_data_directory(self):
        missing = os.path.join(self.tmp, 'missing')
        rc, out, err = support.run_program(['--data_dir', missing], cwd=self.tmp)
        self.assertEqual(rc, 1)
        self.assertIn('AssertionError: %sdoes not exist' % missing, err)
        self.assertIn('init data.splitmaker', err)
        self.assertFalse(os.path.exists(missing))

    def test_optimized_runs_skip_the_assertion_and_fail_at_the_listing(self):
        missing = os.path.join(self.tmp, 'missing')
        rc, out, err = support.run_program(['--data_dir', missing], cwd=self.tmp,
                                           env={'PYTHONOPTIMIZE': '1'})
        self.assertEqual(rc, 1)
        self.assertIn('No such file or directory', err)
        self.assertNotIn('AssertionError', err)
        # The directory is made first; no list file appears.
        self.assertEqual(os.listdir(support.txt_dir(missing)), [])

    def test_help_and_bad_options(self):
        rc, out, err = support.run_program(['-h'], cwd=self.tmp)
        self.assertEqual(rc, 0)
        self.assertTrue(out.startswith('usage: splitmaker'))
        flat = ' '.join(out.split())
        for text in HELP_TEXTS:
            self.assertIn(text, flat)
        # The options in the order they are declared.
        self.assertTrue(flat.startswith(
            'usage: %s [-h] [--data_dir DATA_DIR] [--train_percent TRAIN_PERCENT] '
            '[--val_percent VAL_PERCENT] [--split_str SPLIT_STR] ' % os.path.basename(
                support.program())), flat)
        options_list = flat.index('-h, --help')
        listed = [flat.index(o, options_list) for o in ('-h, --help', '--data_dir DATA_DIR rcnn',
                                          '--train_percent TRAIN_PERCENT percent',
                                          '--val_percent VAL_PERCENT percent',
                                          '--split_str SPLIT_STR')]
        self.assertEqual(listed, sorted(listed))
        rc, out, err = support.run_program(['--train_percent', 'abc'], cwd=self.tmp)
        self.assertEqual(rc, 2)
        self.assertIn("invalid float value: 'abc'", err)

    def test_a_failing_flush_of_standard_output_at_exit(self):
        # The interpreter's exit status when flushing its streams fails: a
        # reader that has gone (`splitmaker3 | true`).
        if not support.PY3:
            self.skipTest('CPython 2.7 reports no such status')
        self.split_tree()
        env = dict(os.environ)
        for name in ('PYTHONOPTIMIZE', 'PYTHONPATH', 'PYTHONUNBUFFERED'):
            env.pop(name, None)
        read_end, write_end = os.pipe()
        os.close(read_end)
        proc = subprocess.Popen([support.program()], cwd=self.tmp, env=env, stdout=write_end,
                                stderr=subprocess.PIPE)
        os.close(write_end)
        proc.communicate()
        self.assertEqual(proc.returncode, 120)

    def test_a_bad_percent_leaves_the_previous_split(self):
        data_dir = self.split_tree()
        self.assertEqual(support.run_program([], cwd=self.tmp)[0], 0)
        before = support.snapshot(support.txt_dir(data_dir))
        rc, out, err = support.run_program(['--train_percent', '1.5'], cwd=self.tmp)
        self.assertEqual(rc, 1)
        self.assertIn('ValueError', err)
        self.assertEqual(support.snapshot(support.txt_dir(data_dir)), before)


class UserProgramTest(support.TempDirTest):
    """The programs: a bad value or directory exits 2 with the usage and one
    line, a failure 1 with one line (the traceback when asked), Ctrl-C 130
    with a line that says what was left."""

    def run_user(self, args, env=None):
        return support.run_program(args, cwd=self.tmp, env=env,
                                   executable=support.user_program())

    def prog(self):
        return os.path.basename(support.user_program())

    def test_exit_codes_and_messages(self):
        data_dir = self.make_tree(['s1_a.jpg', 's1_b.jpg', 's2_a.jpg', 's3_a.jpg', 's4_a.jpg'])
        self.assertEqual(self.run_user([])[0], 0)
        before = support.snapshot(support.txt_dir(data_dir))
        missing = os.path.join(self.tmp, 'missing')
        prog = self.prog()
        # (command line, exit code, the last line of standard error, or its
        # beginning where the interpreters word it differently)
        table = [
            (['--train_percent', '90'], 2,
             prog + ': error: argument --train_percent: a share from 0 to 1, not 90.0'),
            (['--val_percent', '-0.5'], 2,
             prog + ': error: argument --val_percent: a share from 0 to 1, not -0.5'),
            (['--train_percent', 'nan'], 2,
             prog + ': error: argument --train_percent: a share from 0 to 1, not nan'),
            (['--train_percent', 'abc'], 2,
             prog + ": error: argument --train_percent: invalid float value: 'abc'"),
            (['--duplicates', 'foo'], 2,
             prog + ": error: argument --duplicates: invalid choice: 'foo'"),
            (['--jobs', '0'], 2, prog + ': error: argument --jobs: 1 to 4096 threads, not 0'),
            (['--duplicates', 'near', '--max-distance', '33'], 2,
             prog + ': error: argument --max-distance: 0 to 32 bits, not 33'),
            (['--max-distance', '4'], 2,
             prog + ': error: argument --max-distance: only with --duplicates near'),
            (['--data_dir', missing], 2, prog + ': error: %s: no such directory' % missing),
            (['--stratify'], 1,
             prog + ": error: ValueError: the labels are read from Annotations/, and './data' "
             "has none: neither dataset/Annotations nor Annotations is there"),
        ]
        for args, code, line in table:
            rc, out, err = self.run_user(args)
            lines = err.splitlines()
            self.assertEqual(rc, code, (args, err))
            self.assertTrue(lines and lines[-1].startswith(line), (args, err))
            self.assertNotIn('Traceback', err, args)
            if code == 2:
                self.assertTrue(err.startswith('usage: ' + prog), (args, err))
            self.assertEqual(support.snapshot(support.txt_dir(data_dir)), before, args)
            self.assertFalse(os.path.exists(missing))
        # The whole traceback, when asked for.
        for args, env in ((['--stratify', '--traceback'], None),
                          (['--stratify'], {'SPLITMAKER_TRACEBACK': '1'})):
            rc, out, err = self.run_user(args, env)
            self.assertEqual(rc, 1, err)
            self.assertIn('Traceback (most recent call last)', err)
            self.assertTrue(err.splitlines()[-1].startswith('ValueError: the labels'), err)

    def test_warnings_as_a_table_of_trees(self):
        # (the folder's entries, the options, the warning lines on standard
        # error after the report, in order)
        voc = ['2027_%06d.jpg' % i for i in range(1, 8)]
        table = [
            ('a sound tree', ['%d.jpg' % i for i in range(20)], [], []),
            ('one prefix', voc, ['--split_str', '_'],
             ['the train split is empty', 'the val split is empty',
              "all 7 images form one group under split_str '_'"]),
            ('five images', ['%d.jpg' % i for i in range(5)], [], ['the val split is empty']),
            ('an empty folder', [], [],
             ['no image is listed in ./data/dataset/JPEGImages: every list is empty']),
            ('junk', ['%d.jpg' % i for i in range(20)] + ['.DS_Store', 'Thumbs.db', 'notes.txt',
                                                          'readme'], [],
             ['4 entries are no pictures by their names (.DS_Store, Thumbs.db, notes.txt, ...): '
              'they are in the lists; --images-only leaves them out']),
            ('two of one stem', ['%d.jpg' % i for i in range(20)] + ['3.png'], [],
             ['1 stem names two files or more (3.jpg and 3.png): the lists name it twice; '
              '--images-only fails on it']),
            ('a large group', ['g_%d.jpg' % i for i in range(6)] +
             ['s%d_a.jpg' % i for i in range(14)], ['--split_str', '_'],
             ['the largest group (6 images) exceeds the val target of 1 images',
              'the largest group (6 images) exceeds the test target of 2 images']),
            ('junk left out', ['%d.jpg' % i for i in range(20)] + ['.DS_Store', 'notes.txt'],
             ['--images-only'], []),
        ]
        if os.environ.get('SPLITMAKER_NATIVE_LISTING') != '0':
            # A folder of a picture's name: the native listing sees its type.
            table.append(('a folder', ['%d.jpg' % i for i in range(20)] + ['more.jpg/'], [],
                          ['1 entries are no pictures by their names (more.jpg): they are in '
                           'the lists; --images-only leaves them out']))
        for what, names, args, warnings in table:
            data_dir = os.path.join(self.tmp, 'data')
            if os.path.exists(data_dir):
                shutil.rmtree(data_dir)
            self.make_tree(names)
            rc, out, err = self.run_user(args + ['--seed', '3'])
            self.assertEqual(rc, 0, (what, err))
            self.assertEqual([l[len('warning: '):] for l in err.splitlines()
                              if l.startswith('warning: ')], warnings, what)
            # The library gives the same through the warnings module where
            # asked, and nothing otherwise.
            import warnings as warnings_module
            split_str = args[args.index('--split_str') + 1] if '--split_str' in args else None
            for asked in (True, False):
                with warnings_module.catch_warnings(record=True) as caught:
                    warnings_module.simplefilter('always')
                    with support.captured_stdout() as printed:
                        splitmaker.make_data_files(data_dir, 0.9, 0.1,
                                                   split_str, seed=3, warnings=asked,
                                                   images_only='--images-only' in args)
                self.assertEqual([str(w.message) for w in caught],
                                 [w.replace('./data', data_dir) for w in warnings] if asked
                                 else [], (what, asked))
                self.assertTrue(all(w.category is UserWarning for w in caught))
                self.assertNotIn('warning', printed.getvalue())

    def test_a_run_inside_the_programs_run_gathers_no_warnings_for_it(self):
        # A random.seed rebound at start-up (sitecustomize) splits another
        # folder, whose val comes out empty, in the middle of the program's
        # run: the program prints its own run's warnings, not the inner's.
        self.make_tree(['s1_%d.jpg' % i for i in range(12)])
        inner = self.make_tree(['a.jpg', 'b.jpg', 'c.jpg'], os.path.join(self.tmp, 'inner'))
        site = os.path.join(self.tmp, 'site')
        os.mkdir(site)
        # The inner run is the program's own module's (found among the
        # interpreter's objects, as the program registers it nowhere):
        # importing the package would load a second copy of it.
        with open(os.path.join(site, 'sitecustomize.py'), 'w') as f:
            f.write('import gc, random\n'
                    'seed = random.seed\n'
                    'def inner_run(*args):\n'
                    '    module = [m for m in gc.get_objects() if type(m) is type(gc) and\n'
                    '              hasattr(m, \'make_data_files\')][0]\n'
                    '    module.make_data_files(%r, 0.9, 0.1, None)\n'
                    '    seed(*args)\n'
                    'random.seed = inner_run\n' % inner)
        rc, out, err = self.run_user(['--split_str', '_', '--seed', '1'],
                                     env={'PYTHONPATH': site})
        self.assertEqual(rc, 0, err)
        self.assertTrue(os.path.exists(os.path.join(support.txt_dir(inner), 'val.txt')), out)
        self.assertEqual(err.splitlines(), [
            'warning: the train split is empty', 'warning: the val split is empty',
            "warning: all 12 images form one group under split_str '_'"])

    def test_version_help_and_quiet(self):
        data_dir = self.make_tree(['a.jpg', 'b.jpg', 'c.jpg'])
        rc, out, err = self.run_user(['--version'])
        self.assertEqual(rc, 0, err)
        # argparse of CPython 2 prints the version on standard error.
        self.assertRegex = getattr(self, 'assertRegex', None) or self.assertRegexpMatches
        self.assertRegex((out + err).strip(), r'^%s \d+\.\d+\.\d+$' % self.prog())
        rc, out, err = self.run_user(['-h'])
        self.assertEqual(rc, 0, err)
        flat = ' '.join(out.split())
        # Every option says what it does.
        for option in ('--data_dir DATA_DIR rcnn', '--split_str SPLIT_STR group the images',
                       '--seed SEED seed', '--duplicates {exact,near} keep', '--jobs JOBS threads',
                       '--max-distance MAX_DISTANCE bits', '--quiet print nothing',
                       '--traceback on a failure', '--version print', '--dry-run print the report'):
            self.assertIn(option, flat)
        # Quiet: no report, only the warnings (three images leave val empty).
        rc, out, err = self.run_user(['--quiet'])
        self.assertEqual((rc, out, err), (0, '', 'warning: the val split is empty\n'))
        with open(os.path.join(support.txt_dir(data_dir), 'trainval.txt')) as f:
            self.assertEqual(len(f.read().splitlines()), 2)

    def test_ctrl_c_through_a_terminal_exits_130_and_says_what_was_left(self):
        # Two sparse files of a terabyte, of one size: the scan for exact
        # duplicates would read them for minutes. Once the progress line is
        # on the terminal, Ctrl-C.
        import pty
        import signal
        data_dir = self.make_tree(['a.jpg', 'b.jpg', 'c.jpg'])
        self.assertEqual(self.run_user([])[0], 0)
        before = support.snapshot(support.txt_dir(data_dir))
        for name in ('a.jpg', 'b.jpg'):
            with open(os.path.join(data_dir, 'dataset', 'JPEGImages', name), 'wb') as f:
                f.truncate(1 << 40)
        master, slave = pty.openpty()
        env = dict(os.environ)
        for name in ('PYTHONOPTIMIZE', 'PYTHONPATH'):
            env.pop(name, None)
        child = subprocess.Popen([support.user_program(), '--duplicates', 'exact'],
                                 cwd=self.tmp, env=env, stdin=slave, stdout=slave, stderr=slave)
        os.close(slave)
        self.addCleanup(lambda: child.poll() is None and child.kill())
        seen = b''
        while b'duplicates: hashing' not in seen and b'duplicates: comparing' not in seen:
            chunk = os.read(master, 4096)
            self.assertTrue(chunk, seen)
            seen += chunk
        child.send_signal(signal.SIGINT)
        rest = b''
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal's other end is gone
                break
            if not chunk:
                break
            rest += chunk
        os.close(master)
        self.assertEqual(child.wait(), 130, seen + rest)
        # The progress line cleared, then one line.
        shown = (seen + rest).decode().replace('\x1b[K', '').replace('\r', '\n')
        lines = [l for l in shown.split('\n') if l.strip()]
        self.assertEqual(lines[-1], self.prog() + ': interrupted: the previous split is left as '
                         'it was', shown)
        self.assertNotIn(b'Traceback', rest)
        self.assertEqual(support.snapshot(support.txt_dir(data_dir)), before)

    def test_ctrl_c_among_the_commits_moves_leaves_the_new_split_whole(self):
        # SIGINT comes as the commit makes its second move (strace injects
        # it at that call): the moves go on, and the run ends interrupted
        # with the new split in place, which it says.
        from tests.test_commit import have_strace
        if not have_strace():
            self.skipTest('no strace')
        sys.path.insert(0, os.path.join(support.ROOT, 'tools'))
        import check_splits
        data_dir = self.make_tree(['s%d_%d.jpg' % (i // 3, i) for i in range(30)])
        self.assertEqual(self.run_user(['--seed', '1'])[0], 0)
        old = support.snapshot(support.txt_dir(data_dir))
        env = dict(os.environ)
        for name in ('PYTHONOPTIMIZE', 'PYTHONPATH'):
            env.pop(name, None)
        proc = subprocess.Popen(['strace', '-f', '-qq', '-o', os.devnull, '-e', 'trace=renameat',
                                 '-e', 'inject=renameat:signal=SIGINT:when=3',
                                 support.user_program(), '--seed', '2', '--split_str', '_'],
                                cwd=self.tmp, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        out, err = proc.communicate()
        err = err.decode()
        self.assertEqual(proc.returncode, 130, err)
        self.assertEqual(err.splitlines()[-1],
                         self.prog() + ': interrupted: the new split was written whole')
        interrupted = support.snapshot(support.txt_dir(data_dir))
        self.assertNotEqual(interrupted, old)
        self.assertEqual(check_splits.check(data_dir, '_'), [])
        # The split is the one the run drew.
        self.assertEqual(self.run_user(['--seed', '2', '--split_str', '_'])[0], 0)
        self.assertEqual(support.snapshot(support.txt_dir(data_dir)), interrupted)


class ImagesOnlyTest(support.TempDirTest):
    """images_only=True (--images-only): only regular files, not hidden, of a
    picture's extension are listed; two of one stem fail before anything is
    replaced. Without it the listing is as it always was."""

    def test_junk_is_left_out_and_two_stems_fail(self):
        pictures = ['a.jpg', 'b.JPEG', 'c.png', 'd.bmp', 'e.gif', 'f.tif', 'g.TIFF', 'h.webp']
        junk = ['.DS_Store', '.hidden.jpg', 'Thumbs.db', 'notes.txt', 'no extension', 'jpg']
        data_dir = self.make_tree(pictures + junk)
        images = os.path.join(data_dir, 'dataset', 'JPEGImages')
        os.mkdir(os.path.join(images, 'folder.jpg'))
        os.symlink('a.jpg', os.path.join(images, 'link.jpg'))
        os.mkfifo(os.path.join(images, 'pipe.png'))

        def listed():
            names = []
            for split in ('trainval', 'test'):
                with open(os.path.join(support.txt_dir(data_dir), split + '.txt')) as f:
                    names += f.read().splitlines()
            return sorted(names)

        sys.path.insert(0, os.path.join(support.ROOT, 'tools'))
        import check_splits

        def audit():
            with support.captured_stdout() as out:
                rc = check_splits.main([data_dir, '--images-only'])
            return rc, out.getvalue()

        with support.captured_stdout():
            splitmaker.make_data_files(data_dir, 0.5, 0.5, None, seed=1)
        self.assertEqual(len(listed()), len(pictures) + len(junk) + 3)
        # The audit names each entry that is no picture, and only those.
        rc, out = audit()
        self.assertEqual(rc, 1)
        named = sorted(line.split("'")[1] for line in out.splitlines() if 'no picture' in line)
        self.assertEqual(named, sorted(['.DS_Store', '.hidden', 'Thumbs', 'notes', 'no extension',
                                        'jpg', 'folder', 'link', 'pipe']))
        with support.captured_stdout():
            splitmaker.make_data_files(data_dir, 0.5, 0.5, None, seed=1, images_only=True)
        self.assertEqual(listed(), sorted(os.path.splitext(n)[0] for n in pictures))
        self.assertEqual(audit()[0], 0)
        before = support.snapshot(support.txt_dir(data_dir))
        with open(os.path.join(images, 'a.png'), 'wb') as f:
            f.write(b'another picture of one stem')
        with support.captured_stdout():
            with self.assertRaises(ValueError) as caught:
                splitmaker.make_data_files(data_dir, 0.5, 0.5, None, images_only=True)
        self.assertIn('have one stem', str(caught.exception))
        self.assertIn("'a.png'", str(caught.exception))
        self.assertIn("'a.jpg'", str(caught.exception))
        self.assertEqual(support.snapshot(support.txt_dir(data_dir)), before)
        # The program's option.
        rc, out, err = support.run_program(['--images-only'], cwd=self.tmp,
                                           executable=support.user_program())
        self.assertEqual(rc, 1, err)
        self.assertIn('have one stem', err.splitlines()[-1])
        os.unlink(os.path.join(images, 'a.png'))
        rc, out, err = support.run_program(['--images-only', '--quiet'], cwd=self.tmp,
                                           executable=support.user_program())
        self.assertEqual((rc, out, err), (0, '', 'warning: the val split is empty\n'))
        self.assertEqual(listed(), sorted(os.path.splitext(n)[0] for n in pictures))


class TorchvisionRecipeTest(support.TempDirTest):
    """The README's recipe that gives torchvision's VOCDetection its layout:
    run as the README has it, every file VOCDetection would open for each
    split is there (it reads ImageSets/Main/SPLIT.txt, and for each name
    JPEGImages/NAME.jpg and Annotations/NAME.xml); where torchvision is
    installed, the README's lines load every picture and annotation of every
    split through it."""

    def test_the_recipe_gives_every_file_voc_detection_opens(self):
        import re
        with open(os.path.join(support.ROOT, 'README.md')) as f:
            readme = f.read()
        recipe = re.search(r'<!-- recipe: torchvision -->\n(.*?)<!-- end of recipe -->', readme,
                           re.S).group(1)
        names = ['scene%02d_%s.jpg' % (i, side) for i in range(6) for side in ('l', 'r')]
        data_dir = self.make_tree(names)
        maker = support.built_file('SPLITMAKER_IMAGE_MAKER', 'image_maker')
        if os.path.exists(maker):
            for seed, name in enumerate(names):
                support.make_picture(maker, os.path.join(data_dir, 'dataset', 'JPEGImages', name),
                                     seed, 64, 48)
        os.makedirs(os.path.join(data_dir, 'dataset', 'Annotations'))
        for name in names:
            with open(os.path.join(data_dir, 'dataset', 'Annotations',
                                   os.path.splitext(name)[0] + '.xml'), 'w') as f:
                f.write('<annotation><filename>%s</filename><object><name>dog</name>'
                        '<bndbox><xmin>1</xmin><ymin>1</ymin><xmax>9</xmax><ymax>9</ymax>'
                        '</bndbox></object></annotation>' % name)
        with support.captured_stdout():
            splitmaker.make_data_files(data_dir, 0.8, 0.25, '_', seed=4)
        voc = os.path.join(self.tmp, 'voc')
        script = '\n'.join(line[4:] for line in recipe.splitlines())
        script = script.replace('data=/path/to/data; voc=/path/to/voc',
                                'data=%s; voc=%s' % (data_dir, voc), 1)
        self.assertEqual(subprocess.call(['bash', '-euc', script]), 0)
        root = os.path.join(voc, 'VOCdevkit', 'VOC2007')
        for split in ('train', 'val', 'trainval', 'test'):
            with open(os.path.join(root, 'ImageSets', 'Main', split + '.txt')) as f:
                listed = f.read().split()
            self.assertTrue(listed or split == 'val', split)
            for name in listed:
                for path in (os.path.join(root, 'JPEGImages', name + '.jpg'),
                             os.path.join(root, 'Annotations', name + '.xml')):
                    with open(path, 'rb'):
                        pass
        try:
            import torchvision  # noqa: F401
        except ImportError:
            self.skipTest('no torchvision: the files are there, VOCDetection is not tried')
        if not os.path.exists(maker):
            self.skipTest('no image maker built: no pictures to load')
        # The README's own lines, after the recipe, then every item of each
        # split loaded: the picture decoded, the annotation parsed.
        code = re.search(r'<!-- end of recipe -->\n\n((?:    .*\n)+)', readme).group(1)
        code = '\n'.join(line[4:] for line in code.splitlines()).replace('/path/to/voc', voc)
        found = {}
        exec(compile(code, 'README.md', 'exec'), found)
        from torchvision.datasets import VOCDetection
        for split in ('train', 'val', 'trainval', 'test'):
            dataset = (found[split] if split in found else
                       VOCDetection(voc, year='2007', image_set=split))
            with open(os.path.join(root, 'ImageSets', 'Main', split + '.txt')) as f:
                listed = f.read().split()
            self.assertEqual(len(dataset), len(listed), split)
            for i in range(len(dataset)):
                picture, target = dataset[i]
                self.assertEqual(picture.size, (64, 48))
                self.assertEqual(target['annotation']['filename'], listed[i] + '.jpg')
                self.assertEqual(target['annotation']['object'][0]['name'], 'dog')


class ReadmeLibraryExampleTest(support.TempDirTest):
    """The README's library example runs as written, in a copy of the
    bundled sample."""

    def test_the_library_example_runs(self):
        import re
        if os.environ.get('SPLITMAKER_BUILT_WITH_IMAGES') == '0':
            self.skipTest('the example finds near duplicates, which this build does not')
        with open(os.path.join(support.ROOT, 'README.md')) as f:
            readme = f.read()
        section = readme[readme.index('\n## Library\n'):]
        block = re.search(r'\n\n((?:    .*\n|\n)+)', section).group(1)
        code = '\n'.join(line[4:] for line in block.splitlines())
        shutil.copytree(os.path.join(support.ROOT, 'data', 'dataset'),
                        os.path.join(self.tmp, 'data', 'dataset'))
        cwd = os.getcwd()
        os.chdir(self.tmp)
        try:
            import warnings
            with warnings.catch_warnings(record=True):
                warnings.simplefilter('always')
                with support.captured_stdout():
                    exec(compile(code, 'README.md', 'exec'), {})
        finally:
            os.chdir(cwd)
        self.assertTrue(os.path.exists(os.path.join(self.tmp, 'data', 'ImageSets', 'Main',
                                                    'train.txt')))


class InstallTest(support.TempDirTest):

    def test_install_puts_the_program_and_the_package_in_place(self):
        build = os.environ.get('SPLITMAKER_BUILD_DIR')
        if not build:
            self.skipTest('run by CTest, which names the build directory')
        if hasattr(sys, 'gettotalrefcount'):
            self.skipTest('only the release modules are installed')
        stage = os.path.join(self.tmp, 'stage')
        env = dict(os.environ, DESTDIR=stage)
        proc = subprocess.Popen([os.environ.get('SPLITMAKER_CMAKE', 'cmake'), '--install', build],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate()
        self.assertEqual(proc.returncode, 0, err)
        installed = [os.path.join(base, name) for base, _, names in os.walk(stage)
                     for name in names]
        program = [p for p in installed
                   if os.path.basename(p) == os.path.basename(support.program())]
        self.assertEqual(len(program), 1, installed)
        package = [os.path.dirname(p) for p in installed
                   if os.path.basename(p) == os.path.basename(splitmaker.__file__)]
        self.assertEqual(len(package), 1, installed)
        # From elsewhere, with only the installed package on the path.
        code = 'import data.splitmaker as m, sys; sys.stdout.write(m.__file__)'
        full_env = dict(os.environ, PYTHONPATH=os.path.dirname(package[0]))
        proc = subprocess.Popen([sys.executable, '-c', code], cwd=self.tmp, env=full_env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate()
        self.assertEqual(out.decode('utf-8'), os.path.join(package[0],
                                                           os.path.basename(splitmaker.__file__)),
                         err)
        proc = subprocess.Popen([program[0], '--help'], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        out, err = proc.communicate()
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn(b'rcnn dataset dir', out)
        # The manual page, where the build made one (help2man, no sanitizers).
        page_name = os.path.basename(support.program()) + '.1'
        if os.path.exists(os.path.join(build, 'man', page_name)):
            pages = [p for p in installed if p.endswith(os.path.join('man1', page_name))]
            self.assertEqual(len(pages), 1, installed)
            with open(pages[0], 'rb') as f:
                self.assertIn(b'rcnn dataset dir', f.read())
