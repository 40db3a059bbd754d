/* The floor of the side-by-side benchmark: the least a tracer must do to
 * record what a vesk frame record holds, as a C profile hook.
 *
 * For each call and return of a function in the user's file it reads the
 * code's names, the clock and the frame's locals, and hands (qualified name,
 * file, line, event, time, argument, locals) to an encoder (msgspec's
 * MessagePack encoder, from the benchmark), keeping the encoded bytes'
 * total. Frames of other files cost one comparison of their file name.
 *
 * Built by bench_peers.py with the interpreter's headers:
 *     cc -shared -fPIC -O2 $(python3-config --includes) floor_hook.c -o _floor_hook.so
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>
#include <time.h>

static PyObject *user_file;     /* the file whose frames are recorded */
static PyObject *encode;        /* encode(record) -> bytes */
static PyObject *event_names[2];
static Py_ssize_t encoded_bytes;

static int floor_profile(PyObject *unused, PyFrameObject *frame, int what, PyObject *arg) {
    if (what != PyTrace_CALL && what != PyTrace_RETURN) {
        return 0;
    }
    PyCodeObject *code = PyFrame_GetCode(frame);
    if (code->co_filename != user_file && PyUnicode_Compare(code->co_filename, user_file) != 0) {
        Py_DECREF(code);
        return 0;
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    PyObject *locals = PyFrame_GetLocals(frame);
    if (locals != NULL && !PyDict_Check(locals)) { /* 3.13: a proxy of the frame's variables */
        PyObject *copy = PyDict_New();
        if (copy != NULL && PyDict_Update(copy, locals) < 0) {
            Py_CLEAR(copy);
        }
        Py_SETREF(locals, copy);
    }
    PyObject *record = NULL;
    if (locals != NULL) {
        record = Py_BuildValue("(OOiOdOO)", code->co_qualname, user_file, PyFrame_GetLineNumber(frame),
                               event_names[what == PyTrace_RETURN], (double)now.tv_sec + now.tv_nsec * 1e-9,
                               what == PyTrace_RETURN && arg != NULL ? arg : Py_None, locals);
    }
    PyObject *encoded = record != NULL ? PyObject_CallOneArg(encode, record) : NULL;
    if (encoded != NULL && PyBytes_Check(encoded)) {
        encoded_bytes += PyBytes_GET_SIZE(encoded);
    }
    Py_XDECREF(encoded);
    Py_XDECREF(record);
    Py_XDECREF(locals);
    Py_DECREF(code);
    PyErr_Clear(); /* the floor never fails the program */
    return 0;
}

static PyObject *start(PyObject *module, PyObject *args) {
    PyObject *file, *encoder;
    if (!PyArg_ParseTuple(args, "UO:start", &file, &encoder)) {
        return NULL;
    }
    Py_XSETREF(user_file, Py_NewRef(file));
    Py_XSETREF(encode, Py_NewRef(encoder));
    encoded_bytes = 0;
    PyEval_SetProfile(floor_profile, NULL);
    Py_RETURN_NONE;
}

static PyObject *start_thread(PyObject *module, PyObject *unused) {
    PyEval_SetProfile(floor_profile, NULL);
    Py_RETURN_NONE;
}

static PyObject *stop(PyObject *module, PyObject *unused) {
    PyEval_SetProfile(NULL, NULL);
    return PyLong_FromSsize_t(encoded_bytes);
}

static PyMethodDef methods[] = {
    {"start", start, METH_VARARGS, "start(user_file, encode): record this thread's frames of user_file"},
    {"start_thread", start_thread, METH_NOARGS, "start_thread(): record the calling thread's frames too"},
    {"stop", stop, METH_NOARGS, "stop() -> bytes encoded: stop recording this thread"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef floor_module = {PyModuleDef_HEAD_INIT, "_floor_hook", NULL, -1, methods};

PyMODINIT_FUNC PyInit__floor_hook(void) {
    event_names[0] = PyUnicode_InternFromString("call");
    event_names[1] = PyUnicode_InternFromString("return");
    if (event_names[0] == NULL || event_names[1] == NULL) {
        return NULL;
    }
    return PyModule_Create(&floor_module);
}
