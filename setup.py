"""Installs data.splitmaker for the interpreter that runs this file: the
package `data` with the module built for that interpreter, its program
(splitmaker3 for CPython 3, splitmaker for 2.7) into the environment's bin
directory, and the program's manual page under its share/man.

The project's CMake build makes all three, for this one interpreter; this
file only runs it and installs what it made.

    pip install .                               # CPython 3, with a package index
    pip install --no-build-isolation --no-index .   # with setuptools and wheel at hand
    pip wheel .
    /usr/bin/python2.7 setup.py install --user  # CPython 2.7
    /usr/bin/python2.7 setup.py build_ext --inplace
"""
import os
import re
import shlex
import shutil
import subprocess
import sys

from distutils import log
from distutils.command.install import install as distutils_install
from setuptools import Command, Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.install import install

ROOT = os.path.dirname(os.path.abspath(__file__))
PROGRAM = 'splitmaker3' if sys.version_info[0] >= 3 else 'splitmaker'


def project_version():
    with open(os.path.join(ROOT, 'CMakeLists.txt')) as f:
        return re.search(r'project\(splitmaker VERSION ([0-9.]+)', f.read()).group(1)


def base_interpreter():
    """The interpreter itself, not a virtual environment's link to it: the
    program starts it where no environment holds the program."""
    return os.path.realpath(getattr(sys, '_base_executable', None) or sys.executable)


class CMakeBuild(build_ext):
    """Builds the module, the program and its manual page with the project's
    CMake build for this interpreter, stages them with cmake --install, and
    puts the module where setuptools expects it."""

    def build_extension(self, ext):
        build_dir = os.path.abspath(os.path.join(self.build_temp, 'cmake'))
        stage = os.path.abspath(os.path.join(self.build_temp, 'stage'))
        if os.path.isdir(stage):
            shutil.rmtree(stage)
        major = sys.version_info[0]
        # SPLITMAKER_CMAKE_ARGS adds settings of the user's own, such as
        # -DHELP2MAN=OFF for no manual page.
        extra = shlex.split(os.environ.get('SPLITMAKER_CMAKE_ARGS', ''))
        self.spawn(['cmake', '-S', ROOT, '-B', build_dir,
                    '-DSPLITMAKER_PYTHON=' + base_interpreter(),
                    '-DSPLITMAKER_TESTS=OFF', '-DSPLITMAKER_INTO_SOURCE_DATA=OFF',
                    '-DCMAKE_INSTALL_PREFIX=' + stage,
                    '-DCMAKE_INSTALL_MANDIR=share/man',
                    '-DSPLITMAKER_PY%d_SITE:STRING=site' % major] + extra)
        jobs = str(getattr(os, 'cpu_count', lambda: 2)() or 2)
        self.spawn(['cmake', '--build', build_dir, '-j', jobs])
        self.spawn(['cmake', '--install', build_dir])

        module = self.get_ext_fullpath(ext.name)
        built = os.path.join(stage, 'site', 'data', os.path.basename(module))
        self.mkpath(os.path.dirname(module))
        self.copy_file(built, module)
        self.native_stage = stage


class InstallNative(Command):
    """Installs the program and its manual page under the environment's prefix
    (the install's data directory): setuptools' own script handling is for
    scripts, not for a native program."""
    description = 'install the splitmaker program and its manual page'
    user_options = []

    def initialize_options(self):
        self.install_dir = None
        self.outfiles = []

    def finalize_options(self):
        self.set_undefined_options('install', ('install_data', 'install_dir'))

    def run(self):
        build = self.get_finalized_command('build_ext')
        stage = getattr(build, 'native_stage', None)
        if stage is None:
            self.run_command('build_ext')
            stage = build.native_stage
        program = os.path.join(stage, 'bin', PROGRAM)
        page = os.path.join(stage, 'share', 'man', 'man1', PROGRAM + '.1')
        wanted = [(program, 'bin')]
        if os.path.exists(page):
            wanted.append((page, os.path.join('share', 'man', 'man1')))
        else:
            log.warn('help2man was not found: the manual page of %s is not installed', PROGRAM)
        for source, where in wanted:
            target_dir = os.path.join(self.install_dir, where)
            self.mkpath(target_dir)
            target, _ = self.copy_file(source, target_dir)
            self.outfiles.append(target)

    def get_outputs(self):
        return self.outfiles


class Install(install):
    # The program and page come with every install. A plain `setup.py install`
    # installs files, not an egg, so that they land in the prefix (or the user
    # base) like the package.
    sub_commands = install.sub_commands + [('install_native', None)]

    def run(self):
        distutils_install.run(self)


setup(
    version=project_version(),
    ext_modules=[Extension('data.splitmaker', sources=[])],
    cmdclass={'build_ext': CMakeBuild, 'install': Install, 'install_native': InstallNative},
)
