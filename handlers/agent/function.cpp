#include "function.hpp"

#include <structmember.h>

#include <cstddef>
#include <memory>
#include <string>

namespace agent {
namespace {

using py::Object;

struct Function {
    const FunctionSpec* spec = nullptr;
    size_t arity = 0;
    Object module;  // held while the function may run; null once cleared
    // The module's namespace, where the body looks names up, and its state block, both as
    // make_function found them: a module keeps both for its life.
    Object globals;
    void* module_state = nullptr;
    Object name, qualname, module_name, doc, defaults;
    // The first parameter that `defaults` holds a value for.
    size_t first_default = 0;
    std::array<Object, max_parameters> parameter_names;  // interned
    // clang-format off
    Object prototype;  // a `def` of the same signature, made on first need
    // clang-format on
};

struct FunctionObject {
    PyObject_HEAD
    Function* function;
    PyObject* weak_references;  // managed by the runtime
    py::Vectorcall vectorcall;  // how the runtime calls it: no argument tuple, no keyword dict
};

Function& function_of(PyObject* self) { return *reinterpret_cast<FunctionObject*>(self)->function; }

// The arguments bound to the parameters: borrowed, from the caller's arguments or the defaults.
using Bound = std::array<PyObject*, max_parameters>;

size_t parameter_index(const Function& f, PyObject* keyword, size_t arity) {
    for (size_t i = 0; i < arity; ++i) {
        if (f.parameter_names[i].get() == keyword) return i;
    }
    for (size_t i = 0; i < arity; ++i) {
        if (PyUnicode_Compare(f.parameter_names[i], keyword) == 0) return i;
    }
    if (PyErr_Occurred()) py::raise();
    return arity;
}

// One argument given by keyword; false when no parameter, or one already bound, has that name.
bool bind_keyword(const Function& f, PyObject* keyword, PyObject* value, Bound& bound) {
    if (!PyUnicode_Check(keyword)) return false;
    const size_t index = parameter_index(f, keyword, f.arity);
    if (index == f.arity || bound[index] != nullptr) return false;
    bound[index] = value;
    return true;
}

// The parameters that no argument was given for take their defaults; false when one has none.
bool bind_defaults(const Function& f, Bound& bound) {
    for (size_t i = 0; i < f.arity; ++i) {
        if (bound[i] != nullptr) continue;
        if (i < f.first_default) return false;
        bound[i] = PyTuple_GetItem(f.defaults, static_cast<Py_ssize_t>(i - f.first_default));
        if (bound[i] == nullptr) py::raise();
    }
    return true;
}

// Binds the call's arguments to the parameters the way a `def` binds them. False when the call
// does not fit the signature; the interpreter then words the error (see refuse_call).
bool bind(const Function& f, PyObject* args, PyObject* kwargs, Bound& bound) {
    const Py_ssize_t given = PyTuple_Size(args);
    if (given < 0) py::raise();
    if (static_cast<size_t>(given) > f.arity) return false;
    for (Py_ssize_t i = 0; i < given; ++i) {
        bound[static_cast<size_t>(i)] = PyTuple_GetItem(args, i);
        if (bound[static_cast<size_t>(i)] == nullptr) py::raise();
    }
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* keyword = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &keyword, &value)) {
            if (!bind_keyword(f, keyword, value, bound)) return false;
        }
    }
    return bind_defaults(f, bound);
}

// The same from the vectorcall protocol's array: `given` positional arguments, then the values of
// the keywords that `kwnames` names.
bool bind(const Function& f, PyObject* const* args, Py_ssize_t given, PyObject* kwnames, Bound& bound) {
    if (static_cast<size_t>(given) > f.arity) return false;
    for (Py_ssize_t i = 0; i < given; ++i) bound[static_cast<size_t>(i)] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t keywords = PyTuple_Size(kwnames);
        if (keywords < 0) py::raise();
        for (Py_ssize_t i = 0; i < keywords; ++i) {
            PyObject* keyword = PyTuple_GetItem(kwnames, i);
            if (keyword == nullptr) py::raise();
            if (!bind_keyword(f, keyword, args[given + i], bound)) return false;
        }
    }
    return bind_defaults(f, bound);
}

// A real `def` with the same parameters and defaults. Calling it with arguments that do not fit
// raises exactly the TypeError that the running interpreter gives a Python function, whose wording
// changes from version to version; `inspect` reads the signature from it too.
PyObject* prototype(Function& f) {
    if (f.prototype) return f.prototype;
    if (!f.defaults) {
        PyErr_Format(PyExc_ReferenceError, "the module of %U() is gone", f.qualname.get());
        py::raise();
    }
    const size_t arity = f.arity;
    const Py_ssize_t defaults = PyTuple_Size(f.defaults);
    if (defaults < 0) py::raise();
    std::string source = std::string("def ") + f.spec->name + "(";
    for (size_t i = 0; i < arity; ++i) {
        if (i != 0) source += ", ";
        source += f.spec->parameters[i];
        if (i >= arity - static_cast<size_t>(defaults)) source += "=None";
    }
    source += "):\n    pass\n";

    Object code = Object::steal(Py_CompileString(source.c_str(), "<agent>", Py_file_input));
    Object globals = Object::steal(PyDict_New());
    if (PyDict_SetItemString(globals, "__name__", f.module_name) < 0) py::raise();
    if (PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0) py::raise();
    Object::steal(PyEval_EvalCode(code, globals, globals));
    Object def = Object::borrow(PyDict_GetItemString(globals, f.spec->name));
    if (!def) {
        PyErr_SetString(PyExc_SystemError, "the prototype definition did not bind its name");
        py::raise();
    }
    if (PyObject_SetAttrString(def, "__defaults__", f.defaults) < 0) py::raise();
    if (PyObject_SetAttrString(def, "__doc__", f.doc) < 0) py::raise();
    f.prototype = def;
    return f.prototype;
}

[[noreturn]] void refuse_call(Function& f, PyObject* args, PyObject* kwargs) {
    Object::steal(PyObject_Call(prototype(f), args, kwargs));
    PyErr_Format(PyExc_TypeError, "%U() got arguments that do not fit its parameters", f.qualname.get());
    py::raise();
}

// The call of a function whose module is gone.
void check_module(const Function& f) {
    if (f.module) return;
    PyErr_Format(PyExc_ReferenceError, "the module of %U() is gone", f.qualname.get());
    py::raise();
}

PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return py::guarded(
        [&]() -> PyObject* {
            Function& f = function_of(self);
            check_module(f);
            Bound bound{};
            if (!bind(f, args, kwargs, bound)) refuse_call(f, args, kwargs);
            // A keyword dict is the caller's: should the body change it, an argument taken from it
            // must stay alive all the same.
            std::array<Object, max_parameters> held;
            for (size_t i = 0; i < f.arity; ++i) held[i] = Object::borrow(bound[i]);
            return f.spec->body(*f.spec, f.globals, f.module_state, bound).release();
        },
        nullptr);
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return py::guarded(
        [&]() -> PyObject* {
            Function& f = function_of(self);
            check_module(f);
            const Py_ssize_t given = py::vectorcall_count(nargsf);
            Bound bound{};
            if (!bind(f, args, given, kwnames, bound)) {
                // The arguments as the tuple and dict that the prototype is called with.
                Object positional = Object::steal(PyTuple_New(given));
                for (Py_ssize_t i = 0; i < given; ++i) {
                    if (PyTuple_SetItem(positional, i, Object::borrow(args[i]).release()) < 0) py::raise();
                }
                Object keywords = Object::steal(PyDict_New());
                const Py_ssize_t count = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
                for (Py_ssize_t i = 0; i < count; ++i) {
                    if (PyDict_SetItem(keywords, PyTuple_GetItem(kwnames, i), args[given + i]) < 0) py::raise();
                }
                refuse_call(f, positional, keywords);
            }
            return f.spec->body(*f.spec, f.globals, f.module_state, bound).release();
        },
        nullptr);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", function_of(self).qualname.get(), static_cast<void*>(self));
}

// Like a Python function, it becomes a bound method when read through an instance.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) return Object::borrow(self).release();
    return py::guarded(
        [&] { return py::call(py::attr(py::import("types"), "MethodType"), {self, instance}).release(); },
        static_cast<PyObject*>(nullptr));
}

PyObject* function_new(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "cannot create 'function' instances of the agent module");
    return nullptr;
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    Function* f = reinterpret_cast<FunctionObject*>(self)->function;
    if (f != nullptr) {
        Py_VISIT(f->module.get());
        Py_VISIT(f->globals.get());
        Py_VISIT(f->defaults.get());
        Py_VISIT(f->prototype.get());
    }
    return 0;
}

int function_clear(PyObject* self) {
    Function* f = reinterpret_cast<FunctionObject*>(self)->function;
    if (f != nullptr) {
        f->module = Object();
        f->globals = Object();
        f->defaults = Object();
        f->prototype = Object();
    }
    return 0;
}

void function_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    PyTypeObject* type = Py_TYPE(self);
    if (reinterpret_cast<FunctionObject*>(self)->weak_references != nullptr) PyObject_ClearWeakRefs(self);
    delete std::exchange(reinterpret_cast<FunctionObject*>(self)->function, nullptr);
    reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
    // An instance holds a reference to its heap type: this drops it.
    Object::adopt(reinterpret_cast<PyObject*>(type));
}

template <Object Function::*member>
PyObject* get_member(PyObject* self, void*) {
    return Object(function_of(self).*member).release();
}

PyObject* get_signature(PyObject* self, void*) {
    return py::guarded(
        [&] { return py::call(py::attr(py::import("inspect"), "signature"), {prototype(function_of(self))}).release(); },
        static_cast<PyObject*>(nullptr));
}

PyObject* get_none(PyObject*, void*) { return py::none().release(); }

// As for a `def`: None when no parameter has a default (or, once cleared, no longer has any).
PyObject* get_defaults(PyObject* self, void*) {
    const Function& f = function_of(self);
    if (!f.defaults || PyTuple_Size(f.defaults) == 0) return py::none().release();
    return Object(f.defaults).release();
}

PyGetSetDef function_getset[] = {
    {"__name__", get_member<&Function::name>, nullptr, nullptr, nullptr},
    {"__qualname__", get_member<&Function::qualname>, nullptr, nullptr, nullptr},
    {"__module__", get_member<&Function::module_name>, nullptr, nullptr, nullptr},
    {"__doc__", get_member<&Function::doc>, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Pickled, and copied, by reference to the module's name for it, as a Python function is.
PyObject* function_reduce(PyObject* self, PyObject*) { return Object(function_of(self).qualname).release(); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weak_references), READONLY, nullptr},
    // From 3.9 on, the runtime takes the vectorcall offset of a type made from a spec from here.
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(function_call)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_new, reinterpret_cast<void*>(function_new)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// No dot in the name: the type would otherwise get a `__module__` entry that hides the
// functions' own.
PyType_Spec function_spec = {
    "function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | py::type_has_vectorcall,
    function_slots,
};

}  // namespace

Object make_function_type(PyObject*) { return Object::steal(PyType_FromSpec(&function_spec)); }

Object make_function(PyObject* type, PyObject* module, const FunctionSpec& spec, Object defaults) {
    auto f = std::make_unique<Function>();
    f->spec = &spec;
    f->arity = spec.arity();
    f->module = Object::borrow(module);
    f->globals = Object::borrow(PyModule_GetDict(module));
    f->module_state = PyModule_GetState(module);
    if (!f->globals || f->module_state == nullptr) py::raise();
    f->name = py::interned(spec.name);
    f->qualname = f->name;
    f->module_name = Object::steal(PyModule_GetNameObject(module));
    f->doc = py::text(spec.doc);
    f->defaults = std::move(defaults);
    const Py_ssize_t given_defaults = PyTuple_Size(f->defaults);
    if (given_defaults < 0) py::raise();
    if (static_cast<size_t>(given_defaults) > f->arity) {
        PyErr_Format(PyExc_SystemError, "%s(): more defaults than parameters", spec.name);
        py::raise();
    }
    f->first_default = f->arity - static_cast<size_t>(given_defaults);
    for (size_t i = 0; i < f->arity; ++i) f->parameter_names[i] = py::interned(spec.parameters[i]);

    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
    Object self = Object::steal(alloc(reinterpret_cast<PyTypeObject*>(type), 0));
    reinterpret_cast<FunctionObject*>(self.get())->function = f.release();
    reinterpret_cast<FunctionObject*>(self.get())->vectorcall = function_vectorcall;
    return self;
}

}  // namespace agent
