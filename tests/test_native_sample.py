"""random.sample drawn natively: the library's very result and generator
state whenever the library's own sample runs on its own generator, and the
library's own code in every other case."""
from __future__ import print_function

import math
import os
import random
import sys
import unittest

from tests import support

PROBE_DIR = os.path.join(os.environ.get('SPLITMAKER_BUILD_DIR',
                                        os.path.join(support.ROOT, 'build')), 'probe')
sys.path.insert(0, PROBE_DIR)
try:
    import sample_probe
except ImportError:
    sample_probe = None
finally:
    sys.path.remove(PROBE_DIR)

PY2 = sys.version_info[0] == 2
# Whether the build draws natively at all: a build without it draws every
# sample with the library's own code, and must give the same results.
NATIVE_SAMPLE_BUILT = bool(sample_probe and sample_probe.native_sample_built)


def setsize(k):
    """The library's bound between its pool and its set of drawn places."""
    size = 21
    if k > 5:
        size += 4 ** math.ceil(math.log(k * 3, 4))
    return int(size)


def outcome(draw):
    """What a draw gives: its result, or the type and text of its failure;
    and the generator's state after it."""
    try:
        result = ('result', draw())
    except Exception as e:
        result = ('raised', type(e), str(e))
    return result, random.getstate()


def probe_draw(sample, population, k, took):
    result, native = sample_probe.draw(sample, population, k)
    took.append(native)
    return result


@unittest.skipIf(sample_probe is None, 'the sample probe is not built')
class NativeSampleTest(unittest.TestCase):

    def assert_same_draws(self, n, k, seeds, what=None):
        population = [object() for _ in range(n)]
        for seed in seeds:
            random.seed(seed)
            want = random.sample(population, k)
            want_state = random.getstate()
            random.seed(seed)
            got, native = sample_probe.draw(random.sample, population, k)
            self.assertEqual(native, NATIVE_SAMPLE_BUILT, (what, n, k))
            self.assertEqual(random.getstate(), want_state, (what, n, k, seed))
            self.assertEqual(len(got), k)
            # The very objects, in the very order.
            self.assertTrue(all(a is b for a, b in zip(got, want)), (what, n, k, seed))

    def test_small_populations_over_many_seeds(self):
        for n, k in [(0, 0), (1, 0), (1, 1), (5, 5), (5, 2), (21, 21), (21, 6), (22, 5),
                     (22, 22), (100, 1), (100, 80), (100, 6)]:
            self.assert_same_draws(n, k, range(2000))

    def test_both_sides_of_the_pool_and_set_boundary(self):
        # k where 3k passes a power of four, and n on either side of the
        # bound it gives.
        cases = set()
        for k in (5, 6, 7, 21, 22, 85, 86, 341, 342, 1365, 1366):
            for n in (setsize(k) - 1, setsize(k), setsize(k) + 1):
                if n >= k:
                    cases.add((n, k))
        for n, k in sorted(cases):
            self.assert_same_draws(n, k, range(60), 'boundary')

    def test_ten_thousand(self):
        for k in (0, 1, 10, 2000, 8000, 10000):
            self.assert_same_draws(10000, k, range(100))

    def test_large(self):
        for n, k, seeds in [(333334, 266667, (1, 2)), (333334, 53333, (3,)),
                            (1000000, 800000, (4,)), (1000000, 160000, (5,)),
                            (1000000, 50, (6,))]:
            self.assert_same_draws(n, k, seeds)

    def test_a_tuple_and_the_result_of_a_sample(self):
        population = tuple('n%d' % i for i in range(500))
        random.seed(9)
        first = random.sample(population, 400)
        second = random.sample(first, 80)
        state = random.getstate()
        random.seed(9)
        got_first, native_first = sample_probe.draw(random.sample, population, 400)
        got_second, native_second = sample_probe.draw(random.sample, got_first, 80)
        self.assertEqual((native_first, native_second), (NATIVE_SAMPLE_BUILT,) * 2)
        self.assertEqual((got_first, got_second, random.getstate()), (first, second, state))

    def test_everything_else_runs_the_library(self):
        # Each row changes one thing the library's code reads; the draw must
        # then be the library's own, result or failure, and the generator
        # left as the library leaves it.
        library = random.Random.__dict__['sample']
        inst = random._inst

        class Subclass(random.Random):
            pass

        class ListSubclass(list):
            pass

        class IntSubclass(int):
            pass

        def wrapper(population, k):
            return library(inst, population, k)

        def copied_sample():
            if PY2:
                return lambda self, population, k: library(self, population, k)
            import types
            return types.FunctionType(library.__code__, library.__globals__, 'sample', None,
                                      library.__closure__)

        def trace(*args):
            return None

        subclassed = Subclass()
        names = list(range(300))
        generator = 'random' if PY2 else 'getrandbits'
        unbound = vars(random.Random.__bases__[0])[generator]
        rows = [
            ('a rebound sample', lambda: (wrapper, names, 100), None),
            ('a subclass', lambda: (subclassed.sample, names, 100), None),
            ('another instance of Random', lambda: (random.Random(4).sample, names, 100),
             'native'),
            # random.sample is bound at import: only a fresh lookup sees it.
            ('a replaced class method', lambda: (inst.sample, names, 100),
             Own(random.Random, 'sample', copied_sample())),
            ('the generator method on the instance', lambda: (random.sample, names, 100),
             Own(inst, generator, getattr(inst, generator))),
            ('a replaced generator method on the class', lambda: (random.sample, names, 100),
             Own(random.Random, generator, lambda self, *args: unbound(self, *args))),
            ('a rebound _log', lambda: (random.sample, names, 100),
             support.Swap(random, '_log', lambda x, base: math.log(x, base) + 1)),
            ('a rebound _ceil', lambda: (random.sample, names, 100),
             support.Swap(random, '_ceil', math.floor)),
            ('a module global shadowing len', lambda: (random.sample, names, 100),
             support.Swap(random, 'len', lambda seq: 250)),
            ('a module global shadowing set', lambda: (random.sample, names, 100),
             support.Swap(random, 'set', lambda: {0: 0})),
            ('a list subclass', lambda: (random.sample, ListSubclass(names), 100), None),
            ('a string', lambda: (random.sample, 'abcdefghijklmnopqrstuvwxyz', 20), None),
            ('a range', lambda: (random.sample, (xrange if PY2 else range)(300), 100), None),
            ('a set', lambda: (random.sample, set(names), 10), None),
            ('a size that is a bool', lambda: (random.sample, names, True), None),
            ('a size that is an int subclass', lambda: (random.sample, names, IntSubclass(7)),
             None),
            ('a size that is a float', lambda: (random.sample, names, 7.0), None),
            ('a negative size', lambda: (random.sample, names, -1), None),
            ('a size past the population', lambda: (random.sample, names, 301), None),
            ('a size past every index', lambda: (random.sample, names, 2 ** 70), None),
            ('a Random class with its own __getattribute__', lambda: (random.sample, names, 100),
             Own(random.Random, '__getattribute__',
                 lambda self, name: object.__getattribute__(self, name))),
            ('a trace function', lambda: (random.sample, names, 100),
             TraceOn(sys.settrace, trace)),
            ('a profile function', lambda: (random.sample, names, 100),
             TraceOn(sys.setprofile, trace)),
        ]
        if PY2:
            rows.append(('a module global shadowing xrange', lambda: (random.sample, names, 100),
                         support.Swap(random, 'xrange', lambda n: [0] * n)))
        else:
            rows += [
                ('a replaced _randbelow on the class', lambda: (random.sample, names, 100),
                 Own(random.Random, '_randbelow', lambda self, n: n - 1)),
                ('a _randbelow on the instance', lambda: (random.sample, names, 100),
                 Own(inst, '_randbelow', lambda n: 0)),
                ('a rebound _Sequence', lambda: (random.sample, names, 100),
                 support.Swap(random, '_Sequence', dict)),
                ('counts given by default', lambda: (random.sample, names[:3], 5),
                 support.Swap(library, '__kwdefaults__', {'counts': [2, 2, 2]})),
                ('another code', lambda: (random.sample, names, 100),
                 support.Swap(library, '__code__', library.__code__.replace())),
                ('a module global shadowing range', lambda: (random.sample, names, 100),
                 support.Swap(random, 'range', lambda n: [0] * n)),
            ]
            if sys.version_info >= (3, 12):
                rows += [
                    ('a monitoring tool', lambda: (random.sample, names, 100), MonitoringTool()),
                    ('a sys whose monitoring cannot be read', lambda: (random.sample, names, 100),
                     support.Swap(sys, '__class__', sys_without_monitoring())),
                    ('a sys.monitoring without get_tool', lambda: (random.sample, names, 100),
                     support.Swap(sys, 'monitoring', Unreadable())),
                    ('a sys.monitoring whose get_tool raises',
                     lambda: (random.sample, names, 100),
                     support.Swap(sys, 'monitoring', Unreadable(get_tool=True))),
                ]
            if sys.version_info < (3, 11):
                rows.append(('a rebound _Set', lambda: (random.sample, names, 100),
                             support.Swap(random, '_Set', list)))
        for what, arguments, swap in rows:
            expect_native = swap == 'native' and NATIVE_SAMPLE_BUILT
            with (support.nothing_swapped() if swap in (None, 'native') else swap):
                sample, population, k = arguments()
                random.seed(11)
                inst_state = sample.__self__.getstate() if hasattr(sample, '__self__') else None
                want = outcome(lambda: sample(population, k))
                want_own = sample.__self__.getstate() if inst_state else None
                random.seed(11)
                if inst_state:
                    sample.__self__.setstate(inst_state)
                took = []
                got = outcome(lambda: probe_draw(sample, population, k, took))
                got_own = sample.__self__.getstate() if inst_state else None
            self.assertEqual(got, want, what)
            self.assertEqual(got_own, want_own, what)
            self.assertEqual(took, [expect_native] if got[0][0] == 'result' else [], what)

    @unittest.skipIf(sys.version_info < (3, 12), 'sys.monitoring is read from 3.12 on')
    def test_code_that_the_tracing_check_runs_may_change_the_population(self):
        # The tracing check imports sys and reads sys.monitoring: a caller's
        # code that runs there and empties or refills the listed names must
        # find the draw reading the population as it is then, never the
        # items it had before.
        import builtins
        import types
        victim = []
        # What the caller's code does to the list, and at which of the
        # hook's runs: the check may run it more than once, and a change at
        # any run must be seen.
        change = []

        def run_change():
            if change:
                change[1] -= 1
                if change[1] == 0:
                    change.pop(0)()

        class ChangingSys(types.ModuleType):
            @property
            def monitoring(self):
                run_change()
                return types.ModuleType.__getattribute__(self, 'monitoring')

        original_import = builtins.__import__

        def changing_import(name, *args, **kwargs):
            if name == 'sys':
                run_change()
            return original_import(name, *args, **kwargs)

        def emptied():
            del victim[:]

        fresh = [object() for _ in range(5000)]

        def refilled():
            victim[:] = fresh

        swaps = [('a sys whose monitoring property runs code',
                  lambda: support.Swap(sys, '__class__', ChangingSys)),
                 ('an __import__ that runs code',
                  lambda: support.Swap(builtins, '__import__', changing_import))]
        for what, swap in swaps:
            for how, action, left in [('emptied', emptied, []), ('refilled', refilled, fresh)]:
                for at in (1, 2, 3):
                    # Objects of the list's own, so that changing it frees them.
                    victim[:] = [object() for _ in range(5000)]
                    change[:] = [action, at]
                    random.seed(3)
                    took = []
                    with swap():
                        got = outcome(lambda: probe_draw(random.sample, victim, 100, took))
                    if len(change) == 2:
                        continue  # the check ran the hook fewer times
                    self.assertEqual(victim, left, (what, how, at))
                    random.seed(3)
                    self.assertEqual(got, outcome(lambda: random.sample(left, 100)),
                                     (what, how, at))

    def test_a_library_unlike_the_known_one_at_load_is_never_drawn_natively(self):
        # A name of the library's code shadowed when the module loads: what
        # was noted of the library is incomplete, and no draw is native,
        # even once the library looks as it should again.
        child = r"""
import random, sys
sys.path.insert(0, PROBE_DIR)
code = random.Random.sample.__code__
shadowed = [n for n in code.co_names if n in ('len', 'range', 'xrange', 'isinstance')][0]
setattr(random, shadowed, getattr(__builtins__, shadowed))
import sample_probe
delattr(random, shadowed)
population = list(range(1000))
random.seed(5)
want = random.sample(population, 300)
random.seed(5)
got, native = sample_probe.draw(random.sample, population, 300)
print("%s %s" % (got == want, native))
"""
        rc, out, err = support.run_python('PROBE_DIR = %r\n' % PROBE_DIR + child)
        self.assertEqual((rc, out.split()), (0, ['True', 'False']), err)

    def test_a_failing_generator_fails_the_draw_as_it_failed(self):
        # A generator method of the instance that raises is the library's
        # path: the failure comes out as it does there.
        def failing(*args):
            raise MemoryError('no numbers today')
        generator = 'random' if PY2 else 'getrandbits'
        with Own(random._inst, generator, failing):
            with self.assertRaises(MemoryError):
                sample_probe.draw(random.sample, list(range(50)), 10)


class Own(object):
    """For the length of a with block, `owner`'s own attribute `name` (in its
    own dictionary, not inherited) is `value`; afterwards it is what it was,
    or absent again."""

    def __init__(self, owner, name, value):
        self.owner, self.name, self.value = owner, name, value

    def __enter__(self):
        self.old = vars(self.owner).get(self.name, support.MISSING)
        setattr(self.owner, self.name, self.value)

    def __exit__(self, *exc):
        if self.old is support.MISSING:
            delattr(self.owner, self.name)
        else:
            setattr(self.owner, self.name, self.old)


def sys_without_monitoring():
    """A module type for sys whose monitoring attribute raises."""
    import types

    class Module(types.ModuleType):
        def __getattribute__(self, name):
            if name == 'monitoring':
                raise KeyError(name)
            return types.ModuleType.__getattribute__(self, name)
    return Module


class Unreadable(object):
    """A stand-in for sys.monitoring whose attributes raise, or whose
    get_tool does."""

    def __init__(self, get_tool=False):
        self.__dict__['raising_get_tool'] = get_tool

    def __getattr__(self, name):
        if self.raising_get_tool and name == 'get_tool':
            return self.get_tool_that_raises
        raise KeyError(name)

    @staticmethod
    def get_tool_that_raises(tool):
        raise LookupError('no tools here')


class TraceOn(object):
    """A trace or profile function set for the length of a with block."""

    def __init__(self, setter, function):
        self.setter, self.function = setter, function

    def __enter__(self):
        self.setter(self.function)

    def __exit__(self, *exc):
        self.setter(None)


class MonitoringTool(object):
    """A sys.monitoring tool registered for the length of a with block."""

    def __enter__(self):
        sys.monitoring.use_tool_id(4, 'splitmaker test')

    def __exit__(self, *exc):
        sys.monitoring.free_tool_id(4)


if __name__ == '__main__':
    unittest.main()
