/// The hdf5 module: read_all_datasets executes a read plan (worked out from a
/// file's metadata by pelma.h5read) with positioned reads on a team of
/// threads, read_filtered_chunks reads and decodes compressed chunks, and
/// resolve_string_references resolves string references held in memory,
/// and read_chunk_tree reads a dataset's chunk index for the plan builder.
/// Binds the reader cores (reader.hpp, filtered.hpp) to Python: arguments,
/// the interrupt watch, the outcome of each reading phase, the result arrays.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "../frame/function.hpp"
#include "../frame/interrupt.hpp"
#include "../frame/module.hpp"
#include "../frame/numpy.hpp"
#include "../frame/ref.hpp"
#include "../frame/team.hpp"
#include "../frame/work.hpp"
#include "extremes.hpp"
#include "filtered.hpp"
#include "pieces.hpp"
#include "reader.hpp"
#include "tree.hpp"

namespace pelma::hdf5 {

using u64 = unsigned long long;

using read_all_datasets_fn =
    fn<"read_all_datasets", varying<>, scalar<"fd", int>, list<"large_fixed_arrays">,
       out<"large_fixed_file_offsets", u64>, out<"chunk_file_offsets", u64>, out<"chunk_byte_sizes", u64>,
       out<"chunk_destinations", u64>, out<"chunk_thread_boundaries", u64>, out<"vlen_file_offsets", u64>,
       out<"vlen_num_strings", u64>, count<"length_size">, count<"offset_size">, count<"num_threads">>;

// Views a 64-bit unsigned argument array as std::uint64_t without copying. The cast is needed
// because unsigned long long and std::uint64_t can be distinct types of the same width, as on
// 64-bit Linux. The span borrows the array's memory, so it must not be used after the call that
// supplied the argument has ended.
template <class V>
static std::span<const std::uint64_t> span_of(V v) {
    return {reinterpret_cast<const std::uint64_t *>(v.data), v.size};
}

/// Destinations of the large fixed-size datasets: entry i of `arrays` for
/// file offset i.  Each must be a C-contiguous, writable array without object
/// references (raw file bytes written into it would be taken as pointers).
/// `keep` holds the arrays for the call, whatever happens to the list.
static bool collect_large_fixed(PyObject *arrays, std::span<const std::uint64_t> file_offsets, read_plan &plan,
                                std::vector<py_ref> &keep) {
    // With no offsets the list is not looked at, so None or a list of any length is accepted when
    // the plan has no large datasets.
    if (file_offsets.empty()) return true;
    // A null list pointer stands for None here. The comma form sets the exception first and then
    // gives false as the value returned, a pattern the helpers below share.
    if (!arrays) return raise(PyExc_TypeError, "'NoneType' object is not subscriptable"), false;
    // Only a list that is too short is refused. With 3 offsets and 5 arrays, entries 0 to 2 are
    // used and the other two are ignored; collect_filtered_destinations, in contrast, wants equal
    // counts.
    if (std::uint64_t(PyList_GET_SIZE(arrays)) < file_offsets.size())
        return raise(PyExc_ValueError,
                     "large_fixed_arrays has %s entries, but large_fixed_file_offsets names %s datasets",
                     with_commas(std::uint64_t(PyList_GET_SIZE(arrays))).c_str(),
                     with_commas(file_offsets.size()).c_str()),
               false;
    plan.large_fixed.reserve(file_offsets.size());
    keep.reserve(file_offsets.size());
    for (std::size_t i = 0; i < file_offsets.size(); ++i) {
        PyArrayObject *array = numpy::as_ndarray(PyList_GET_ITEM(arrays, Py_ssize_t(i)));
        if (!array) return false;
        // A target is a single address and a byte count, so the array's elements must lie in one
        // unbroken run; a strided view would have its gaps overwritten.
        if (!PyArray_IS_C_CONTIGUOUS(array) || !PyArray_ISWRITEABLE(array))
            return raise(PyExc_ValueError, "large_fixed_arrays entry %zu is not a C-contiguous writable array", i),
                   false;
        if (PyDataType_REFCHK(PyArray_DESCR(array)))
            return raise(PyExc_ValueError, "large_fixed_arrays entry %zu holds Python objects", i), false;
        // PyList_GET_ITEM lends its reference, so the array gets one of its own here. It is
        // dropped when the caller's vector goes out of scope, after the threads have finished
        // writing.
        keep.emplace_back(Py_NewRef(reinterpret_cast<PyObject *>(array)));
        // The array's own size decides how much is read: a destination of 1000 four-byte items
        // takes 4000 bytes from file_offsets[i] on. An empty array gives a target of 0 bytes, for
        // which read_large_fixed_share issues no read.
        plan.large_fixed.push_back(
            {static_cast<std::uint8_t *>(PyArray_DATA(array)), std::uint64_t(PyArray_NBYTES(array)), file_offsets[i]});
    }
    return true;
}

/// After a reading phase: KeyboardInterrupt when a worker saw Ctrl-C, else
/// EOFError or OSError for a failed read.  Returns false with the exception set.
static bool check_outcome(const read_status &status, const interrupt_watch &watch) {
    // The interrupt is tested first, so it wins when a read failure was recorded as well. Workers
    // only record what happened; this function, called between phases on the calling thread, is
    // where it becomes a Python exception.
    if (watch.interrupted()) return PyErr_SetNone(PyExc_KeyboardInterrupt), false;
    const int code = status.code();
    if (code == 0) return true;
    // The end-of-file code is the reader's own and not an errno value, so it has to be sorted out
    // before the code is handed to os.strerror below.
    if (code == error_eof) return raise(PyExc_EOFError, "pread() reached unexpected EOF"), false;
    // Each step runs only if the one before it succeeded. When the import, the call or the
    // formatting fails, that step's exception stays set in place of the OSError, so false still
    // comes with an exception. The OSError is built from the message alone, which leaves its errno
    // attribute None.
    py_ref os(PyImport_ImportModule("os"));
    py_ref text(os ? PyObject_CallMethod(os.get(), "strerror", "i", code) : nullptr);
    py_ref message(text ? PyUnicode_FromFormat("pread() failed: %U", text.get()) : nullptr);
    if (message) PyErr_SetObject(PyExc_OSError, message.get());
    return false;
}

/// Where the reference tables of a call's string datasets come from: the
/// first `in_file` from the argument `file`, the others from `memory`.
struct string_sources {
    const char *file;
    const char *memory;
    std::size_t in_file;
};

/// ValueError for a string whose heap object is missing, naming the dataset
/// by its entry in the argument that gave its references.
PELMA_NOINLINE static void raise_damaged(const damaged_string &d, const string_sources &sources) {
    // Datasets are numbered across both sources, those from the file first. With in_file = 3,
    // dataset 2 is entry 2 of the file argument and dataset 4 is entry 4 - 3 = 1 of the memory
    // argument.
    const bool in_file = d.dataset < sources.in_file;
    const std::uint64_t entry = in_file ? d.dataset : d.dataset - sources.in_file;
    raise(PyExc_ValueError,
          "string dataset %llu (entry %llu of %s), string %llu: heap object %lu is not in the "
          "global heap collection at file offset %llu; the file is damaged",
          (u64)entry, (u64)entry, in_file ? sources.file : sources.memory, (u64)d.string,
          (unsigned long)d.object_index, (u64)d.address);
}

/// A new zero-filled int64 vector of n entries (its pages are zeroed when
/// first touched, by whichever thread writes them).
static py_ref zeroed_int64(std::uint64_t n) {
    // The caller must test the result: a failed allocation gives an empty py_ref with the
    // exception already set.
    npy_intp dims[1] = {npy_intp(n)};
    return py_ref(PyArray_ZEROS(1, dims, NPY_INT64, 0));
}

/// Creates output_data of every string dataset (the sizes the reader asks
/// for) into `data_out`, replacing what it held.
static bool make_output_data(PyObject *module, string_reader &strings, PyObject *data_out) {
    // Allocates Python objects, so it has to run between phases on the calling thread and never
    // inside a team. The sizes come from output_size, which must be settled for the route being
    // taken before this is called.
    for (std::size_t v = 0; v < strings.num_datasets(); ++v) {
        py_ref data = numpy::new_array<std::uint8_t>(module, {strings.output_size(v)});
        if (!data) return false;
        // The reader keeps only a bare pointer; the list entry set on the next line is what keeps
        // the array alive. When a second round replaces an array, the reader gets its new address
        // before the old array is let go.
        strings.set_output_data(v, numpy::array_data<std::uint8_t>(data));
        // PyList_SetItem takes over the released reference and drops the entry's previous value,
        // which is None in the first round and may be an earlier array in the second.
        // PyList_SET_ITEM would leak that value.
        PyList_SetItem(data_out, Py_ssize_t(v), data.release());
    }
    return true;
}

/// The phases and the serial steps between them; returns the result tuple
/// or nullptr with an exception set.  Stops at the first failed phase.
/// `source` names the arguments that give the reference tables.
static PyObject *execute(PyObject *module, plan_reader<interrupt_watch> &reader, unsigned T,
                         const interrupt_watch &watch, const string_sources &source,
                         team_mode mode = team_mode::always_release) {
    // Offsets arrays are made before the first phase because their length depends only on the
    // string counts. Data arrays have to wait until the lengths are known, so their list holds
    // None until make_output_data runs.
    string_reader &strings = reader.strings();
    const std::size_t V = strings.num_datasets();
    // Every phase runs with the same T, which must be the count the reader's plan was given,
    // because shares are computed from the plan's count. A false result means the team did not
    // complete, and execute then returns nullptr at once.
    auto phase = [&](auto &&share) { return run_team(T, share, mode); };

    py_ref offsets_out(PyList_New(Py_ssize_t(V)));
    // The second list is attempted only if the first was made, so the single test of data_out
    // below covers both.
    py_ref data_out(offsets_out ? PyList_New(Py_ssize_t(V)) : nullptr);
    if (!data_out) return nullptr;
    for (std::size_t v = 0; v < V; ++v) {
        // One entry more than there are strings: string k occupies bytes offsets[k] to offsets[k +
        // 1] - 1. A dataset of 3 strings gets 4 entries, and one without strings gets a single 0.
        py_ref offsets = zeroed_int64(strings.at(v).num_strings + 1);
        if (!offsets) return nullptr;
        strings.set_output_offsets(v, numpy::array_data<std::int64_t>(offsets));
        // PyList_SET_ITEM takes over the reference without releasing an old value, which fits here
        // because the slots of a new list are still null. After this loop neither list has null
        // slots left, so both are well-formed whatever happens later.
        PyList_SET_ITEM(offsets_out.get(), Py_ssize_t(v), offsets.release());
        PyList_SET_ITEM(data_out.get(), Py_ssize_t(v), Py_NewRef(Py_None));
    }

    // Phases and serial steps must keep this order: each serial step works on what the phase
    // before it produced. The outcome is checked after the team has stopped and before the next
    // serial step, so that step never works on results a failed or interrupted read left
    // incomplete.
    if (!phase([&](unsigned t, unsigned w) { reader.read_phase1(t, w); })) return nullptr;
    if (!check_outcome(reader.status(), watch)) return nullptr;
    strings.group();
    if (!phase([&](unsigned t) { reader.read_phase2(t); })) return nullptr;
    if (!check_outcome(reader.status(), watch)) return nullptr;
    strings.size_tables();
    // The direct route: output arrays are allocated up front from the lengths recorded in the
    // references, and phase 3 then needs no buffers and no second copy.
    if (strings.recorded_lengths_usable()) {
        if (!make_output_data(module, strings, data_out.get())) return nullptr;
        if (!phase([&](unsigned t, unsigned w) { reader.read_phase3(t, w); })) return nullptr;
        if (!check_outcome(reader.status(), watch)) return nullptr;
        // Damage is looked at after the read outcome, so a failed read is reported as such and not
        // as a missing heap object.
        if (const damaged_string *d = strings.first_damage()) return raise_damaged(*d, source), nullptr;
    }
    // The question is asked again instead of using an else, because the answer may have changed
    // during phase 3. A call can therefore go through the direct route, find that the recorded
    // lengths do not hold, and continue here with new output arrays.
    if (!strings.recorded_lengths_usable()) {
        // The buffered route takes strings into buffers first and learns their lengths on the way.
        // Only then can finish_offsets settle the offsets, make_output_data allocate the exact
        // sizes, and phase 4 copy the bytes over; none of these steps can move ahead of the one
        // before it.
        strings.size_buffers();
        if (!phase([&](unsigned t, unsigned w) { reader.read_phase3_into_buffers(t, w); })) return nullptr;
        if (!check_outcome(reader.status(), watch)) return nullptr;
        if (const damaged_string *d = strings.first_damage()) return raise_damaged(*d, source), nullptr;
        strings.finish_offsets();
        if (!make_output_data(module, strings, data_out.get())) return nullptr;
        if (!phase([&](unsigned t) { reader.copy_phase4(t); })) return nullptr;
    }
    // PyTuple_Pack takes references of its own, so the two py_refs can drop theirs on return.
    return PyTuple_Pack(2, offsets_out.get(), data_out.get());
}

/// Runs `body` (returning a new reference, or nullptr with an exception set)
/// with the watch open.  The watch is closed on every path; its own failure
/// replaces the body's exception, which becomes its context.
template <class Body>
static PyObject *watched(interrupt_watch &watch, Body &&body) {
    // If opening fails the body is not run and close is not called; the exception from open is
    // what the caller sees.
    if (!watch.open()) return nullptr;
    PyObject *result = nullptr;
    // A C++ exception such as std::bad_alloc must not travel up into the interpreter's C frames.
    // It is turned into a Python exception here, with result still null, and from then on is
    // handled like any failure of the body.
    try {
        result = body();
    } catch (...) {
        set_from_cpp_exception();
    }
    // Takes the body's exception out of the thread state, so close runs with none set and an
    // exception found afterwards is known to be its own. This function now owns the object and
    // must either set it again or hand it on.
    PyObject *pending = result ? nullptr : PyErr_GetRaisedException();
    if (!watch.close()) {
        // A result that was already complete is dropped when close fails, since a call cannot
        // return a value and raise at the same time.
        Py_XDECREF(result);
        if (pending) {
            PyObject *failure = PyErr_GetRaisedException();
            // PyException_SetContext takes over the reference to pending, and
            // PyErr_SetRaisedException below takes over failure, so neither is released by hand.
            PyException_SetContext(failure, pending);
            PyErr_SetRaisedException(failure);
        }
        return nullptr;
    }
    if (pending) PyErr_SetRaisedException(pending);
    return result;
}

/// Refuses a destination (an array of large_fixed_arrays or a chunk's
/// address range) that overlaps one of the plan's own arrays: the plan is read
/// while the data lands, so such a read would change the plan under the
/// workers.
template <class Args>
static bool check_destinations(const Args &a, const read_plan &plan) {
    // Relies on overlapping_output giving the name of an argument array that shares bytes with the
    // range, or null when there is none. The index in the message is the position in
    // large_fixed_arrays, which matches the plan's order because the targets were appended in list
    // order.
    for (std::size_t i = 0; i < plan.large_fixed.size(); ++i)
        if (const char *name = overlapping_output(a, plan.large_fixed[i].destination, plan.large_fixed[i].byte_count))
            return raise(PyExc_ValueError, msg::overlap, name,
                         ("large_fixed_arrays[" + std::to_string(i) + "]").c_str()),
                   false;
    // The threads' chunk ranges follow one another, so the first and last boundary enclose every
    // chunk that will be read. Boundaries {0, 4, 9} mean chunks 0 to 3 and 4 to 8, and this loop
    // visits 0 to 8. Both callers have passed the plan through plan_problem before these indices
    // are used.
    const auto &bounds = plan.chunk_thread_boundaries;
    if (bounds.empty()) return true;
    for (std::uint64_t j = bounds.front(); j < bounds.back(); ++j)
        if (const char *name = overlapping_output(a, reinterpret_cast<const void *>(plan.chunk_destinations[j]),
                                                  plan.chunk_byte_sizes[j]))
            return raise(PyExc_ValueError, msg::overlap, name,
                         ("the destination of chunk " + std::to_string(j)).c_str()),
                   false;
    return true;
}

/// Takes the large fixed-size destinations into the plan (references kept in
/// `destinations` for the call), then refuses destinations that overlap the
/// plan's own arrays or each other.  False with ValueError (or the
/// conversion's error) set.
template <class Args>
static bool take_destinations(const Args &a, read_plan &plan, std::vector<py_ref> &destinations) {
    // The arrays have to be collected first, because both checks that follow look at
    // plan.large_fixed. The references stay in the caller's vector even when a check fails and are
    // released when that vector goes away.
    if (!collect_large_fixed(arg<"large_fixed_arrays">(a), span_of(arg<"large_fixed_file_offsets">(a)), plan,
                             destinations))
        return false;
    if (!check_destinations(a, plan)) return false;
    const std::string overlap = destination_problem(plan);
    if (!overlap.empty()) return raise(PyExc_ValueError, "%s", overlap.c_str()), false;
    return true;
}

template <class...>
struct read_all_datasets_kernel {
    // Everything up to watched is checking and setup on the calling thread; no file byte is read
    // before the plan has passed every test. The spans set below borrow the argument arrays, and
    // the reader works from this plan, so both must outlive the call to watched.
    static PyObject *run(const args<read_all_datasets_fn> &a) {
        interrupt_watch watch;
        if (!watch.begin(PyModule_GetDict(a.module()))) return nullptr;

        read_plan plan;
        plan.fd = arg<"fd">(a);
        plan.chunk_file_offsets = span_of(arg<"chunk_file_offsets">(a));
        plan.chunk_byte_sizes = span_of(arg<"chunk_byte_sizes">(a));
        plan.chunk_destinations = span_of(arg<"chunk_destinations">(a));
        plan.chunk_thread_boundaries = span_of(arg<"chunk_thread_boundaries">(a));
        plan.vlen_file_offsets = span_of(arg<"vlen_file_offsets">(a));
        plan.vlen_num_strings = span_of(arg<"vlen_num_strings">(a));
        plan.length_size = arg<"length_size">(a);
        plan.offset_size = arg<"offset_size">(a);
        plan.num_threads = std::max(1u, arg<"num_threads">(a));  // 0 behaves as 1, as everywhere
        // An empty text means the plan is acceptable. This has to come before take_destinations,
        // which indexes the chunk arrays by the boundaries and counts on their lengths agreeing.
        const std::string problem = plan_problem(plan);
        if (!problem.empty()) return raise(PyExc_ValueError, "%s", problem.c_str());
        std::vector<py_ref> destinations;
        if (!take_destinations(a, plan, destinations)) return nullptr;
        // The reader and the team must use one count. With 4 threads, a dataset of 10 bytes is
        // split at 0, 2, 5, 7 and 10; if the plan said 4 but only 3 threads ran, bytes 7 to 9
        // would never be read. The size is chosen after the destinations are in the plan, so their
        // bytes can count as work.
        plan.num_threads = phase_team_size(plan);  // from here on: the shares of every phase
        plan_reader<interrupt_watch> reader(plan, watch, team_workers(plan.num_threads));
        return watched(watch,
                       [&] { return execute(a.module(), reader, plan.num_threads, watch,
                                               string_sources{"vlen_file_offsets", "", plan.num_vlen()}); });
    }
};

static constexpr function_def read_all_datasets_def = define<read_all_datasets_fn, read_all_datasets_kernel>();

// ---------------------------------------------------------------------------
// resolve_string_references

using resolve_string_references_fn =
    fn<"resolve_string_references", varying<>, scalar<"fd", int>, list<"reference_tables">, count<"length_size">,
       count<"offset_size">, count<"num_threads">>;

/// The reference tables of string datasets already in memory (the decoded
/// chunks of chunked tables), entry v for dataset v: C-contiguous arrays
/// without object references, each a whole number of stored references.
/// Sets the plan's tables and `counts` (strings per dataset); `keep` holds
/// the arrays for the call.  None is no dataset.
static bool collect_reference_tables(PyObject *tables, read_plan &plan, std::vector<std::uint64_t> &counts,
                                     std::vector<py_ref> &keep) {
    // The offset size must already have been accepted by plan_problem, because it fixes the length
    // of a reference. Only sizes and addresses are taken here, never the content, which lets
    // read_plan pass arrays that its own pieces fill later.
    if (!tables) return true;
    const std::size_t V = std::size_t(PyList_GET_SIZE(tables));
    // With 8-byte offsets a reference takes 4 + 8 + 4 = 16 bytes, so a table of 4800 bytes holds
    // 300 strings. The size is never below 8, so the remainder and the division further down
    // cannot divide by zero.
    const unsigned size = reference_size(plan.offset_size);
    plan.vlen_tables.reserve(V);
    counts.reserve(V);
    keep.reserve(V);
    for (std::size_t v = 0; v < V; ++v) {
        PyArrayObject *array = numpy::as_ndarray(PyList_GET_ITEM(tables, Py_ssize_t(v)));
        if (!array) return false;
        // The decoder steps through a table as references back to back, so the bytes must form one
        // run. Writability is not asked for, since the table is only read through this pointer.
        if (!PyArray_IS_C_CONTIGUOUS(array))
            return raise(PyExc_ValueError, "reference_tables entry %zu is not a C-contiguous array", v), false;
        if (PyDataType_REFCHK(PyArray_DESCR(array)))
            return raise(PyExc_ValueError, "reference_tables entry %zu holds Python objects", v), false;
        const std::uint64_t bytes = std::uint64_t(PyArray_NBYTES(array));
        if (bytes % size != 0)
            return raise(PyExc_ValueError,
                         "reference_tables entry %zu holds %s bytes, not a whole number of %u-byte "
                         "references",
                         v, with_commas(bytes).c_str(), size),
                   false;
        // The three vectors grow together, one entry per table, so index v means the same dataset
        // in each. An empty array is accepted as a dataset of 0 strings.
        keep.emplace_back(Py_NewRef(reinterpret_cast<PyObject *>(array)));
        plan.vlen_tables.push_back(static_cast<const std::uint8_t *>(PyArray_DATA(array)));
        counts.push_back(bytes / size);
    }
    return true;
}

template <class...>
struct resolve_string_references_kernel {
    static PyObject *run(const args<resolve_string_references_fn> &a) {
        interrupt_watch watch;
        if (!watch.begin(PyModule_GetDict(a.module()))) return nullptr;

        read_plan plan;
        plan.fd = arg<"fd">(a);
        plan.length_size = arg<"length_size">(a);
        plan.offset_size = arg<"offset_size">(a);
        plan.num_threads = std::max(1u, arg<"num_threads">(a));
        // At this point the plan holds no datasets, so only the general settings are judged. It is
        // checked a second time below, once the tables and their counts have been added.
        std::string problem = plan_problem(plan);  // the sizes, before they size the references
        if (!problem.empty()) return raise(PyExc_ValueError, "%s", problem.c_str());
        std::vector<std::uint64_t> counts;
        std::vector<py_ref> tables;
        if (!collect_reference_tables(arg<"reference_tables">(a), plan, counts, tables)) return nullptr;
        // The plan's offsets and counts are spans over this vector and over counts, so both must
        // stay alive and keep their size until watched returns. The zeros only give the offsets
        // the same length as the counts.
        const std::vector<std::uint64_t> unread(counts.size(), 0);  // no table is read from the file
        plan.vlen_file_offsets = unread;
        plan.vlen_num_strings = counts;
        problem = plan_problem(plan);
        if (!problem.empty()) return raise(PyExc_ValueError, "%s", problem.c_str());
        plan.num_threads = phase_team_size(plan);
        plan_reader<interrupt_watch> reader(plan, watch, team_workers(plan.num_threads));
        // With in_file = 0 every dataset number is an entry of reference_tables, so a damage
        // message names that argument.
        return watched(watch, [&] { return execute(a.module(), reader, plan.num_threads, watch,
                                                      string_sources{"", "reference_tables", 0}); });
    }
};

static constexpr function_def resolve_string_references_def =
    define<resolve_string_references_fn, resolve_string_references_kernel>();

// ---------------------------------------------------------------------------
// read_filtered_chunks

using read_filtered_chunks_fn =
    fn<"read_filtered_chunks", varying<>, scalar<"fd", int>, list<"destinations">, list<"dataset_names">,
       out<"dataset_bounds", u64>, out<"dataset_words", u64>, out<"chunk_datasets", u64>, out<"chunk_coordinates", u64>,
       out<"chunk_file_offsets", u64>, out<"chunk_stored_sizes", u64>, out<"chunk_filter_masks", u64>,
       count<"num_threads">>;

/// The destination arrays of the filtered datasets, entry d for dataset d:
/// C-contiguous, writable, free of object references, exactly as large as
/// the dataset's result, and sharing no byte with another destination or
/// with the plan's arrays.  `keep` holds them for the call.
template <class Args>
static bool collect_filtered_destinations(const Args &a, PyObject *arrays, filtered_plan &plan,
                                          std::vector<py_ref> &keep) {
    // Needs the datasets already parsed, since their number and destination_bytes are what the
    // arrays are measured against. Besides checking, it fills in each dataset's destination, which
    // parsing alone leaves open.
    const std::size_t D = plan.datasets.size();
    if (D == 0) return true;
    if (!arrays) return raise(PyExc_TypeError, "'NoneType' object is not subscriptable"), false;
    if (std::uint64_t(PyList_GET_SIZE(arrays)) != D)
        return raise(PyExc_ValueError, "destinations has %s entries, but dataset_bounds names %s datasets",
                     with_commas(std::uint64_t(PyList_GET_SIZE(arrays))).c_str(), with_commas(D).c_str()),
               false;
    keep.reserve(D);
    std::vector<std::pair<std::uintptr_t, std::size_t>> ranges;
    for (std::size_t d = 0; d < D; ++d) {
        PyArrayObject *array = numpy::as_ndarray(PyList_GET_ITEM(arrays, Py_ssize_t(d)));
        if (!array) return false;
        if (!PyArray_IS_C_CONTIGUOUS(array) || !PyArray_ISWRITEABLE(array))
            return raise(PyExc_ValueError, "destinations entry %zu is not a C-contiguous writable array", d), false;
        if (PyDataType_REFCHK(PyArray_DESCR(array)))
            return raise(PyExc_ValueError, "destinations entry %zu holds Python objects", d), false;
        filtered_dataset &ds = plan.datasets[d];
        // The match must be exact in both directions: a smaller array would be written past its
        // end, and a larger one would keep bytes that no chunk fills.
        if (std::uint64_t(PyArray_NBYTES(array)) != ds.destination_bytes)
            return raise(PyExc_ValueError, "destinations entry %zu holds %s bytes, but its result takes %s", d,
                         with_commas(std::uint64_t(PyArray_NBYTES(array))).c_str(),
                         with_commas(ds.destination_bytes).c_str()),
                   false;
        keep.emplace_back(Py_NewRef(reinterpret_cast<PyObject *>(array)));
        ds.destination = static_cast<std::uint8_t *>(PyArray_DATA(array));
        if (const char *name = overlapping_output(a, ds.destination, ds.destination_bytes))
            return raise(PyExc_ValueError, msg::overlap, name, ("destinations[" + std::to_string(d) + "]").c_str()),
                   false;
        // Empty arrays are left out because they share no byte with anything. Keeping one could
        // also mislead the comparison of neighbours below: an empty array at address 50 would
        // appear to overlap a destination covering 0 to 99.
        if (ds.destination_bytes) ranges.push_back({reinterpret_cast<std::uintptr_t>(ds.destination), d});
    }
    // Once sorted by address, comparing neighbours is enough. If a range reaches into any later
    // one, it also reaches into the next, because the next starts no later than that one.
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t k = 1; k < ranges.size(); ++k) {
        const std::size_t before = ranges[k - 1].second;
        if (ranges[k].first < ranges[k - 1].first + plan.datasets[before].destination_bytes)
            return raise(PyExc_ValueError,
                         "destinations[%zu] and destinations[%zu] overlap: a read plan may write each byte of "
                         "memory once only",
                         std::min(before, ranges[k].second), std::max(before, ranges[k].second)),
                   false;
    }
    return true;
}

/// "(0, 20, 10)": the coordinates of chunk j.
static std::string chunk_at(const filtered_plan &plan, std::uint64_t j) {
    // Datasets can differ in rank, so a chunk's coordinates cannot be found by multiplying.
    // coordinate_starts[j] gives the position of the chunk's first coordinate in the shared array:
    // after one chunk of rank 2 and one of rank 3, the next chunk starts at 5.
    const filtered_dataset &ds = plan.datasets[plan.chunk_datasets[j]];
    std::string text = "(";
    for (unsigned i = 0; i < ds.rank; ++i) {
        if (i) text += ", ";
        text += std::to_string(plan.chunk_coordinates[plan.coordinate_starts[j] + i]);
    }
    // A single coordinate gets a trailing comma, as in "(20,)", so the text reads as a Python
    // tuple at every rank.
    return text + (ds.rank == 1 ? ",)" : ")");
}

/// ValueError for a damaged chunk, led by the dataset's name as the caller
/// gave it (entry d of dataset_names, when that is a string).
PELMA_NOINLINE static void raise_damaged_chunk(const filtered_plan &plan, PyObject *names, const chunk_failure &f) {
    const std::uint64_t d = plan.chunk_datasets[f.chunk];
    const filtered_dataset &ds = plan.datasets[d];
    py_ref name;
    // The names serve only the message and are not checked beforehand, so a missing list, a short
    // list or an entry that is not a string is tolerated here: the text falls back to the number,
    // as in "dataset 3".
    if (names && std::uint64_t(PyList_GET_SIZE(names)) > d && PyUnicode_Check(PyList_GET_ITEM(names, Py_ssize_t(d))))
        name = py_ref(Py_NewRef(PyList_GET_ITEM(names, Py_ssize_t(d))));
    else
        name = py_ref(PyUnicode_FromFormat("dataset %llu", (u64)d));
    // Making the fallback name can fail for lack of memory; the exception from that attempt is
    // then the one raised.
    if (!name) return;
    const std::string at = "the chunk at " + chunk_at(plan, f.chunk);
    const char *filter = filter_name(f.filter);
    std::string text;
    // Filter 0 marks a chunk whose filters were all undone, or that had none to undo, but whose
    // final size is not the size of a chunk. The other branch covers a filter that failed, with
    // its id in f.filter.
    if (f.filter == 0) {
        // The filters undone, in the order they were undone.
        std::string undone;
        const std::uint64_t mask = plan.chunk_filter_masks[f.chunk];
        // Runs from the last filter to the first, because decoding undoes them in reverse; the
        // test k-- > 0 lets the unsigned index end after 0. For a pipeline of ids 2, 1 and mask 0
        // the text names filter 1 and then 2. With mask 2, bit 1 is set, so position 1 was skipped
        // and only filter 2 is named.
        for (std::size_t k = ds.pipeline.size(); k-- > 0;)
            if (!(mask >> k & 1)) undone += std::string(undone.empty() ? "" : ", ") + filter_name(ds.pipeline[k].id);
        // The wording depends on whether anything was undone: a chunk without applied filters "is
        // stored in" so many bytes, any other "decodes to" them, followed by the list of filters.
        text = at + (undone.empty() ? " is stored in " : " decodes to ") + with_commas(f.result.size) + " bytes" +
               (undone.empty() ? "" : " (" + undone + " undone)") + ", but a chunk of its dataset takes " +
               with_commas(ds.chunk_bytes);
    } else {
        switch (f.result.status) {
            case decode_status::bad_checksum: text = at + " fails its Fletcher-32 checksum"; break;
            // The limit named is capacity, not chunk_bytes: it bounds the output of one decoding
            // step, while the final size is judged separately in the branch for filter 0.
            case decode_status::too_large:
                text = at + " decodes by " + filter + " to more than the " + with_commas(ds.capacity) +
                       " bytes a chunk of its dataset can take";
                break;
            case decode_status::bad_parameters:
                text = at + " cannot be decoded: the " + filter + " filter's parameters are unusable";
                break;
            // Covers the remaining statuses. The detail pointer can be null, and building a
            // std::string from a null pointer is undefined, so an empty text takes its place.
            default:
                text = at + " cannot be decoded by " + filter + " (" + (f.result.detail ? f.result.detail : "") + ")";
        }
    }
    // The name goes in as a Python string through %U and so keeps any characters it has, while the
    // rest is plain C text.
    PyErr_Format(PyExc_ValueError, "%U: %s: the file is damaged", name.get(), text.c_str());
}

template <class...>
struct read_filtered_chunks_kernel {
    // Parsing comes first because the chunk checks and the destinations both depend on the parsed
    // datasets, and the destinations come last because they also need the result sizes. Only when
    // all three have passed is the reader built on the plan, which it uses until watched returns.
    static PyObject *run(const args<read_filtered_chunks_fn> &a) {
        interrupt_watch watch;
        if (!watch.begin(PyModule_GetDict(a.module()))) return nullptr;

        filtered_plan plan;
        plan.fd = arg<"fd">(a);
        plan.chunk_datasets = span_of(arg<"chunk_datasets">(a));
        plan.chunk_coordinates = span_of(arg<"chunk_coordinates">(a));
        plan.chunk_file_offsets = span_of(arg<"chunk_file_offsets">(a));
        plan.chunk_stored_sizes = span_of(arg<"chunk_stored_sizes">(a));
        plan.chunk_filter_masks = span_of(arg<"chunk_filter_masks">(a));
        plan.num_threads = std::max(1u, arg<"num_threads">(a));
        std::string problem =
            parse_filtered_datasets(span_of(arg<"dataset_bounds">(a)), span_of(arg<"dataset_words">(a)), plan);
        // Checks the chunks only after the descriptions parsed cleanly, since each chunk refers to
        // a dataset by number. The first problem found is the one raised.
        if (problem.empty()) problem = check_filtered_chunks(plan);
        if (!problem.empty()) return raise(PyExc_ValueError, "%s", problem.c_str());
        std::vector<py_ref> destinations;
        if (!collect_filtered_destinations(a, arg<"destinations">(a), plan, destinations)) return nullptr;
        PyObject *names = arg<"dataset_names">(a);
        filtered_reader<interrupt_watch> reader(plan, watch, team_workers(plan.num_threads));
        // The return type is spelled out because the returns have different types: nullptr in one
        // place and a PyObject pointer in another, which a lambda cannot reconcile by itself.
        return watched(watch, [&]() -> PyObject * {
            if (!run_team(
                    plan.num_threads, [&](unsigned, unsigned w) { reader.read_share(w); }, team_mode::always_release))
                return nullptr;
            // Read errors are looked at before decoding failures. If one chunk is damaged and the
            // read of another fails, the read error is raised, even when the damaged chunk comes
            // earlier; read_plan, by contrast, raises whichever piece comes first.
            if (!check_outcome(reader.status(), watch)) return nullptr;
            if (const chunk_failure *f = reader.first_failure()) return raise_damaged_chunk(plan, names, *f), nullptr;
            Py_RETURN_NONE;
        });
    }
};

static constexpr function_def read_filtered_chunks_def = define<read_filtered_chunks_fn, read_filtered_chunks_kernel>();

// ---------------------------------------------------------------------------
// read_plan: every piece of one read in one call

using read_plan_fn =
    fn<"read_plan", varying<>, scalar<"fd", int>, list<"large_fixed_arrays">, out<"large_fixed_file_offsets", u64>,
       out<"chunks", u64, 2>, list<"filtered_destinations">, list<"filtered_names">, out<"dataset_bounds", u64>,
       out<"dataset_words", u64>, out<"filtered_chunks", u64, 2>, out<"chunk_coordinates", u64>,
       out<"string_tables", u64, 2>, list<"reference_tables">, out<"sizes", u64>, out<"scanned", u64, 2>,
       count<"num_threads">>;

/// The columns of a table argument of `columns` columns (an empty table: no
/// rows), each copied out as its own vector; false with ValueError raised
/// when it has another number of columns.
template <class M>
static bool table_columns(M table, const char *name, std::size_t columns, const char *what,
                          std::vector<std::vector<std::uint64_t>> &out) {
    // Makes the full number of columns even when there are no rows, so callers can index out[0] to
    // out[columns - 1] without testing for an empty table.
    out.assign(columns, {});
    // Tested before the column count, so an empty array of any width is accepted, for example one
    // of shape (0, 0).
    if (table.rows == 0) return true;
    if (table.cols != columns)
        return raise(PyExc_ValueError, "%s must have %zu columns (%s), got %zu", name, columns, what,
                     std::size_t(table.cols)),
               false;
    // The table is stored row by row and the plans want one span per field, so it is transposed.
    // With 3 columns, row 2 of column 1 comes from position 2 * 3 + 1 = 7. The plans later hold
    // spans over these copies, which must therefore outlive them.
    for (std::size_t c = 0; c < columns; ++c) {
        out[c].resize(table.rows);
        for (std::size_t r = 0; r < table.rows; ++r) out[c][r] = table.data[r * columns + c];
    }
    return true;
}

/// Why two destinations of a whole read share a byte, or an empty text: the
/// byte ranges (large datasets and uncompressed chunks) and the compressed
/// datasets' destinations, each already free of overlaps among its own kind.
static std::string destinations_meet(const read_plan &plan, const filtered_plan &filtered) {
    struct range {
        std::uint64_t begin;
        // The end is kept in 128 bits because a begin address plus a byte count can pass 2^64. In
        // 64 bits, a start 16 below the top plus 32 bytes would wrap to 16, and the range would
        // seem to end before it begins.
        unsigned __int128 end;
        // Each range carries a function and an index instead of a finished text, so names are
        // built only for the two ranges that are reported. The lambdas capture nothing, which is
        // what allows them to convert to plain function pointers.
        std::string (*name)(const read_plan &, std::uint64_t);
        std::uint64_t index;
    };
    auto fixed_name = [](const read_plan &, std::uint64_t i) { return "large_fixed_arrays[" + std::to_string(i) + "]"; };
    auto chunk_name = [](const read_plan &, std::uint64_t j) { return "the destination of chunk " + std::to_string(j); };
    auto filtered_name = [](const read_plan &, std::uint64_t d) {
        return "filtered_destinations[" + std::to_string(d) + "]";
    };
    std::vector<range> ranges;
    for (std::size_t i = 0; i < plan.large_fixed.size(); ++i) {
        const auto begin = std::uint64_t(reinterpret_cast<std::uintptr_t>(plan.large_fixed[i].destination));
        if (plan.large_fixed[i].byte_count)
            ranges.push_back({begin, (unsigned __int128)begin + plan.large_fixed[i].byte_count, fixed_name, i});
    }
    // Chunks of 0 bytes are skipped, as are empty datasets, so every range kept has its end beyond
    // its begin.
    for (std::size_t j = 0; j < plan.num_chunks(); ++j)
        if (plan.chunk_byte_sizes[j])
            ranges.push_back({plan.chunk_destinations[j],
                              (unsigned __int128)plan.chunk_destinations[j] + plan.chunk_byte_sizes[j], chunk_name, j});
    // With no byte ranges, or further down with no compressed ones, only one kind is left.
    // Overlaps within a kind were refused before this call, so the sort can be spared.
    if (ranges.empty()) return {};
    const std::size_t byte_ranges = ranges.size();
    for (std::size_t d = 0; d < filtered.datasets.size(); ++d) {
        const filtered_dataset &ds = filtered.datasets[d];
        const auto begin = std::uint64_t(reinterpret_cast<std::uintptr_t>(ds.destination));
        if (ds.destination_bytes)
            ranges.push_back({begin, (unsigned __int128)begin + ds.destination_bytes, filtered_name, d});
    }
    if (ranges.size() == byte_ranges) return {};
    std::sort(ranges.begin(), ranges.end(), [](const range &a, const range &b) { return a.begin < b.begin; });
    // Holds the index of the range with the largest end among those already visited. Comparing the
    // next begin with that one end therefore covers every earlier range. Ranges that merely touch
    // pass: one ending at 200 and one beginning at 200 share no byte.
    std::size_t furthest = 0;
    for (std::size_t k = 1; k < ranges.size(); ++k) {
        if (ranges[k].begin < ranges[furthest].end)
            return ranges[furthest].name(plan, ranges[furthest].index) + " and " +
                   ranges[k].name(plan, ranges[k].index) +
                   " overlap: a read plan may write each byte of memory once only";
        if (ranges[k].end > ranges[furthest].end) furthest = k;
    }
    return {};
}

/// The team of a whole read: one thread per whole share of its work (bytes
/// read, bytes decoded, strings resolved; the rows of work.hpp), at most
/// `requested`.
static unsigned read_team(const read_plan &plan, const filtered_plan &filtered, unsigned requested) {
    // The sums use 128 bits, so adding many 64-bit sizes taken from the arguments cannot wrap to a
    // small total and shrink the team.
    unsigned __int128 read = 0, decoded = 0, strings = 0;
    for (const fixed_target &d : plan.large_fixed) read += d.byte_count;
    for (std::size_t j = 0; j < plan.num_chunks(); ++j) read += plan.chunk_byte_sizes[j];
    for (std::size_t j = 0; j < filtered.num_chunks(); ++j) {
        read += filtered.chunk_stored_sizes[j];
        decoded += filtered.datasets[filtered.chunk_datasets[j]].chunk_bytes;
    }
    // Each string counts twice, as one string to resolve and as the bytes of its reference. With
    // 8-byte offsets, a million strings add 16,000,000 bytes to the read total. Tables in memory
    // are counted in the same way as those in the file.
    for (std::size_t v = 0; v < plan.num_vlen(); ++v) {
        strings += plan.vlen_num_strings[v];
        read += (unsigned __int128)plan.vlen_num_strings[v] * reference_size(plan.offset_size);
    }
    // Each kind of work is divided by itself and rounded down, so leftovers do not add up: 90
    // percent of a share in all three kinds gives 0 shares.
    const unsigned __int128 shares = read / per_thread(work::read_bytes) +
                                     decoded / per_thread(work::decode_bytes) +
                                     strings / per_thread(work::resolve_strings);
    // Brings the total into 64 bits by capping it, since a plain conversion would keep only the
    // low bits. The lower bound on the next line turns 0 shares into a team of one, and the upper
    // bound is the requested count.
    const std::uint64_t worth = shares > UINT64_MAX ? UINT64_MAX : std::uint64_t(shares);
    return unsigned(std::max<std::uint64_t>(1, std::min<std::uint64_t>(requested, worth)));
}

/// The scanned ranges of the rows of `scanned` (address, byte count, item
/// size, signed); false with ValueError raised for a signed column that is
/// neither 0 nor 1.
static bool scanned_ranges(const std::vector<std::vector<std::uint64_t>> &rows, std::vector<scanned_range> &out) {
    // The table is held by column, so rows[3][k] is the signed field of row k. The first column
    // exists even for an empty table, because table_columns makes all columns, and the result is
    // then empty too.
    out.resize(rows[0].size());
    for (std::size_t k = 0; k < out.size(); ++k) {
        if (rows[3][k] > 1)
            return raise(PyExc_ValueError, "scanned row %zu: signed must be 0 or 1, got %s", k,
                         with_commas(rows[3][k]).c_str()),
                   false;
        out[k] = {rows[0][k], rows[1][k], rows[2][k], rows[3][k] == 1};
    }
    return true;
}

/// Per scanned range, (smallest, largest) of the items the read wrote into
/// it, as Python integers, or None when it wrote none.
static PyObject *extremes_found(const extremes_scanner &scanner) {
    // The slots of the new list stay null until they are filled; returning early in the loop is
    // fine because destroying a list skips null slots. Must run after the team that reads the
    // pieces has stopped, when the totals no longer change.
    py_ref list(PyList_New(Py_ssize_t(scanner.size())));
    if (!list) return nullptr;
    for (std::size_t k = 0; k < scanner.size(); ++k) {
        const range_extremes e = scanner.total(k);
        const bool is_signed = scanner.range(k).is_signed;
        auto value = [&](std::uint64_t key) {
            // The scanner keeps keys that can be compared as unsigned values for signed and
            // unsigned items alike, so the key has to be turned back into the item before it is
            // shown to Python.
            const std::uint64_t v = extreme_key(key, is_signed);  // flipping twice restores the item
            return is_signed ? PyLong_FromLongLong((long long)std::int64_t(v)) : PyLong_FromUnsignedLongLong(v);
        };
        py_ref pair;
        if (e.items == 0) {
            pair = py_ref(Py_NewRef(Py_None));
        } else {
            // The second number is made only if the first succeeded, so testing high alone covers
            // both.
            py_ref low(value(e.low)), high(low ? value(e.high) : nullptr);
            if (!high) return nullptr;
            pair = py_ref(PyTuple_Pack(2, low.get(), high.get()));
        }
        if (!pair) return nullptr;
        PyList_SET_ITEM(list.get(), Py_ssize_t(k), pair.release());
    }
    return list.release();
}

/// Raises the failure of the first failing piece of a whole read.
static void raise_piece_failure(const piece_failure &f, const filtered_plan &filtered, PyObject *names,
                                const interrupt_watch &watch) {
    // Code 0 marks a piece that was read but could not be decoded, with the details in f.damaged.
    // Any other value is the code of a failed read.
    if (f.code == 0) return raise_damaged_chunk(filtered, names, f.damaged);
    // The code is put into a status of its own so that check_outcome words the error just as it
    // does for the other functions. The function itself returns nothing; the caller returns
    // nullptr once the exception is set.
    read_status status;
    status.fail(f.code);
    check_outcome(status, watch);
}

template <class...>
struct read_plan_kernel {
    // Has two stages under one watch: the pieces (byte ranges and compressed chunks), then the
    // string datasets through execute. All arguments are checked before either stage starts, so a
    // refused plan has written nothing. The column vectors, spans and plans made on the way must
    // live until watched returns.
    static PyObject *run(const args<read_plan_fn> &a) {
        interrupt_watch watch;
        if (!watch.begin(PyModule_GetDict(a.module()))) return nullptr;
        const unsigned requested = std::max(1u, arg<"num_threads">(a));

        // The byte ranges and the strings, checked as read_all_datasets checks
        // its plan (chunks as one run).
        std::vector<std::vector<std::uint64_t>> chunks, strings, compressed, scanned_rows;
        if (!table_columns(arg<"chunks">(a), "chunks", 3, "file offset, byte count, destination address", chunks) ||
            !table_columns(arg<"filtered_chunks">(a), "filtered_chunks", 4,
                           "dataset, file offset, stored size, filter mask", compressed) ||
            !table_columns(arg<"string_tables">(a), "string_tables", 2, "file offset, number of strings", strings) ||
            !table_columns(arg<"scanned">(a), "scanned", 4, "address, byte count, item size, signed", scanned_rows))
            return nullptr;
        const auto sizes = span_of(arg<"sizes">(a));
        if (sizes.size() != 2)
            return raise(PyExc_ValueError, "sizes must hold the file's size of lengths and size of offsets, got %s "
                         "entries", with_commas(sizes.size()).c_str());
        read_plan plan;
        plan.fd = arg<"fd">(a);
        plan.chunk_file_offsets = chunks[0];
        plan.chunk_byte_sizes = chunks[1];
        plan.chunk_destinations = chunks[2];
        // The whole chunk list as a single run: boundaries {0, n} with num_threads = 1 below
        // satisfy the rule of one boundary more than threads. The span borrows this local array,
        // so it must stay in the function's outer scope.
        const std::uint64_t chunk_run[2] = {0, plan.num_chunks()};
        plan.chunk_thread_boundaries = std::span<const std::uint64_t>(chunk_run, 2);
        // The value is capped before it is narrowed. A plain conversion to unsigned would turn
        // 2^32 + 8 into 8 and make a nonsensical size look valid; the cap leaves 9, which is still
        // outside the 1 to 8 bytes that load_le takes.
        plan.length_size = unsigned(std::min<std::uint64_t>(sizes[0], 9));
        plan.offset_size = unsigned(std::min<std::uint64_t>(sizes[1], 9));
        plan.num_threads = 1;
        std::string problem = plan_problem(plan);  // the sizes, before they size the references
        if (!problem.empty()) return raise(PyExc_ValueError, "%s", problem.c_str());

        // String datasets: those whose tables are read from the file, then
        // those whose tables this read puts in memory.
        std::vector<std::uint64_t> memory_counts;
        std::vector<py_ref> tables;
        // A scratch plan, needed because the collector appends to vlen_tables from entry 0, while
        // in the real plan the tables in memory must come after those in the file. The offset size
        // is the only field the collector reads from it.
        read_plan tables_plan;
        tables_plan.offset_size = plan.offset_size;
        if (!collect_reference_tables(arg<"reference_tables">(a), tables_plan, memory_counts, tables)) return nullptr;
        std::vector<std::uint64_t> &vlen_offsets = strings[0], &vlen_counts = strings[1];
        const std::size_t in_file = vlen_offsets.size();
        // File datasets keep their numbers and memory datasets follow them. With 2 in the file and
        // 1 in memory, the offsets become {a, b, 0} and the tables {null, null, p}; a null table
        // marks one that has to be read from its offset.
        vlen_offsets.resize(in_file + memory_counts.size(), 0);
        vlen_counts.insert(vlen_counts.end(), memory_counts.begin(), memory_counts.end());
        // Without tables in memory the list stays empty, the same form in which read_all_datasets
        // leaves it, and every table is read from the file.
        if (!memory_counts.empty()) {
            plan.vlen_tables.assign(in_file, nullptr);
            plan.vlen_tables.insert(plan.vlen_tables.end(), tables_plan.vlen_tables.begin(),
                                    tables_plan.vlen_tables.end());
        }
        // The spans must be taken only now: the resize and insert above can move the vectors'
        // storage, which would leave spans taken earlier pointing at freed memory.
        plan.vlen_file_offsets = vlen_offsets;
        plan.vlen_num_strings = vlen_counts;
        problem = plan_problem(plan);
        if (!problem.empty()) return raise(PyExc_ValueError, "%s", problem.c_str());
        std::vector<py_ref> destinations;
        if (!take_destinations(a, plan, destinations)) return nullptr;

        // Compressed chunks, checked as read_filtered_chunks checks them.
        filtered_plan filtered;
        filtered.fd = plan.fd;
        filtered.chunk_datasets = compressed[0];
        filtered.chunk_coordinates = span_of(arg<"chunk_coordinates">(a));
        filtered.chunk_file_offsets = compressed[1];
        filtered.chunk_stored_sizes = compressed[2];
        filtered.chunk_filter_masks = compressed[3];
        const auto bounds = span_of(arg<"dataset_bounds">(a));
        // A read without compressed data may pass an empty dataset_bounds, so parsing is skipped
        // then. Chunks without any bounds still go to the parser and the checks, and are not
        // silently dropped.
        problem = bounds.empty() && filtered.num_chunks() == 0
                      ? std::string()
                      : parse_filtered_datasets(bounds, span_of(arg<"dataset_words">(a)), filtered);
        if (problem.empty()) problem = check_filtered_chunks(filtered);
        if (!problem.empty()) return raise(PyExc_ValueError, "%s", problem.c_str());
        // The references join the same vector as the large arrays, so one object keeps all
        // destinations alive for the call.
        if (!collect_filtered_destinations(a, arg<"filtered_destinations">(a), filtered, destinations))
            return nullptr;
        // Can come only now, when both kinds of destination are known and each has been found free
        // of overlaps within itself.
        problem = destinations_meet(plan, filtered);
        if (!problem.empty()) return raise(PyExc_ValueError, "%s", problem.c_str());
        // Large datasets first, then chunks, which is the order in which failures are ranked. The
        // number of large datasets is passed on to scanned_problem, because in this joint list
        // nothing else marks where the chunks begin.
        std::vector<fixed_target> ranges = plan.large_fixed;
        for (std::size_t j = 0; j < plan.num_chunks(); ++j)
            ranges.push_back({reinterpret_cast<std::uint8_t *>(std::uintptr_t(plan.chunk_destinations[j])),
                              plan.chunk_byte_sizes[j], plan.chunk_file_offsets[j]});
        std::vector<scanned_range> scanned;
        if (!scanned_ranges(scanned_rows, scanned)) return nullptr;
        problem = scanned_problem(scanned, ranges, plan.large_fixed.size(), filtered);
        if (!problem.empty()) return raise(PyExc_ValueError, "%s", problem.c_str());

        // One team for every phase, sized by the work.
        // The lock is released even for a team of one: a read of little work
        // may still wait long on a slow file, and other Python threads (and
        // Ctrl-C's timers among them) must run meanwhile.
        const unsigned T = read_team(plan, filtered, requested);
        const team_mode mode = team_mode::always_release;
        const unsigned workers = team_workers(T);
        // Set only after the team has been sized, since the size depends on the parsed datasets
        // and their chunks. The per-worker state of the readers below is allocated for workers,
        // which is derived from the same T.
        filtered.num_threads = T;
        // The string phases find no bytes of their own to read but the tables.
        read_plan strings_plan = plan;
        // The byte ranges were copied into ranges above and are read as pieces. Left in this plan,
        // they would be read a second time when execute runs its first phase.
        strings_plan.large_fixed.clear();
        strings_plan.chunk_file_offsets = strings_plan.chunk_byte_sizes = strings_plan.chunk_destinations =
            strings_plan.chunk_thread_boundaries = {};
        strings_plan.num_threads = T;
        filtered_reader<interrupt_watch> filtered_chunks(filtered, watch, workers);
        extremes_scanner scanner(std::move(scanned), workers);
        // Takes over ranges, so no check may use that vector after this line. It keeps pointers to
        // the filtered reader and the scanner, which are declared earlier and therefore destroyed
        // later.
        piece_reader<interrupt_watch> pieces(std::move(ranges), &filtered_chunks, filtered.num_chunks(), plan.fd,
                                             watch, workers, &scanner);
        plan_reader<interrupt_watch> reader(strings_plan, watch, workers);
        reader.strings().order_failures();
        PyObject *names = arg<"filtered_names">(a);
        return watched(watch, [&]() -> PyObject * {
            // A read of strings alone has no pieces, so no team is started for this stage.
            if (pieces.num_pieces() != 0) {
                if (!run_team(T, [&](unsigned, unsigned w) { pieces.read_share(w); }, mode)) return nullptr;
                // The interrupt comes first, because a worker stopped by Ctrl-C leaves pieces
                // unread, and a failure found in that state need not be the first in plan order.
                if (watch.interrupted()) return PyErr_SetNone(PyExc_KeyboardInterrupt), nullptr;
                if (const piece_failure *f = pieces.first_failure())
                    return raise_piece_failure(*f, filtered, names, watch), nullptr;
            }
            // The scan is finished once the pieces are written; the string phases put nothing into
            // the scanned ranges.
            py_ref found(extremes_found(scanner));
            if (!found) return nullptr;
            // Must follow the pieces: arrays in reference_tables may be destinations of the reads
            // above, and their references mean nothing until those reads are done. From here on, a
            // failure discards the extremes already found.
            py_ref pairs(execute(a.module(), reader, T, watch,
                                 string_sources{"string_tables", "reference_tables", in_file}, mode));
            if (!pairs) return nullptr;
            // The items are borrowed from pairs, and PyTuple_Pack adds references of its own
            // before pairs is released.
            return PyTuple_Pack(3, PyTuple_GET_ITEM(pairs.get(), 0), PyTuple_GET_ITEM(pairs.get(), 1), found.get());
        });
    }
};

static constexpr function_def read_plan_def = define<read_plan_fn, read_plan_kernel>();

// ---------------------------------------------------------------------------
// read_chunk_tree

using read_chunk_tree_fn = fn<"read_chunk_tree", varying<>, scalar<"fd", int>, scalar<"base", u64>, scalar<"root", u64>,
                              scalar<"extent", u64>, scalar<"capacity", u64>, scalar<"end", u64>>;

/// Tree nodes are small and read one after another: plain positioned reads,
/// a failure ending the proof (the builder then asks the library, which
/// reports it).
template <class...>
struct read_chunk_tree_kernel {
    static PyObject *run(const args<read_chunk_tree_fn> &a) {
        const int fd = arg<"fd">(a);
        const std::uint64_t extent = arg<"extent">(a);
        // An extent of 0 would describe chunks without elements, so it is refused as a wrong
        // argument, while an index that cannot be proven gives None.
        if (extent == 0) return raise(PyExc_ValueError, "extent must be at least 1, got 0");
        std::uint64_t reads = 0;
        bool interrupted = false;
        // The reader callback: returns the number of bytes stored at dest, fewer than count only
        // at the end of the file, or -1 for a failure. It runs on the calling thread with the
        // interpreter lock held, which PyErr_CheckSignals needs.
        auto read = [&](std::uint64_t offset, std::uint64_t count, std::uint8_t *dest) -> std::int64_t {
            // A tree of many nodes takes a while: let Ctrl-C stop it.
            if (++reads % 4096 == 0 && PyErr_CheckSignals() < 0) interrupted = true;
            // Once interrupted, every later read fails as well, so the tree walk soon ends. An
            // offset above INT64_MAX cannot be expressed as the signed position pread takes, and
            // is turned away before the cast.
            if (interrupted || offset > std::uint64_t(INT64_MAX)) return -1;
            std::uint64_t done = 0;
            // A positioned read may deliver less than was asked for: of 4096 bytes, the first call
            // may bring 1000, and the next then asks for 3096 at offset + 1000. The loop ends when
            // all bytes are there or the file ends.
            while (done < count) {
                const ssize_t n = pread(fd, dest + done, std::size_t(count - done), off_t(offset + done));
                // A signal that arrives before any byte was transferred makes pread fail with
                // EINTR; the same request is simply repeated. The errno test must directly follow
                // the call.
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return -1;
                if (n == 0) break;
                done += std::uint64_t(n);
            }
            return std::int64_t(done);
        };
        chunk_tree tree;
        const bool proven =
            read_chunk_tree(read, arg<"base">(a), arg<"root">(a), extent, tree, arg<"capacity">(a), arg<"end">(a));
        // Has to precede the test of proven: an interrupted walk also counts as not proven, and
        // returning None with the signal's exception still set would be an error in the
        // interpreter's eyes.
        if (interrupted) return nullptr;
        if (!proven) Py_RETURN_NONE;
        // The records lie flat, four words each, so 12 words make an array of 3 rows.
        const std::size_t n = tree.records.size() / 4;
        py_ref records = numpy::new_array<u64>(a.module(), {n, 4});
        // The second array is attempted only if the first was made, so one test covers both.
        py_ref leaves = records ? numpy::new_array<u64>(a.module(), {tree.leaf_starts.size()}) : py_ref();
        if (!leaves) return nullptr;
        std::copy(tree.records.begin(), tree.records.end(), numpy::array_data<u64>(records));
        std::copy(tree.leaf_starts.begin(), tree.leaf_starts.end(), numpy::array_data<u64>(leaves));
        return PyTuple_Pack(2, records.get(), leaves.get());
    }
};

static constexpr function_def read_chunk_tree_def = define<read_chunk_tree_fn, read_chunk_tree_kernel>();

/// The filter ids this build decodes, in increasing order.
static PyObject *decoded_filters() {
    // A failed PyList_New leaves ids empty; the loop then does nothing and the function returns
    // nullptr with the exception set, which steps passes on to PyModule_Add.
    py_ref ids(PyList_New(0));
    // The candidates are written in increasing order and filtered in that order, so no sort is
    // needed. A new filter has to be entered here at its sorted place as well, or Python will not
    // see it listed.
    for (std::uint64_t id : {1, 2, 3, 32000, 32001, 32015})
        if (ids && filter_built_in(id)) {
            py_ref item(PyLong_FromUnsignedLongLong(id));
            if (!item || PyList_Append(ids.get(), item.get()) < 0) return nullptr;
        }
    return ids ? PyList_AsTuple(ids.get()) : nullptr;
}

// Must have static storage, because the function objects Python creates keep pointing at these
// entries. The all-null entry at the end is what stops PyModule_AddFunctions.
static PyMethodDef methods[] = {
    method<read_all_datasets_def>(
        "read_all_datasets(fd, large_fixed_arrays, large_fixed_file_offsets, chunk_file_offsets, chunk_byte_sizes, "
        "chunk_destinations, chunk_thread_boundaries, vlen_file_offsets, vlen_num_strings, length_size, "
        "offset_size, num_threads)\n--\n\n"
        "Executes a read plan on num_threads threads with positioned reads of descriptor fd: large contiguous\n"
        "datasets into large_fixed_arrays, chunks to chunk_destinations (addresses), and variable-length string\n"
        "datasets resolved through the file's global heap. Returns (offsets, data): per string dataset an int64\n"
        "array of n + 1 offsets into a uint8 array of the string bytes. Addresses inside stored string\n"
        "references are taken as file offsets, so string datasets of files with a user block cannot be read.\n"
        "Raises KeyboardInterrupt, EOFError or OSError after the phase in which a read was interrupted or failed."),
    method<resolve_string_references_def>(
        "resolve_string_references(fd, reference_tables, length_size, offset_size, num_threads)\n--\n\n"
        "Resolves variable-length strings whose stored references are already in memory (the chunks of a\n"
        "chunked dataset, read and decoded): reference_tables[v] holds the references of string dataset v back\n"
        "to back, and their global heap collections are read on num_threads threads with positioned reads of\n"
        "descriptor fd. Returns (offsets, data) as read_all_datasets does; a damaged reference or heap raises\n"
        "the errors read_all_datasets raises for its string datasets."),
    method<read_filtered_chunks_def>(
        "read_filtered_chunks(fd, destinations, dataset_names, dataset_bounds, dataset_words, chunk_datasets, "
        "chunk_coordinates, chunk_file_offsets, chunk_stored_sizes, chunk_filter_masks, num_threads)\n--\n\n"
        "Reads compressed chunks on num_threads threads with positioned reads of descriptor fd, undoes their\n"
        "filter pipelines (the ids in decoded_filters) and copies the part of each chunk inside its result into\n"
        "destinations[d]. dataset_words[dataset_bounds[d]:dataset_bounds[d + 1]] describes dataset d: rank R,\n"
        "item size, the dataset row of the result's first row, R chunk extents, R result extents, the filter\n"
        "count, then per filter (in the order they were applied) its id, its count n of client values and the\n"
        "n values. Per chunk: its dataset, its R coordinates (all chunks' in one array), file offset, stored\n"
        "size and filter mask (bit k set: filter k was not applied). Returns None. A chunk that cannot be\n"
        "decoded raises ValueError naming the dataset (dataset_names[d]), the chunk and the filter; reads\n"
        "raise KeyboardInterrupt, EOFError or OSError as read_all_datasets does."),
    method<read_plan_def>(
        "read_plan(fd, large_fixed_arrays, large_fixed_file_offsets, chunks, filtered_destinations, "
        "filtered_names, dataset_bounds, dataset_words, filtered_chunks, chunk_coordinates, string_tables, "
        "reference_tables, sizes, scanned, num_threads)\n--\n\n"
        "Executes every piece of one read plan in one call with positioned reads of descriptor fd: large\n"
        "contiguous datasets into large_fixed_arrays, as read_all_datasets reads them; uncompressed chunks, one\n"
        "row of chunks each (file offset, byte count, destination address); compressed chunks decoded into\n"
        "filtered_destinations, their datasets described as read_filtered_chunks describes them and one row of\n"
        "filtered_chunks each (dataset, file offset, stored size, filter mask; coordinates in\n"
        "chunk_coordinates); then the string datasets whose reference tables lie in the file, one row of\n"
        "string_tables each (file offset, number of strings), followed by those whose tables are the arrays of\n"
        "reference_tables, which this call fills by the reads above. sizes holds the file's size of lengths\n"
        "and size of offsets. Each row of scanned (address, byte count, item size 4 or 8, signed 0 or 1) names\n"
        "a range of the destinations whose items every piece scans as it writes them. The team has one thread\n"
        "per whole share of the work (work_per_thread:\n"
        "read_bytes, decode_bytes, resolve_strings), at most num_threads, and serves every phase; threads claim\n"
        "the pieces in plan order. Returns (offsets, data, extremes): offsets and data as read_all_datasets\n"
        "gives them, one pair per string dataset in that order, and per row of scanned the (smallest, largest)\n"
        "item written into its range, or None when none was. When several pieces fail, raises the error of\n"
        "the first in plan order:\n"
        "EOFError or OSError for a read, ValueError for a chunk that cannot be decoded; KeyboardInterrupt\n"
        "after Ctrl-C."),
    method<read_chunk_tree_def>(
        "read_chunk_tree(fd, base, root, extent, capacity, end)\n--\n\n"
        "Reads the version 1 B-tree of chunk records at address root (relative to base) of a one-dimensional\n"
        "dataset whose chunks hold extent elements, with positioned reads of descriptor fd, and proves that a\n"
        "search by coordinate leads every chunk to its own record: the keys of every node increase strictly,\n"
        "bound the keys of the child between them, and only a node's last key has an element offset. Returns\n"
        "(records, leaf_starts): a (n, 4) uint64 array of the records in the leaves' order (stored size |\n"
        "filter mask << 32, element offset, 0, address) and the record index at which each leaf starts, then\n"
        "n; or None when the index is not such a tree (another layout, a key out of place, a node past the\n"
        "end of the file, more than 2**20 nodes or 64 levels) or a read failed. With capacity > 0 (the\n"
        "entries of a node as the file's library reads it, 2K), also None unless every node holds at most\n"
        "capacity entries and the bytes of a node of capacity entries lie before file offset end and can\n"
        "be read; capacity 0 checks neither."),
    {nullptr, nullptr, 0, nullptr}};

// Runs when the module is set up; each step returns -1 with an exception set, which makes the
// import fail. The NumPy steps come first because the functions added afterwards use its arrays.
static int steps(PyObject *module) {
    if (!numpy::bind_types()) return -1;
    if (!numpy::import_globals(module)) return -1;
    if (PyModule_AddFunctions(module, methods) < 0) return -1;
    // PyModule_Add takes over the reference even when it fails, and a null value makes it return
    // -1 with the exception left as it is, so the result of decoded_filters needs no test of its
    // own.
    return PyModule_Add(module, "decoded_filters", decoded_filters());
}

}  // namespace pelma::hdf5

PELMA_MODULE(hdf5, pelma::hdf5::steps)
