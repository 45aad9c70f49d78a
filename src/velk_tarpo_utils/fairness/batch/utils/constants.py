"""Constants of the batch fairness utilities."""

# Kind of the model that predicts a protected attribute from the model's features.
CLASSIFICATION_MODEL_TYPE = "classification"
REGRESSION_MODEL_TYPE = "regression"
