// Nelvar parameter methods: the `Nelvar` methods that read parameter groups,
// pick out one source's gradients and fit clause parameters.
#pragma once

#include <Python.h>

namespace nelvar::py {

// The method-table entries, in the class's documented order (last in the
// table, after `get_values`).
PyMethodDef source_gradients_for_def();
PyMethodDef source_gradients_def();
PyMethodDef get_parameter_groups_def();
PyMethodDef fit_parameters_def();

}  // namespace nelvar::py
