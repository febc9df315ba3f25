"""Runs before and after the whole suite: `record FILE` notes the mode and
owner of the temporary root (TMPDIR, or /tmp), `compare FILE` fails when a
test changed them. No test may change anything outside its own temporary
directory; a chmod of /tmp by a test run as root would stay on the machine."""
from __future__ import print_function

import os
import sys
import tempfile


def state():
    root = tempfile.gettempdir()
    st = os.stat(root)
    return '%s %o %d %d' % (root, st.st_mode, st.st_uid, st.st_gid)


def main(action, path):
    if action == 'record':
        with open(path, 'w') as f:
            f.write(state())
        return 0
    with open(path) as f:
        before = f.read()
    after = state()
    if after != before:
        print('the temporary root changed during the tests: %s before, %s after'
              % (before, after))
        return 1
    print('the temporary root is unchanged: %s' % after)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1], sys.argv[2]))
