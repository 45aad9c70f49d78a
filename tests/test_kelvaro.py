import datetime
import io
import json
import pickle
import tarfile
import warnings

import numpy as np
import pandas as pd
import pytest
import sklearn

from service.core.constraints.manager import DataConstraintMgr
from service.core.entity.quellor import DriftDetectionModel
from velk_tarpo_utils.drift.kelvaro import DriftTrainer

MEMBERS = ["quellor.pkl", "ddm_properties.json", "data_drift_constraints.json"]
VERSION = "scikit-learn-{}".format(sklearn.__version__)
QUALITY_MESSAGE = (
    "The trained drift detection model did not meet quality standards . Drop in accuracy cannot be detected."
)
ARCHIVE_MESSAGE = "Archive creation cannot proceed as drift detection model or constraints json does not exist"


@pytest.fixture(scope="module")
def score(german):
    """A real classifier of the risk label, as the monitored model's score function."""
    from sklearn.compose import make_column_transformer
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import OneHotEncoder, StandardScaler

    categorical = ["sex", "housing", "saving_accounts", "checking_account", "purpose"]
    numeric = ["job", "credit_amount", "duration", "age"]
    model = make_pipeline(
        make_column_transformer(
            (OneHotEncoder(handle_unknown="ignore"), categorical), (StandardScaler(), numeric)
        ),
        LogisticRegression(max_iter=1000),
    )
    model.fit(german[categorical + numeric], german["risk"])

    def score(frame):
        return model.predict_proba(frame), model.predict(frame)

    return score


def german_input(score=None, **model_drift):
    model_drift.setdefault("optimise", False)
    model_drift.setdefault("score", score)
    return {
        "problem_type": "binary",
        "label_column": "risk",
        "feature_columns": ["sex", "job", "housing", "saving_accounts", "checking_account",
                            "credit_amount", "duration", "purpose", "age"],
        "categorical_columns": ["sex", "housing", "saving_accounts", "checking_account", "purpose"],
        "model_drift": model_drift,
    }


SMALL = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "b": ["x", "y", "x", "y"], "y": [0, 1, 0, 1]})


def small_input(**changes):
    base = {"problem_type": "binary", "label_column": "y", "feature_columns": ["a", "b"],
            "categorical_columns": ["b"]}
    base.update(changes)
    return {k: v for k, v in base.items() if v is not ABSENT}


ABSENT = object()


def members(data):
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as tar:
        return [(m, tar.extractfile(m).read()) for m in tar.getmembers()]


# ---------------------------------------------------------------- input validation


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"problem_type": "Binary"},
         "Drift detection is not supported for Binary. Supported types for model drift are: "
         "['binary', 'multiclass']. Supported types for data drift are: ['binary', 'multiclass', 'regression']"),
        ({"problem_type": ABSENT, "label_column": "nope"},
         "Drift detection is not supported for None. Supported types for model drift are: "
         "['binary', 'multiclass']. Supported types for data drift are: ['binary', 'multiclass', 'regression']"),
        ({"label_column": "nope"}, "'label_column':nope missing in training data"),
        ({"label_column": ABSENT}, "'label_column':None missing in training data"),
        ({"feature_columns": ("a", "b")}, "'feature_columns should be a non empty list"),
        ({"feature_columns": "a"}, "'feature_columns should be a non empty list"),
        ({"feature_columns": []}, "'feature_columns should be a non empty list"),
        ({"feature_columns": ["a", "zz", "zz"]}, "Feature columns missing in training data.Details:['zz']"),
        ({"categorical_columns": "b"}, "'categorical_columns' should be a list of values"),
        ({"categorical_columns": ["b", "y"]},
         "'categorical_columns' should be subset of feature columns.Details:['y']"),
    ],
)
def test_invalid_input_is_rejected_with_the_first_failing_message(changes, message):
    with pytest.raises(Exception) as err:
        DriftTrainer(SMALL, small_input(**changes))
    assert type(err.value) is Exception
    assert str(err.value) == message


@pytest.mark.parametrize("batch_size", [0, -5, 2.5, "100", None, True, [10]])
def test_batch_size_must_be_a_whole_number_of_at_least_one(batch_size):
    with pytest.raises(Exception, match="'batch_size' should be an integer of at least 1"):
        DriftTrainer(SMALL, small_input(model_drift={"batch_size": batch_size}))


@pytest.mark.parametrize("batch_size", [1, np.int64(7)])
def test_batch_size_accepts_whole_numbers(batch_size):
    assert DriftTrainer(SMALL, small_input(model_drift={"batch_size": batch_size})).batch_size == batch_size


@pytest.mark.parametrize("batch_size", [0, "100", None, [10]])
def test_a_regression_trainer_trains_no_model_and_keeps_any_batch_size(batch_size):
    t = DriftTrainer(SMALL, small_input(problem_type="regression", model_drift={"batch_size": batch_size}))
    assert t.batch_size == batch_size and not t._enable_model_drift


@pytest.mark.parametrize("bad", [["not", "a", "map"], None])
def test_input_map_and_nested_maps_must_be_maps(bad):
    with pytest.raises(TypeError, match="drift_detection_input"):
        DriftTrainer(SMALL, bad)
    with pytest.raises(TypeError, match="'data_drift'"):
        DriftTrainer(SMALL, small_input(data_drift=bad))


def test_accepted_input_is_stored_unchanged_with_defaults():
    features, categorical = ["a", "b", "y"], []
    t = DriftTrainer(SMALL, small_input(feature_columns=features, categorical_columns=categorical))
    assert t.feature_columns is features and t.categorical_columns is categorical
    assert t.training_data_frame is SMALL and t.label_column == "y"
    assert (t._enable_model_drift, t._enable_data_drift) == (True, True)
    assert (t.optimise, t.score, t.batch_size, t.check_for_ddm_quality, t.ddm_quality_check_threshold) == (
        True, None, 5000, True, 0.3)
    assert (t.two_column_learner_limit, t.categorical_unique_threshold, t.user_overrides) == (200, 0.8, [])
    assert (t.quellor, t.constraints, t.ddm_message, t.ddm_properties) == (None, None, None, None)
    other = DriftTrainer(SMALL, small_input(categorical_columns=ABSENT))
    assert other.categorical_columns is None
    assert other.user_overrides is not t.user_overrides


def test_regression_switches_on_data_drift_only():
    t = DriftTrainer(SMALL, small_input(problem_type="regression"))
    assert (t._enable_model_drift, t._enable_data_drift) == (False, True)


@pytest.mark.parametrize(
    "value, expected",
    [(False, False), (0, False), (0.0, False), ("false", False), ("False", False),
     (ABSENT, True), (None, True), (True, True), (1, True), ("", True), ("0", True), ("FALSE", True),
     (b"caf\xe9".decode("utf-8", "surrogateescape"), True), ("false\udce9", True)],
)
def test_check_for_ddm_quality_reading(value, expected):
    model_drift = {} if value is ABSENT else {"check_for_ddm_quality": value}
    assert DriftTrainer(SMALL, small_input(model_drift=model_drift)).check_for_ddm_quality is expected


@pytest.mark.parametrize("off", [False, None, 0, ""])
def test_disabled_trainer_validates_and_does_nothing(off, tmp_path):
    t = DriftTrainer("not a frame", {"enable_drift": off, "problem_type": "nonsense"})
    assert (t._enable_model_drift, t._enable_data_drift) == (False, False)
    assert (t.quellor, t.constraints, t.ddm_message, t.ddm_properties) == (None, None, None, None)
    assert not hasattr(t, "training_data_frame")
    assert t.run() is None
    assert t.generate_quellor(score=lambda frame: pytest.fail("scored")) is None
    assert t.learn_constraints() is None and t.constraints is None
    assert t.get_archive() is None and t.ddm_properties is None
    with pytest.raises(Exception, match=ARCHIVE_MESSAGE):
        t.create_archive(path_prefix=str(tmp_path / "nowhere"))
    assert not (tmp_path / "nowhere").exists()


def test_enable_drift_text_false_still_validates():
    with pytest.raises(Exception, match="not supported for None"):
        DriftTrainer(SMALL, {"enable_drift": "false"})


# ---------------------------------------------------------------- quality check


@pytest.fixture
def fixed_accuracies(monkeypatch):
    """Training that only sets the two accuracies the quality check reads."""
    calls = []

    def use(client, predicted):
        def generate(self, score, input_df, optimise, callback, progress_bar, batch_size):
            calls.append(input_df)
            self.base_client_accuracy, self.base_predicted_accuracy = client, predicted

        monkeypatch.setattr(DriftDetectionModel, "generate", generate)
        return calls

    return use


@pytest.mark.parametrize(
    "client, predicted, threshold, kept",
    [(0.75, 0.5, 0.25, True), (0.75, 0.5, 0.2499, False), (0.9, 0.5, 0.3, False), (0.5, 0.9, 0.3, False),
     (0.8, 0.6, 0.3, True)],
)
def test_quality_check_drops_only_a_strictly_larger_gap(fixed_accuracies, client, predicted, threshold, kept):
    calls = fixed_accuracies(client, predicted)
    t = DriftTrainer(SMALL, small_input())
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t.generate_quellor(lambda f: None, ddm_quality_check_threshold=threshold)
    assert calls[0] is not SMALL and calls[0].equals(SMALL)
    if kept:
        assert isinstance(t.quellor, DriftDetectionModel) and t._enable_model_drift
        assert (t.ddm_message, t.ddm_properties, caught) == (None, None, [])
        return
    assert t.quellor is None and t._enable_model_drift is False
    assert t.ddm_message == QUALITY_MESSAGE
    assert [(w.category, str(w.message)) for w in caught] == [(UserWarning, QUALITY_MESSAGE)]
    assert list(t.ddm_properties.items()) == [
        ("model_drift_enabled", "false"), ("base_model_accuracy", client),
        ("base_predicted_accuracy", predicted), ("message", QUALITY_MESSAGE)]
    t.generate_quellor(lambda f: None)  # model drift stays off
    assert len(calls) == 1


def test_quality_check_switches(fixed_accuracies):
    fixed_accuracies(1.0, 0.0)
    off = DriftTrainer(SMALL, small_input(model_drift={"check_for_ddm_quality": "False"}))
    off.generate_quellor(lambda f: None, check_for_ddm_quality=off.check_for_ddm_quality)
    assert isinstance(off.quellor, DriftDetectionModel)
    # called directly, a non-empty text is true: the check runs
    direct = DriftTrainer(SMALL, small_input())
    with pytest.warns(UserWarning):
        direct.generate_quellor(lambda f: None, check_for_ddm_quality="false")
    assert direct.quellor is None
    # model drift on, data drift off: dropped, but no properties
    only_model = DriftTrainer(SMALL, small_input())
    only_model._enable_data_drift = False
    with pytest.warns(UserWarning):
        only_model.generate_quellor(lambda f: None)
    assert only_model.quellor is None and only_model.ddm_properties is None


@pytest.mark.parametrize("data,logged", [
    (SMALL.assign(a=[1.0, None, 3.0, None], b=["x", "y", None, "y"]), "3 of 4 training rows have a missing value in a "
     "feature column and are left out of the drift detection model's training. Columns with missing values: "
     "['a', 'b']"),
    (SMALL.assign(y=[0, None, 0, 1], c=[None] * 4), None),
])
def test_rows_left_out_of_training_are_logged(fixed_accuracies, caplog, data, logged):
    fixed_accuracies(0.8, 0.8)
    t = DriftTrainer(data, small_input())
    with caplog.at_level("WARNING", logger="velk_tarpo_utils.drift.kelvaro"):
        t.generate_quellor(lambda f: None)
    records = [(r.name, r.levelname, r.getMessage()) for r in caplog.records]
    assert records == ([("velk_tarpo_utils.drift.kelvaro", "WARNING", logged)] if logged else [])


LONG = "x" * 100000


@pytest.mark.parametrize("changes", [
    {"problem_type": LONG}, {"label_column": LONG}, {"feature_columns": ["a", LONG]},
    {"categorical_columns": [LONG]}, {"model_drift": {"batch_size": LONG}}])
def test_messages_quote_at_most_about_200_characters_of_a_value(changes):
    with pytest.raises(Exception) as raised:
        DriftTrainer(SMALL, small_input(**changes))
    message = str(raised.value)
    assert "x" * 150 + "..." in message and len(message) < 600


def test_threshold_that_is_not_a_number_is_named(fixed_accuracies):
    fixed_accuracies(0.9, 0.5)
    t = DriftTrainer(SMALL, small_input())
    with pytest.raises(TypeError, match="ddm_quality_check_threshold must be a number, got str"):
        t.generate_quellor(lambda f: None, ddm_quality_check_threshold="0.3")


def test_failed_training_leaves_no_model_to_archive(tmp_path):
    t = DriftTrainer(SMALL, small_input())
    with pytest.raises(Exception, match="The score function is invalid"):
        t.generate_quellor(None)
    assert t.quellor is None and t._enable_model_drift
    assert t.get_archive() is None
    with pytest.raises(Exception, match=ARCHIVE_MESSAGE):
        t.create_archive(path_prefix=str(tmp_path))


# ---------------------------------------------------------------- constraints, archives, run


@pytest.mark.parametrize("n_features, two_col", [(200, True), (201, False)])
def test_two_column_learning_up_to_the_limit(monkeypatch, n_features, two_col):
    calls = []

    def learn(self, *args, **kwargs):
        calls.append((args, kwargs))
        return "learned"

    monkeypatch.setattr(DataConstraintMgr, "learn_constraints", learn)
    frame = pd.DataFrame(np.zeros((2, n_features + 1)), columns=["c{}".format(i) for i in range(n_features + 1)])
    features = list(frame.columns[1:])
    t = DriftTrainer(frame, {"problem_type": "regression", "label_column": "c0", "feature_columns": features})
    assert t.learn_constraints(progress_bar=False, debug=True) is None
    assert t.constraints == "learned"
    args, kwargs = calls[0]
    assert args[0] is frame and args[1] is features and args[2:] == (None, False)
    assert kwargs == {"enable_two_col_learner": two_col, "categorical_unique_threshold": 0.8, "debug": True,
                      "user_overrides": []}


def test_learner_limit_that_is_not_a_number_is_named(monkeypatch):
    monkeypatch.setattr(DataConstraintMgr, "learn_constraints", lambda self, *a, **k: pytest.fail("learned"))
    t = DriftTrainer(SMALL, small_input())
    with pytest.raises(TypeError, match="two_column_learner_limit must be a number, got NoneType"):
        t.learn_constraints(two_column_learner_limit=None)
    assert t.constraints is None


def test_run_hands_each_value_to_its_step(monkeypatch, tmp_path):
    calls = []
    monkeypatch.setattr(DriftTrainer, "generate_quellor", lambda self, **kw: calls.append(("model", kw)))
    monkeypatch.setattr(DataConstraintMgr, "learn_constraints",
                        lambda self, *args, **kw: calls.append(("constraints", args, kw)) or TruthyEmpty())
    score, overrides = (lambda f: None), [{"columns": ["a"], "learn_distribution_constraint": False}]
    inp = small_input(model_drift={"score": score, "batch_size": 7, "check_for_ddm_quality": "False",
                                   "ddm_quality_check_threshold": 0.1, "optimise": 0},
                      data_drift={"two_column_learner_limit": 1, "categorical_unique_threshold": 0.5,
                                  "user_overrides": overrides})
    t = DriftTrainer(SMALL, inp)
    t.ddm_properties = properties = {"message": "kept"}
    callback = lambda stage, **kw: None  # noqa: E731
    assert t.run(persist_archive=1, path_prefix=str(tmp_path), file_name="t.tar.gz", callback=callback,
                 debug="dbg", progress_bar=0) is None
    assert calls[0] == ("model", {"score": score, "batch_size": 7, "check_for_ddm_quality": False,
                                  "ddm_quality_check_threshold": 0.1, "optimise": 0, "callback": callback,
                                  "progress_bar": 0})
    assert calls[1][1] == (SMALL, ["a", "b"], ["b"], 0)
    assert calls[1][2] == {"enable_two_col_learner": False, "categorical_unique_threshold": 0.5, "debug": "dbg",
                           "user_overrides": overrides}
    assert calls[1][2]["user_overrides"] is overrides
    # the writer got the trainer's own map; an empty constraints map leaves its member out
    assert t.ddm_properties is properties and properties == {"message": "kept", "drift_model_version": VERSION}
    with tarfile.open(tmp_path / "t.tar.gz") as tar:
        assert tar.getnames() == ["ddm_properties.json"]


class TruthyEmpty:
    def __bool__(self):
        return True

    def to_json(self):
        return {}


def test_in_memory_archive_members_headers_and_json():
    t = DriftTrainer(SMALL, small_input())
    t.constraints = TruthyEmpty()
    data = t.get_archive()
    assert t.ddm_properties == {"drift_model_version": VERSION}
    assert [(m.name, body) for m, body in members(data)] == [
        ("ddm_properties.json", b'{\n    "drift_model_version": "' + VERSION.encode() + b'"\n}'),
        ("data_drift_constraints.json", b"{}"),
    ]
    assert t.ddm_properties_json.getvalue() == members(data)[0][1]
    import gzip

    raw = gzip.decompress(data)
    assert raw[257:265] == b"ustar\x0000" and len(raw) % (20 * 512) == 0
    for m, _ in members(data):
        assert (m.mode, m.mtime, m.uid, m.gid, m.uname, m.gname, m.type) == (0o644, 0, 0, 0, "", "", tarfile.REGTYPE)
    # the properties map keeps its own order and is escaped to ASCII
    t.ddm_properties = {"note": "d\u00e9j\u00e0", "drift_model_version": "old"}
    body = members(t.get_archive())[0][1]
    assert body == b'{\n    "note": "d\\u00e9j\\u00e0",\n    "drift_model_version": "' + VERSION.encode() + b'"\n}'


def test_run_rejects_a_path_that_is_not_text():
    t = DriftTrainer(SMALL, small_input(model_drift={"score": lambda f: pytest.fail("scored")}))
    with pytest.raises(TypeError, match="path_prefix"):
        t.run(path_prefix=3)
    with pytest.raises(TypeError, match="file_name"):
        t.run(file_name=b"x.tar.gz")
    assert t.quellor is None


@pytest.fixture(scope="module")
def trained(german, score):
    inp = german_input(score, check_for_ddm_quality=False, batch_size=300)
    inp["data_drift"] = {"categorical_unique_threshold": 0.5}
    t = DriftTrainer(german, inp)
    stages = []
    data = t.run(progress_bar=False, callback=lambda stage, **kw: stages.append(stage))
    return t, data, stages


def test_run_trains_learns_and_returns_the_archive(german, trained):
    t, data, stages = trained
    assert stages == ["SCORE_SPLIT_TRN_DATA", "CREATE_DRIFT_MODEL", "SCORE_SPLIT_TEST_DATA"]
    assert t.constraints and isinstance(t.quellor, DriftDetectionModel)
    found = members(data)
    assert [m.name for m, _ in found] == MEMBERS
    assert json.loads(found[1][1]) == {"drift_model_version": VERSION}
    assert found[2][1] == json.dumps(t.constraints.to_json(), indent=4).encode()
    restored = pickle.loads(found[0][1])
    assert isinstance(restored, DriftDetectionModel)
    assert restored.base_client_accuracy == t.quellor.base_client_accuracy
    records = german.head(5).copy()
    proba, _ = t.score(records[restored.feature_columns])
    records["probability"] = list(proba)
    out = restored._predict(records, "probability")
    assert list(out["prediction"]) == list(t.quellor._predict(records, "probability")["prediction"])
    assert set(out["prediction"]) <= {0, 1} and out["prediction_confidence"].between(0.5, 1).all()


def test_file_archives_hold_the_same_members(german, score, trained, tmp_path):
    t, data, _ = trained
    target = tmp_path / "a" / "b"
    t.create_archive(path_prefix=str(target))
    with tarfile.open(target / "quellor.tar.gz") as tar:
        assert tar.getnames() == MEMBERS
    fresh = DriftTrainer(german, german_input(score, check_for_ddm_quality=False))
    assert fresh.run(persist_archive=True, path_prefix=str(tmp_path), file_name="run.tar.gz",
                     progress_bar=False) is None
    with tarfile.open(tmp_path / "run.tar.gz") as tar:
        assert tar.getnames() == MEMBERS
    with pytest.warns(DeprecationWarning, match="Call to deprecated method"):
        DriftTrainer.create_model_tar(t.quellor, t.constraints, str(tmp_path), "old.tar.gz")
    with tarfile.open(tmp_path / "old.tar.gz") as tar:
        assert tar.getnames() == MEMBERS
        assert json.load(tar.extractfile("ddm_properties.json")) == {"drift_model_version": VERSION}


def test_run_with_a_date_column_named_categorical_writes_a_complete_archive(german, score, tmp_path):
    # pandas reads a Parquet date column as an object column of datetime.date values
    frame = german.assign(opened=[datetime.date(2020, 1, 1) + datetime.timedelta(days=int(j)) for j in german["job"]])
    inp = german_input(score, check_for_ddm_quality=False)
    inp["feature_columns"].append("opened")
    inp["categorical_columns"].append("opened")
    t = DriftTrainer(frame, inp)
    assert t.run(persist_archive=True, path_prefix=str(tmp_path), progress_bar=False) is None
    with tarfile.open(tmp_path / "quellor.tar.gz") as tar:
        assert tar.getnames() == MEMBERS
        stored = json.load(tar.extractfile("data_drift_constraints.json"))
    assert stored == json.loads(json.dumps(t.constraints.to_json()))
    sources = {c["columns"][0] for c in stored["constraints"] if len(c["columns"]) == 2}
    assert "opened" not in sources and "housing" in sources
    assert members(t.get_archive())[2][1] == json.dumps(t.constraints.to_json(), indent=4).encode()
