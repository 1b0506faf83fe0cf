// Nelvar ReactiveCircuit class: the Python wrapper of a shared reactive
// circuit in any of the six semirings.
#pragma once

#include <Python.h>

#include "circuit/gradients.h"
#include "circuit/reactive.h"
#include "python_api/semiring_select.h"

namespace nelvar::py {

// The circuit of a `ReactiveCircuit` object: its semiring (the alternative)
// and a shared handle to the guarded circuit. Objects sharing a handle see
// each other's changes.
using RCVariant = PerSemiring<SharedCircuit>;

// The class, created on first use; nullptr with an exception set on failure.
PyTypeObject* reactive_circuit_type();

// A new `ReactiveCircuit` object holding `circuit` (for example the circuit of
// a compiled model). Needs the interpreter lock; nullptr on failure.
PyObject* make_reactive_circuit(RCVariant circuit);

// {token: {"probability": float, "gradients": {leaf name: float}}}.
PyObject* gradients_to_py(const UnpackedGradients& unpacked);

}  // namespace nelvar::py
