"""Drift trainer step of the main job: the notebook flow from training data to the
drift archive, on a real classification data set with categorical features.

Data: the German credit data that dalex ships offline (`dalex.datasets.load_german()`,
1000 applicants, label "risk": 1 good, 0 bad). A scikit-learn classifier (one-hot
encoded categories and scaled numbers into a logistic regression), trained here
on 800 applicants, is the monitored model; its score function is what the drift
trainer calls. `DriftTrainer.run` trains the drift detection model, learns the
service constraints and writes "quellor.tar.gz" to out/; the step then restores
the archive and has the restored drift detection model predict, for a few of the
200 held-out applicants, whether the monitored model gets them right.
"""
import io
import json
import os
import pickle
import tarfile
import time
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
OUT = ROOT / "out"
ARCHIVE = "quellor.tar.gz"
MEMBERS = ["quellor.pkl", "ddm_properties.json", "data_drift_constraints.json"]
LABEL = "risk"
CATEGORICAL = ["sex", "housing", "saving_accounts", "checking_account", "purpose"]
NUMERIC = ["job", "credit_amount", "duration", "age"]


def monitored_model(train):
    """The monitored model, fitted on the training applicants, and its score function."""
    from sklearn.compose import make_column_transformer
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import OneHotEncoder, StandardScaler

    model = make_pipeline(
        make_column_transformer((OneHotEncoder(handle_unknown="ignore"), CATEGORICAL), (StandardScaler(), NUMERIC)),
        LogisticRegression(max_iter=1000),
    )
    model.fit(train[CATEGORICAL + NUMERIC], train[LABEL])

    def score(frame):
        return model.predict_proba(frame[CATEGORICAL + NUMERIC]), model.predict(frame[CATEGORICAL + NUMERIC])

    return model, score


def read_archive(path):
    """Member names, sizes and contents of a drift archive."""
    with tarfile.open(path, "r:gz") as tar:
        return [(m.name, m.size, tar.extractfile(m).read()) for m in tar.getmembers()]


def run(spark):
    """Trains, archives, restores and predicts; returns the problems found."""
    import dalex
    from sklearn.model_selection import train_test_split

    from velk_tarpo_utils.drift.kelvaro import DriftTrainer

    data = dalex.datasets.load_german()
    train, held_out = train_test_split(data, test_size=200, stratify=data[LABEL], random_state=7)
    train, held_out = train.reset_index(drop=True), held_out.reset_index(drop=True)
    model, score = monitored_model(train)
    held_out_accuracy = model.score(held_out[CATEGORICAL + NUMERIC], held_out[LABEL])
    print("Training data: German credit data (dalex), {} training and {} held-out applicants, label {!r}".format(
        len(train), len(held_out), LABEL))
    print("Monitored model: {}; accuracy on the held-out applicants {:.3f}".format(
        " -> ".join(type(s).__name__ for s in model.named_steps.values()), held_out_accuracy))

    stages = []
    trainer = DriftTrainer(train, {
        "problem_type": "binary",
        "label_column": LABEL,
        "feature_columns": CATEGORICAL + NUMERIC,
        "categorical_columns": CATEGORICAL,
        "model_drift": {"score": score, "optimise": True, "batch_size": 250},
        "data_drift": {"categorical_unique_threshold": 0.5},
    })
    OUT.mkdir(exist_ok=True)
    started = time.perf_counter()
    # The search grid names the loss "deviance", which scikit-learn 1.1 flags as renamed on every
    # candidate, in this process and in the search's worker processes.
    os.environ.setdefault("PYTHONWARNINGS", "ignore::FutureWarning")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        trainer.run(persist_archive=True, path_prefix=str(OUT), file_name=ARCHIVE, progress_bar=False,
                    callback=lambda stage, **progress: stages.append(stage))
    print("DriftTrainer.run: {:.1f} s; progress stages {} ({} reports)".format(
        time.perf_counter() - started, sorted(set(stages), key=stages.index), len(stages)))

    problems = []
    path = OUT / ARCHIVE
    found = read_archive(path)
    print("Archive {}:".format(path.relative_to(ROOT)))
    for name, size, _ in found:
        print("  {:30} {:>8} bytes".format(name, size))
    in_memory = [m.name for m in tarfile.open(fileobj=io.BytesIO(trainer.get_archive()), mode="r:gz")]
    print("  in-memory archive (get_archive): {}".format(in_memory))
    names = [name for name, _, _ in found]
    if names != MEMBERS or in_memory != MEMBERS:
        problems.append("archive members {} / {}, expected {}".format(names, in_memory, MEMBERS))
        if trainer.ddm_message:
            print("  quality check: {}".format(trainer.ddm_message))
        return problems

    contents = {name: body for name, _, body in found}
    properties = json.loads(contents["ddm_properties.json"])
    constraints = json.loads(contents["data_drift_constraints.json"])
    print("  properties: {}".format(properties))
    print("  constraints map: {}".format(describe_constraints(constraints)))
    # Our own archive, written a moment ago: a trusted pickle.
    restored = pickle.loads(contents["quellor.pkl"])
    print("Restored drift detection model: monitored model accuracy {:.3f}, predicted accuracy {:.3f} "
          "(held-out split of the training data)".format(restored.base_client_accuracy,
                                                          restored.base_predicted_accuracy))

    records = held_out.head(8).copy()
    probabilities, predictions = score(records)
    records["probabilities"] = list(probabilities)
    out = restored._predict(records, "probabilities")
    print("Predictions for {} held-out applicants:".format(len(out)))
    print("  {:>4} {:>9} {:>9} {:>10} {:>11}".format("risk", "monitored", "correct", "ddm says", "confidence"))
    for i, row in out.iterrows():
        print("  {:>4} {:>9} {:>9} {:>10} {:>11.3f}".format(
            row[LABEL], predictions[i], str(predictions[i] == row[LABEL]),
            "right" if row["prediction"] == 1 else "wrong", row["prediction_confidence"]))
    everyone = held_out.copy()
    everyone["probabilities"] = list(score(everyone)[0])
    share = restored._predict(everyone, "probabilities")["prediction"].mean()
    print("On all {} held-out applicants: monitored model accuracy {:.3f}, accuracy the drift model "
          "predicts {:.3f}".format(len(held_out), held_out_accuracy, share))
    same = list(out["prediction"]) == list(trainer.quellor._predict(records, "probabilities")["prediction"])
    if not same:
        problems.append("the restored model predicts differently from the trained one")
    if not 0 < restored.base_client_accuracy <= 1:
        problems.append("monitored model accuracy {} out of range".format(restored.base_client_accuracy))
    return problems


def describe_constraints(constraints):
    if not isinstance(constraints, dict):
        return type(constraints).__name__
    parts = []
    for key, value in constraints.items():
        parts.append("{} ({} entries)".format(key, len(value)) if isinstance(value, (list, dict)) else
                     "{}={}".format(key, value))
    return ", ".join(parts)
