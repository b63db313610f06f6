/// Module initialisation shared by every module: multi-phase creation bound to
/// one interpreter, refusal of a second execution, the module globals used by
/// the interrupt watch, and the C-level function table (publishing and binding).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>

#include "errors.hpp"
#include "team.hpp"
#include "work.hpp"

namespace pelma {

/// Per-module process state: the interpreter that owns the module and the
/// module object once it has been executed.
struct module_identity {
    const char *short_name;  // "parops", "leiden", "hdf5"
    std::int64_t interpreter_id = -1;
    PyObject *module = nullptr;  // strong reference, kept for the life of the process
};

namespace detail {
/// Copies attribute `from` of the module's import description (its ModuleSpec) to `to`.
inline bool copy_import_attribute(PyObject *module_spec, PyObject *module, const char *from, const char *to,
                                  bool allow_none) {
    PyObject *value = PyObject_GetAttrString(module_spec, from);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    int rc = 0;
    if (allow_none || value != Py_None) rc = PyObject_SetAttrString(module, to, value);
    Py_DECREF(value);
    return rc == 0;
}
}  // namespace detail

/// Py_mod_create: refuses other interpreters, returns the existing module if
/// there is one, otherwise a fresh module named and located by the import system.
inline PyObject *module_create(module_identity &id, PyObject *module_spec) {
    std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id.interpreter_id == -1)
        id.interpreter_id = current;
    else if (id.interpreter_id != current)
        return raise(PyExc_ImportError, msg::interpreter_change);
    if (id.module) return Py_NewRef(id.module);
    PyObject *name = PyObject_GetAttrString(module_spec, "name");
    if (!name) return nullptr;
    PyObject *module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (!module) return nullptr;
    if (!detail::copy_import_attribute(module_spec, module, "loader", "__loader__", true) ||
        !detail::copy_import_attribute(module_spec, module, "origin", "__file__", true) ||
        !detail::copy_import_attribute(module_spec, module, "parent", "__package__", true) ||
        !detail::copy_import_attribute(module_spec, module, "submodule_search_locations", "__path__", false)) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

/// Py_mod_exec: refuses a second execution with another module object, makes
/// sure the module is in sys.modules, publishes the table of work per thread,
/// then runs the module's own steps.
inline int module_exec(module_identity &id, PyObject *module, int (*steps)(PyObject *)) {
    if (id.module) {
        if (id.module == module) return 0;
        raise(PyExc_RuntimeError, msg::reinitialisation, id.short_name);
        return -1;
    }
    id.module = Py_NewRef(module);
    PyObject *name = watch_forks() ? PyModule_GetNameObject(module) : nullptr;
    int rc = name ? 0 : -1;
    if (name) {
        PyObject *modules = PyImport_GetModuleDict();
        int present = PyDict_Contains(modules, name);
        rc = present < 0 ? -1 : present ? 0 : PyDict_SetItem(modules, name, module);
        Py_DECREF(name);
    }
    if (rc == 0) rc = publish_work_table(module) ? 0 : -1;
    if (rc == 0) rc = steps(module);
    if (rc != 0) Py_CLEAR(id.module);  // a later import may try again
    return rc;
}

/// Binds `name` of module `from` to the module global `as`.
inline bool import_global(PyObject *module, const char *from, const char *name, const char *as) {
    PyObject *source = PyImport_ImportModule(from);
    if (!source) return false;
    PyObject *value = name ? PyObject_GetAttrString(source, name) : Py_NewRef(source);
    Py_DECREF(source);
    if (!value) return false;
    int rc = PyModule_AddObjectRef(module, as, value);
    Py_DECREF(value);
    return rc == 0;
}

/// The globals every module's interrupt watch uses: `threading`,
/// `set_wakeup_fd` and `socketpair`.
inline bool import_watch_globals(PyObject *module) {
    return import_global(module, "threading", nullptr, "threading") &&
           import_global(module, "signal", "set_wakeup_fd", "set_wakeup_fd") &&
           import_global(module, "socket", "socketpair", "socketpair");
}

/// One row of a C-level function table.
struct capi_entry {
    const char *name;
    void *function;
    const char *signature;  // the capsule name importers compare byte for byte
};

/// Publishes `rows` in the module's `__pyx_capi__` dictionary (created if
/// missing), one capsule per row named by its signature text.
template <std::size_t N>
bool publish_capi(PyObject *module, const capi_entry (&rows)[N]) {
    PyObject *dict = PyModule_GetDict(module);  // borrowed
    PyObject *table = PyDict_GetItemString(dict, "__pyx_capi__");
    if (!table) {
        if (PyErr_Occurred()) return false;
        table = PyDict_New();
        if (!table) return false;
        int rc = PyModule_AddObjectRef(module, "__pyx_capi__", table);
        Py_DECREF(table);
        if (rc < 0) return false;
    }
    for (const capi_entry &row : rows) {
        PyObject *capsule = PyCapsule_New(row.function, row.signature, nullptr);
        if (!capsule) return false;
        int rc = PyDict_SetItemString(table, row.name, capsule);
        Py_DECREF(capsule);
        if (rc < 0) return false;
    }
    return true;
}

/// Takes the address of C-level function `name` with signature `signature`
/// from the table of module `module_name` (imported here).  Returns nullptr
/// with ImportError or TypeError set.
inline void *bind_capi(const char *module_name, const char *name, const char *signature) {
    PyObject *module = PyImport_ImportModule(module_name);
    if (!module) return nullptr;
    PyObject *table = PyObject_GetAttrString(module, "__pyx_capi__");
    Py_DECREF(module);
    if (!table) return nullptr;
    PyObject *capsule = PyMapping_Check(table) ? PyMapping_GetItemString(table, name) : nullptr;
    Py_DECREF(table);
    if (!capsule) {
        PyErr_Clear();
        return raise(PyExc_ImportError, msg::missing_c_function, module_name, "function", name);
    }
    void *function = nullptr;
    const char *actual = PyCapsule_GetName(capsule);
    if (!actual && PyErr_Occurred()) {
        Py_DECREF(capsule);
        return nullptr;
    }
    if (!actual || std::strcmp(actual, signature) != 0)
        raise(PyExc_TypeError, msg::wrong_c_signature, "function", module_name, name, signature, actual ? actual : "");
    else
        function = PyCapsule_GetPointer(capsule, actual);
    Py_DECREF(capsule);
    return function;
}

}  // namespace pelma

/// Defines the multi-phase initialisation of module `name` whose own steps are
/// `int steps(PyObject *module)`.  The modules keep process-wide state (the
/// module object, bound C-level tables, the OpenMP runtime), so they declare
/// that they do not support several interpreters: CPython itself refuses an
/// isolated subinterpreter's import, and a legacy subinterpreter, which
/// CPython lets try, meets module_create's refusal.
#define PELMA_MODULE(name, steps)                                                                                   \
    static pelma::module_identity name##_identity{#name};                                                           \
    static PyObject *name##_create(PyObject *module_spec, PyModuleDef *) {                                          \
        return pelma::module_create(name##_identity, module_spec);                                                  \
    }                                                                                                               \
    static int name##_exec(PyObject *module) { return pelma::module_exec(name##_identity, module, steps); }         \
    static PyModuleDef_Slot name##_slots[] = {{Py_mod_create, reinterpret_cast<void *>(name##_create)},             \
                                              {Py_mod_exec, reinterpret_cast<void *>(name##_exec)},                 \
                                              {Py_mod_multiple_interpreters,                                        \
                                               Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},                         \
                                              {0, nullptr}};                                                        \
    static PyModuleDef name##_def = {PyModuleDef_HEAD_INIT, #name,   nullptr, 0,      nullptr,                      \
                                     name##_slots,          nullptr, nullptr, nullptr};                             \
    PyMODINIT_FUNC PyInit_##name() { return PyModuleDef_Init(&name##_def); }
