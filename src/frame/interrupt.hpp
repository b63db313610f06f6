/// Ctrl-C while the interpreter lock is released.
///
/// CPython runs Python-level signal handlers only on a thread that holds the
/// lock, so a long lock-free region would not notice SIGINT until it ends.  The
/// watch connects a non-blocking socket pair to the interpreter's signal wakeup
/// descriptor: CPython's C-level handler writes one byte per signal, the
/// signal's number, to the write end, and workers poll the read end with a
/// non-blocking recv.  Only SIGINT's byte interrupts: a worker that receives
/// it raises the shared flag so every other worker stops at its next poll;
/// every other signal leaves the call running, and its Python-level handler
/// runs once the lock is held again (CPython has noted the signal already).
///
/// The descriptor is borrowed from whoever installed it before the call (an
/// event loop, say), so every byte read, SIGINT's included, is passed on to
/// that descriptor in the order the bytes arrived: a poll that receives bytes
/// writes them on at once, and closing drains what no poll read.  One poll at
/// a time reads and passes on (a flag taken without waiting: a worker that
/// finds another one polling skips its receive), which keeps the order across
/// workers.  Between two polls the socket holds a few hundred signals (CPython
/// writes each byte alone, and the kernel accounts a buffer for each write);
/// past that CPython's handler drops the byte and warns, as for any full
/// wakeup descriptor.  Off the main thread CPython refuses wakeup
/// descriptors, so there the watch never fires.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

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
    /// the wakeup descriptor, keeping the previous one to pass bytes on to.
    /// Lock held.  Returns false with an exception set.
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
            // A socket is written with send(MSG_NOSIGNAL): a closed peer then
            // fails the write instead of raising SIGPIPE.
            struct stat st;
            old_is_socket_ = old_fd_ >= 0 && fstat(old_fd_, &st) == 0 && S_ISSOCK(st.st_mode);
        }
        return true;
    }

    /// Polls for a signal; any thread, lock not held.  One receive, skipped
    /// while another worker is polling.  True once the call has been
    /// interrupted (by this poll or an earlier one of any worker).
    bool poll() noexcept {
        if (read_fd_ >= 0 && !__atomic_load_n(&polling_, __ATOMIC_RELAXED) &&
            !__atomic_exchange_n(&polling_, 1, __ATOMIC_ACQUIRE)) {
            pass_on(true);
            __atomic_store_n(&polling_, 0, __ATOMIC_RELEASE);
        }
        return interrupted();
    }

    bool interrupted() const noexcept { return __atomic_load_n(&interrupted_, __ATOMIC_RELAXED) != 0; }

    /// Passes on the bytes no poll read, restores the previous wakeup
    /// descriptor and closes the sockets; lock held, the region ended.
    /// Returns false with an exception set.
    bool close() {
        bool ok = true;
        drain();  // before the restore: these arrived before any byte written to old_fd directly
        if (installed_) {
            installed_ = false;
            PyObject *fd = PyLong_FromLong(old_fd_);
            PyObject *previous = fd ? call_global("set_wakeup_fd", fd) : nullptr;
            Py_XDECREF(fd);
            ok = previous != nullptr;
            Py_XDECREF(previous);
        }
        drain();  // what arrived while the descriptor was being restored
        report_failed_write();
        if (ok) ok = close_socket(r_) && close_socket(w_);
        Py_CLEAR(r_);
        Py_CLEAR(w_);
        read_fd_ = -1;
        old_fd_ = -1;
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
    /// Bytes taken from the socket by one receive: a burst of signals is
    /// passed on in a few receives, and SIGINT among them is seen at once.
    static constexpr std::size_t receive_size = 64;

    /// One receive from the read end (again if a signal interrupted it); the
    /// bytes are written on to old_fd at once, and with `watch` a SIGINT
    /// among them interrupts the call.  Returns whether anything was
    /// received.  Called by one thread at a time.
    bool pass_on(bool watch) noexcept {
        unsigned char bytes[receive_size];
        ssize_t n = recv(read_fd_, bytes, sizeof bytes, 0);
        while (n < 0 && errno == EINTR) n = recv(read_fd_, bytes, sizeof bytes, 0);
        if (n <= 0) return false;  // no byte waiting
        if (watch && std::memchr(bytes, SIGINT, std::size_t(n)))
            __atomic_fetch_or(&interrupted_, 1, __ATOMIC_SEQ_CST);
        if (old_fd_ >= 0) write_on(bytes, std::size_t(n));
        return true;
    }

    /// Receives until the socket is empty, without interrupting: the work has
    /// ended, and the signals still reach CPython's own handlers.
    void drain() noexcept {
        if (read_fd_ >= 0)
            while (pass_on(false)) {
            }
    }

    /// Writes `bytes` to old_fd, which its owner keeps non-blocking (CPython
    /// refuses a blocking wakeup descriptor).  When its buffer is full the
    /// rest is dropped, as CPython's handler drops a byte it cannot write;
    /// another failure is kept for close to report.
    void write_on(const unsigned char *bytes, std::size_t count) noexcept {
        while (count > 0) {
            const ssize_t n = old_is_socket_ ? send(old_fd_, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT)
                                             : write(old_fd_, bytes, count);
            if (n > 0) {
                bytes += n;
                count -= std::size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && write_error_ == 0) write_error_ = errno;
            return;
        }
    }

    /// A failed write to old_fd, reported as CPython reports its own failed
    /// writes to the wakeup descriptor: an unraisable OSError.  Lock held;
    /// a pending exception stays pending.
    void report_failed_write() {
        if (write_error_ == 0) return;
        PyObject *pending = PyErr_GetRaisedException();
        errno = write_error_;
        write_error_ = 0;
        PyErr_SetFromErrno(PyExc_OSError);
        PyErr_FormatUnraisable("%s", msg::wakeup_write);
        PyErr_SetRaisedException(pending);
    }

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
    bool old_is_socket_ = false;
    int interrupted_ = 0;
    int polling_ = 0;      // 1 while a worker receives and passes bytes on
    int write_error_ = 0;  // errno of the first failed write to old_fd
};

}  // namespace pelma
