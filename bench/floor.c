/* The calls of the module's post_agent_installation_task, made from C with nothing around them: the
   floor that the module's callable is measured against. That callable is little but calls into
   Python (the platform's services, the configuration reader), and from 3.11 on a call from C into
   Python costs more than one from Python into Python: the interpreter runs the latter inside its own
   evaluation loop, while each call from an extension enters the loop anew. So the Python peer may be
   faster than the module there, and this says how much of that is the calls' own cost on that
   interpreter rather than the module's.

   The same calls in the same order with the same arguments as the module makes them (the bench's
   recording fakes hold them equal): is_enterprise_instance(), create_qarvel_repo_file(),
   stage_custom_countermeasures() when the first answered true, assign_sudoers(), then, when
   configure_agent is true, GenericConfigReader().reader_ini([file]), configure_metrics(manifest_config,
   force) and create_qarvel_cron(). Each name is looked up in the bound namespace at each call, as
   Python looks up a global (no built-ins: the bench binds every name). Built by the bench against the
   headers of the interpreter that loads it, with its full API: the cheapest calls that interpreter
   offers an extension, where the module keeps to the stable ABI of 3.9.

       bind(namespace)                                             the module's namespace, a dict
       post_agent_installation_task(file, configure_agent, force)  positional; returns None */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject* bound_namespace;  /* the bound namespace, owned; NULL until bind() */

static PyObject* is_enterprise_instance;
static PyObject* create_qarvel_repo_file;
static PyObject* stage_custom_countermeasures;
static PyObject* assign_sudoers;
static PyObject* generic_config_reader;
static PyObject* reader_ini;
static PyObject* configure_metrics;
static PyObject* create_qarvel_cron;

/* What `name` is bound to now, a new reference; NULL with NameError when nothing is. */
static PyObject* bound(PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(bound_namespace, name);
    if (value == NULL) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        return NULL;
    }
    Py_INCREF(value);
    return value;
}

/* Calls what `name` is bound to now with the `count` arguments that follow the free slot args[0]. */
static PyObject* call(PyObject* name, PyObject** args, size_t count) {
    PyObject* function = bound(name);
    if (function == NULL) return NULL;
    PyObject* result = PyObject_Vectorcall(function, args + 1, count | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
    Py_DECREF(function);
    return result;
}

/* A call of a service without arguments whose result is not used: 0, or -1 with its error. */
static int run(PyObject* name) {
    PyObject* slot[1] = {NULL};
    PyObject* result = call(name, slot, 0);
    Py_XDECREF(result);
    return result == NULL ? -1 : 0;
}

/* configure_metrics(GenericConfigReader().reader_ini([file]), force) */
static int configure_metrics_from(PyObject* file, PyObject* force) {
    PyObject* slot[1] = {NULL};
    PyObject* reader = call(generic_config_reader, slot, 0);
    if (reader == NULL) return -1;
    PyObject* files = PyList_New(1);
    PyObject* manifest_config = NULL;
    if (files != NULL) {
        Py_INCREF(file);
        PyList_SET_ITEM(files, 0, file);
        PyObject* method_args[3] = {NULL, reader, files};
        manifest_config =
            PyObject_VectorcallMethod(reader_ini, method_args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
        Py_DECREF(files);
    }
    Py_DECREF(reader);
    if (manifest_config == NULL) return -1;
    PyObject* metrics_args[3] = {NULL, manifest_config, force};
    PyObject* result = call(configure_metrics, metrics_args, 2);
    Py_DECREF(manifest_config);
    Py_XDECREF(result);
    return result == NULL ? -1 : 0;
}

static PyObject* post_agent_installation_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "post_agent_installation_task() takes 3 positional arguments (%zd given)",
                     nargs);
        return NULL;
    }
    if (bound_namespace == NULL) {
        PyErr_SetString(PyExc_RuntimeError, "no namespace bound: call bind(namespace) first");
        return NULL;
    }
    PyObject *file = args[0], *configure_agent = args[1], *force = args[2];

    PyObject* slot[1] = {NULL};
    PyObject* is_enterprise = call(is_enterprise_instance, slot, 0);
    if (is_enterprise == NULL) return NULL;
    /* Its truth is asked after the repository file, where the module and Python ask it. */
    int enterprise = run(create_qarvel_repo_file) < 0 ? -1 : PyObject_IsTrue(is_enterprise);
    Py_DECREF(is_enterprise);
    if (enterprise < 0) return NULL;
    if (enterprise && run(stage_custom_countermeasures) < 0) return NULL;
    if (run(assign_sudoers) < 0) return NULL;
    int configure = PyObject_IsTrue(configure_agent);
    if (configure < 0) return NULL;
    if (configure && (configure_metrics_from(file, force) < 0 || run(create_qarvel_cron) < 0)) return NULL;
    Py_RETURN_NONE;
}

static PyObject* bind(PyObject* self, PyObject* new_namespace) {
    (void)self;
    if (!PyDict_Check(new_namespace)) {
        PyErr_Format(PyExc_TypeError, "bind() takes a dict, not %.100s", Py_TYPE(new_namespace)->tp_name);
        return NULL;
    }
    PyObject* old = bound_namespace;
    Py_INCREF(new_namespace);
    bound_namespace = new_namespace;
    Py_XDECREF(old);
    Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
    {"bind", bind, METH_O, "bind(namespace): the dict whose names the calls look up."},
    {"post_agent_installation_task", (PyCFunction)(void (*)(void))post_agent_installation_task, METH_FASTCALL,
     "post_agent_installation_task(file, configure_agent, force): the module's calls, nothing else."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "bench_floor", "The calls of post_agent_installation_task from C, nothing else.", -1,
    methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_bench_floor(void) {
    struct {
        PyObject** name;
        const char* text;
    } names[] = {
        {&is_enterprise_instance, "is_enterprise_instance"},
        {&create_qarvel_repo_file, "create_qarvel_repo_file"},
        {&stage_custom_countermeasures, "stage_custom_countermeasures"},
        {&assign_sudoers, "assign_sudoers"},
        {&generic_config_reader, "GenericConfigReader"},
        {&reader_ini, "reader_ini"},
        {&configure_metrics, "configure_metrics"},
        {&create_qarvel_cron, "create_qarvel_cron"},
    };
    for (size_t i = 0; i < sizeof names / sizeof names[0]; i++) {
        if (*names[i].name == NULL && (*names[i].name = PyUnicode_InternFromString(names[i].text)) == NULL) {
            return NULL;
        }
    }
    return PyModule_Create(&definition);
}
