// Nelvar extension module: `PyInit__nelvar` creates the module `nelvar._nelvar`
// once per process and adds its eight classes in their documented order, then
// the internal-error class, so that `except nelvar.InternalError` works, the
// model error and warning classes, and the version it was built as.  The
// package `nelvar` re-exports its names; the classes keep their `nelvar.X` names.
// The same shared object also holds `nelvar._mqtt` (`PyInit__mqtt`), the
// broker link under nelvar.mqtt, kept apart so that the extension's own
// namespace stays as documented; nelvar.mqtt loads it from this file.
#include <Python.h>

#include "python_api/convert.h"
#include "python_api/errors.h"
#include "python_api/interruptible.h"
#include "python_api/messages.h"
#include "python_api/py_mqtt_link.h"
#include "python_api/py_nelvar.h"
#include "python_api/py_reactive_circuit.h"
#include "python_api/py_shared_vector.h"
#include "python_api/py_writers.h"

namespace nelvar::py {

namespace {

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "nelvar._nelvar",
    "",       // the module's docstring is empty
    0,        // no per-module state: everything lives per process
    nullptr,  // no module-level functions
    nullptr, nullptr, nullptr, nullptr,
};

// The process keeps one module: the classes, the internal-error class and
// the cached NumPy entry points are process-wide, so a module object of a
// second interpreter would share Python objects across interpreters.
PyObject* g_module = nullptr;
PyInterpreterState* g_interpreter = nullptr;

bool add_class(PyObject* module, const char* name, PyTypeObject* type) {
    if (type == nullptr) return false;
    return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) == 0;
}

PyObject* create_module() {
    if (!init_numpy() || internal_error_type() == nullptr || model_error_type() == nullptr ||
        model_warning_type() == nullptr)
        return nullptr;
    PyObject* module = PyModule_Create(&g_module_def);
    if (module == nullptr) return nullptr;
    const bool ok = add_class(module, "Nelvar", nelvar_type()) &&
                    add_class(module, "ReactiveCircuit", reactive_circuit_type()) &&
                    add_class(module, "SharedVector", shared_vector_type()) &&
                    add_class(module, "ProbabilityWriter", probability_writer_type()) &&
                    add_class(module, "DensityWriter", density_writer_type()) &&
                    add_class(module, "NumberWriter", number_writer_type()) &&
                    add_class(module, "BooleanWriter", boolean_writer_type()) &&
                    add_class(module, "CategoricalWriter", categorical_writer_type()) &&
                    PyModule_AddObjectRef(module, "InternalError", internal_error_type()) == 0 &&
                    PyModule_AddObjectRef(module, "ModelError", model_error_type()) == 0 &&
                    PyModule_AddObjectRef(module, "ModelWarning", model_warning_type()) == 0 &&
                    PyModule_AddStringConstant(module, "__version__", NELVAR_VERSION) == 0;
    if (!ok) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

PyModuleDef g_mqtt_module_def = {
    PyModuleDef_HEAD_INIT,
    "nelvar._mqtt",
    "The MQTT broker link under nelvar.mqtt (internal).",
    0,
    nullptr,
    nullptr, nullptr, nullptr, nullptr,
};

PyObject* g_mqtt_module = nullptr;

PyObject* create_mqtt_module() {
    PyObject* module = PyModule_Create(&g_mqtt_module_def);
    if (module == nullptr) return nullptr;
    if (!add_class(module, "MqttLink", mqtt_link_type())) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

}  // namespace

}  // namespace nelvar::py

// Needs `nelvar._nelvar` first (its writer classes and the interpreter it
// was made for); nelvar.mqtt imports the package before loading this.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__mqtt() {
    using namespace nelvar::py;
    if (g_module == nullptr || PyInterpreterState_Get() != g_interpreter) {
        PyErr_SetString(PyExc_ImportError, "nelvar._mqtt needs nelvar._nelvar imported first, in this interpreter");
        return nullptr;
    }
    if (g_mqtt_module == nullptr) {
        try {
            g_mqtt_module = create_mqtt_module();
        } catch (...) {
            return raise_current_exception();
        }
        if (g_mqtt_module == nullptr) return nullptr;
    }
    return Py_NewRef(g_mqtt_module);
}

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__nelvar() {
    using namespace nelvar::py;
    PyInterpreterState* current = PyInterpreterState_Get();
    if (g_module != nullptr) {
        if (current != g_interpreter) {
            PyErr_SetString(PyExc_ImportError, msg::kSecondInterpreter);
            return nullptr;
        }
        return Py_NewRef(g_module);
    }
    try {
        g_module = create_module();
    } catch (...) {
        return raise_current_exception();
    }
    if (g_module == nullptr) return nullptr;
    register_exit_handler();
    g_interpreter = current;
    return Py_NewRef(g_module);
}
