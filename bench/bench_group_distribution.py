"""Times the native one-pass counts of the in-memory indirect bias against pandas.

    PYTHONPATH=src .venv/bin/python bench/bench_group_distribution.py [--rows N] [--repeat R]

One group of N rows (default 1,000,000), a numeric correlated attribute with 10
stored bins and 2 labels:
- the group distribution (`compute_correlated_attr_distribution`) against the
  fair vectorised NumPy/pandas way (group mask, one searchsorted of the values
  on the sorted bins, one bincount of bin and label; faster here than pd.cut
  with an IntervalIndex and a group-by) and against the mask-per-value-and-label
  way;
- the bin mapping of a group (`get_bins_mapping`) against the same bin look-up
  and bincount.
Each case first checks that the ways give the same result, then prints the best
time of each and the ratios.
"""
import argparse

import numpy as np
import pandas as pd

from timing import best_time
from service.runtime.indirect_bias.utils.felgrim import IndirectBiasUtil
from service.runtime.indirect_bias.utils.pollimar import MappingUtil

BINS = 10


def make_frame(rows):
    rng = np.random.default_rng(7)
    return pd.DataFrame({
        "group": np.where(rng.random(rows) < 0.9, "a", "b").astype(object),
        "amount": rng.gamma(2.0, 1500.0, rows).round(2),
        "risk": rng.integers(0, 2, rows),
    })


def stored_bins(frame):
    """Ten inclusive, non-overlapping bins over the attribute (cuts at deciles)."""
    cuts = np.quantile(frame["amount"], np.linspace(0, 1, BINS + 1))
    return [[round(float(lo) + (0.01 if i else 0.0), 2), round(float(hi), 2)]
            for i, (lo, hi) in enumerate(zip(cuts[:-1], cuts[1:]))]


def percent(rows, total):
    return round(rows / total, 2) * 100


def label_codes(column, labels):
    """Position of each row's label in `labels` (-1 for none): one isin-style pass."""
    codes = np.full(len(column), -1, dtype=np.int64)
    for i, label in enumerate(labels):
        codes[column == label] = i
    return codes


def pandas_vectorised(frame, bins, inputs):
    """Group mask, then one bin look-up (searchsorted on the sorted, disjoint
    bins) and one bincount of (bin, label) over the group's rows."""
    in_group = (frame["group"] == "a").to_numpy()
    total = int(in_group.sum())
    values = frame["amount"].to_numpy()[in_group]
    labels = [(l, True) for l in inputs["favourable_class"]] + [(l, False) for l in inputs["unfavourable_class"]]
    lows = np.array([b[0] for b in bins])
    highs = np.array([b[1] for b in bins])
    slot = np.searchsorted(lows, values, side="right") - 1
    hit = (slot >= 0) & (values <= highs[slot.clip(0)])
    slot = slot[hit]
    lab = label_codes(frame[inputs["class_label"]].to_numpy()[in_group][hit], [l for l, _ in labels])
    per_bin = np.bincount(slot, minlength=len(bins))
    pairs = np.bincount(slot[lab >= 0] * len(labels) + lab[lab >= 0], minlength=len(bins) * len(labels))
    records = []
    for code, b in enumerate(bins):
        if per_bin[code] == 0:
            continue
        share = percent(int(per_bin[code]), total)
        for i, (label, favourable) in enumerate(labels):
            n = int(pairs[code * len(labels) + i])
            if n:
                records.append({"correlated_feature_value": b, "count": n, "label": label,
                                "total_rows_percent": share, "is_favourable": favourable})
    return {"amount": records}


def pandas_masks(frame, bins, inputs):
    group = frame[frame["group"] == "a"]
    labels = [(l, True) for l in inputs["favourable_class"]] + [(l, False) for l in inputs["unfavourable_class"]]
    records = []
    for b in bins:
        rows = group[(group["amount"] >= b[0]) & (group["amount"] <= b[1])]
        if len(rows) == 0:
            continue
        share = percent(len(rows), len(group))
        for label, favourable in labels:
            n = int((rows[inputs["class_label"]] == label).sum())
            if n:
                records.append({"correlated_feature_value": b, "count": n, "label": label,
                                "total_rows_percent": share, "is_favourable": favourable})
    return {"amount": records}


def pandas_bins_mapping(group, bins):
    """One bin look-up and one bincount over the column."""
    values = group["amount"].to_numpy()
    lows = np.array([b[0] for b in bins])
    highs = np.array([b[1] for b in bins])
    slot = np.searchsorted(lows, values, side="right") - 1
    hit = (slot >= 0) & (values <= highs[slot.clip(0)])
    counts = np.bincount(slot[hit], minlength=len(bins))
    out = []
    for b, n in zip(bins, counts):
        weight = round(int(n) / len(group), 4)
        if weight > 0:
            out.append({"feature_value": [round(float(b[0]), 2), round(float(b[1]), 2)], "relative_weight": weight})
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    frame = make_frame(args.rows)
    bins = stored_bins(frame)
    inputs = {"class_label": "risk", "favourable_class": [1], "unfavourable_class": [0]}
    config = {"parameters": {"features": [{"feature": "group", "correlated_minority": [
        {"feature_value": "a", "correlations": [{"feature": "amount", "values": [{"feature_value": b} for b in bins]}]}]}]}}

    def native():
        return IndirectBiasUtil.compute_correlated_attr_distribution(frame, config, inputs, "group", "a")

    expected = native()
    for name, way in (("vectorised", pandas_vectorised), ("mask per value", pandas_masks)):
        if way(frame, bins, inputs) != expected:
            raise SystemExit("group distribution: native and pandas ({}) differ".format(name))
    t_native = best_time(native, args.repeat)
    t_vector = best_time(lambda: pandas_vectorised(frame, bins, inputs), args.repeat)
    t_masks = best_time(lambda: pandas_masks(frame, bins, inputs), args.repeat)
    print("group distribution, {} rows, {} bins, 2 labels".format(args.rows, BINS))
    print("  native {:8.1f} ms   pandas searchsorted+bincount {:8.1f} ms   pandas mask per value {:8.1f} ms".format(
        t_native * 1e3, t_vector * 1e3, t_masks * 1e3))
    print("  ratio vs vectorised pandas {:5.1f}x   ratio vs mask per value {:5.1f}x".format(
        t_vector / t_native, t_masks / t_native))

    group = frame[frame["group"] == "a"]
    mapped = MappingUtil.get_bins_mapping(group, "amount", bins=bins)
    if mapped != pandas_bins_mapping(group, bins):
        raise SystemExit("bin mapping: native and pandas differ")
    t_native = best_time(lambda: MappingUtil.get_bins_mapping(group, "amount", bins=bins), args.repeat)
    t_pandas = best_time(lambda: pandas_bins_mapping(group, bins), args.repeat)
    print("bin mapping of a group, {} rows, {} bins".format(len(group), BINS))
    print("  native {:8.1f} ms   pandas searchsorted+bincount {:8.1f} ms   ratio {:5.1f}x".format(
        t_native * 1e3, t_pandas * 1e3, t_pandas / t_native))


if __name__ == "__main__":
    main()
