"""remove_lastline_blank: one trailing line feed, and nothing else, goes."""
from __future__ import print_function

import os

from tests import support
from tests.support import splitmaker

# (what the row checks, content before, content after one call)
CASES = [
    ('last line feed goes', b'a\nb\n', b'a\nb'),
    ('only one of two', b'a\n\n', b'a\n'),
    ('carriage return stays', b'a\r\n', b'a\r'),
    ('no line feed at the end', b'a\nb', b'a\nb'),
    ('empty file', b'', b''),
    ('a single line feed', b'\n', b''),
    ('a lone carriage return', b'\r', b'\r'),
    ('binary content', b'\x00\xff\n', b'\x00\xff'),
    ('long file', b'x' * 100000 + b'\n', b'x' * 100000),
]


class TrimTest(support.TempDirTest):

    def test_cases(self):
        for what, before, after in CASES:
            path = os.path.join(self.tmp, 'list.txt')
            with open(path, 'wb') as f:
                f.write(before)
            self.assertIsNone(splitmaker.remove_lastline_blank(path))
            self.assertEqual(support.read_bytes(path), after, what)

    def test_unicode_path(self):
        path = os.path.join(self.tmp, u'liste.txt')
        with open(path, 'wb') as f:
            f.write(b'a\n')
        splitmaker.remove_lastline_blank(path)
        self.assertEqual(support.read_bytes(path), b'a')

    def test_failures_raise_and_create_nothing(self):
        missing = os.path.join(self.tmp, 'missing.txt')
        with self.assertRaises(IOError):
            splitmaker.remove_lastline_blank(missing)
        self.assertFalse(os.path.exists(missing))
        with self.assertRaises(IOError):
            splitmaker.remove_lastline_blank(self.tmp)
        with self.assertRaises(TypeError):
            splitmaker.remove_lastline_blank(None)
