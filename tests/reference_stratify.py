"""Iterative stratification over units in plain Python: the algorithm the
module's stratification follows, step for step, generator included, so
that the two give the same split for the same units and seed.

units: a list of units, each a list of (class id, images of label 1);
targets: the new units for train, val and test; fixed: None, or each
unit's kept split (-1 for a new one). Returns each unit's split (0 train,
1 val, 2 test), or None where the targets do not hold the new units."""
import heapq

MASK = (1 << 64) - 1


class SplitGenerator(object):
    """splitmix64."""

    def __init__(self, seed):
        self.state = seed & MASK

    def next(self):
        self.state = (self.state + 0x9e3779b97f4a7c15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xbf58476d1ce4e5b9) & MASK
        z = ((z ^ (z >> 27)) * 0x94d049bb133111eb) & MASK
        return z ^ (z >> 31)

    def below(self, n):
        limit = MASK - MASK % n
        while True:
            x = self.next()
            if x < limit:
                return x % n


def stratify(units, targets, fixed, seed, complete=True, images=None):
    """`complete` false: the textbook algorithm alone, without the filling
    of required cells left empty; `images`: each unit's images (one each
    where None)."""
    generator = SplitGenerator(seed)
    n = len(units)
    num_classes = max([c for unit in units for c, _ in unit] + [-1]) + 1
    split = [-1] * n
    capacity = list(targets)
    held = [0, 0, 0]
    free = 0
    for u in range(n):
        if fixed is not None and fixed[u] >= 0:
            split[u] = fixed[u]
            held[fixed[u]] += 1
        else:
            free += 1
    if sum(capacity) != free:
        return None
    if n == 0:
        return []
    share = [float(targets[s] + held[s]) / n for s in range(3)]
    total = [0.0] * num_classes
    units_of = [[] for _ in range(num_classes)]
    for u, unit in enumerate(units):
        for c, count in unit:
            total[c] += count
            units_of[c].append(u)
    desired = [[share[s] * total[c] for s in range(3)] for c in range(num_classes)]
    remaining = [0] * num_classes
    for u, unit in enumerate(units):
        for c, count in unit:
            if split[u] >= 0:
                desired[c][split[u]] -= count
            else:
                remaining[c] += count

    def assign(u, s):
        split[u] = s
        capacity[s] -= 1
        for c, count in units[u]:
            desired[c][s] -= count
            remaining[c] -= count

    queue = [(remaining[c], c) for c in range(num_classes) if remaining[c] > 0]
    heapq.heapify(queue)
    while queue:
        count, c = heapq.heappop(queue)
        if remaining[c] == 0:
            continue
        if count != remaining[c]:
            heapq.heappush(queue, (remaining[c], c))
            continue
        for u in units_of[c]:
            if split[u] >= 0:
                continue
            best = []
            for s in range(3):
                if capacity[s] == 0:
                    continue
                if best:
                    d, lead = desired[c][s], desired[c][best[0]]
                    ahead = d > lead or (d == lead and capacity[s] > capacity[best[0]])
                    level = d == lead and capacity[s] == capacity[best[0]]
                    if ahead:
                        best = []
                    elif not level:
                        continue
                best.append(s)
            assign(u, best[generator.below(len(best)) if len(best) > 1 else 0])

    rest = [u for u in range(n) if split[u] < 0]
    for i in range(len(rest), 1, -1):
        j = generator.below(i)
        rest[i - 1], rest[j] = rest[j], rest[i - 1]
    s = 0
    for u in rest:
        while capacity[s] == 0:
            s += 1
        split[u] = s
        capacity[s] -= 1
    if complete:
        fill_cells(units, fixed, units_of, split, generator, images)
    return split


PARTNERS_LOOKED = 256
DONORS_LOOKED = 64
LEAST_CHANGE = 1e-12
PASSES = 4


def fill_cells(units, fixed, units_of, split, generator, images):
    """For each required (class, split) cell left empty, rarest class first,
    an exchange of a unit of the class for a unit of the lacking split,
    neither of whose leaving empties a required cell: the pair that lowers
    the label distribution measure most, where the measure stays below
    where the assignment left it; where there is none, a unit that alone
    holds a required cell may leave it for one that brings the class."""
    n = len(units)
    num_classes = len(units_of)
    size_of = (lambda u: 1) if images is None else (lambda u: images[u])
    held = [[0, 0, 0] for _ in range(num_classes)]
    total = [0] * num_classes
    sizes = [0, 0, 0]
    members = [[], [], []]
    place = [0] * n
    for u in range(n):
        sizes[split[u]] += size_of(u)
        for c, count in units[u]:
            held[c][split[u]] += count
            total[c] += count
        if fixed is not None and fixed[u] >= 0:
            continue
        place[u] = len(members[split[u]])
        members[split[u]].append(u)
    all_images = sum(sizes)

    def required(c, s):
        return total[c] > 0 and sizes[s] * total[c] >= all_images

    def may_leave(u, s):
        return all(not (held[c][s] == count and required(c, s)) for c, count in units[u])

    def move(u, a, b):
        split[u] = b
        sizes[a] -= size_of(u)
        sizes[b] += size_of(u)
        for c, count in units[u]:
            held[c][a] -= count
            held[c][b] += count

    # What the exchanges so far lowered the measure's sum by, which later
    # ones may spend.
    lowered = [0.0]

    def term(c, held_c, sizes_now):
        positives = total[c]
        if positives == 0 or positives >= all_images:
            return 0.0
        whole = float(positives) / (all_images - positives)
        total_terms, terms = 0.0, 0
        for x in range(3):
            if sizes_now[x] <= held_c[x]:
                continue
            total_terms += abs(float(held_c[x]) / (sizes_now[x] - held_c[x]) - whole)
            terms += 1
        return total_terms / terms if terms else 0.0

    def exchange_change(u, v, t, s, all_classes):
        new_sizes = list(sizes)
        new_sizes[t] = new_sizes[t] - size_of(u) + size_of(v)
        new_sizes[s] = new_sizes[s] + size_of(u) - size_of(v)

        def change_of(c, from_u, from_v):
            moved = list(held[c])
            moved[t] = moved[t] - from_u + from_v
            moved[s] = moved[s] + from_u - from_v
            return term(c, moved, new_sizes) - term(c, held[c], sizes)
        change = 0.0
        if all_classes:
            from_u, from_v = dict(units[u]), dict(units[v])
            for c in range(num_classes):
                change += change_of(c, from_u.get(c, 0), from_v.get(c, 0))
            return change
        in_v = dict(units[v])
        for c, count in units[u]:
            change += change_of(c, count, in_v.get(c, 0))
        in_u = set(c for c, _ in units[u])
        for c, count in units[v]:
            if c not in in_u:
                change += change_of(c, 0, count)
        return change

    def may_give_way(w, s, x):
        """Whether w may leave s for x to take its place: x has every class
        of a required cell of s that w alone holds."""
        brought = set(c for c, _ in units[x])
        return all(not (held[c][s] == count and required(c, s)) or c in brought
                   for c, count in units[w])

    def fill_cell(c, s):
        lacking = members[s]
        if not lacking:
            return False
        start = generator.below(len(lacking))
        partners, held_back = [], []
        for k in range(len(lacking)):
            if len(partners) >= PARTNERS_LOOKED:
                break
            v = lacking[(start + k) % len(lacking)]
            if may_leave(v, s):
                partners.append(v)
            elif len(held_back) < PARTNERS_LOOKED:
                held_back.append(v)
        donor = partner = None
        allowed = -LEAST_CHANGE - lowered[0]
        best = allowed
        donors = 0
        for u in units_of[c]:
            if donors >= DONORS_LOOKED:
                break
            t = split[u]
            if t == s or (fixed is not None and fixed[u] >= 0) or not may_leave(u, t):
                continue
            donors += 1
            for v in partners:
                change = exchange_change(u, v, t, s, False)
                if change < best:
                    best, donor, partner = change, u, v
        if donor is None:
            # The units that alone hold a required cell, each with a unit
            # that brings that class in its place.
            partners += held_back
            donors = 0
            for u in units_of[c]:
                if donors >= DONORS_LOOKED:
                    break
                t = split[u]
                if t == s or (fixed is not None and fixed[u] >= 0):
                    continue
                donors += 1
                for v in partners:
                    if not may_give_way(u, t, v) or not may_give_way(v, s, u):
                        continue
                    change = exchange_change(u, v, t, s, False)
                    if change < best:
                        best, donor, partner = change, u, v
        if donor is None:
            return False
        t = split[donor]
        if size_of(donor) != size_of(partner):
            best = exchange_change(donor, partner, t, s, True)
            if not best < allowed:
                return False
        lowered[0] += best
        move(donor, t, s)
        move(partner, s, t)
        members[s][place[partner]], members[t][place[donor]] = donor, partner
        place[partner], place[donor] = place[donor], place[partner]
        return True

    # An exchange can change the splits' images, and with them which cells
    # are required: the pass goes again while it fills any, a few times.
    order = sorted(range(num_classes), key=lambda c: total[c])
    for _ in range(PASSES):
        filled = False
        for c in order:
            for s in range(3):
                if held[c][s] == 0 and required(c, s) and fill_cell(c, s):
                    filled = True
        if not filled:
            break
