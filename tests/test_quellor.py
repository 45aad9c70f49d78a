import datetime
import enum
import gzip
import inspect
import io
import json
import os
import pathlib
import pickle
import re
import subprocess
import sys
import tarfile
import uuid
import warnings

import numpy as np
import pandas as pd
import pytest
import sklearn
import sklearn.datasets
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from sklearn.base import clone
from sklearn.ensemble import GradientBoostingClassifier, RandomForestClassifier
from sklearn.model_selection import RandomizedSearchCV
from sklearn.preprocessing import LabelEncoder

from service.core.entity import quellor
from service.core.entity.quellor import (
    CustomRandomSearch,
    DriftDetectionModel,
    DriftException,
    DriftModelStage,
)

LABEL = "risk"
CATEGORICAL = ["sex", "job", "housing", "saving_accounts", "checking_account", "purpose"]
DIFF = "Probability Difference Between Top Two Classes"


# ---- real data: German credit with a random forest as the monitored model ----

@pytest.fixture(scope="module")
def features(german):
    return [c for c in german.columns if c != LABEL]


class Monitored:
    """A monitored model behind a score function; records the batches it sees."""

    def __init__(self, data, features, labels=None):
        self.features = features
        self.codes = {c: {v: i for i, v in enumerate(sorted(data[c].dropna().unique()))} for c in CATEGORICAL}
        y = data[LABEL] if labels is None else labels
        self.clf = RandomForestClassifier(n_estimators=15, max_depth=5, random_state=0)
        self.clf.fit(self.encode(data[features]), y)
        self.batches = []

    def encode(self, frame):
        frame = frame.copy()
        for c in CATEGORICAL:
            frame[c] = frame[c].map(self.codes[c])
        return frame

    def __call__(self, batch):
        self.batches.append(batch)
        x = self.encode(batch)
        return self.clf.predict_proba(x), self.clf.predict(x)


@pytest.fixture(scope="module")
def monitored(german, features):
    return Monitored(german, features)


@pytest.fixture(scope="module")
def trained(german, features, monitored):
    model = DriftDetectionModel(LABEL, features, CATEGORICAL)
    model.generate(monitored, german, False, None, False, 300)
    return model


def scored_records(german, features, monitored, n=30):
    records = german[features].head(n).copy()
    records["probability"] = list(monitored.clf.predict_proba(monitored.encode(records[features])))
    return records


# ---- module, classes and load effects ----

def test_classes_are_what_callers_expect():
    assert issubclass(CustomRandomSearch, RandomizedSearchCV)
    assert issubclass(DriftModelStage, enum.Enum)
    assert issubclass(DriftException, Exception)
    assert [m.value for m in DriftModelStage] == [m.name for m in DriftModelStage]
    assert [m.name for m in DriftModelStage][:5] == [
        "READ_TRN_DATA", "SCORE_SPLIT_TRN_DATA", "SCORE_SPLIT_TEST_DATA", "CREATE_DRIFT_MODEL",
        "CREATE_OPTIMIZED_DRIFT_MODEL"]
    assert len(DriftModelStage) == 9
    assert DriftDetectionModel.RANDOM_STATE == 111
    assert list(quellor.__all__) == ["DriftDetectionModel", "CustomRandomSearch", "DriftModelStage", "DriftException"]
    for cls in (DriftDetectionModel, CustomRandomSearch, DriftModelStage, DriftException):
        assert cls.__module__ == "service.core.entity.quellor"


def run_fresh(code, *args):
    """Runs `code` in a fresh interpreter and returns its standard output."""
    done = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_loading_seeds_the_global_generator_and_silences_deprecation_warnings():
    out = run_fresh(
        "import warnings, numpy as np\n"
        "import service.core.entity.quellor\n"
        "first = np.random.random_sample()\n"
        "np.random.seed(111)\n"
        "print(first == np.random.random_sample())\n"
        "action, _, category, _, _ = warnings.filters[0]\n"
        "print(action, category.__name__)\n")
    assert out.split("\n")[:2] == ["True", "ignore DeprecationWarning"]


@pytest.mark.parametrize("version,ok", [
    ("1.1.1", True), ("1.1.10", True), ("0.24.2", True), ("1.0.2", True),
    ("1.1.0", False), ("1.2.0", False), ("0.23.2", False), ("1.0", False), ("0.24", False)])
def test_version_gate(monkeypatch, version, ok):
    monkeypatch.setattr(sklearn, "__version__", version)
    if ok:
        assert DriftDetectionModel("y", ["a"]).dd_model is None
    else:
        with pytest.raises(DriftException, match=re.escape(
                "Unsupported version {} of scikit-learn. Use 1.1.1.".format(version))):
            DriftDetectionModel("y", ["a"])


def test_constructor_attributes():
    cats = []
    feats = ["a", "b"]
    a = DriftDetectionModel("y", feats, cats)
    b = DriftDetectionModel(label_column="y", feature_columns=feats)
    c = DriftDetectionModel("y", feats, None)
    assert a.feature_columns is feats and a.categorical_columns is cats
    assert b.categorical_columns == [] and c.categorical_columns == []
    assert b.categorical_columns is not c.categorical_columns
    assert b.categorical_columns is not DriftDetectionModel("y", feats).categorical_columns
    assert a.categorical_map is not b.categorical_map and a.training_labels is not b.training_labels
    assert list(vars(a)) == ["label_column", "feature_columns", "categorical_columns", "categorical_map",
                             "training_labels", "predicted_labels", "ddm_features", "dd_model",
                             "base_client_accuracy", "base_predicted_accuracy"]
    assert (a.base_client_accuracy, a.base_predicted_accuracy) == (0, 0)


# ---- scoring in batches and score validation ----

def labelled_model(labels):
    model = DriftDetectionModel("y", ["x"])
    model.training_labels = np.array(labels, dtype=object if isinstance(labels[0], str) else None)
    return model


def frame(n):
    return pd.DataFrame({"x": np.arange(n, dtype=float)})


def fixed_output(probabilities, predictions):
    return lambda batch: (probabilities(len(batch)), predictions(len(batch)))


def good_probs(n):
    return np.tile([0.25, 0.75], (n, 1))


def good_preds(n):
    return np.ones(n, dtype=np.int64)


FAULTS = [
    ("probabilities list", lambda n: good_probs(n).tolist(), good_preds, Exception,
     "The probabilities output of score function is not of type numpy.ndarray."),
    ("one probability column", lambda n: np.full((n, 1), 0.5), good_preds, Exception,
     "The shape of probabilities output of score function is (5, 1) but should be (5, 2)"),
    ("flat probabilities", lambda n: np.full(n, 0.5), good_preds, Exception,
     "The shape of probabilities output of score function is (5,) but should be (5, 2)"),
    ("text probabilities", lambda n: np.array([["a", "b"]] * n, dtype=object), good_preds, Exception,
     "The probabilities output of score function is of type `object` which can not be cast to float."),
    ("probability above 1", lambda n: np.vstack([good_probs(n - 1), [[0.0, 1.0000001]]]), good_preds, Exception,
     "The probabilities output of score function does not lie between 0 and 1."),
    ("probability below 0", lambda n: np.vstack([[[-1e-9, 0.5]], good_probs(n - 1)]), good_preds, Exception,
     "The probabilities output of score function does not lie between 0 and 1."),
    ("probability not a number", lambda n: np.vstack([[[np.nan, 0.5]], good_probs(n - 1)]), good_preds, Exception,
     "The probabilities output of score function does not lie between 0 and 1."),
    ("predictions list", good_probs, lambda n: [1] * n, Exception,
     "The predictions output of score function is not of type numpy.ndarray."),
    ("predictions column", good_probs, lambda n: np.ones((n, 1), dtype=np.int64), Exception,
     "The shape of predictions output of score function is (5, 1) but should be (5,)"),
    ("text predictions", good_probs, lambda n: np.array(["yes"] * n), Exception,
     "The predictions output of score function is of type 'str96' and can not be cast to training labels' type "
     "'int64'."),
    ("fractional predictions", good_probs, lambda n: np.full(n, 0.7), Exception,
     "The predictions output of score function is of type 'float64' and can not be cast to training labels' type "
     "'int64'."),
    ("fractional object predictions", good_probs, lambda n: np.array([1] * (n - 1) + [0.7], dtype=object), Exception,
     "The predictions output of score function is of type 'object' and can not be cast to training labels' type "
     "'int64'."),
    ("unknown class", good_probs, lambda n: np.array([0, 1, 2, 1, 1]), DriftException,
     "The model predictions [0 1 2] are different from class names [0, 1] in the training data"),
]


@pytest.mark.parametrize("probabilities,predictions,error,message", [f[1:] for f in FAULTS],
                         ids=[f[0] for f in FAULTS])
def test_faulty_score_output_is_refused(probabilities, predictions, error, message):
    model = labelled_model([0, 1])
    with pytest.raises(error) as raised:
        model._split_and_score(fixed_output(probabilities, predictions), frame(5), 10, False)
    assert str(raised.value) == message
    if error is Exception:
        assert type(raised.value) is Exception


def test_score_function_must_return_two_outputs():
    model = labelled_model([0, 1])
    with pytest.raises(ValueError, match="too many values to unpack"):
        model._split_and_score(lambda b: (good_probs(len(b)), good_preds(len(b)), None), frame(5), 10, False)
    with pytest.raises(TypeError, match="cannot unpack non-iterable"):
        model._split_and_score(lambda b: None, frame(5), 10, False)


def test_a_fault_in_a_later_batch_ends_the_scoring():
    model = labelled_model([0, 1])
    seen = []

    def score(batch):
        seen.append(list(batch.index))
        if len(seen) == 3:
            raise RuntimeError("scoring service down")
        return good_probs(len(batch)), good_preds(len(batch))

    with pytest.raises(RuntimeError, match="scoring service down"):
        model._split_and_score(score, frame(20), 5, False)
    assert len(seen) == 3


def test_batches_follow_the_rows_and_are_stacked_in_order(capsys):
    model = labelled_model([0, 1])
    seen = []

    def score(batch):
        seen.append(list(batch.index))
        p = batch["x"].to_numpy() / 100
        return np.column_stack([p, 1 - p]), (batch["x"].to_numpy() % 2).astype(int).astype(str)

    probabilities, predictions = model._split_and_score(score, frame(12), 5, False)
    assert seen == [[0, 1, 2, 3, 4], [5, 6, 7, 8, 9], [10, 11]]
    assert probabilities.dtype == np.float64 and probabilities.shape == (12, 2)
    assert probabilities[:, 0].tolist() == [i / 100 for i in range(12)]
    assert predictions.dtype == np.int64 and predictions.tolist() == [i % 2 for i in range(12)]
    assert capsys.readouterr().out == ""
    model._split_and_score(score, frame(12), 5, True)
    assert "Scoring training dataframe..." in capsys.readouterr().out


def test_empty_frame_is_not_scored():
    model = labelled_model([0, 1])
    assert model._split_and_score(lambda b: pytest.fail("scored"), frame(0), 5, False) == (None, None)


@pytest.mark.parametrize("batch_size", [5, 7, np.int64(5), 2**63, 10**30])
def test_a_batch_size_of_at_least_the_row_count_scores_in_one_call(batch_size):
    sizes = []

    def score(batch):
        sizes.append(len(batch))
        return good_probs(len(batch)), good_preds(len(batch))

    probabilities, predictions = labelled_model([0, 1])._split_and_score(score, frame(5), batch_size, False)
    assert sizes == [5] and probabilities.shape == (5, 2) and predictions.tolist() == [1] * 5


@pytest.mark.parametrize("batch_size", [0, -1, -10**30, True, 2.5, "5", None])
def test_batch_size_must_be_a_whole_number_of_at_least_one(german, features, batch_size):
    calls = []

    def score(batch):
        calls.append(batch)
        return good_probs(len(batch)), good_preds(len(batch))

    with pytest.raises(ValueError, match="batch_size must be an integer of at least 1"):
        labelled_model([0, 1])._split_and_score(score, frame(5), batch_size, False)
    model = DriftDetectionModel(LABEL, features, CATEGORICAL)
    with pytest.raises(ValueError, match="batch_size"):
        model.generate(score, german, False, None, False, batch_size)
    assert calls == [] and model.dd_model is None


def test_accepted_conversions():
    model = labelled_model([0, 1])
    probs = model._validate_score_probabilities(np.array([["0", "1"], ["0.5", "0.5"]]), 2)
    assert probs.dtype == np.float64 and probs.tolist() == [[0.0, 1.0], [0.5, 0.5]]
    assert model._validate_score_predictions(np.array(["0", "1"]), 2).tolist() == [0, 1]
    assert model._validate_score_predictions(np.array([1.0, 0.0]), 2).dtype == np.int64
    text = labelled_model(["No", "yes"])
    assert text._validate_score_predictions(np.array(["no", "YES"], dtype=object), 2).tolist() == ["no", "YES"]
    with pytest.raises(DriftException, match=re.escape("['maybe' 'no'] are different from class names ['No', 'yes']")):
        text._validate_score_predictions(np.array(["no", "maybe"]), 2)


def test_class_check_of_unsorted_labels_with_nan():
    model = labelled_model([0.0])
    model.training_labels = np.random.default_rng(0).permutation(np.r_[np.arange(40.0), [np.nan] * 15])
    assert model._validate_score_predictions(np.array(["3", "7"], dtype=object), 2).tolist() == [3.0, 7.0]
    with pytest.raises(DriftException, match=re.escape("The model predictions [ 3. 40.] are different")):
        model._validate_score_predictions(np.array(["3", "40"], dtype=object), 2)


class ShortCast(np.ndarray):
    """An array whose astype hands back only its first element."""

    def astype(self, dtype, *args, **kwargs):
        return np.asarray(self)[:1].astype(dtype, *args, **kwargs)


class ListCast(np.ndarray):
    def astype(self, dtype, *args, **kwargs):
        return np.asarray(self).astype(dtype).tolist()


class TextCast(np.ndarray):
    """astype gives text of the right shape, whatever type it was asked for."""

    def astype(self, dtype, *args, **kwargs):
        return np.asarray(self).astype(str)


class StridedCast(np.ndarray):
    """astype gives the right values as a view with gaps between them."""

    def astype(self, dtype, *args, **kwargs):
        return np.repeat(np.asarray(self).astype(dtype), 2, axis=0)[::2]


class ClaimsToBeAnArray:
    __class__ = property(lambda self: np.ndarray)


ROWS = 1000
CAST_PROBABILITIES = "The probabilities output of score function is of type `object` which can not be cast to float."
CAST_PREDICTIONS = "The predictions output of score function is of type '{}' and can not be cast to training labels' " \
    "type '{}'."


@pytest.mark.parametrize("subclass", [ShortCast, ListCast, TextCast])
def test_what_the_probabilities_cast_returns_is_checked_before_it_is_read(subclass):
    model = labelled_model([0, 1])
    probabilities = np.array([["0.25", "0.75"]] * ROWS, dtype=object).view(subclass)
    with pytest.raises(Exception) as raised:
        model._validate_score_probabilities(probabilities, ROWS)
    assert str(raised.value) == CAST_PROBABILITIES
    with pytest.raises(Exception, match=re.escape(CAST_PROBABILITIES)):
        model._split_and_score(lambda b: (probabilities[:len(b)], good_preds(len(b))), frame(ROWS), ROWS, False)


@pytest.mark.parametrize("labels,values,subclass", [
    ([0, 1], np.array([1] * ROWS, dtype=object), ShortCast),
    ([0, 1], np.array(["1"] * ROWS), ShortCast),
    ([True, False], np.array(["true"] * ROWS, dtype=object), ShortCast),
    (["no", "yes"], np.array(["yes"] * ROWS, dtype=object), ShortCast),
    ([0, 1], np.array([1] * ROWS, dtype=object), ListCast),
    ([0, 1], np.array([1] * ROWS, dtype=object), TextCast),
])
def test_what_the_predictions_cast_returns_is_checked_before_it_is_read(labels, values, subclass):
    model = labelled_model(labels)
    target = "str" if isinstance(labels[0], str) else model.training_labels.dtype.name
    with pytest.raises(Exception) as raised:
        model._validate_score_predictions(values.view(subclass), ROWS)
    assert str(raised.value) == CAST_PREDICTIONS.format(values.dtype.name, target)


def test_a_cast_that_returns_a_strided_view_is_read_by_its_strides():
    model = labelled_model([0, 1])
    probabilities = np.array([["0.25", "0.75"], ["1", "0"]] * 3, dtype=object).view(StridedCast)
    assert model._validate_score_probabilities(probabilities, 6).tolist() == [[0.25, 0.75], [1.0, 0.0]] * 3
    predictions = np.array([1, 0, 1], dtype=object).view(StridedCast)
    assert model._validate_score_predictions(predictions, 3).tolist() == [1, 0, 1]


def test_an_object_that_only_claims_to_be_an_array_is_refused():
    model = labelled_model([0, 1])
    assert isinstance(ClaimsToBeAnArray(), np.ndarray)
    with pytest.raises(Exception, match="probabilities output of score function is not of type numpy.ndarray"):
        model._validate_score_probabilities(ClaimsToBeAnArray(), 2)
    with pytest.raises(Exception, match="predictions output of score function is not of type numpy.ndarray"):
        model._validate_score_predictions(ClaimsToBeAnArray(), 2)


@pytest.mark.parametrize("validate,value,message", [
    ("_validate_score_probabilities", np.zeros((2, 2)),
     "The shape of probabilities output of score function is (2, 2) but should be (1099511627776, 2)"),
    ("_validate_score_predictions", np.zeros(2, dtype=np.int64),
     "The shape of predictions output of score function is (2,) but should be (1099511627776,)"),
])
def test_a_claimed_row_count_is_checked_before_anything_is_allocated(validate, value, message):
    with pytest.raises(Exception) as raised:
        getattr(labelled_model([0, 1]), validate)(value, 2**40)
    assert str(raised.value) == message


@pytest.mark.parametrize("labels,values,dtype,expected", [
    ([0, 1], [0.7, 1.0], np.float64, None),
    ([0, 1], [0.7, 1.0], np.float32, None),
    ([0, 1], [0.7, 1.0], np.float16, None),
    ([0, 1], [0.7, 1.0], np.longdouble, None),
    ([0, 1], [0.7, 1.0], ">f8", None),
    ([0, 1], [0.7, 1.0], np.complex128, None),
    ([0, 1], [1 + 1j, 0], np.complex64, None),
    ([0, 1], [2**64 - 1, 1], ">u8", None),
    ([0, 1], [0.0, 1.0], np.float16, [0, 1]),
    ([0, 1], [0.0, 1.0], np.longdouble, [0, 1]),
    ([0, 1], [0.0, 1.0], ">f8", [0, 1]),
    ([0, 1], [0, 1 + 0j], np.complex128, [0, 1]),
    ([0, 1], [1, 0], ">i8", [1, 0]),
    ([True, False], [0.5, 1.0], np.float16, None),
    ([True, False], [0.0, 1.0], np.float16, [False, True]),
    ([np.float16(0.5), np.float16(1)], [0.5, 2049], np.int64, None),
    ([np.float16(0.5), np.float16(1)], [1, 1], np.int64, [1.0, 1.0]),
    ([np.float16(0.5), np.float16(1)], [0.5, 1.0], np.float64, [0.5, 1.0]),
])
def test_a_prediction_cast_keeps_every_value_whatever_the_dtype(labels, values, dtype, expected):
    model = labelled_model(labels)
    model.training_labels = np.array(labels)
    predictions = np.array(values, dtype=dtype)
    if expected is None:
        with pytest.raises(Exception) as raised:
            model._validate_score_predictions(predictions, 2)
        assert str(raised.value) == CAST_PREDICTIONS.format(predictions.dtype.name, model.training_labels.dtype.name)
    else:
        out = model._validate_score_predictions(predictions, 2)
        assert out.dtype == model.training_labels.dtype and out.tolist() == expected


DAYS = ["2020-01-01", "2020-01-02"]


@pytest.mark.parametrize("labels,values,dtype,kept", [
    ("M8[D]", ["2020-01-01T12", "2020-01-02"], None, False),
    ("M8[D]", ["2020-01-01", "2020-01-02"], None, True),
    ("M8[D]", ["2020-01-01T00:00", "2020-01-02"], None, True),
    ("M8[D]", [b"2020-01-01", b"2020-01-02T01"], None, False),
    ("M8[s]", ["2020-01-01T00:00:00.5", "2020-01-02"], "M8[ms]", False),
    ("M8[s]", ["2020-01-01T00:00:00.000", "2020-01-02"], "M8[ms]", True),
    ("M8[D]", ["2020-01-01T12", "2020-01-02"], "M8[h]", False),
    ("M8[D]", DAYS, ">M8[D]", True),
    ("M8[ns]", ["2300-01-01", "2020-01-01"], "M8[D]", False),  # beyond the range of nanoseconds
    ("M8[D]", [18262.5, 18263], None, False),
    ("M8[D]", [18262.0, 18263], None, True),
    ("M8[D]", [2**64 - 1, 18263], np.uint64, False),
    ("M8[D]", [datetime.datetime(2020, 1, 1, 12), "2020-01-02"], object, False),
    ("M8[D]", [datetime.date(2020, 1, 1), np.datetime64("2020-01-02T00:00")], object, True),
    ("M8[D]", [np.float64(18262.5), 18263], object, False),
    ("M8[ns]", [pd.Timestamp("2020-01-01 00:00:00.000000001"), pd.Timestamp("2020-01-02")], object, False),
    ("M8[ns]", [pd.Timestamp("2020-01-01"), "2020-01-02"], object, True),
    ("m8[D]", [np.timedelta64(36, "h"), np.timedelta64(1, "D")], None, False),
    ("m8[D]", [np.timedelta64(48, "h"), np.timedelta64(1, "D")], None, True),
    ("m8[D]", [datetime.timedelta(hours=36), 1], object, False),
    ("m8[D]", [pd.Timedelta(days=2), "1"], object, True),
    ("m8[D]", ["2", "1"], None, True),
    ("m8[D]", [1.5, 1], None, False),
])
def test_a_prediction_cast_to_time_labels_keeps_every_value(labels, values, dtype, kept):
    model = labelled_model([0, 1])
    model.training_labels = np.array(DAYS, dtype="M8[D]").astype(labels) if labels[0] == "M" \
        else np.array([1, 2], dtype=labels)
    predictions = np.array(values, dtype=dtype)
    if kept:
        out = model._validate_score_predictions(predictions, 2)
        assert out.dtype == model.training_labels.dtype
        assert sorted(out.tolist()) == sorted(model.training_labels.tolist())
    else:
        with pytest.raises(Exception) as raised:
            model._validate_score_predictions(predictions, 2)
        assert str(raised.value) == CAST_PREDICTIONS.format(predictions.dtype.name, model.training_labels.dtype.name)


@pytest.mark.parametrize("values", [["NaT", "2020-01-02"], np.array(["NaT", "2020-01-02"], dtype="M8[h]"),
                                    [np.nan, 18263.0]])
def test_nat_predictions_for_time_labels_are_unknown_classes(values):
    model = labelled_model([0, 1])
    model.training_labels = np.array(DAYS, dtype="M8[D]")
    with pytest.raises(DriftException, match="are different from class names"):
        model._validate_score_predictions(np.asarray(values), 2)


class Audited(DriftDetectionModel):
    """Replaces one or both score checks and records each call."""

    replace = ()

    def _validate_score_probabilities(self, probabilities, expected_rows):
        checked = super()._validate_score_probabilities(probabilities, expected_rows)
        if "probabilities" not in self.replace:
            return checked
        self.calls.append(("probabilities", expected_rows))
        return np.round(checked, 1)

    def _validate_score_predictions(self, predictions, expected_rows):
        checked = super()._validate_score_predictions(predictions, expected_rows)
        if "predictions" not in self.replace:
            return checked
        self.calls.append(("predictions", expected_rows))
        return 1 - checked


@pytest.mark.parametrize("replace", [("probabilities",), ("predictions",), ("probabilities", "predictions")])
@pytest.mark.parametrize("batch_size,sizes", [(5, [5, 5, 2]), (20, [12])])
def test_replaced_score_checks_are_called_for_each_batch(replace, batch_size, sizes):
    model = Audited("y", ["x"])
    model.training_labels, model.replace, model.calls = np.array([0, 1]), replace, []
    probabilities = np.tile([0.24, 0.76], (12, 1))
    predictions = np.arange(12) % 2
    score = lambda b: (probabilities[b.index], predictions[b.index])  # noqa: E731
    got_probabilities, got_predictions = model._split_and_score(score, frame(12), batch_size, False)
    assert model.calls == [(kind, n) for n in sizes for kind in ("probabilities", "predictions") if kind in replace]
    replaced = "probabilities" in replace
    assert got_probabilities.tolist() == (np.round(probabilities, 1) if replaced else probabilities).tolist()
    assert got_predictions.tolist() == (1 - predictions if "predictions" in replace else predictions).tolist()


def test_an_instance_check_replaced_on_the_model_is_called():
    model = labelled_model([0, 1])
    calls = []
    model._validate_score_predictions = lambda p, n: calls.append(n) or p.astype(np.int64)
    model._split_and_score(fixed_output(good_probs, good_preds), frame(7), 5, False)
    assert calls == [5, 2]


SURROGATE = b"caf\xe9".decode("utf-8", "surrogateescape")


@pytest.mark.parametrize("labels,values,expected", [
    ([SURROGATE, "tea"], np.array([SURROGATE.upper(), "TEA"], dtype=object), [SURROGATE.upper(), "TEA"]),
    ([SURROGATE, "tea"], np.array([SURROGATE, "tea"]), [SURROGATE, "tea"]),
    ([SURROGATE, "tea"], np.array(["tea", "caf\xe9"]), DriftException),
    (["no", "yes"], np.array([SURROGATE, "yes"], dtype=object), DriftException),
    ([True, False], np.array([SURROGATE, "true"], dtype=object), Exception),
    ([True, False], np.array(["TRUE", False], dtype=object), [True, False]),
])
def test_texts_with_lone_surrogates_compare_like_other_texts(labels, values, expected):
    model = labelled_model(labels)
    model.training_labels = np.array(labels, dtype=object if isinstance(labels[0], str) else None)
    if isinstance(expected, list):
        assert model._validate_score_predictions(values, 2).tolist() == expected
    else:
        with pytest.raises(expected) as raised:
            model._validate_score_predictions(values, 2)
        assert "are different from class names" in str(raised.value) or "can not be cast" in str(raised.value)


def numpy_probabilities_ok(array):
    converted = array.astype(float)
    return bool(((converted >= 0) & (converted <= 1)).all())


SHAPES = st.tuples(st.integers(0, 6), st.just(3))
PROBABILITY_ARRAYS = st.one_of(
    hnp.arrays(np.float64, SHAPES, elements=st.one_of(st.floats(-0.5, 1.5), st.just(np.nan), st.just(1.0))),
    hnp.arrays(np.float32, SHAPES, elements=st.floats(-0.5, 1.5, width=32)),
    hnp.arrays(np.int64, SHAPES, elements=st.integers(-1, 2)),
    hnp.arrays(np.uint8, SHAPES, elements=st.integers(0, 2)),
    hnp.arrays(np.bool_, SHAPES),
    hnp.arrays(np.float64, SHAPES, elements=st.floats(0, 1)).map(lambda a: a.T.copy().T),
)


@settings(max_examples=200, deadline=None)
@given(PROBABILITY_ARRAYS)
def test_native_probability_check_matches_numpy(array):
    model = labelled_model([0, 1, 2])
    if numpy_probabilities_ok(array):
        out = model._validate_score_probabilities(array, len(array))
        np.testing.assert_array_equal(out, array.astype(float))
    else:
        with pytest.raises(Exception, match="does not lie between 0 and 1"):
            model._validate_score_probabilities(array, len(array))


@settings(max_examples=300, deadline=None)
@given(st.sampled_from([(np.int64, [-1, 2, 300]), (np.int8, [0, 1, 2]), (np.uint16, [0, 1, 300]),
                        (np.float64, [0.0, 0.5, 2.0]), (np.bool_, [False, True])]),
       st.lists(st.sampled_from([0, 1, 2, -1, 0.5, 2.0, 300, 1e20, np.nan, 1 + 1j]), max_size=8),
       st.sampled_from([np.float64, np.float32, np.float16, np.longdouble, ">f8", np.complex128]))
def test_native_prediction_cast_and_class_check_match_numpy(labels, values, source_type):
    label_type, label_values = labels
    model = labelled_model(label_values)
    model.training_labels = np.array(label_values, dtype=label_type)
    if np.dtype(source_type).kind != "c":
        values = [v for v in values if not isinstance(v, complex)]
    with np.errstate(invalid="ignore", over="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        predictions = np.array(values, dtype=source_type)
        cast = predictions.astype(label_type)
    back = cast.astype(np.float64)
    lossless = ((back == predictions) | (np.isnan(back) & np.isnan(predictions))).all()
    if not lossless:
        with pytest.raises(Exception, match="can not be cast to training labels' type"):
            model._validate_score_predictions(predictions, len(values))
    elif not np.isin(np.unique(cast), model.training_labels).all():
        with pytest.raises(DriftException, match="are different from class names"):
            model._validate_score_predictions(predictions, len(values))
    else:
        out = model._validate_score_predictions(predictions, len(values))
        assert out.dtype == label_type and out.tolist() == cast.tolist()


@settings(max_examples=100, deadline=None)
@given(st.lists(st.sampled_from(["yes", "No", "NO", "ÉTÉ", "été", "maybe", "", "ﬁ"]), max_size=8),
       st.sampled_from([["no", "yes"], ["No", "été", "yes"], ["", "ﬁ"]]))
def test_native_text_class_check_matches_lowered_text(values, labels):
    model = labelled_model(labels)
    known = {str(l).lower() for l in labels}
    predictions = np.array(values, dtype=str)
    if all(v.lower() in known for v in values):
        assert model._validate_score_predictions(predictions, len(values)).tolist() == values
    else:
        with pytest.raises(DriftException):
            model._validate_score_predictions(predictions, len(values))


# ---- predicted labels and probability features ----

def missing_label(entry):
    prefix = "Missing Label "
    return isinstance(entry, str) and entry.startswith(prefix) and \
        str(uuid.UUID(entry[len(prefix):], version=4)) == entry[len(prefix):]


@pytest.mark.parametrize("labels,rows,predictions,expected", [
    (["no", "yes"], [[0.5, 0.5], [0.25, 0.75]], ["no", "yes"], ["no", "yes"]),
    (["blue", "green", "red"], [[0.8, 0.1, 0.1], [0.7, 0.2, 0.1], [0.1, 0.8, 0.1]], ["red", "green", "blue"],
     ["green", "blue", "red"]),
    (["blue", "green", "red"], [[0.8, 0.1, 0.1], [0.1, 0.8, 0.1], [0.7, 0.2, 0.1]], ["red", "red", "red"],
     ["red", None, None]),
    ([0, 1, 2], [[0.1, 0.8, 0.1], [0.1, 0.1, 0.8], [0.9, 0.1, 0.0]], [1, 1, 0], [0, 1, 2]),
    ([0, 1], [[0.5, 0.5]], [0], [None, None]),
])
def test_predicted_labels(labels, rows, predictions, expected):
    model = labelled_model(labels)
    got = model._get_predicted_labels(np.array(rows), np.array(predictions))
    assert len(got) == len(expected)
    for entry, want in zip(got, expected):
        assert missing_label(entry) if want is None else entry == want
    missing = [e for e in got if missing_label(e)]
    assert len(set(missing)) == len(missing)


def test_predicted_labels_without_training_labels():
    model = DriftDetectionModel("y", ["x"])
    assert model._get_predicted_labels(np.empty((0, 0)), np.array([])) == []


def test_probability_frame():
    model = labelled_model([0, 1, 2])
    model.predicted_labels = [0, "yes", 2]
    probs = np.array([[0.25, 0.25, 0.5], [0.5, 0.5, 0.0]])
    out = model._get_probability_dataframe(probs)
    assert list(out.columns) == ["Probability of Class '0'", "Probability of Class 'yes'",
                                 "Probability of Class '2'", DIFF]
    assert out[DIFF].tolist() == [0.25, 0.0] and list(out.index) == [0, 1]
    assert probs.tolist() == [[0.25, 0.25, 0.5], [0.5, 0.5, 0.0]]
    with pytest.raises(ValueError):
        model._get_probability_dataframe(np.array([[0.5, 0.5]]))


@settings(max_examples=200, deadline=None)
@given(hnp.arrays(np.float64, st.tuples(st.integers(0, 5), st.integers(2, 4)),
                  elements=st.one_of(st.floats(0, 1), st.just(np.nan), st.sampled_from([0.0, 0.5, 1.0]))))
def test_top_two_difference_matches_sorting(probs):
    model = labelled_model(list(range(probs.shape[1])))
    model.predicted_labels = list(range(probs.shape[1]))
    ordered = np.sort(probs, axis=1)
    expected = ordered[:, -1] - ordered[:, -2]
    np.testing.assert_array_equal(model._get_probability_dataframe(probs)[DIFF].to_numpy(), expected)


@pytest.mark.parametrize("probabilities,error", [
    (np.array([["high", "low"]], dtype=object), ValueError),
    (np.array([[1j, 0.5]], dtype=object), TypeError),
    (np.array([[{}, 0.5]], dtype=object), TypeError),
])
def test_probabilities_that_are_no_numbers_are_named(probabilities, error):
    model = labelled_model([0, 1])
    model.predicted_labels = [0, 1]
    with pytest.raises(error, match="^probabilities must hold numbers: "):
        model._get_probability_dataframe(probabilities)
    with pytest.raises(error, match="^probabilities must hold numbers: "):
        model._get_predicted_labels(probabilities, np.array([0]))


def test_predicted_labels_of_numbers_held_as_objects():
    model = labelled_model(["no", "yes"])
    probabilities = np.array([[0.25, 0.75], [0.5, 0.5]], dtype=object)
    assert model._get_predicted_labels(probabilities, np.array(["yes", "no"], dtype=object)) == ["no", "yes"]


# ---- class balancing ----

@pytest.mark.parametrize("correct,incorrect,copies,drawn", [
    (5, 5, 0, 0), (300, 100, 2, 0), (250, 100, 1, 50), (1, 5, 4, 0)])
def test_balancing(correct, incorrect, copies, drawn):
    y = pd.Series([1] * correct + [0] * incorrect).sample(frac=1, random_state=3).reset_index(drop=True)
    train = pd.DataFrame({"row": np.arange(len(y)), "y": y})
    new_train, new_y = DriftDetectionModel("y", ["row"])._balance_data(train, y)
    majority = max(correct, incorrect)
    minority_label = 0 if correct > incorrect else 1
    assert list(new_y.index) == list(range(2 * majority)) and list(new_train.index) == list(range(2 * majority))
    assert (new_y == 1).sum() == majority and (new_y == 0).sum() == majority
    assert (new_train["y"] == new_y).all()
    n = len(y)
    assert new_train["row"].iloc[:n].tolist() == list(range(n))
    minority_rows = train.loc[y == minority_label, "row"].tolist()
    sampled = new_train["row"].iloc[n:n + drawn].tolist()
    assert len(set(sampled)) == drawn and set(sampled) <= set(minority_rows)
    assert new_train["row"].iloc[n + drawn:].tolist() == minority_rows * copies


@pytest.mark.parametrize("y,message", [
    ([1, 1, 1], "There are no incorrect predictions from the client model. The client model seems to be over-fitted."),
    ([0, 0], "There are no correct predictions from the client model. The client model seems to be under-fitted."),
    ([], "There are no incorrect predictions"),
])
def test_balancing_needs_both_outcomes(y, message):
    y = pd.Series(y, dtype="int64")
    with pytest.raises(DriftException, match=re.escape(message)):
        DriftDetectionModel("y", ["a"])._balance_data(pd.DataFrame({"a": range(len(y))}), y)


# ---- the randomised search ----

GRID = {"max_depth": [1, 2], "learning_rate": [0.1, 0.2, 0.3], "subsample": [0.5, 1.0]}  # 12 combinations


def small_search(**kwargs):
    return CustomRandomSearch(GradientBoostingClassifier(n_estimators=5, random_state=0), GRID, n_iter=40, cv=2,
                              scoring="f1", random_state=111, **kwargs)


def xy():
    x, y = sklearn.datasets.load_breast_cancer(return_X_y=True)
    return x[:200], y[:200]


def test_model_operations_have_signatures():
    assert [p for p in inspect.signature(DriftDetectionModel.generate).parameters if p != "self"] == [
        "score", "input_df", "optimise", "callback", "progress_bar", "batch_size"]
    assert inspect.signature(DriftDetectionModel.create_model_tar).parameters["file_name"].default == "quellor.tar.gz"


def test_search_signature_repr_and_clone():
    params = list(inspect.signature(CustomRandomSearch.__init__).parameters)
    assert [p for p in params if p != "self"] == [
        "estimator", "param_distributions", "progress_bar", "callback", "n_iter", "scoring", "n_jobs", "refit", "cv",
        "verbose", "pre_dispatch", "random_state", "error_score", "return_train_score", "model_stage"]
    search = small_search(model_stage="STAGE")
    assert CustomRandomSearch._required_parameters == ["estimator", "param_distributions"]
    assert search.get_params(deep=False)["model_stage"] == "STAGE"
    assert search.error_score == "raise" and search.progress_bar is True
    copy = clone(search)
    assert type(copy) is CustomRandomSearch and copy.get_params(deep=False).keys() == \
        search.get_params(deep=False).keys()
    assert repr(search).startswith("CustomRandomSearch(")
    assert "model_stage='STAGE'" in repr(search)


@pytest.mark.parametrize("stop_at", [1, 3])
def test_search_reports_progress_and_stops(capsys, stop_at):
    reports = []

    def callback(stage, **kw):
        reports.append((stage, kw))
        return kw["progress_step"] == stop_at

    search = small_search(callback=callback, progress_bar=False)
    search.fit(*xy())
    assert len(search.cv_results_["params"]) == stop_at
    assert [kw["progress_step"] for _, kw in reports] == list(range(1, stop_at + 1))
    assert {kw["progress_total_count"] for _, kw in reports} == {12}
    assert all(stage is None for stage, _ in reports)
    times = [kw["start_time"] for _, kw in reports]
    assert times == sorted(times) and all(isinstance(t, float) for t in times)
    assert search.best_params_ in search.cv_results_["params"]
    assert capsys.readouterr().out == ""


def test_search_without_callback_runs_every_candidate(capsys):
    search = small_search(progress_bar=True)
    search.fit(*xy())
    params = search.cv_results_["params"]
    assert len(params) == 12 and len({tuple(sorted(p.items())) for p in params}) == 12
    assert "Optimising Drift Detection Model..." in capsys.readouterr().out


# ---- training ----

def test_training_with_fixed_settings(trained, features, german):
    model = trained
    assert model.training_labels.tolist() == [0, 1]
    assert sorted(model.predicted_labels) == [0, 1]
    assert model.ddm_features == features + ["Probability of Class '{}'".format(l) for l in model.predicted_labels] \
        + [DIFF]
    assert isinstance(model.dd_model, GradientBoostingClassifier) and model.dd_model.n_estimators == 1500
    assert list(model.dd_model.feature_names_in_) == model.ddm_features
    assert model.dd_model.learning_rate == 0.05
    assert isinstance(model.base_client_accuracy, float) and 0.5 < model.base_client_accuracy <= 1
    assert isinstance(model.base_predicted_accuracy, float) and 0 < model.base_predicted_accuracy <= 1
    for c in CATEGORICAL:
        assert model.categorical_map[c].tolist() == sorted(german[c].dropna().unique())


def test_training_reports_stages_and_scores_uncoded_values(german, features):
    monitored = Monitored(german, features)
    stages = []
    model = DriftDetectionModel(LABEL, features, CATEGORICAL)
    model.generate(monitored, german, False, lambda stage: stages.append(stage), False, 250)
    assert stages == ["SCORE_SPLIT_TRN_DATA", "CREATE_DRIFT_MODEL", "SCORE_SPLIT_TEST_DATA"]
    assert [len(b) for b in monitored.batches] == [250, 250, 250, 50, 200]
    assert all(list(b.columns) == features for b in monitored.batches)
    assert set(monitored.batches[0]["sex"]) <= {"male", "female"}


def test_training_with_the_search_stopped_by_the_callback(german, features, monitored):
    calls = []

    def callback(stage, **kw):
        calls.append((stage, kw.get("progress_step")))
        return kw.get("progress_step") == 2

    model = DriftDetectionModel(LABEL, features, CATEGORICAL)
    model.generate(monitored, german, True, callback, False, 5000)
    assert calls == [("SCORE_SPLIT_TRN_DATA", None), ("CREATE_OPTIMIZED_DRIFT_MODEL", 1),
                     ("CREATE_OPTIMIZED_DRIFT_MODEL", 2), ("SCORE_SPLIT_TEST_DATA", None)]
    assert isinstance(model.dd_model, GradientBoostingClassifier) and model.dd_model.loss == "deviance"
    assert 0 <= model.base_predicted_accuracy <= 1


def test_text_labels_compare_without_letter_case(german, features):
    data = german.copy()
    data[LABEL] = data[LABEL].map({0: "Bad", 1: "Good"})
    monitored = Monitored(data, features, labels=data[LABEL].str.lower())
    model = DriftDetectionModel(LABEL, features, CATEGORICAL)
    model.generate(monitored, data, False, None, False, 5000)
    assert model.training_labels.tolist() == ["Bad", "Good"]
    assert sorted(label.lower() for label in model.predicted_labels) == ["bad", "good"]
    assert model.base_client_accuracy > 0.5


def small_frame(**columns):
    data = {"a": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], "y": [0, 1, 0, 1, 0, 1]}
    data.update(columns)
    return pd.DataFrame(data)


@pytest.mark.parametrize("data,error,message", [
    (small_frame(a=[np.nan] * 6), DriftException,
     "There are no rows left in the training data after dropping missing values.  Please fix the missing values in "
     "the training data."),
    (small_frame(a=[1.0, np.nan, 3.0, np.nan, 5.0, 6.0], y=[0, 2, 0, 2, 1, 1]), DriftException,
     "The training labels [0 1 2] do not match the labels [0 1] after dropping missing values from training data."),
    (small_frame(y=[1] * 6), DriftException, "A drift detection model needs at least two labels."),
    (small_frame(y=[0, 1, None, 1, 0, 1]), DriftException, "The label column 'y' has no value in 1 rows."),
    (small_frame(y=["no", "yes", None, "yes", "no", "yes"]), DriftException, "The label column 'y'"),
])
def test_unusable_training_data(data, error, message):
    model = DriftDetectionModel("y", ["a"])
    with pytest.raises(error, match=re.escape(message)):
        model.generate(lambda b: pytest.fail("scored"), data, False, None, False, 10)
    assert model.dd_model is None


def test_training_needs_a_score_function():
    model = DriftDetectionModel("y", ["a"])
    with pytest.raises(Exception, match=re.escape(
            "The score function is invalid. Please send a valid function in input.")):
        model.generate(None, small_frame())
    assert model.training_labels == []


def test_faulty_score_output_trains_nothing(german, features):
    model = DriftDetectionModel(LABEL, features, CATEGORICAL)
    with pytest.raises(Exception, match="does not lie between 0 and 1"):
        model.generate(lambda b: (np.full((len(b), 2), 2.0), np.zeros(len(b), dtype=int)), german, False, None,
                       False, 5000)
    assert model.dd_model is None and model.ddm_features == []


# ---- prediction ----

def test_prediction(trained, german, features, monitored):
    records = scored_records(german, features, monitored)
    records.loc[2, "age"] = np.nan
    records["note"] = None
    records["prediction"] = "old"
    before = records.copy()
    out = trained._predict(records, "probability")
    pd.testing.assert_frame_equal(records, before)
    assert list(out.index) == list(range(29))
    probability_columns = ["Probability of Class '{}'".format(l) for l in trained.predicted_labels] + [DIFF]
    assert list(out.columns) == list(records.columns) + probability_columns + ["prediction_confidence"]
    assert out.loc[2, "credit_amount"] == records.loc[3, "credit_amount"]
    assert set(out["sex"]) <= {"male", "female"}
    assert set(out["prediction"]) <= {0, 1}
    assert ((out["prediction_confidence"] >= 0.5) & (out["prediction_confidence"] <= 1)).all()
    vector = records.loc[0, "probability"]
    assert out.loc[0, DIFF] == pytest.approx(abs(vector[0] - vector[1]))
    coded = records.drop(index=2).reset_index(drop=True)
    for c in CATEGORICAL:
        coded[c] = LabelEncoder().fit(trained.categorical_map[c]).transform(coded[c])
    expected = trained.dd_model.predict(pd.concat([coded, out[probability_columns]], axis=1)[trained.ddm_features])
    assert out["prediction"].tolist() == expected.tolist()


@pytest.mark.parametrize("change,error,message", [
    (lambda r: r.drop(columns=["age"]), KeyError, "age"),
    (lambda r: r.drop(columns=["probability"]), KeyError, "probability"),
    (lambda r: r.assign(sex="other"), ValueError, "column 'sex' holds the value 'other'"),
    (lambda r: r.assign(probability=[[0.5, 0.3, 0.2]] * len(r)), ValueError, "holds 3 values"),
    (lambda r: r.assign(probability=[None] + [[0.5, 0.5]] * (len(r) - 1)), ValueError, "row 0"),
    (lambda r: r.assign(probability=["high"] * len(r)), ValueError, "not a list of numbers"),
    (lambda r: r.assign(probability=[[10**400, 0.5]] * len(r)), OverflowError,
     "row 0 in column 'probability' holds a number too large for a float"),
    (lambda r: r.assign(age=np.nan), ValueError, "No scored record"),
    (lambda r: r["age"], TypeError, "input_df must be a pandas DataFrame"),
])
def test_prediction_refuses_bad_records(trained, german, features, monitored, change, error, message):
    with pytest.raises(error, match=message):
        trained._predict(change(scored_records(german, features, monitored, 5)), "probability")


LONG = "x" * 100000


@pytest.mark.parametrize("call,error", [
    (lambda m, r: labelled_model([0, 1])._split_and_score(None, frame(2), [LONG], False), ValueError),
    (lambda m, r: labelled_model([LONG, "no"])._validate_score_predictions(np.array(["y" + LONG, "no"]), 2),
     DriftException),
    (lambda m, r: m._predict(r.assign(sex=LONG), "probability"), ValueError),
    (lambda m, r: m._predict(r.assign(probability=[LONG] * len(r)), "probability"), ValueError),
    (lambda m, r: DriftDetectionModel.create_model_tar(None, None, None, ".", "../" + LONG), ValueError),
])
def test_messages_quote_at_most_about_200_characters_of_a_value(trained, german, features, monitored, call, error):
    with pytest.raises(error) as raised:
        call(trained, scored_records(german, features, monitored, 3))
    message = str(raised.value)
    assert "x" * 150 + "..." in message and len(message) < 700


def test_untrained_model_does_not_predict():
    with pytest.raises(ValueError, match="not trained"):
        DriftDetectionModel("y", ["a"])._predict(pd.DataFrame({"a": [1], "p": [[0.5, 0.5]]}), "p")


@settings(max_examples=100, deadline=None)
@given(st.lists(st.sampled_from(["b", "a", "c", "é"]), min_size=1, max_size=10) |
       st.lists(st.integers(-3, 3), min_size=1, max_size=10))
def test_category_codes_match_label_encoder(values):
    column = pd.Series(values)
    model = DriftDetectionModel("y", ["x", "p"], ["x"])
    model.categorical_map = {"x": LabelEncoder().fit(column).classes_}
    model.predicted_labels = [0, 1]
    model.ddm_features = ["x"]

    class Echo:
        def predict(self, frame):
            return frame["x"].to_numpy()

        def predict_proba(self, frame):
            return np.ones((len(frame), 2))

    model.dd_model = Echo()
    out = model._predict(pd.DataFrame({"x": column, "p": [[0.5, 0.5]] * len(column)}), "p")
    assert out["prediction"].tolist() == LabelEncoder().fit(column).transform(column).tolist()
    assert out["x"].tolist() == values


# ---- the archive file ----

def members(path):
    with tarfile.open(path) as tar:
        return [(m.name, tar.extractfile(m).read()) for m in tar.getmembers()]


def test_archive_holds_the_members_in_order(tmp_path, trained):
    properties = {"base_model_accuracy": 0.75, "message": "é"}
    target = tmp_path / "a" / "b"
    DriftDetectionModel.create_model_tar(trained, {"columns": [1]}, properties, str(target))
    path = target / "quellor.tar.gz"
    got = members(path)
    assert [n for n, _ in got] == ["quellor.pkl", "ddm_properties.json", "data_drift_constraints.json"]
    assert properties == {"base_model_accuracy": 0.75, "message": "é",
                          "drift_model_version": "scikit-learn-" + sklearn.__version__}
    assert got[1][1] == json.dumps(properties, indent=4).encode() and got[1][1].isascii()
    assert b"\\u00e9" in got[1][1]
    assert json.loads(got[2][1]) == {"columns": [1]}
    restored = pickle.loads(got[0][1])
    assert type(restored) is DriftDetectionModel and restored.ddm_features == trained.ddm_features
    raw = gzip.decompress(path.read_bytes())
    assert raw[257:265] == b"ustar\x0000" and len(raw) % (20 * 512) == 0
    with tarfile.open(path) as tar:
        assert {(m.mode, m.uid, m.gid, m.mtime, m.uname) for m in tar.getmembers()} == {(0o644, 0, 0, 0, "")}
    assert [p.name for p in target.iterdir()] == ["quellor.tar.gz"]


@pytest.mark.parametrize("constraints", [None, {}])
def test_archive_with_properties_only(tmp_path, monkeypatch, constraints):
    monkeypatch.chdir(tmp_path)
    DriftDetectionModel.create_model_tar(None, constraints)
    got = members(tmp_path / "quellor.tar.gz")
    assert got == [("ddm_properties.json",
                    ('{\n    "drift_model_version": "scikit-learn-' + sklearn.__version__ + '"\n}').encode())]


def test_archive_replaces_an_existing_file(tmp_path):
    DriftDetectionModel.create_model_tar(None, {"a": 1}, None, str(tmp_path), "x.tar.gz")
    DriftDetectionModel.create_model_tar(None, None, {"k": 1}, str(tmp_path), "x.tar.gz")
    assert [n for n, _ in members(tmp_path / "x.tar.gz")] == ["ddm_properties.json"]


@pytest.mark.parametrize("file_name", ["../x.tar.gz", "sub/../../x.tar.gz", "/tmp/x.tar.gz", "..", ".", "sub/"])
def test_archive_names_outside_the_folder_are_refused(tmp_path, file_name):
    with pytest.raises(ValueError, match="does not name a file inside path_prefix"):
        DriftDetectionModel.create_model_tar(None, None, None, str(tmp_path / "new"), file_name)
    assert not (tmp_path / "new").exists()
    (tmp_path / "sub").mkdir()
    with pytest.raises(ValueError, match="does not name a file inside path_prefix"):
        DriftDetectionModel.create_model_tar(None, None, None, str(tmp_path / "sub"), file_name)
    assert list(tmp_path.rglob("*.tar.gz")) == []


def test_archive_names_through_a_link_out_of_the_folder_are_refused(tmp_path):
    (tmp_path / "folder").mkdir()
    (tmp_path / "folder" / "out").symlink_to(tmp_path, target_is_directory=True)
    with pytest.raises(ValueError, match="does not name a file inside path_prefix"):
        DriftDetectionModel.create_model_tar(None, None, None, str(tmp_path / "folder"), "out/x.tar.gz")
    assert not (tmp_path / "x.tar.gz").exists()


@pytest.mark.parametrize("file_name,written", [
    ("sub/x.tar.gz", "sub/x.tar.gz"), ("sub/../x.tar.gz", "x.tar.gz"), ("./sub/./y.tar.gz", "sub/y.tar.gz"),
    ("link/x.tar.gz", "sub/x.tar.gz"), ("link/../x.tar.gz", "x.tar.gz")])
def test_archive_names_in_subfolders_are_written_there(tmp_path, file_name, written):
    (tmp_path / "sub").mkdir()
    (tmp_path / "link").symlink_to("sub", target_is_directory=True)
    DriftDetectionModel.create_model_tar(None, None, None, str(tmp_path), file_name)
    assert [n for n, _ in members(tmp_path / written)] == ["ddm_properties.json"]


class SwapsFolderForLink:
    """While pickled, replaces the folder `folder` by a link to `outside`."""

    def __init__(self, folder, outside):
        self.folder, self.outside = folder, outside

    def __reduce__(self):
        self.folder.rename(self.folder.with_name("moved"))
        self.folder.symlink_to(self.outside, target_is_directory=True)
        return str, ("model",)


@pytest.mark.parametrize("file_name,swapped", [
    ("sub/x.tar.gz", "sub"), ("sub/inner/x.tar.gz", "sub"), ("sub/inner/x.tar.gz", "sub/inner")])
def test_archive_folder_swapped_for_a_link_while_pickling_is_not_followed(tmp_path, file_name, swapped):
    prefix, outside = tmp_path / "prefix", tmp_path / "outside"
    (prefix / "sub" / "inner").mkdir(parents=True)
    (outside / "inner").mkdir(parents=True)
    with pytest.raises(Exception, match=re.escape(
            "There was a problem creating tar file for drift detection model.")) as raised:
        DriftDetectionModel.create_model_tar(SwapsFolderForLink(prefix / swapped, outside), None, None,
                                             str(prefix), file_name)
    assert isinstance(raised.value.__cause__, OSError) and (prefix / swapped).is_symlink()
    assert [p for p in tmp_path.rglob("*") if p.is_file()] == []


@pytest.mark.parametrize("path_prefix,swapped,file_name,written", [
    ("prefix", "prefix", "x.tar.gz", "moved/x.tar.gz"),
    ("prefix", "prefix", "sub/x.tar.gz", "moved/sub/x.tar.gz"),
    ("link", "prefix", "x.tar.gz", "moved/x.tar.gz"),
    ("parent/prefix", "parent", "sub/x.tar.gz", "moved/prefix/sub/x.tar.gz"),
])
def test_archive_prefix_swapped_for_a_link_while_pickling_is_written_in_the_checked_folder(
        tmp_path, path_prefix, swapped, file_name, written):
    outside = tmp_path / "outside"
    for folder in ("prefix/sub", "parent/prefix/sub", "outside/sub", "outside/prefix/sub"):
        (tmp_path / folder).mkdir(parents=True)
    (tmp_path / "link").symlink_to("prefix", target_is_directory=True)
    DriftDetectionModel.create_model_tar(SwapsFolderForLink(tmp_path / swapped, outside), None, None,
                                         str(tmp_path / path_prefix), file_name)
    assert (tmp_path / swapped).is_symlink()
    assert [n for n, _ in members(tmp_path / written)] == ["quellor.pkl", "ddm_properties.json"]
    assert [p for p in outside.rglob("*") if p.is_file()] == []
    assert not list(tmp_path.rglob("*.tmp"))


@pytest.mark.parametrize("path_prefix,file_name,error", [
    ("a/b\0c", "x.tar.gz", ValueError),
    (b"a/b\0c", b"x.tar.gz", ValueError),
    ("a/b\ud800", "x.tar.gz", UnicodeEncodeError),
    ("a", "b\0c/x.tar.gz", ValueError),
], ids=["nul", "nul-bytes", "unencodable", "nul-in-file-name"])
def test_archive_names_the_os_cannot_take_are_refused_before_anything_is_made(tmp_path, path_prefix, file_name,
                                                                              error):
    folder = os.fsencode(tmp_path) if isinstance(path_prefix, bytes) else str(tmp_path)
    with pytest.raises(error):
        DriftDetectionModel.create_model_tar(None, None, None, os.path.join(folder, path_prefix), file_name)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("path_prefix,file_name,written", [
    (lambda p: os.fsencode(p / "new"), b"x.tar.gz", "new/x.tar.gz"),
    (lambda p: os.fsencode(p), b"sub/\xff.tar.gz", os.fsdecode(b"sub/\xff.tar.gz")),
    (lambda p: p, pathlib.PurePath("link/x.tar.gz"), "sub/x.tar.gz"),
    (lambda p: str(p / "link"), "x.tar.gz", "sub/x.tar.gz"),
    (lambda p: str(p), "n" * 255, "n" * 255),
    (lambda p: str(p), "sub/" + "n" * 255, "sub/" + "n" * 255),
], ids=["bytes", "undecodable-bytes", "path-like", "prefix-link", "long-name", "long-name-in-subfolder"])
def test_archive_paths_of_every_kind_the_os_takes(tmp_path, path_prefix, file_name, written):
    (tmp_path / "sub").mkdir()
    (tmp_path / "link").symlink_to("sub", target_is_directory=True)
    DriftDetectionModel.create_model_tar(None, None, None, path_prefix(tmp_path), file_name)
    assert [n for n, _ in members(tmp_path / written)] == ["ddm_properties.json"]
    assert not list(tmp_path.rglob("*.tmp"))


@pytest.mark.parametrize("prefix_kind,name_kind", [(str, os.fsencode), (os.fsencode, str)])
def test_archive_paths_mixing_text_and_bytes_are_refused_before_anything_is_made(tmp_path, prefix_kind, name_kind):
    with pytest.raises(TypeError, match="mix"):
        DriftDetectionModel.create_model_tar(None, None, None, prefix_kind(str(tmp_path / "new")),
                                             name_kind("x.tar.gz"))
    assert not (tmp_path / "new").exists()


class Unpicklable:
    def __reduce__(self):
        raise pickle.PicklingError("no")


@pytest.mark.parametrize("setup,args,cause", [
    (lambda p: (p / "file").write_text("x"), lambda p: (None, None, None, str(p / "file")), OSError),
    (lambda p: (p / "dir.tar.gz").mkdir(), lambda p: (None, None, None, str(p), "dir.tar.gz"), OSError),
    (lambda p: None, lambda p: (Unpicklable(), None, None, str(p)), pickle.PicklingError),
    (lambda p: None, lambda p: (None, None, None, str(p), "no/x.tar.gz"), FileNotFoundError),
    (lambda p: None, lambda p: (None, None, None, str(p), "no/../x.tar.gz"), FileNotFoundError),
    (lambda p: None, lambda p: (None, None, None, str(p), "n" * 256), OSError),
])
def test_archive_failures_are_reported_with_their_cause(tmp_path, setup, args, cause):
    setup(tmp_path)
    with pytest.raises(Exception, match=re.escape(
            "There was a problem creating tar file for drift detection model.")) as raised:
        DriftDetectionModel.create_model_tar(*args(tmp_path))
    assert type(raised.value) is Exception and isinstance(raised.value.__cause__, cause)
    assert not [p for p in tmp_path.rglob("*.tmp")]


def test_archive_json_errors_pass_through(tmp_path):
    properties = {"bad": object()}
    with pytest.raises(TypeError):
        DriftDetectionModel.create_model_tar(None, None, properties, str(tmp_path))
    assert "drift_model_version" in properties
    assert not (tmp_path / "quellor.tar.gz").exists()


def test_archived_model_restores_and_predicts_in_a_fresh_process(tmp_path, trained, german, features, monitored):
    DriftDetectionModel.create_model_tar(trained, None, None, str(tmp_path))
    records = scored_records(german, features, monitored)
    records.to_pickle(tmp_path / "records.pkl")
    expected = trained._predict(records, "probability")
    out = run_fresh(
        "import pickle, sys, tarfile, pandas as pd\n"
        "with tarfile.open(sys.argv[1]) as tar:\n"
        "    model = pickle.loads(tar.extractfile('quellor.pkl').read())\n"
        "print(type(model).__module__, type(model).__name__)\n"
        "out = model._predict(pd.read_pickle(sys.argv[2]), 'probability')\n"
        "print(out['prediction'].tolist())\n"
        "print(out['prediction_confidence'].round(12).tolist())\n",
        str(tmp_path / "quellor.tar.gz"), str(tmp_path / "records.pkl"))
    lines = out.splitlines()
    assert lines[0] == "service.core.entity.quellor DriftDetectionModel"
    assert lines[1] == str(expected["prediction"].tolist())
    assert lines[2] == str(expected["prediction_confidence"].round(12).tolist())
