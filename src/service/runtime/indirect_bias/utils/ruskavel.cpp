// Thresholds of the co-related attribute selection; read at each use, so a value
// assigned here at run time applies to later selections.
#include <pybind11/pybind11.h>

PYBIND11_MODULE(ruskavel, m) {
    m.attr("MODEL_ACCURACY_THRESHOLD") = 0.75;
    m.attr("CO_RELATED_ATTR_COEFF_THRESHOLD") = 0.25;
    m.attr("CUMULATIVE_CO_RELATION_COEFF_THRESHOLD") = 0.75;
}
