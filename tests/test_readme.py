"""The README's examples, each run as a user would type it, in a temporary
copy of the bundled sample: every code block is read, every shell line and
every block of Python is run (or named below with the test that runs it,
where it installs, builds or needs what a test cannot have), and what the
README shows a command print, the help among it, is what it prints."""
from __future__ import print_function

import os
import re
import shutil
import subprocess
import sys

from tests import support

# Shell lines of the README that this test does not run, each with where it
# runs: they change the machine, build, or run this very suite.
RUN_ELSEWHERE = {
    'bash scripts/setup.sh': 'the first step of scripts/test.sh and of CI',
    'cmake -S . -B build && cmake --build build -j': 'scripts/test.sh builds so',
    'cmake -S . -B build && cmake --build build': 'scripts/test.sh builds so',
    'cmake --install build': 'InstallTest in tests/test_command_line.py',
    'bash scripts/test.sh': 'CI runs it: this suite',
    'python3 -m venv env': 'tests/install_check.py',
    'env/bin/pip install .': 'tests/install_check.py',
    'env/bin/pip wheel .': 'tests/install_check.py',
    'env/bin/pip uninstall splitmaker': 'tests/install_check.py',
    '/usr/bin/python2.7 setup.py install --user': 'tests/install_check.py',
    '/usr/bin/python2.7 setup.py build_ext --inplace': 'tests/install_check.py',
}
# Blocks that show text, not commands: the layout, and the console's lines.
TEXT_BLOCKS = ('<data_dir>/ImageSets/Main/train.txt', 'labels: annotations in ')
# The torchvision recipe and its Python: TorchvisionRecipeTest runs both.
RECIPE_BLOCKS = ('data=/path/to/data; voc=/path/to/voc',
                 'from torchvision.datasets import VOCDetection')
SHELL_WORDS = ('build/', 'bash ', 'cmake ', '/usr/bin/python2.7 ', 'python3 ', 'env/bin/', '$ ')


def readme_blocks():
    """The README's indented code blocks, as lists of lines (comments after
    a shell command kept: the shell ignores them)."""
    with open(os.path.join(support.ROOT, 'README.md')) as f:
        text = f.read()
    blocks = re.findall(r'(?:^|\n)\n((?:    .*\n|\n)+)', text)
    return [[line[4:] for line in block.rstrip('\n').splitlines()] for block in blocks]


def bare(line):
    """A shell line without its comment."""
    return re.sub(r'\s+#.*$', '', line).strip()


def is_shell(line):
    return line.startswith(SHELL_WORDS)


class ReadmeExamplesTest(support.TempDirTest):

    def setUp(self):
        super(ReadmeExamplesTest, self).setUp()
        self.programs = os.path.dirname(support.user_program())
        self.env = dict(os.environ)
        self.env.pop('PYTHONOPTIMIZE', None)
        self.env['PYTHONPATH'] = os.pathsep.join([support.PACKAGE_ROOT, support.ROOT])

    def fresh_sample(self):
        data_dir = os.path.join(self.tmp, 'data')
        if os.path.exists(data_dir):
            shutil.rmtree(data_dir)
        shutil.copytree(os.path.join(support.ROOT, 'data', 'dataset'),
                        os.path.join(data_dir, 'dataset'))
        return data_dir

    def shell(self, line):
        """A README shell line as it runs here: the programs of this build,
        this interpreter, the tools of the tree, an optional [--option N]
        given; its exit code and output."""
        command = re.sub(r'\[(--[^]]*)\]', r'\1', bare(line))
        command = re.sub(r'(^|\s)build/(splitmaker3?)\b',
                         lambda m: m.group(1) + self.program(m.group(2)), command)
        for interpreter in ('/usr/bin/python2.7 ', '/usr/bin/python3.11 '):
            command = command.replace(interpreter, sys.executable + ' ')
        command = command.replace('/path/to/data', os.path.join(self.tmp, 'data'))
        command = re.sub(r'(^|\s)(tools|bench)/', lambda m: m.group(1) + os.path.join(
            support.ROOT, m.group(2)) + '/', command)
        proc = subprocess.Popen(['bash', '-euc', command], cwd=self.tmp, env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = proc.communicate()[0].decode('utf-8', 'replace')
        return proc.returncode, out, command

    def program(self, name):
        """The build's program of that name; a build for one interpreter has
        only its own, which stands for both."""
        path = os.path.join(self.programs, name)
        return path if os.path.exists(path) else support.user_program()

    def python(self, lines):
        code = '\n'.join(lines)
        proc = subprocess.Popen([sys.executable, '-c', code], cwd=self.tmp, env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = proc.communicate()[0].decode('utf-8', 'replace')
        return proc.returncode, out

    def test_every_example_runs(self):
        built_with_images = os.environ.get('SPLITMAKER_BUILT_WITH_IMAGES') != '0'
        ran, skipped = [], []
        for block in readme_blocks():
            first = block[0]
            if first.startswith(TEXT_BLOCKS) or first.startswith(RECIPE_BLOCKS):
                continue
            if first.startswith('$ build/splitmaker --help'):
                self.assert_the_help_is_the_programs(block)
                continue
            if first.startswith('$ '):
                if built_with_images or not any('near' in l for l in block):
                    self.assert_the_transcript_is_what_runs_print(block)
                    ran.append(first)
                continue
            shell = [l for l in block if is_shell(l)]
            # A comment on a line of its own goes with the shell lines.
            python = [l for l in block
                      if not is_shell(l) and not (shell and l.strip().startswith('#'))]
            shell_lists = None
            # A shell line and its library form, as the README pairs them:
            # each on its own copy of the sample.
            for line in shell:
                command = bare(line)
                if command in RUN_ELSEWHERE:
                    skipped.append(command)
                    continue
                if 'duplicates near' in command and not built_with_images:
                    continue
                if command.startswith('bash scripts/run_sample.sh'):
                    self.run_the_samples_splits()
                    ran.append(command)
                    continue
                self.fresh_sample()
                if '--extend' in command or 'check_splits' in command:
                    self.assertEqual(self.shell('build/splitmaker --split_str _')[0], 0)
                if 'bench.py' in command and (os.path.realpath(support.PACKAGE_ROOT) !=
                                              os.path.realpath(support.ROOT)):
                    # The benchmark measures the module the tree holds, which
                    # is another interpreter's in a build of one's own.
                    continue
                if 'bench.py' in command:
                    # A benchmark's smallest run, its trees in the test's folder.
                    line = re.sub(r'--sizes \S+', '--sizes 1000 --repeat 1 --dir %s --python %s '
                                  '--packages %s' % (self.tmp, sys.executable,
                                                     support.PACKAGE_ROOT), command)
                rc, out, run = self.shell(line)
                self.assertEqual(rc, 0, (run, out))
                ran.append(command)
                if '--seed' in command:
                    # The same seed draws the same split on one interpreter:
                    # the program of this test's, then the library.
                    self.fresh_sample()
                    ours = 'build/splitmaker3' if support.PY3 else 'build/splitmaker'
                    line = re.sub(r'^build/splitmaker3?', ours, command)
                    self.assertEqual(self.shell(line)[0], 0, line)
                    shell_lists = support.read_lists(os.path.join(self.tmp, 'data'))
            if python:
                if any('dask' in l for l in python):
                    try:
                        import dask.distributed  # noqa: F401
                    except ImportError:
                        continue
                    # A cluster in this process stands for the scheduler.
                    python = [l.replace("Client('scheduler-host:8786')",
                                        'Client(processes=False, n_workers=2)') for l in python]
                if any("near" in l for l in python) and not built_with_images:
                    continue
                self.fresh_sample()
                # A block that goes on from another's split finds one.
                if any('ImageSets' in l or 'extend=True' in l for l in python):
                    self.assertEqual(self.shell('build/splitmaker --split_str _')[0], 0)
                rc, out = self.python(['import data.splitmaker as splitmaker'] + python)
                self.assertEqual(rc, 0, ('\n'.join(python), out))
                ran.append(python[0])
                # Seeded, the program and the library draw one split.
                if shell_lists is not None:
                    self.assertEqual(support.read_lists(os.path.join(self.tmp, 'data')),
                                     shell_lists)
        # Every line left out is one this test knows of, and the rest ran.
        self.assertTrue(set(skipped) <= set(RUN_ELSEWHERE))
        self.assertGreaterEqual(len(ran), 10, ran)

    def run_the_samples_splits(self):
        """scripts/run_sample.sh sets up and builds, then splits the sample
        twice: those two splits, from the script, on the copy."""
        with open(os.path.join(support.ROOT, 'scripts', 'run_sample.sh')) as f:
            splits = [l.strip() for l in f if re.match(r'\s*(exec )?build/splitmaker ', l)]
        self.assertEqual(len(splits), 2, splits)
        for line in splits:
            if 'near' in line and os.environ.get('SPLITMAKER_BUILT_WITH_IMAGES') == '0':
                continue
            self.fresh_sample()
            line = line.replace('exec ', '').replace('"$@"', '')
            rc, out, command = self.shell(line)
            self.assertEqual(rc, 0, (command, out))
            self.assertIn('train: ', out)

    def assert_the_transcript_is_what_runs_print(self, block):
        """Commands after '$ ', each followed by what it prints, run one
        after another on one copy of the sample in the checkout's place."""
        self.fresh_sample()
        commands = []
        for line in block:
            if line.startswith('$ '):
                commands.append((line[2:], []))
            else:
                commands[-1][1].append(line)
        for command, shown in commands:
            rc, out, run = self.shell(command)
            self.assertEqual(rc, 0, (run, out))
            printed = out.replace(self.tmp, '/path/to/splitmaker').rstrip('\n').split('\n')
            self.assertEqual(printed, shown, command)

    def assert_the_help_is_the_programs(self, block):
        # The README shows the help of CPython 2.7's program, whose argparse
        # words it as here ("optional arguments:").
        program = os.path.join(self.programs, 'splitmaker')
        if not os.path.exists(program):
            return
        env = dict(self.env, COLUMNS='80')
        proc = subprocess.Popen([program, '--help'], env=env, stdout=subprocess.PIPE)
        shown = proc.communicate()[0].decode('utf-8')
        self.assertEqual(proc.returncode, 0)
        self.assertEqual([l.rstrip() for l in block[1:]],
                         [l.rstrip() for l in shown.rstrip('\n').splitlines()])
