"""Batch drift step of the main job: learns a batch constraint set from a real data
set on local Spark, in both learning modes, writes each set's JSON map to out/,
reads it back and checks a few payload rows against it.

Data: scikit-learn's bundled diabetes data set (442 patients, loaded offline with
`sklearn.datasets.load_diabetes(as_frame=True, scaled=False)`, the original
unscaled values). Its ten baseline variables are the features; "sex" (coded 1 or
2 in the data) is used as a categorical column, and "age_band", the decade of
"age" as text ("20s", "50s", ...), is added as a second categorical column so
that two-column learning has a categorical pair. The disease progression target
is not a feature.
"""
import json
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
OUT = ROOT / "out"

LEARNING_ARGS = dict(
    enable_two_col_learner=True,
    categorical_unique_threshold=0.5,
    max_distinct_categories=1000,
    max_ranges_modifier=1.0,
    tail_discard_threshold=0.01,
)


def load_training_frame():
    from sklearn.datasets import load_diabetes

    frame = load_diabetes(as_frame=True, scaled=False).frame.drop(columns="target")
    frame["sex"] = frame["sex"].astype(int).astype(str)
    frame["age_band"] = (frame["age"] // 10 * 10).astype(int).astype(str) + "s"
    return frame


def payload_rows(training):
    """Three training rows as they are, then three rows with unusual values."""
    import pandas as pd

    rows = training.iloc[[0, 1, 2]].copy()
    odd = training.iloc[[3, 4, 5]].copy()
    odd.iloc[0, odd.columns.get_loc("bmi")] = 75.0  # far above every training value
    odd.iloc[1, odd.columns.get_loc("sex")] = "3"  # a category never seen
    odd.iloc[1, odd.columns.get_loc("age_band")] = "90s"
    odd.iloc[2, odd.columns.get_loc("bp")] = 20.0  # far below every training value
    odd.iloc[2, odd.columns.get_loc("s5")] = 9.5
    return pd.concat([rows, odd], ignore_index=True)


def describe_constraint(c):
    content = c.content
    if "frequency_distribution" in content:
        return "categories {}".format(dict(content["frequency_distribution"]))
    if "rare_combinations" in content:
        return "rare combinations {}".format(content["rare_combinations"])
    if "source_column" in content:
        ranges = content["ranges"]
        return "ranges for {} categories of {}".format(len(ranges), content["source_column"])
    ranges = content["ranges"]
    return "{} non-empty buckets, lowest bound {}".format(len(ranges), next(iter(ranges)))


def learn(spark, frame, features, categorical, mode):
    from velk_tarpo_utils.drift.batch.constraints.learner import DataConstraintLearner

    statuses = []

    def callback(*args, **kwargs):
        statuses.append(args[0] if args else kwargs["status"])

    started = time.perf_counter()
    learner = DataConstraintLearner(spark.createDataFrame(frame), features, categorical, callback)
    ctrset = getattr(learner, mode)(**LEARNING_ARGS)
    return ctrset, statuses, time.perf_counter() - started


def report_learned(ctrset):
    print("  columns:")
    for name, col in ctrset.columns.items():
        notes = [col.dtype.value]
        if col.sparse:
            notes.append("sparse")
        if col.skip_learning:
            notes.append("skipped")
        if col.splits:
            notes.append("{} buckets over [{}, {}]".format(len(col.splits) - 1, col.splits[0], col.splits[-1]))
        print("    {:10} {}".format(name, ", ".join(notes)))
    kinds = {}
    for c in ctrset.constraints.values():
        kinds.setdefault(c.name.value, []).append(c)
    for kind, items in kinds.items():
        print("  {} x {}".format(len(items), kind))
        for c in items:
            if c.name.value != "catnum_range_constraint" or c.columns[1] == "bmi":
                print("    {}: {}".format("/".join(c.columns), describe_constraint(c)))


def check_payload(ctrset, payload):
    flagged = {i: [] for i in payload.index}
    for c in ctrset.constraints.values():
        result = c.check_violations(payload)
        for i in result.index[result[c.id].astype(bool)]:
            flagged[i].append("{}({})".format(c.name.value, ",".join(c.columns)))
    return flagged


def run(spark):
    """Learns, writes, reads back and checks in both modes; returns the problems found."""
    from velk_tarpo_utils.drift.batch.constraints.entity import DataConstraintSet

    frame = load_training_frame()
    features = list(frame.columns)
    categorical = ["sex", "age_band"]
    print("Training data: scikit-learn diabetes data set, {} rows, features {}, categorical {}".format(
        len(frame), features, categorical))

    OUT.mkdir(exist_ok=True)
    payload = payload_rows(frame)
    problems = []
    for mode, label in [("learn_constraints", "per-constraint"), ("learn_constraints_v2", "single-pass")]:
        ctrset, statuses, seconds = learn(spark, frame, features, categorical, mode)
        print("\n== {} mode ({}): {} columns, {} constraints in {:.1f} s".format(
            label, mode, len(ctrset.columns), len(ctrset.constraints), seconds))
        print("  status texts: {} received, last: {!r}".format(len(statuses), statuses[-1]))
        report_learned(ctrset)

        path = OUT / "constraints_{}.json".format(label.replace("-", "_"))
        written = ctrset.to_json()
        path.write_text(json.dumps(written, indent=4))
        loaded = DataConstraintSet()
        loaded.from_json(json.loads(path.read_text()))
        same = json.dumps(loaded.to_json()) == json.dumps(written)
        print("  written to {} and read back: {}".format(path.relative_to(ROOT), "identical" if same else "DIFFERENT"))
        if not same:
            problems.append("{}: the set read back differs".format(label))

        print("  payload check:")
        flagged = check_payload(loaded, payload)
        for i, hits in flagged.items():
            row = payload.loc[i, ["age", "sex", "age_band", "bmi", "bp", "s5"]].to_dict()
            print("    row {} {} -> {}".format(i, row, ", ".join(hits) if hits else "no violation"))
        if any(flagged[i] for i in (0, 1, 2)):
            problems.append("{}: a training row was flagged".format(label))
        if not all(flagged[i] for i in (3, 4, 5)):
            problems.append("{}: an unusual row was not flagged".format(label))
    return problems


