"""The set-up of a new machine, which a machine that has every package never
runs: the older suite's apt source derived from each form apt sources take,
and the set-up's steps against stand-ins for apt, each failure named."""
from __future__ import print_function

import os
import shutil
import stat
import subprocess
import tempfile
import textwrap
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SETUP = os.path.join(ROOT, 'scripts', 'setup.sh')
KEYRING = '/usr/share/keyrings/debian-archive-keyring.gpg'

DEBIAN_12_IMAGE = '''\
Types: deb
# a snapshot of the archive
URIs: http://mirror.invalid/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://mirror.invalid/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
'''

DERIVED_MAIN = '''\
Types: deb
URIs: http://mirror.invalid/debian
Suites: bullseye
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
'''
DERIVED_SECURITY = DERIVED_MAIN.replace('debian\n', 'debian-security\n').replace(
    'bullseye\n', 'bullseye-security\n')
DERIVED_IMAGE = DERIVED_MAIN + '\n' + DERIVED_SECURITY

ONE_LINE = '''\
# the archive
deb http://mirror.invalid/debian bookworm main contrib
deb-src http://mirror.invalid/debian bookworm main
deb http://mirror.invalid/debian-security bookworm-security main # security
deb http://mirror.invalid/debian bookworm-updates main
'''
DERIVED_ONE_LINE = '''\
Types: deb
URIs: http://mirror.invalid/debian
Suites: bullseye
Components: main contrib

Types: deb
URIs: http://mirror.invalid/debian-security
Suites: bullseye-security
Components: main
'''

INLINE_KEY = '''\
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD3K87ZM18gzyQZJD+w
 -----END PGP PUBLIC KEY BLOCK-----'''

# (what the row checks, {file under the apt directory: content}, expected
# stdout, exit status, a text stderr must hold)
DERIVE_TABLE = [
    ('deb822 files only, the Debian 12 image',
     {'sources.list.d/debian.sources': DEBIAN_12_IMAGE},
     DERIVED_IMAGE, 0, ''),
    ('one-line entries in sources.list only',
     {'sources.list': ONE_LINE},
     DERIVED_ONE_LINE, 0, ''),
    ('one-line entries in sources.list.d/*.list',
     {'sources.list.d/debian.list': ONE_LINE},
     DERIVED_ONE_LINE, 0, ''),
    ('both forms: each archive once',
     {'sources.list': 'deb [signed-by=%s] http://mirror.invalid/debian bookworm main\n' % KEYRING,
      'sources.list.d/debian.sources': DEBIAN_12_IMAGE},
     DERIVED_IMAGE, 0, ''),
    ('an empty sources.list beside deb822',
     {'sources.list': '', 'sources.list.d/debian.sources': DEBIAN_12_IMAGE},
     DERIVED_IMAGE, 0, ''),
    ('a sources.list of comments only',
     {'sources.list': '# deb http://mirror.invalid/debian bookworm main\n\n#\n',
      'sources.list.d/debian.sources': DEBIAN_12_IMAGE},
     DERIVED_IMAGE, 0, ''),
    ('several stanzas: components kept, deb-src, Enabled: no and other releases left out',
     {'sources.list.d/debian.sources': textwrap.dedent('''\
         Types: deb deb-src
         URIs: http://mirror.invalid/debian
         Suites: bookworm bookworm-backports
         Components: main contrib non-free non-free-firmware

         Types: deb-src
         URIs: http://mirror.invalid/debian-security
         Suites: bookworm-security
         Components: main

         Enabled: no
         Types: deb
         URIs: http://disabled.invalid/debian
         Suites: bookworm
         Components: main

         Types: deb
         URIs: http://mirror.invalid/debian
         Suites: trixie bullseye
         Components: main

         Types: deb
         URIs: http://mirror.invalid/debian-security
         Suites: bookworm-security
         Components: main
         Enabled: yes
         ''')},
     textwrap.dedent('''\
         Types: deb
         URIs: http://mirror.invalid/debian
         Suites: bullseye
         Components: main contrib non-free non-free-firmware

         Types: deb
         URIs: http://mirror.invalid/debian-security
         Suites: bullseye-security
         Components: main
         '''), 0, ''),
    ('file names apt ignores are skipped, and the source derived earlier',
     {'sources.list.d/debian.sources': DEBIAN_12_IMAGE,
      'sources.list.d/cloud.list.disabled-by-admin':
          'deb http://other.invalid/debian bookworm main\n',
      'sources.list.d/old.list.save': 'deb http://other.invalid/debian bookworm main\n',
      'sources.list.d/.hidden.list': 'deb http://other.invalid/debian bookworm main\n',
      'sources.list.d/with space.list': 'deb http://other.invalid/debian bookworm main\n',
      'sources.list.d/splitmaker-bullseye.sources': DERIVED_IMAGE},
     DERIVED_IMAGE, 0, ''),
    ('field names in any case; an inline Signed-By key kept as it stands',
     {'sources.list.d/debian.sources': textwrap.dedent('''\
         types: deb
         uris: http://mirror.invalid/debian
         SUITES: bookworm
         components: main
         ''') + INLINE_KEY.replace('Signed-By', 'signed-by') + '\n'},
     'Types: deb\nURIs: http://mirror.invalid/debian\nSuites: bullseye\nComponents: main\n' +
     INLINE_KEY + '\n', 0, ''),
    ('one-line options become fields',
     {'sources.list': 'deb [ arch=amd64,i386 signed-by=%s ] http://mirror.invalid/debian '
                      'bookworm main\ndeb [lang-=de trusted=yes] '
                      'http://mirror.invalid/debian-security bookworm-security main\n' % KEYRING},
     'Types: deb\nURIs: http://mirror.invalid/debian\nSuites: bullseye\nComponents: main\n'
     'Architectures: amd64 i386\nSigned-By: %s\n\n'
     'Types: deb\nURIs: http://mirror.invalid/debian-security\nSuites: bullseye-security\n'
     'Components: main\nLanguages-Remove: de\nTrusted: yes\n' % KEYRING, 0, ''),
    ('a suite named only by an alias is reported by name',
     {'sources.list.d/debian.sources': DEBIAN_12_IMAGE.replace('bookworm', 'stable')},
     '', 1, 'names its suite "stable", not a Debian 12 code name'),
    ('no sources at all',
     {}, '', 1, 'no enabled Debian 12 (bookworm) source'),
]


def write_tree(root, files):
    os.makedirs(os.path.join(root, 'sources.list.d'))
    os.makedirs(os.path.join(root, 'preferences.d'))
    for name, content in files.items():
        with open(os.path.join(root, name), 'w') as f:
            f.write(content)


def run(args, env=None):
    with open(os.devnull) as devnull:
        proc = subprocess.Popen(['bash'] + args, stdin=devnull, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env, cwd=ROOT)
        out, err = proc.communicate()
    return proc.returncode, out.decode(), err.decode()


class TempTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='splitmaker-setup-')
        self.addCleanup(shutil.rmtree, self.tmp, True)


class DeriveOnlyTest(TempTest):
    def test_the_table_of_source_forms(self):
        for i, (what, files, expected, status, message) in enumerate(DERIVE_TABLE):
            apt_dir = os.path.join(self.tmp, 'apt%d' % i)
            write_tree(apt_dir, files)
            rc, out, err = run([SETUP, '--derive-only', apt_dir])
            self.assertEqual((rc, out), (status, expected), '%s: %s' % (what, err))
            self.assertIn(message, err, what)
            if not message:
                self.assertEqual(err, '', what)

    def test_a_wrong_call_is_refused(self):
        rc, out, err = run([SETUP, '--derive-only'])
        self.assertEqual(rc, 2)
        self.assertIn('usage:', err)


STUB = '''\
#!/bin/sh
echo "$(basename "$0") $*" >>"$STUB_LOG"
case "$(basename "$0") $1" in
  "dpkg-query "*) for p in $STUB_MISSING; do
                    [ "$p" = "$3" ] && exit 1
                  done
                  printf 'install ok installed'; exit 0 ;;
  "apt-get update") exit "${STUB_UPDATE_RC:-0}" ;;
  "apt-get install") exit "${STUB_INSTALL_RC:-0}" ;;
  "apt-cache policy") printf '%s\\n' "$STUB_POLICY"; exit 0 ;;
  "sudo "*) exec "$@" ;;
  "cmake "*) exit 3 ;;
esac
'''
POLICY = ('100 http://mirror.invalid/debian bullseye/main amd64 Packages\n'
          '    release v=11.11,o=Debian,a=oldoldstable,n=bullseye,l=Debian,c=main,b=amd64')


class SetupStepsTest(TempTest):
    """setup.sh on a machine that lacks packages, with apt replaced by
    stand-ins that log their calls: the derived source and pin written or
    replaced, and every failing step named in one line."""

    def setUp(self):
        super(SetupStepsTest, self).setUp()
        self.apt_dir = os.path.join(self.tmp, 'apt')
        write_tree(self.apt_dir, {'sources.list.d/debian.sources': DEBIAN_12_IMAGE})
        bin_dir = os.path.join(self.tmp, 'bin')
        os.mkdir(bin_dir)
        for name in ('dpkg-query', 'apt-get', 'apt-cache', 'sudo', 'cmake'):
            path = os.path.join(bin_dir, name)
            with open(path, 'w') as f:
                f.write(STUB)
            os.chmod(path, stat.S_IRWXU)
        self.log = os.path.join(self.tmp, 'log')
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ['PATH'],
                        SPLITMAKER_APT_DIR=self.apt_dir, STUB_LOG=self.log,
                        STUB_MISSING='python2.7 help2man', STUB_POLICY=POLICY)
        self.source = os.path.join(self.apt_dir, 'sources.list.d', 'splitmaker-bullseye.sources')
        self.pin = os.path.join(self.apt_dir, 'preferences.d', 'splitmaker-bullseye')

    def setup(self, script='setup.sh', **env):
        self.env.update(env)
        if os.path.exists(self.log):
            os.unlink(self.log)
        rc, out, err = run([os.path.join(ROOT, 'scripts', script)], self.env)
        calls = []
        if os.path.exists(self.log):
            with open(self.log) as f:
                calls = [line.split()[:2] for line in f if not line.startswith('dpkg-query')]
        return rc, err, calls

    def read(self, path):
        with open(path) as f:
            return f.read()

    def test_a_fresh_machine_gets_the_source_the_pin_and_the_packages(self):
        rc, err, calls = self.setup()
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.read(self.source), DERIVED_IMAGE)
        self.assertIn('Pin: release n=bullseye\nPin-Priority: 100\n', self.read(self.pin))
        self.assertEqual(calls, [['apt-get', 'update'], ['apt-cache', 'policy'],
                                 ['apt-get', 'install']])

    def test_a_derived_source_is_replaced_only_when_it_differs(self):
        with open(self.source, 'w') as f:
            f.write(DERIVED_MAIN.replace('mirror.invalid', 'gone.invalid'))
        rc, err, _ = self.setup()
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.read(self.source), DERIVED_IMAGE)
        self.assertIn('wrote ' + self.source, err)
        rc, err, _ = self.setup()
        self.assertEqual(rc, 0, err)
        self.assertNotIn('wrote', err)

    def test_a_machine_with_every_package_is_left_alone(self):
        rc, err, calls = self.setup(STUB_MISSING='')
        self.assertEqual((rc, err, calls), (0, '', []))
        self.assertFalse(os.path.exists(self.source))

    def test_only_debian_12_packages_missing_needs_no_older_suite(self):
        rc, err, calls = self.setup(STUB_MISSING='help2man', STUB_POLICY='')
        self.assertEqual(rc, 0, err)
        self.assertFalse(os.path.exists(self.source))
        self.assertEqual(calls, [['apt-get', 'update'], ['apt-get', 'install']])

    def test_each_failing_step_is_named(self):
        # (what fails, the stand-ins' settings, the line stderr must hold,
        # whether the packages were asked for)
        table = [
            ('apt-get update', dict(STUB_UPDATE_RC='100'),
             'setup: apt-get update failed (exit 100): ', False),
            # The command as it ran: the packages named, apt told to wait
            # for another apt's lock.
            ('apt-get install', dict(STUB_INSTALL_RC='100'),
             'setup: apt-get install failed (exit 100): apt-get install -y -qq '
             '--no-install-recommends -o DPkg::Lock::Timeout=600 python2.7 help2man\n', True),
            ('an unreachable older suite', dict(STUB_POLICY=''),
             'setup: the bullseye suite of %s is unreachable' % self.source, False),
        ]
        for what, env, line, installed in table:
            rc, err, calls = self.setup(**env)
            self.assertNotEqual(rc, 0, what)
            self.assertIn(line, err, what)
            self.assertEqual(['apt-get', 'install'] in calls, installed, what)
            self.env.update(STUB_UPDATE_RC='0', STUB_INSTALL_RC='0', STUB_POLICY=POLICY)

    def test_a_failure_to_write_the_source_is_named(self):
        shutil.rmtree(os.path.join(self.apt_dir, 'preferences.d'))
        rc, err, calls = self.setup()
        self.assertNotEqual(rc, 0)
        self.assertIn('setup: writing the bullseye apt source failed (exit 1): ', err)
        self.assertEqual(calls, [])

    def test_the_other_scripts_name_their_failing_step(self):
        for script, line in [('run_sample.sh', 'run_sample: configuring build failed (exit 3): '),
                             ('test.sh', 'test: configuring build failed (exit 3): ')]:
            rc, err, calls = self.setup(script, STUB_MISSING='')
            self.assertEqual(rc, 3, script)
            lines = err.strip().splitlines()
            self.assertEqual(len(lines), 1, err)
            self.assertTrue(lines[0].startswith(line + 'cmake -S . -B '), err)
            self.assertEqual(calls, [['cmake', '-S']], script)


if __name__ == '__main__':
    unittest.main()
