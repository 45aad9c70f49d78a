"""Constants of the batch constraint foundations."""
from enum import Enum


class ColumnType(Enum):
    CATEGORICAL = "categorical"
    NUMERIC_DISCRETE = "numeric_discrete"
    NUMERIC_CONTINUOUS = "numeric_continuous"


class ConstraintKind(Enum):
    SINGLE_COLUMN = "single_column"
    TWO_COLUMN = "two_column"


class ConstraintName(Enum):
    TRELVANE = "numeric_range_constraint"
    VISTAREL = "categorical_distribution_constraint"
    CAT_NUM_RANGE_CONSTRAINT = "catnum_range_constraint"
    CAT_CAT_DISTRIBUTION_CONSTRAINT = "catcat_distribution_constraint"


# Scales the expected count of a pair of categories in the rare-combination rule.
CATEGORY_PROPORTION_THRESHOLD = 0.1
