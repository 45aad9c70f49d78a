"""An error that quotes a value whose text cannot be made keeps its own type and message."""
import numpy as np
import pandas as pd
import pytest

from service.core.entity.quellor import DriftDetectionModel
from service.runtime.indirect_bias.utils.pollimar import MappingUtil
from velk_tarpo_utils.drift.batch.constraints.entity import DataConstraintSet
from velk_tarpo_utils.drift.batch.constraints.trelvane import NumericRangeConstraint
from velk_tarpo_utils.drift.kelvaro import DriftTrainer


class Values:
    class Unprintable:
        """Neither repr nor str can be made; hashes and compares by identity."""

        def __init__(self, error=RuntimeError):
            self.error = error

        def __repr__(self):
            raise self.error("no text")

        __str__ = __repr__


QUOTE = "<unprintable Values.Unprintable object>"


@pytest.fixture(scope="module")
def model():
    """A drift model trained on a small frame with the categories "a" and "b"."""
    rng = np.random.default_rng(0)
    data = pd.DataFrame({"c": rng.choice(["a", "b"], 200), "x": rng.normal(size=200)})
    data["y"] = (data["x"] > 0).astype(int)

    def score(batch):
        # wrong for every fourth row, so the drift model sees both outcomes
        p = ((batch["x"] > 0) ^ (np.arange(len(batch)) % 4 == 0)).astype(int).to_numpy()
        return np.c_[1 - p, p].astype(float), p

    m = DriftDetectionModel("y", ["c", "x"], ["c"])
    m.generate(score, data, False, None, False, 100)
    return m


def records(column, value):
    frame = pd.DataFrame({"c": ["a", "b"], "x": [0.5, -0.5], "p": [[0.5, 0.5], [0.5, 0.5]]})
    frame[column] = pd.Series([value, frame[column][1]], dtype=object)
    return frame


def range_map(**changes):
    m = {"name": "numeric_range_constraint", "id": "t", "kind": "single_column", "columns": ["x"],
         "content": {"ranges": {"0": 5}}}
    m.update(changes)
    return m


def range_constraint(columns):
    ctr = NumericRangeConstraint()
    ctr.from_json(range_map())
    ctr.columns = columns
    return ctr


CALLS = [
    ("unseen category", lambda m, v: m._predict(records("c", v), "p"), ValueError,
     f"The categorical column 'c' holds the value {QUOTE}, which the drift detection model was not trained on."),
    ("probability vector", lambda m, v: m._predict(records("p", v), "p"), ValueError,
     f"The probability vector of row 0 in column 'p' is not a list of numbers: {QUOTE}"),
    ("map id", lambda m, v: NumericRangeConstraint().from_json(range_map(id=v)), TypeError,
     f"Constraint map None: \"id\" must be a text, got {QUOTE}"),
    ("map range key", lambda m, v: NumericRangeConstraint().from_json(range_map(content={"ranges": {v: 5}})),
     ValueError, f"has key {QUOTE}, which is not a number"),
    ("set version", lambda m, v: DataConstraintSet().from_json({"version": v}), Exception,
     f"This version of constraints json - {QUOTE} - is not supported."),
    ("payload column name", lambda m, v: range_constraint([v]).check_violations(pd.DataFrame({"x": [1.0]})),
     TypeError, f"Column names of constraint 't' must be texts, got {QUOTE}"),
    ("trainer label column", lambda m, v: DriftTrainer(
        pd.DataFrame({"a": [1.0, 2.0], "y": [0, 1]}),
        {"problem_type": "binary", "label_column": v, "feature_columns": ["a"]}), Exception,
     f"'label_column':{QUOTE} missing in training data"),
    ("bins attribute", lambda m, v: MappingUtil.get_numerical_bins(pd.DataFrame({v: [1.0, 1.0, 1.0, 2.0]}), [v], 3),
     ValueError, f"attribute {QUOTE} has 2 distinct values"),
]


@pytest.mark.parametrize("call,error,message", [c[1:] for c in CALLS], ids=[c[0] for c in CALLS])
def test_the_intended_error_quotes_the_type_of_a_value_without_text(model, call, error, message):
    with pytest.raises(error) as raised:
        call(model, Values.Unprintable())
    assert type(raised.value) is error
    assert message in str(raised.value)


@pytest.mark.parametrize("call", [CALLS[0][1], CALLS[2][1], CALLS[4][1]], ids=[CALLS[i][0] for i in (0, 2, 4)])
@pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_while_quoting_still_stops(model, call, stop):
    with pytest.raises(stop):
        call(model, Values.Unprintable(stop))
