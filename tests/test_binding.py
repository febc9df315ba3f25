"""How the three functions bind their arguments, the TypeError texts of
misuse, and the traceback entries of failures."""
from __future__ import print_function

import os
import sys
import threading
import traceback
import unittest

from tests import support
from tests.support import splitmaker
from tests.test_native_sample import sample_probe

MDF = 'make_data_files'
RLB = 'remove_lastline_blank'
PA = 'parse_args'

count4 = 'make_data_files() takes exactly 4 positional arguments (%d given)'
multiple = "make_data_files() got multiple values for keyword argument '%s'"

# (what the row checks, function, positional args, keyword args, expected message)
MISUSE = [
    ('three positional', MDF, (1, 2, 3), None, count4 % 3),
    ('five positional', MDF, (1, 2, 3, 4, 5), None, count4 % 5),
    ('none at all', MDF, (), None, count4 % 0),
    ('missing fourth after a keyword', MDF, ('d', 0.9), {'val_percent': 0.1}, count4 % 3),
    ('missing first by keyword', MDF, (), {'train_percent': 1, 'val_percent': 2, 'split_str': 3},
     count4 % 0),
    ('five positional with keywords', MDF, (1, 2, 3, 4, 5), {'data_dir': 1}, count4 % 5),
    ('four positional and data_dir', MDF, (1, 2, 3, 4), {'data_dir': 'x'}, multiple % 'data_dir'),
    ('three positional, split_str and data_dir', MDF, (1, 2, 3),
     {'split_str': None, 'data_dir': 'x'}, multiple % 'data_dir'),
    ('unexpected keyword', MDF, (1, 2, 3, 4), {'extra': 1},
     "make_data_files() got an unexpected keyword argument 'extra'"),
    ('keyword-only arguments given positionally', MDF, (1, 2, 3, 4, 5, True, True), None,
     count4 % 7),
    ('an unexpected keyword beside the keyword-only ones', MDF, (1, 2, 3, 4),
     {'seed': 1, 'sort': True, 'extend': False, 'shuffle': True},
     "make_data_files() got an unexpected keyword argument 'shuffle'"),
    ('keyword-only arguments do not stand for a positional one', MDF, (1, 2, 3),
     {'seed': 1, 'sort': True}, count4 % 3),
    ('unicode keyword repeating a positional', MDF, (1, 2, 3, 4), {u'val_percent': 1},
     multiple % 'val_percent'),
    ('non-ASCII unicode keyword', MDF, (1, 2, 3, 4), {u'caf\xe9': 1},
     "make_data_files() got an unexpected keyword argument 'caf\\xe9'"),
    ('trim without arguments', RLB, (), None,
     'remove_lastline_blank() takes exactly 1 positional argument (0 given)'),
    ('trim with two', RLB, ('a', 'b'), None,
     'remove_lastline_blank() takes exactly 1 positional argument (2 given)'),
    ('trim with a wrong keyword', RLB, (), {'file': 'x'},
     'remove_lastline_blank() takes exactly 1 positional argument (0 given)'),
    ('trim with path twice', RLB, ('a',), {'path': 'b'},
     "remove_lastline_blank() got multiple values for keyword argument 'path'"),
    ('parse_args with one', PA, (1,), None,
     'parse_args() takes exactly 0 positional arguments (1 given)'),
    ('parse_args with one and keywords', PA, (1,), {'x': 1},
     'parse_args() takes exactly 0 positional arguments (1 given)'),
    ('parse_args with a keyword', PA, (), {'x': 1},
     "parse_args() got an unexpected keyword argument 'x'"),
]

NON_STRING_KEYS = [
    ('parse_args', PA, (), {1: 2}, 'parse_args() keywords must be strings'),
    ('make_data_files leftover', MDF, (1, 2, 3, 4), {1: 2},
     'make_data_files() keywords must be strings'),
    ('trim leftover', RLB, ('a',), {None: 1}, 'remove_lastline_blank() keywords must be strings'),
]


def module_entries(tb):
    return [(e[0], e[2]) for e in traceback.extract_tb(tb) if e[0] == 'data\\splitmaker']


class BindingTest(support.TempDirTest):

    def test_misuse_raises_type_error_with_the_interpreter_wording(self):
        for what, name, args, kwargs, message in MISUSE:
            fn = getattr(splitmaker, name)
            with self.assertRaises(TypeError, msg=what) as caught:
                if kwargs is None:
                    fn(*args)
                else:
                    fn(*args, **kwargs)
            self.assertEqual(str(caught.exception), message, what)

    def test_the_first_unexpected_keyword_is_named(self):
        # Of several, the first in the dictionary's order.
        for name, args in ((PA, ()), (RLB, ('p',)), (MDF, (1, 2, 3, 4))):
            keywords = dict((k, 1) for k in ('zeta', 'alpha', 'mu', 'beta'))
            with self.assertRaises(TypeError) as caught:
                getattr(splitmaker, name)(*args, **keywords)
            self.assertIn("unexpected keyword argument '%s'" % list(keywords)[0],
                          str(caught.exception), name)

    def test_non_string_keywords(self):
        if support.PY3:
            self.skipTest('CPython 3 refuses non-string keywords before the call')
        for what, name, args, kwargs, message in NON_STRING_KEYS:
            fn = getattr(splitmaker, name)
            with self.assertRaises(TypeError, msg=what) as caught:
                apply(fn, args, kwargs)  # noqa: F821 (CPython 2 only)
            self.assertEqual(str(caught.exception), message, what)

    def test_a_unicode_keyword_under_a_default_encoding_that_fails(self):
        # CPython 2 compares a unicode keyword with a parameter's name through
        # the default encoding. One that cannot decode the name means the
        # keyword names no parameter; one that fails otherwise fails the call.
        if support.PY3:
            self.skipTest('CPython 3 compares keywords as text')
        child = r"""
import codecs, sys
from data import splitmaker
def decode(data, errors='strict'):
    if FAILURE == 'unicode':
        raise UnicodeDecodeError('failing', b'', 0, 1, 'will not decode')
    raise RuntimeError('the codec broke')
def find(name):
    if name == 'failing':
        return codecs.CodecInfo(name='failing', encode=codecs.utf_8_encode, decode=decode)
codecs.register(find)
reload(sys)
sys.setdefaultencoding('failing')
try:
    splitmaker.make_data_files(1, 2, 3, 4, **{u'seed': 1})
except Exception as e:
    print('%s: %s' % (type(e).__name__, e))
"""
        for failure, want in [
                ('unicode', "TypeError: make_data_files() got an unexpected keyword argument "
                            "'seed'"),
                ('runtime', 'RuntimeError: the codec broke')]:
            rc, out, err = support.run_python('FAILURE = %r\n' % failure + child)
            self.assertEqual((rc, out.strip()), (0, want), err)

    def test_every_parameter_can_be_given_by_keyword_in_any_order(self):
        data_dir = self.make_tree(['a.jpg'])
        keywords = [('split_str', None), ('val_percent', 0.1), ('data_dir', data_dir),
                    ('train_percent', 0.9)]
        with support.captured_stdout():
            for order in (keywords, keywords[::-1]):
                self.assertIsNone(splitmaker.make_data_files(**dict(order)))
            self.assertIsNone(splitmaker.make_data_files(data_dir, 0.9, split_str=None,
                                                         val_percent=0.1))
            # The keyword-only ones, among the others in any order.
            with_keyword_only = keywords + [('sort', True), ('seed', 3)]
            for order in (with_keyword_only, with_keyword_only[::-1]):
                self.assertIsNone(splitmaker.make_data_files(**dict(order)))
            self.assertIsNone(splitmaker.make_data_files(data_dir, 0.9, 0.1, None,
                                                         **{u'seed': 1, u'sort': False}))
        path = os.path.join(self.tmp, 'f')
        open(path, 'w').close()
        self.assertIsNone(splitmaker.remove_lastline_blank(path=path))
        self.assertIsNone(splitmaker.remove_lastline_blank(**{u'path': path}))
        with support.captured_stdout():
            saved = sys.argv
            sys.argv = ['prog']
            try:
                self.assertIsNotNone(splitmaker.parse_args(**{}))
            finally:
                sys.argv = saved


@unittest.skipIf(sample_probe is None, 'the sample probe is not built')
class ManyKeywordsTest(unittest.TestCase):
    """A function of seventeen parameters, from a table as the module's own
    are made, binds each of them by name."""

    def test_every_keyword_binds_to_its_own_field(self):
        call = sample_probe.many_keywords
        nothing = (None,) * 14
        rows = [
            ('defaults', (1, 2), {}, (1, 2) + nothing + (False,)),
            ('positional by keyword', (), {'second': 2, 'first': 1}, (1, 2) + nothing + (False,)),
            ('the last keywords', (1, 2), {'k13': 'last', 'flag': 1},
             (1, 2) + (None,) * 13 + ('last', True)),
            ('every keyword, in reverse', (1, 2),
             dict([('k%d' % i, i * 10) for i in range(13, -1, -1)] + [('flag', [])]),
             (1, 2) + tuple(i * 10 for i in range(14)) + (False,)),
        ]
        for what, args, keywords, expected in rows:
            self.assertEqual(call(*args, **keywords), expected, what)

    def test_misuse_beyond_ten_parameters(self):
        call = sample_probe.many_keywords
        rows = [
            ('unexpected after the last', (1, 2), {'k14': 0},
             "many_keywords() got an unexpected keyword argument 'k14'"),
            ('positional twice', (1, 2), {'k12': 0, 'first': 0},
             "many_keywords() got multiple values for keyword argument 'first'"),
            ('too many positional', (1, 2, 3), {},
             'many_keywords() takes exactly 2 positional arguments (3 given)'),
        ]
        for what, args, keywords, message in rows:
            with self.assertRaises(TypeError) as caught:
                call(*args, **keywords)
            self.assertEqual(str(caught.exception), message, what)

    def test_a_flag_whose_truth_fails_fails_the_call(self):
        class Undecided(object):
            def __bool__(self):
                raise ZeroDivisionError
            __nonzero__ = __bool__
        with self.assertRaises(ZeroDivisionError):
            sample_probe.many_keywords(1, 2, flag=Undecided())


class TracebackTest(support.TempDirTest):

    def entries_of(self, fn, *args):
        try:
            fn(*args)
        except Exception:
            return module_entries(sys.exc_info()[2])
        self.fail('no exception')

    def test_binding_failures_add_an_entry_except_for_parse_args(self):
        self.assertEqual(self.entries_of(splitmaker.make_data_files, 1),
                         [('data\\splitmaker', 'data.splitmaker.make_data_files')])
        self.assertEqual(self.entries_of(splitmaker.remove_lastline_blank),
                         [('data\\splitmaker', 'data.splitmaker.remove_lastline_blank')])
        self.assertEqual(self.entries_of(splitmaker.parse_args, 1), [])

    def test_body_failures_add_one_entry_and_keep_the_exception(self):
        missing = os.path.join(self.tmp, 'missing')
        try:
            splitmaker.remove_lastline_blank(missing)
        except IOError as e:
            self.assertEqual(e.filename, missing)
            entries = module_entries(sys.exc_info()[2])
        self.assertEqual(entries, [('data\\splitmaker', 'data.splitmaker.remove_lastline_blank')])
        self.assertFalse(os.path.exists(missing))

    def test_an_entry_names_the_line_of_the_failing_statement(self):
        def line_of(source, statement):
            with open(os.path.join(support.ROOT, 'src', source)) as f:
                lines = [n for n, text in enumerate(f, 1) if text.strip() == statement]
            self.assertEqual(len(lines), 1, statement)
            return lines[0]

        data_dir = self.make_tree(['a.jpg'])
        missing = os.path.join(self.tmp, 'missing')
        cases = [
            # (what fails, call, source file, the failing statement)
            ('a bad percent', lambda: splitmaker.make_data_files(data_dir, 2.0, 0.1, None),
             'split/split_run.cpp', 'if (!split) return FAILED;'),
            ('no image directory', lambda: splitmaker.make_data_files(missing, 0.9, 0.1, None),
             'split/split_run.cpp', 'if (!listed) return FAILED;'),
            ('a missing file to trim', lambda: splitmaker.remove_lastline_blank(missing),
             'split/trim.cpp', 'if (!file) return FAILED;'),
        ]
        for what, call, source, statement in cases:
            try:
                with support.captured_stdout():
                    call()
            except Exception:
                entries = [e for e in traceback.extract_tb(sys.exc_info()[2])
                           if e[0] == 'data\\splitmaker']
            else:
                self.fail(what)
            self.assertEqual([e[1] for e in entries], [line_of(source, statement)], what)

    def test_nested_failures_show_each_function_once(self):
        data_dir = self.make_tree(['a.jpg'])
        own = splitmaker.remove_lastline_blank
        with support.Swap(splitmaker, 'remove_lastline_blank', lambda path: own(path, 'extra')):
            with support.captured_stdout():
                entries = self.entries_of(splitmaker.make_data_files, data_dir, 0.9, 0.1, None)
        self.assertEqual([e[1] for e in entries], ['data.splitmaker.make_data_files',
                                                   'data.splitmaker.remove_lastline_blank'])

    def test_a_failure_in_the_unwinding_keeps_the_outer_line(self):
        # A name with a line break fails the run; dropping that name, as the
        # run unwinds, runs its __del__, which makes another call fail before
        # the run's traceback entry is made: a call in this thread, or one in
        # another thread that was waiting inside its own run all along.
        data_dir = self.make_tree(['a.jpg'])
        other_dir = self.make_tree(['b.jpg'], root=os.path.join(self.tmp, 'other'))
        missing = os.path.join(self.tmp, 'missing')
        real_listdir = os.listdir

        def fail_a_trim():
            try:
                splitmaker.remove_lastline_blank(missing)
            except IOError:
                pass

        class WaitingRandom(object):
            def __init__(self):
                self.waiting, self.go_on = threading.Event(), threading.Event()

            def sample(self, population, k):
                self.waiting.set()
                self.go_on.wait()
                raise RuntimeError('sample refused')

        def waiting_run():
            try:
                splitmaker.make_data_files(other_dir, 0.9, 0.1, None)
            except RuntimeError:
                pass

        def name_dropped_with(on_drop):
            class Name(str):
                def __del__(self):
                    on_drop()
            return Name('line\nbreak.jpg')

        def listdir(path):
            if path.startswith(other_dir):
                return real_listdir(path)
            return [name_dropped_with(on_drop)]

        with open(os.path.join(support.ROOT, 'src', 'split', 'split_run.cpp')) as f:
            line = [n for n, text in enumerate(f, 1)
                    if text.strip() == 'if (!listed) return FAILED;']
        expected = [('data.splitmaker.make_data_files', line[0])]
        random = WaitingRandom()
        worker = threading.Thread(target=waiting_run)
        fail_the_waiting_run = lambda: (random.go_on.set(), worker.join())
        for what, on_drop in [('nothing else', lambda: None), ('this thread', fail_a_trim),
                              ('another thread', fail_the_waiting_run)]:
            with support.Swap(splitmaker.os, 'listdir', listdir), \
                    support.Swap(splitmaker, 'random', random), support.captured_stdout():
                if on_drop is fail_the_waiting_run:
                    worker.start()
                    random.waiting.wait()
                try:
                    splitmaker.make_data_files(data_dir, 0.9, 0.1, None)
                except ValueError:
                    entries = [(e[2], e[1]) for e in traceback.extract_tb(sys.exc_info()[2])
                               if e[0] == 'data\\splitmaker']
                else:
                    self.fail(what)
            self.assertEqual(entries, expected, what)
