"""The installers: pip into a virtual environment, a wheel into a second one,
and on CPython 2.7 setup.py into a user base. Each installs from a copy of
the source tree, then, from another directory, imports the module, runs the
program (which must see its environment's packages), splits a small tree
with it and finds its manual page; pip's installs are then uninstalled, and
every file they installed must be gone.

Run once per interpreter by the plain build's test run, as
`python -m unittest tests.install_check`; it builds the project for that
interpreter the way a user's install does."""
from __future__ import print_function

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tools'))
import check_splits  # noqa: E402

PY3 = sys.version_info[0] >= 3
PROGRAM = 'splitmaker3' if PY3 else 'splitmaker'
NAMES = ['scene%02d_%s.jpg' % (i, side) for i in range(10) for side in ('left', 'right')]
MARK = 'splitmaker-install-check: the environment is seen'
SYSTEM_WHEEL = '/usr/lib/python3/dist-packages/wheel'


def run(command, **kwargs):
    """(returncode, stdout, stderr) of a command, as text."""
    env = dict(os.environ)
    # The test run's own settings are not the user's.
    for name in ('PYTHONPATH', 'PYTHONHOME', 'PYTHONUSERBASE', 'PYTHONDONTWRITEBYTECODE'):
        env.pop(name, None)
    env.update(kwargs.pop('env', {}))
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            **kwargs)
    out, err = proc.communicate()
    return proc.returncode, out.decode('utf-8', 'replace'), err.decode('utf-8', 'replace')


class InstallTest(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='splitmaker-install-')
        self.addCleanup(shutil.rmtree, self.tmp, True)
        # A copy of the sources, so that the installer's build files and
        # metadata stay out of the checkout and concurrent runs apart.
        self.source = os.path.join(self.tmp, 'source')
        shutil.copytree(ROOT, self.source, symlinks=True, ignore=shutil.ignore_patterns(
            '.git', 'build*', '*.so', 'ImageSets', '*.egg-info', '__pycache__', '*.pyc'))
        self.elsewhere = os.path.join(self.tmp, 'elsewhere')
        os.mkdir(self.elsewhere)

    def ok(self, command, **kwargs):
        rc, out, err = run(command, **kwargs)
        self.assertEqual(rc, 0, '%s\n%s\n%s' % (' '.join(command), out, err))
        return out, err

    def check_installed(self, python, bin_dir, site_dir, env=None):
        """The module imports from the installation, the program runs with the
        installation's packages and splits a tree, and man finds its page."""
        env = dict(env or {})
        out, _ = self.ok([python, '-c', 'import os, data.splitmaker as m; print(os.path.abspath(m.__file__))'],
                         cwd=self.elsewhere, env=env)
        self.assertTrue(os.path.realpath(out.strip()).startswith(os.path.realpath(site_dir)), out)

        # A .pth file of the installation's site directory runs whenever an
        # interpreter takes that directory on its path.
        with open(os.path.join(site_dir, 'zz_install_check.pth'), 'w') as f:
            f.write('import sys; sys.stderr.write(%r)\n' % (MARK + '\n'))
        program = os.path.join(bin_dir, PROGRAM)
        out, err = self.ok([program, '--help'], cwd=self.elsewhere, env=env)
        self.assertTrue(out.startswith('usage: %s [-h] [--data_dir DATA_DIR]' % PROGRAM), out)
        self.assertIn(MARK, err)
        os.remove(os.path.join(site_dir, 'zz_install_check.pth'))

        data_dir = os.path.join(self.tmp, 'tree-%s' % os.path.basename(os.path.dirname(bin_dir)))
        image_dir = os.path.join(data_dir, 'dataset', 'JPEGImages')
        os.makedirs(image_dir)
        for name in NAMES:
            open(os.path.join(image_dir, name), 'w').close()
        out, _ = self.ok([program, '--data_dir', data_dir, '--split_str', '_', '--seed', '3'],
                         cwd=self.elsewhere, env=env)
        self.assertIn('total images: 20', out)
        self.assertEqual(check_splits.check(data_dir, '_'), [])

        env['PATH'] = bin_dir + os.pathsep + os.environ.get('PATH', '')
        out, _ = self.ok(['man', '-w', PROGRAM], cwd=self.elsewhere, env=env)
        self.assertEqual(os.path.realpath(out.strip()),
                         os.path.realpath(os.path.join(os.path.dirname(bin_dir), 'share', 'man',
                                                       'man1', PROGRAM + '.1')))


@unittest.skipUnless(PY3, 'pip and virtual environments are the CPython 3 route')
class PipTest(InstallTest):

    def make_venv(self, name):
        venv = os.path.join(self.tmp, name)
        # The system's setuptools and wheel serve the build: no package index
        # is reached.
        self.ok([sys.executable, '-m', 'venv', '--system-site-packages', venv])
        python = os.path.join(venv, 'bin', 'python')
        out, _ = self.ok([python, '-c', 'import sysconfig; print(sysconfig.get_path("purelib"))'])
        site_dir = out.strip()
        if run([python, '-c', 'import setuptools, pip'])[0] != 0:
            self.skipTest('%s has no pip or setuptools to build with' % sys.executable)
        if run([python, '-c', 'import wheel'])[0] != 0 and os.path.isdir(SYSTEM_WHEEL):
            # An interpreter of its own (pyenv's) may lack wheel, which is
            # pure Python: the venv sees the system's, and nothing else of its
            # packages.
            only_wheel = os.path.join(self.tmp, 'system-wheel')
            if not os.path.isdir(only_wheel):
                os.mkdir(only_wheel)
                # The package and its metadata, which declares bdist_wheel.
                for path in [SYSTEM_WHEEL] + glob.glob(SYSTEM_WHEEL + '-*-info'):
                    os.symlink(path, os.path.join(only_wheel, os.path.basename(path)))
            with open(os.path.join(site_dir, 'system_wheel.pth'), 'w') as f:
                f.write(only_wheel + '\n')
        if run([python, '-c', 'import wheel'])[0] != 0:
            self.skipTest('%s has no wheel to build with' % sys.executable)
        return venv, python, site_dir

    def installed_files(self, site_dir):
        """The absolute paths pip's record lists for the installation."""
        records = glob.glob(os.path.join(site_dir, 'splitmaker-*.dist-info', 'RECORD'))
        self.assertEqual(len(records), 1, records)
        files = []
        with open(records[0]) as f:
            for line in f:
                path = line.rsplit(',', 2)[0]
                files.append(os.path.normpath(os.path.join(site_dir, path)))
        return files

    def check_uninstall(self, python, site_dir, bin_dir):
        files = self.installed_files(site_dir)
        for expected in [os.path.join(bin_dir, PROGRAM),
                         os.path.join(os.path.dirname(bin_dir), 'share', 'man', 'man1',
                                      PROGRAM + '.1'),
                         os.path.join(site_dir, 'data', '__init__.py')]:
            self.assertIn(os.path.normpath(expected), files)
        self.ok([python, '-m', 'pip', 'uninstall', '-y', 'splitmaker'], cwd=self.elsewhere)
        self.assertEqual([f for f in files if os.path.lexists(f)], [])

    def test_pip_install_into_a_venv_and_a_wheel_into_another(self):
        venv, python, site_dir = self.make_venv('venv-a')
        pip = [python, '-m', 'pip', '--disable-pip-version-check']
        # The build for this interpreter needs no other.
        self.ok(pip + ['install', '--no-build-isolation', '--no-index', self.source],
                cwd=self.elsewhere,
                env={'SPLITMAKER_CMAKE_ARGS': '-DPYTHON2_EXECUTABLE=/nonexistent/python2.7'})
        bin_dir = os.path.join(venv, 'bin')
        self.check_installed(python, bin_dir, site_dir)
        self.check_uninstall(python, site_dir, bin_dir)

        wheels = os.path.join(self.tmp, 'wheels')
        self.ok(pip + ['wheel', '--no-build-isolation', '--no-index', '--no-deps', '-w', wheels,
                       self.source], cwd=self.elsewhere)
        built = glob.glob(os.path.join(wheels, 'splitmaker-*.whl'))
        self.assertEqual(len(built), 1, built)
        # The environment the wheel was built in is gone before it is used.
        shutil.rmtree(venv)
        venv_b, python_b, site_b = self.make_venv('venv-b')
        self.ok([python_b, '-m', 'pip', 'install', '--no-index', built[0]], cwd=self.elsewhere)
        bin_b = os.path.join(venv_b, 'bin')
        self.check_installed(python_b, bin_b, site_b)
        self.check_uninstall(python_b, site_b, bin_b)


@unittest.skipIf(PY3, 'setup.py install --user is the CPython 2.7 route')
class SetupPyTest(InstallTest):

    def test_setup_py_install_into_a_user_base(self):
        user_base = os.path.join(self.tmp, 'userbase')
        env = {'PYTHONUSERBASE': user_base}
        # The build for this interpreter needs no other.
        self.ok([sys.executable, 'setup.py', '-q', 'install', '--user'], cwd=self.source,
                env=dict(env, SPLITMAKER_CMAKE_ARGS='-DPYTHON3_EXECUTABLE=/nonexistent/python3'))
        out, _ = self.ok([sys.executable, '-m', 'site', '--user-site'], env=env)
        self.check_installed(sys.executable, os.path.join(user_base, 'bin'), out.strip(), env=env)

    def test_without_help2man_everything_else_is_installed(self):
        user_base = os.path.join(self.tmp, 'userbase')
        env = {'PYTHONUSERBASE': user_base, 'SPLITMAKER_CMAKE_ARGS': '-DHELP2MAN=OFF'}
        _, err = self.ok([sys.executable, 'setup.py', '-q', 'install', '--user'], cwd=self.source,
                         env=env)
        self.assertIn('help2man was not found: the manual page of splitmaker is not installed', err)
        self.assertTrue(os.access(os.path.join(user_base, 'bin', 'splitmaker'), os.X_OK))
        self.assertFalse(os.path.exists(os.path.join(user_base, 'share', 'man')))
        self.ok([sys.executable, '-c', 'import data.splitmaker'], cwd=self.elsewhere, env=env)

    def test_build_ext_in_place(self):
        self.ok([sys.executable, 'setup.py', '-q', 'build_ext', '--inplace'], cwd=self.source)
        self.assertTrue(os.path.isfile(os.path.join(self.source, 'data', 'splitmaker.so')))
        out, _ = self.ok([sys.executable, '-c', 'import os, data.splitmaker as m; print(os.path.abspath(m.__file__))'],
                         cwd=self.source)
        self.assertEqual(os.path.realpath(out.strip()),
                         os.path.realpath(os.path.join(self.source, 'data', 'splitmaker.so')))


if __name__ == '__main__':
    unittest.main()
