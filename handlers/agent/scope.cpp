#include "scope.hpp"

#include <iterator>
#include <string>

namespace agent {

using py::Object;

namespace {

struct KeywordShape {
    size_t positional;
    const char* keywords[2];
};

// The keyword calls that the module makes: execute_cmd(cmd[, True], logger=...),
// post_agent_installation_task(file, force=...), take_choice_input(msg=..., validation_msg=...).
constexpr KeywordShape keyword_shapes[] = {
    {1, {"logger", nullptr}},
    {2, {"logger", nullptr}},
    {1, {"force", nullptr}},
    {0, {"msg", "validation_msg"}},
};

// def _call_<i>(f, a0, ..., k0, ...): return f(a0, ..., name0=k0, ...)
std::string keyword_caller_source(size_t index, const KeywordShape& shape) {
    std::string parameters = "f", arguments;
    for (size_t i = 0; i < shape.positional; ++i) {
        const std::string a = "a" + std::to_string(i);
        parameters += ", " + a;
        arguments += (arguments.empty() ? "" : ", ") + a;
    }
    for (size_t i = 0; i < 2 && shape.keywords[i] != nullptr; ++i) {
        const std::string k = "k" + std::to_string(i);
        parameters += ", " + k;
        arguments += (arguments.empty() ? "" : ", ") + std::string(shape.keywords[i]) + "=" + k;
    }
    return "def _call_" + std::to_string(index) + "(" + parameters + "):\n    return f(" + arguments + ")\n";
}

}  // namespace

Names::Names()
    :
#define AGENT_INIT_NAME(id) id(py::interned(#id)),
#define AGENT_INIT_TEXT(id, value) id(py::interned(value)),
      AGENT_IDENTIFIERS(AGENT_INIT_NAME) AGENT_TEXTS(AGENT_INIT_TEXT)
#undef AGENT_INIT_NAME
#undef AGENT_INIT_TEXT
      zero(py::integer(0)),
      one(py::integer(1)) {
    static_assert(std::size(keyword_shapes) == std::tuple_size<decltype(keyword_callers)>::value);
    std::string source;
    for (size_t i = 0; i < std::size(keyword_shapes); ++i) source += keyword_caller_source(i, keyword_shapes[i]);
    Object code = Object::steal(Py_CompileString(source.c_str(), "<agent>", Py_file_input));
    Object globals = Object::steal(PyDict_New());
    if (PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0) py::raise();
    Object::steal(PyEval_EvalCode(code, globals, globals));
    for (size_t i = 0; i < std::size(keyword_shapes); ++i) {
        KeywordCaller& caller = keyword_callers[i];
        caller.positional = keyword_shapes[i].positional;
        for (size_t k = 0; k < 2; ++k) {
            // Interned, so the call sites' names are these very objects.
            const char* keyword = keyword_shapes[i].keywords[k];
            if (keyword != nullptr) caller.keywords[k] = py::interned(keyword);
        }
        caller.caller = Object::borrow(PyDict_GetItemString(globals, ("_call_" + std::to_string(i)).c_str()));
        if (!caller.caller) {
            PyErr_SetString(PyExc_SystemError, "a keyword caller did not bind its name");
            py::raise();
        }
    }
}

Object Scope::global(PyObject* name) const {
    PyObject* value = PyDict_GetItemWithError(globals_, name);
    if (value == nullptr && !PyErr_Occurred()) {
        PyObject* builtins = PyEval_GetBuiltins();
        if (builtins != nullptr) value = PyDict_GetItemWithError(builtins, name);
    }
    if (value != nullptr) return Object::borrow(value);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    py::raise();
}

Object Scope::call_with_keywords(PyObject* callable, py::Args args, py::Keywords kwargs) const {
    for (const Names::KeywordCaller& caller : n.keyword_callers) {
        if (caller.positional != args.size()) continue;
        bool fits = true;
        size_t k = 0;
        for (const py::Keyword& kw : kwargs) fits = fits && k < 2 && kw.name == caller.keywords[k++].get();
        if (!fits || (k < 2 && caller.keywords[k])) continue;
        // The callee, its positional arguments, then the keyword values, in order.
        PyObject* a[1 + 2 + 2] = {callable};
        size_t i = 1;
        for (PyObject* arg : args) a[i++] = arg;
        for (const py::Keyword& kw : kwargs) a[i++] = kw.value;
        switch (i) {
            case 2: return py::call(caller.caller, {a[0], a[1]});
            case 3: return py::call(caller.caller, {a[0], a[1], a[2]});
            case 4: return py::call(caller.caller, {a[0], a[1], a[2], a[3]});
            default: return py::call(caller.caller, {a[0], a[1], a[2], a[3], a[4]});
        }
    }
    return py::call(callable, args, kwargs);
}

}  // namespace agent
