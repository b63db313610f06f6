/// Ctrl-C while the interpreter lock is released.
///
/// CPython runs Python-level signal handlers only on a thread that holds the
/// lock, so a long lock-free region would not notice SIGINT until it ends.  The
/// watch connects a non-blocking socket pair to the interpreter's signal wakeup
/// descriptor: CPython's C-level handler writes one byte per signal to the
/// write end, and workers poll the read end with a non-blocking recv.  A worker
/// that receives the byte raises the shared flag so every other worker stops at
/// its next poll.  Off the main thread CPython refuses wakeup descriptors, so
/// there the watch never fires.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <sys/socket.h>

#include "errors.hpp"

namespace pelma {

class interrupt_watch {
public:
    /// Notes whether the calling thread is the interpreter's main thread; call
    /// at the very start of the function, lock held.  `globals` is the module
    /// dictionary holding `threading`, `socketpair` and `set_wakeup_fd`.
    /// Returns false with an exception set.
    bool begin(PyObject *globals) {
        globals_ = globals;
        PyObject *threading = PyDict_GetItemString(globals, "threading");
        if (!threading) return raise(PyExc_NameError, "name 'threading' is not defined"), false;
        PyObject *current = PyObject_CallMethod(threading, "current_thread", nullptr);
        if (!current) return false;
        PyObject *main = PyObject_CallMethod(threading, "main_thread", nullptr);
        main_thread_ = current == main;
        Py_DECREF(current);
        if (!main) return false;
        Py_DECREF(main);
        return true;
    }

    /// Makes the socket pair and, on the main thread, installs its write end as
    /// the wakeup descriptor.  Lock held.  Returns false with an exception set.
    bool open() {
        interrupted_ = 0;
        PyObject *pair = call_global("socketpair", nullptr);
        if (!pair) return false;
        PyObject *r = nullptr, *w = nullptr;
        bool ok = unpack_pair(pair, r, w);
        Py_DECREF(pair);
        if (!ok) return false;
        r_ = r;
        w_ = w;
        if (!set_nonblocking(r_) || !set_nonblocking(w_)) return false;
        if (!fileno(r_, read_fd_)) return false;
        if (main_thread_) {
            int write_fd;
            if (!fileno(w_, write_fd)) return false;
            PyObject *fd = PyLong_FromLong(write_fd);
            if (!fd) return false;
            PyObject *old = call_global("set_wakeup_fd", fd);
            Py_DECREF(fd);
            if (!old) return false;
            old_fd_ = int(PyLong_AsLong(old));
            Py_DECREF(old);
            if (old_fd_ == -1 && PyErr_Occurred()) return false;
            installed_ = true;
        }
        return true;
    }

    /// Polls for a signal; any thread, lock not held.  True once the call has
    /// been interrupted (by this poll or an earlier one of any worker).
    bool poll() noexcept {
        if (read_fd_ >= 0 && recv(read_fd_, &signal_byte_, 1, 0) > 0)
            __atomic_fetch_or(&interrupted_, 1, __ATOMIC_SEQ_CST);
        return __atomic_load_n(&interrupted_, __ATOMIC_RELAXED) != 0;
    }

    bool interrupted() const noexcept { return __atomic_load_n(&interrupted_, __ATOMIC_RELAXED) != 0; }

    /// Restores the previous wakeup descriptor and closes the sockets; lock
    /// held.  Returns false with an exception set.
    bool close() {
        bool ok = true;
        if (installed_) {
            installed_ = false;
            PyObject *fd = PyLong_FromLong(old_fd_);
            PyObject *previous = fd ? call_global("set_wakeup_fd", fd) : nullptr;
            Py_XDECREF(fd);
            ok = previous != nullptr;
            Py_XDECREF(previous);
        }
        if (ok) ok = close_socket(r_) && close_socket(w_);
        Py_CLEAR(r_);
        Py_CLEAR(w_);
        read_fd_ = -1;
        return ok;
    }

    /// Closes a watch left open by an early error, keeping that error pending.
    ~interrupt_watch() {
        if (!r_ && !w_ && !installed_) return;
        PyObject *pending = PyErr_GetRaisedException();
        if (!close()) PyErr_Clear();
        PyErr_SetRaisedException(pending);
    }

private:
    PyObject *call_global(const char *name, PyObject *arg) {
        PyObject *fn = PyDict_GetItemString(globals_, name);
        if (!fn) return raise(PyExc_NameError, "name '%s' is not defined", name);
        return arg ? PyObject_CallOneArg(fn, arg) : PyObject_CallNoArgs(fn);
    }
    static bool unpack_pair(PyObject *pair, PyObject *&r, PyObject *&w) {
        PyObject *seq = PySequence_Fast(pair, "cannot unpack non-iterable object");
        if (!seq) return false;
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
        if (n != 2) {
            if (n > 2)
                raise(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t(2));
            else
                raise(PyExc_ValueError, "need more than %zd value%.1s to unpack", n, n == 1 ? "" : "s");
            Py_DECREF(seq);
            return false;
        }
        r = Py_NewRef(PySequence_Fast_GET_ITEM(seq, 0));
        w = Py_NewRef(PySequence_Fast_GET_ITEM(seq, 1));
        Py_DECREF(seq);
        return true;
    }
    static bool set_nonblocking(PyObject *sock) {
        PyObject *r = PyObject_CallMethod(sock, "setblocking", "O", Py_False);
        Py_XDECREF(r);
        return r != nullptr;
    }
    static bool fileno(PyObject *sock, int &fd) {
        PyObject *r = PyObject_CallMethod(sock, "fileno", nullptr);
        if (!r) return false;
        fd = int(PyLong_AsLong(r));
        Py_DECREF(r);
        return !(fd == -1 && PyErr_Occurred());
    }
    static bool close_socket(PyObject *sock) {
        if (!sock) return true;
        PyObject *r = PyObject_CallMethod(sock, "close", nullptr);
        Py_XDECREF(r);
        return r != nullptr;
    }

    PyObject *globals_ = nullptr;
    PyObject *r_ = nullptr, *w_ = nullptr;
    bool main_thread_ = false;
    bool installed_ = false;
    int read_fd_ = -1;
    int old_fd_ = -1;
    int interrupted_ = 0;
    char signal_byte_ = 0;
};

}  // namespace pelma
