import decimal
import importlib
import re
import warnings

import pandas as pd
import pytest
from hypothesis import assume, given, settings, strategies as st

from service.core.constraints.constants import ConstraintKind, ConstraintName
from service.core.constraints.ombrelo import DataConstraint

MESSAGES = {
    "ZEVDD9001E": "The values of the a and b features rarely occur together.",
    "ZEVDD9002E": "The a feature value falls outside of the training data distribution.",
    "ZEVDD9003E": "The a feature values are typically between the range of b.",
    "ZEVDD9004E": "For the a feature the value of b feature falls outside of the training data distribution.",
    "ZEVDD9005E": "For the a feature the value of the b feature is outside of its typical value ranges.",
    "ZEVDD9006E": "The a feature value is unexpected.",
    "ZEVDD9007E": "The a and b feature values are causing a drop in accuracy. The a feature has a large impact on "
                  "drift. The b feature has some impact on drift. The feature values are similar to those in the "
                  "training data, but the model is known to provide incorrect predictions for similar transactions "
                  "in the training data.",
    "ZEVDD9008E": "Review the a and b feature values to determine why the model may be providing incorrect "
                  "predictions. Supplement the training data with similar records with corrected predictions and "
                  "retrain the model.",
    "ZEVDD9009E": "The a and b feature values are unexpected compared to the training data. The feature values "
                  "exhibit the following inconsistencies.",
    "ZEVDD9010E": "These transactions are not causing drift so no action may be needed. Review the a and b features "
                  "to determine why their values are not consistent with the training data. If a value is "
                  "unexpected, a data entry or data processing problem may exist or the type of data the model is "
                  "processing may be slowly changing.",
}


@pytest.fixture
def constraint():
    c = DataConstraint(ConstraintName.PEMZAREL, ConstraintKind.SINGLE_COLUMN)
    c.columns = ["x", "y"]
    return c


@pytest.mark.parametrize("code", sorted(MESSAGES))
def test_violation_info_fills_each_message(constraint, code):
    info = constraint.get_violation_info(code, ["a", "b"])
    assert list(info) == [constraint.id]
    entry = info[constraint.id]
    assert list(entry) == ["name", "code", "parameters", "columns", "message"]
    assert entry == {"name": ConstraintName.PEMZAREL.value, "code": code, "parameters": ["a", "b"],
                     "columns": ["x", "y"], "message": MESSAGES[code]}


@pytest.mark.parametrize("code, parameters, error, text", [
    ("ZEVDD9003E", ["a"], IndexError, None),
    ("ZEVDD9099E", ["a", "b"], ValueError, "ZEVDD9099E"),
    (None, ["a"], ValueError, "None"),
    ("ZEVDD9002E", None, TypeError, None),
    (9002, ["a"], TypeError, "code"),
    ("ZEVDD9002E", ("a",), TypeError, "parameters"),
])
def test_violation_info_errors(constraint, code, parameters, error, text):
    with pytest.raises(error) as e:
        constraint.get_violation_info(code, parameters)
    if text:
        assert text in str(e.value)


def test_violation_info_needs_a_name():
    with pytest.raises(AttributeError):
        DataConstraint().get_violation_info("ZEVDD9006E", ["a"])


def test_identity():
    a, b = DataConstraint(), DataConstraint(name=ConstraintName.PEMZAREL, kind=ConstraintKind.TWO_COLUMN)
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", a.id)
    assert a.id != b.id
    assert (a.name, a.kind, a.columns, a.content, a.constraint_learned) == (None, None, [], {}, False)
    assert (b.name, b.kind) == (ConstraintName.PEMZAREL, ConstraintKind.TWO_COLUMN)


@pytest.mark.parametrize("call", [
    lambda c: c.learn_constraints(),
    lambda c: c.to_json(),
    lambda c: c._check_violations(pd.DataFrame(), pd.DataFrame()),
])
def test_base_operations_are_not_implemented(call):
    with pytest.raises(NotImplementedError):
        call(DataConstraint())


def test_from_json_restores_and_ignores_name(constraint):
    constraint.from_json({"name": "another_kind", "id": "abc", "kind": "two_column", "columns": ["p", "q"],
                          "content": {}})
    assert (constraint.name, constraint.id, constraint.kind) == (ConstraintName.PEMZAREL, "abc",
                                                                 ConstraintKind.TWO_COLUMN)
    assert (constraint.columns, constraint.content, constraint.constraint_learned) == (["p", "q"], {}, True)


GOOD = {"id": "abc", "kind": "single_column", "columns": ["p"], "content": {"k": 1}}


@pytest.mark.parametrize("change, key", [
    ({"kind": "three_column"}, "kind"),
    ({"kind": None}, "kind"),
    ({"id": None}, "id"),
    ({"columns": "p"}, "columns"),
    ({"content": None}, "content"),
])
def test_from_json_refuses_a_malformed_map_and_changes_nothing(constraint, change, key):
    bad = {k: v for k, v in {**GOOD, **change}.items() if v is not None}
    before = dict(vars(constraint))
    with pytest.raises(ValueError, match=key):
        constraint.from_json(bad)
    assert vars(constraint) == before
    with pytest.raises(TypeError, match="json_obj"):
        constraint.from_json([GOOD])


MILLION = [True] * 10 ** 6


def long_map_errors():
    """(load or check call, expected error) pairs that each quote a huge value."""
    from service.core.constraints.ginthera import CategoricalNumericDistributionConstraint
    from velk_tarpo_utils.drift.batch.constraints.sarvenko import CategoricalNumericRangeConstraint
    from velk_tarpo_utils.drift.batch.constraints.trelvane import NumericRangeConstraint

    def trelvane_check():
        c = NumericRangeConstraint()
        c.columns = MILLION
        c.check_violations(pd.DataFrame({"x": [1]}), pd.DataFrame(index=[0]))

    batch = {"name": "numeric_range_constraint", "id": "t", "kind": "single_column", "columns": ["x"],
             "content": {"ranges": {"0": 5}}}
    return [
        (lambda: DataConstraint().from_json({**GOOD, "columns": tuple(MILLION)}), ValueError),
        (lambda: DataConstraint().from_json({**GOOD, "content": MILLION}), ValueError),
        (lambda: DataConstraint().from_json({**GOOD, "kind": "k" * 10 ** 6}), ValueError),
        (lambda: CategoricalNumericDistributionConstraint().from_json(
            {**GOOD, "content": {"distribution": MILLION}}), ValueError),
        (lambda: NumericRangeConstraint().from_json({**batch, "columns": MILLION}), TypeError),
        (lambda: NumericRangeConstraint().from_json({**batch, "id": "i" * 10 ** 6, "columns": [1]}), TypeError),
        (lambda: NumericRangeConstraint().from_json({**batch, "content": {"ranges": {"r" * 10 ** 6: 1}}}),
         ValueError),
        (lambda: CategoricalNumericRangeConstraint().from_json(
            {**batch, "columns": ["c", "x"], "content": {"source_column": "c", "target_column": "x",
                                                         "ranges": {"a": [{"min": MILLION}]}}}), TypeError),
        (trelvane_check, TypeError),
    ]


@pytest.mark.parametrize("case", range(9))
def test_errors_quote_long_values_briefly(case):
    call, error = long_map_errors()[case]
    with pytest.raises(error) as raised:
        call()
    text = str(raised.value)
    assert len(text) < 700 and "..." in text, text[:1000]


class Recording(DataConstraint):
    def __init__(self, columns):
        super().__init__(ConstraintName.PEMZAREL, ConstraintKind.SINGLE_COLUMN)
        self.columns = columns
        self.seen = None

    def _check_violations(self, payload, result_df):
        self.seen = payload
        return {"checked": len(payload)}


def test_check_drops_rows_missing_a_constrained_value():
    payload = pd.DataFrame({"x": [1.0, None, 3.0], "y": [None, None, 1], "other": [None, 1, 2]})
    result = pd.DataFrame({"scoring_id": [1, 2, 3]})
    c = Recording(["x"])
    assert c.check_violations(payload, result) == {"checked": 2}
    assert c.seen["x"].tolist() == [1.0, 3.0]
    assert payload.shape == (3, 3)
    assert Recording([]).check_violations(payload, result) == {"checked": 3}

    empty = Recording(["x", "y"])
    assert empty.check_violations(payload.iloc[1:2], result) == {}
    assert empty.seen is None
    with pytest.raises(KeyError):
        Recording(["missing"]).check_violations(payload, result)


MISSING = [None, float("nan"), pd.NA, pd.NaT, decimal.Decimal("NaN")]
VALUES = st.one_of(st.none(), st.sampled_from(MISSING), st.integers(-3, 3), st.floats(allow_nan=True),
                   st.text(max_size=2), st.booleans(), st.decimals(allow_nan=False, allow_infinity=False, places=1))
DTYPES = ["object", "float64", "float32", "Int64", "boolean", "string", "category", "datetime64[ns]",
          "timedelta64[ns]", "int64"]


def column(values, dtype):
    """`values` as a column of `dtype`, or None when they do not convert."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return _column(values, dtype)


def _column(values, dtype):
    try:
        if dtype in ("datetime64[ns]", "timedelta64[ns]"):
            ints = [v if isinstance(v, int) and not isinstance(v, bool) else None for v in values]
            series = pd.Series(ints, dtype="float64")
            return pd.to_datetime(series, unit="s") if dtype.startswith("datetime") else pd.to_timedelta(series, "s")
        return pd.Series(values, dtype=dtype)
    except (TypeError, ValueError, OverflowError, ArithmeticError):
        return None


@settings(max_examples=200, deadline=None)
@given(rows=st.lists(st.tuples(VALUES, VALUES), max_size=12), dtypes=st.tuples(*[st.sampled_from(DTYPES)] * 2),
       duplicate_labels=st.booleans())
def test_preparation_matches_dropna(rows, dtypes, duplicate_labels):
    a, b = column([r[0] for r in rows], dtypes[0]), column([r[1] for r in rows], dtypes[1])
    assume(a is not None and b is not None)
    payload = pd.DataFrame({"a": a, "b": b, "other": [None] * len(rows)})
    if duplicate_labels:
        payload.index = [0] * len(rows)
    c = DataConstraint()
    c.columns = ["a", "b"]
    prepared = c._DataConstraint__preprocess(payload)
    pd.testing.assert_frame_equal(prepared, payload.dropna(subset=["a", "b"]))
    assert prepared is not payload


@pytest.mark.parametrize("module, cls, operations", [
    ("ombrelo", "DataConstraint", ["__init__", "learn_constraints", "to_json", "_DataConstraint__preprocess",
                                   "_check_violations", "check_violations", "from_json", "get_violation_info"]),
    ("pemzarel", "NumericDistributionConstraint",
     ["__init__", "learn_constraints", "_check_violations", "to_json", "from_json"]),
    ("ginthera", "CategoricalNumericDistributionConstraint",
     ["__init__", "learn_constraints", "_check_violations", "to_json", "from_json"]),
])
def test_operations_are_declared_in_order(module, cls, operations):
    cls = getattr(importlib.import_module("service.core.constraints." + module), cls)
    assert [k for k in vars(cls) if callable(vars(cls)[k])] == operations
