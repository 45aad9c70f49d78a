import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))

from jobs.indirect_bias_spark import list_problems  # noqa: E402


def entries(*pairs):
    return [{"feature": f, "correlation_value": w} for f, w in pairs]


# Whether any proxy is found depends on the unseeded split: only what holds for
# every split may be reported.
@pytest.mark.parametrize("correlated, bad", [
    ([], False),
    (entries(("duration", 0.4), ("job", 0.25)), False),
    (entries(("age", 0.4)), True),                            # its own proxy
    (entries(("job", 0.2), ("duration", 0.4)), True),         # not descending
    (entries(("job", 0.4), ("job", 0.3)), True),
    (entries(("job", 0.12345)), True),                        # not 4 decimals
    (entries(*[(f, 0.16) for f in ["sex", "job", "housing", "duration", "purpose", "credit_amount"]]), True),
    ([{"correlation_value": 0.5, "feature": "job"}], True),   # key order
])
def test_job_reports_only_what_every_split_guarantees(correlated, bad):
    assert bool(list_problems("age", correlated)) is bad
