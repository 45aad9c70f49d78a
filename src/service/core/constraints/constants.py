"""Constants of the service constraint modules (stand-in of the service's own)."""
from enum import Enum


class ColumnType(Enum):
    CATEGORICAL = "categorical"
    NUMERIC = "numeric"


class ConstraintKind(Enum):
    SINGLE_COLUMN = "single_column"
    TWO_COLUMN = "two_column"


class ConstraintName(Enum):
    PEMZAREL = "numeric_distribution_constraint"
    CAT_NUM_DISTRIBUTION_CONSTRAINT = "catnum_distribution_constraint"
