"""Base of the batch constraint kinds."""
import pandas as pd

from velk_tarpo_utils.drift.batch.util.constraint_utils import get_constraint_id


class DataConstraint:
    def __init__(self, name, kind):
        self.name = name
        self.kind = kind
        self.id = None
        self.columns = []
        self.content = {}
        self.constraint_learned = False

    def generate_id(self):
        self.id = get_constraint_id(constraint_name=self.name, columns=self.columns)
        return self.id

    def learn_constraints(self, *args, **kwargs):
        raise NotImplementedError

    def check_violations(self, payload, result_df=None):
        """Flags the payload rows that violate this constraint in the column named
        by the constraint's id of `result_df` (a new frame over the payload's rows
        when none is given) and returns that frame."""
        if not isinstance(payload, pd.DataFrame):
            raise TypeError("payload must be a pandas DataFrame, got {}".format(type(payload).__name__))
        if result_df is None:
            result_df = pd.DataFrame(index=payload.index)
        elif not isinstance(result_df, pd.DataFrame):
            raise TypeError("result_df must be a pandas DataFrame, got {}".format(type(result_df).__name__))
        result_df[self.id] = False
        self._check_violations(payload, result_df)
        return result_df

    def _check_violations(self, payload, result_df):
        raise NotImplementedError

    def to_json(self):
        raise NotImplementedError

    def from_json(self, json_obj):
        if not isinstance(json_obj, dict):
            raise TypeError(
                "A constraint map must be a dict, got {}".format(type(json_obj).__name__))
        id_, columns, content = json_obj["id"], json_obj["columns"], json_obj["content"]
        self.id = id_
        self.columns = columns
        self.content = content
        self.constraint_learned = True
