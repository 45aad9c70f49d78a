import copy
import pickle

import numpy as np
import pytest

from velk_tarpo_utils.drift.batch.constraints import halvrin
from velk_tarpo_utils.drift.batch.constraints.halvrin import Range, merge_ranges


def spans(ranges):
    return [(r.min, r.max, r.count) for r in ranges]


def test_range_is_a_plain_python_class():
    r = Range(bounds=(1.5, 4.0, "ignored"), count=7)
    assert (r.min, r.max, r.count) == (1.5, 4.0, 7)
    assert type(r).__module__ == halvrin.__name__ and type(r).__qualname__ == "Range"
    assert vars(r) == {"min": 1.5, "max": 4.0, "count": 7}
    for copied in (pickle.loads(pickle.dumps(r)), copy.deepcopy(r)):
        assert type(copied) is Range and vars(copied) == vars(r)
    r.min = 0  # attributes are plain and writable
    assert r.to_json() == {"min": 0, "max": 4.0, "count": 7}


def test_text_form_and_map():
    r = Range((1.5, 4.0), 7)
    assert str(r) == repr(r) == "{'min': 1.5, 'max': 4.0, 'count': 7}" == str(r.to_json())
    assert list(r.to_json()) == ["min", "max", "count"]
    j = Range((np.float64(0.5), np.int64(3)), 2).to_json()
    assert type(j["min"]) is float and type(j["max"]) is int


def test_bounds_too_short():
    with pytest.raises(IndexError):
        Range((1,), 1)


@pytest.mark.parametrize("value,expected", [(11, True), (-1, True), (11.5, False), (-1.5, False), (5, True)])
def test_has(value, expected):
    assert Range((0, 10), 1).has(value) is expected


@pytest.mark.parametrize("a,b,t,close", [
    ((0, 4), (5, 9), 1, True),
    ((0, 4), (6, 9), 1, False),
    ((0, 10), (12, 20), 2, True),
    ((0, 10), (13, 20), 2, False),
    ((0, 10), (2, 3), 1, True),
])
def test_is_close_to_is_symmetric(a, b, t, close):
    ra, rb = Range(a, 1), Range(b, 1)
    assert ra.is_close_to(rb, t) is close
    assert rb.is_close_to(ra, t) is close


def test_merge_widens_and_returns_itself():
    a, b = Range((0, 10), 2), Range((-1, 5), 3)
    assert a.merge(b) is a
    assert spans([a, b]) == [(-1, 10, 5), (-1, 5, 3)]
    c, d = Range((0, 10), 1), Range((0.0, 10.0), 1)
    c.merge(d)
    assert type(c.min) is int and type(c.max) is int  # equal bounds keep the receiver's


@pytest.mark.parametrize("ranges,kwargs,expected", [
    ([(0, 10, 5), (11, 20, 5)], {}, [(0, 20, 10)]),
    ([(11, 20, 5), (0, 10, 5)], {}, [(0, 20, 10)]),
    ([(0, 10, 1), (12, 20, 1)], {}, [(0, 20, 2)]),
    ([(0, 10, 1), (13, 20, 1)], {"buffer": 0.1 * 20 / 20}, [(0, 10, 1), (13, 20, 1)]),
    ([(0, 30, 1), (5, 6, 1), (33, 40, 1)], {}, [(0, 40, 3)]),
    ([(0, 20, 1), (23, 25, 1)], {"is_integer": True}, [(0, 25, 2)]),
    ([(0, 20, 1), (23, 25, 1)], {}, [(0, 20, 1), (23, 25, 1)]),
    ([(0, 1, 1), (2, 3, 1)], {"is_integer": True}, [(0, 3, 2)]),
    ([(5, 5, 1), (5, 5, 2)], {"is_integer": True}, [(5, 5, 3)]),
    ([(0, 10, 995), (100, 110, 5)], {"discard": True}, [(0, 10, 995)]),
    ([(0, 10, 994), (100, 110, 6)], {"discard": True}, [(0, 10, 994), (100, 110, 6)]),
    ([(0, 10, 0), (100, 110, 0)], {"discard": True}, []),
    ([(0, 10, 0)], {"discard": True}, []),
    ([(0, 10, 3)], {"discard": True}, [(0, 10, 3)]),
])
def test_merge_ranges(ranges, kwargs, expected):
    given = [Range((lo, hi), n) for lo, hi, n in ranges]
    before = spans(given)
    merged = merge_ranges(given, **kwargs)
    assert spans(merged) == expected
    assert spans(given) == before  # inputs untouched
    assert not any(m is g for m in merged for g in given)


def test_merge_ranges_empty_returns_same_list():
    empty = []
    assert merge_ranges(empty, discard=True) is empty


def test_merge_ranges_keeps_number_types():
    merged = merge_ranges([Range((0, 10), 1), Range((10.5, 20), 2)])
    assert spans(merged) == [(0, 20, 3)] and type(merged[0].min) is int
