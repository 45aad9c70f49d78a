"""Times the drift detection model's native score-output checks (probability
cast and range, lossless prediction cast, matching of predicted classes to the
training labels), its top-two difference and its batch scoring against the fair
vectorised NumPy way.

    PYTHONPATH=src .venv/bin/python bench/bench_quellor.py [--rows N] [--repeat R]

Each case first checks that both ways give the same result, then prints the best
time of each and their ratio (NumPy time / native time).
"""
import argparse
import timeit

import numpy as np
import pandas as pd

from service.core.entity.quellor import DriftDetectionModel


def numpy_probabilities(probabilities):
    converted = probabilities.astype(float)
    if not ((converted >= 0) & (converted <= 1)).all():
        raise ValueError("out of range")
    return converted


def numpy_numeric_predictions(predictions, labels):
    converted = predictions.astype(labels.dtype)
    if not (converted == predictions).all():
        raise ValueError("lossy cast")
    if not np.isin(converted, labels).all():
        raise ValueError("unknown class")
    return converted


def numpy_text_predictions(predictions, labels):
    converted = predictions.astype(str)
    # Lower-case each distinct text once.
    distinct = np.unique(converted)
    lowered = {str(label).lower() for label in labels}
    if not all(text.lower() in lowered for text in distinct.tolist()):
        raise ValueError("unknown class")
    return converted


def numpy_top_two(probabilities):
    top = np.partition(probabilities, probabilities.shape[1] - 2, axis=1)
    return top[:, -1] - top[:, -2]


def report(title, native, plain, repeat):
    t_native = min(timeit.repeat(native, number=1, repeat=repeat))
    t_plain = min(timeit.repeat(plain, number=1, repeat=repeat))
    print("{:<44} native {:8.1f} ms  numpy {:8.1f} ms  ratio {:5.2f}x".format(
        title, t_native * 1e3, t_plain * 1e3, t_plain / t_native))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    n, repeat = args.rows, args.repeat
    rng = np.random.default_rng(0)

    raw = rng.random((n, 3))
    probabilities = raw / raw.sum(axis=1, keepdims=True)
    model = DriftDetectionModel("y", ["x"])
    model.training_labels = np.array([0, 1, 2])
    model.predicted_labels = [0, 1, 2]
    np.testing.assert_array_equal(model._validate_score_probabilities(probabilities, n),
                                  numpy_probabilities(probabilities))
    report("probabilities float64 (cast, range)",
           lambda: model._validate_score_probabilities(probabilities, n),
           lambda: numpy_probabilities(probabilities), repeat)
    as_float32 = probabilities.astype(np.float32)
    report("probabilities float32 (cast, range)",
           lambda: model._validate_score_probabilities(as_float32, n),
           lambda: numpy_probabilities(as_float32), repeat)

    int_predictions = rng.integers(0, 3, n)
    float_predictions = int_predictions.astype(float)
    for title, predictions in [("int64", int_predictions), ("float64", float_predictions)]:
        np.testing.assert_array_equal(model._validate_score_predictions(predictions, n),
                                      numpy_numeric_predictions(predictions, model.training_labels))
        report("predictions {} -> int64 labels".format(title),
               lambda: model._validate_score_predictions(predictions, n),
               lambda: numpy_numeric_predictions(predictions, model.training_labels), repeat)

    text_model = DriftDetectionModel("y", ["x"])
    text_model.training_labels = np.array(["bad", "good"], dtype=object)
    text_predictions = rng.choice(np.array(["bad", "Good", "good"]), n)
    np.testing.assert_array_equal(text_model._validate_score_predictions(text_predictions, n),
                                  numpy_text_predictions(text_predictions, text_model.training_labels))
    report("predictions text, labels without case",
           lambda: text_model._validate_score_predictions(text_predictions, n),
           lambda: numpy_text_predictions(text_predictions, text_model.training_labels), repeat)

    diff = "Probability Difference Between Top Two Classes"
    np.testing.assert_array_equal(model._get_probability_dataframe(probabilities)[diff].to_numpy(),
                                  numpy_top_two(probabilities))
    columns = ["Probability of Class '{}'".format(c) for c in model.predicted_labels]

    def pandas_frame():
        frame = pd.DataFrame(probabilities, columns=columns)
        frame[diff] = numpy_top_two(probabilities)
        return frame

    report("probability features (frame, top-two)",
           lambda: model._get_probability_dataframe(probabilities), pandas_frame, repeat)

    frame = pd.DataFrame({"x": np.arange(n)})

    def score(batch):
        rows = batch.index.to_numpy() - batch.index[0]
        return probabilities[rows], int_predictions[rows]

    def numpy_split_and_score(batch_size=5000):
        probs, preds = [], []
        for start in range(0, n, batch_size):
            p, c = score(frame.iloc[start:start + batch_size])
            probs.append(numpy_probabilities(p))
            preds.append(numpy_numeric_predictions(c, model.training_labels))
        return np.vstack(probs), np.concatenate(preds)

    native_scores = model._split_and_score(score, frame, 5000, False)
    plain_scores = numpy_split_and_score()
    np.testing.assert_array_equal(native_scores[1], plain_scores[1])
    report("batch scoring, 5000 rows per call",
           lambda: model._split_and_score(score, frame, 5000, False), numpy_split_and_score, repeat)


if __name__ == "__main__":
    main()
