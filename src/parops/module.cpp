/// The parops module: declarations of its Python-callable functions, their
/// bindings to the kernels, its C-level function table and its
/// initialisation.  The kernels and their drivers are in the headers beside
/// it; the message texts in messages.hpp; list arguments are read by lists.hpp.
#include "../frame/module.hpp"
#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <vector>
#include "../frame/blocks.hpp"
#include "../frame/function.hpp"
#include "../frame/generator_capi.hpp"
#include "../frame/numpy.hpp"
#include "../frame/partition.hpp"
#include "../frame/team.hpp"

#include "../frame/interrupt.hpp"
#include "../frame/ref.hpp"
#include "concatenation.hpp"
#include "counting.hpp"
#include "csr.hpp"
#include "dense.hpp"
#include "fuzzy.hpp"
#include "heaps.hpp"
#include "knn.hpp"
#include "lists.hpp"
#include "messages.hpp"
#include "random.hpp"
#include "strings.hpp"
#include "subset.hpp"
#include "thresholds.hpp"

namespace pelma::parops {

using messages::entries;
using messages::integer_text;
using messages::plural;

// ---------------------------------------------------------------------------
// Counting

PELMA_NOINLINE static PyObject *raise_bad_label(std::size_t position, long long value, bool is_unsigned,
                                                std::size_t num_bins) {
    // The label arrives as long long whatever its type, so a uint64 label of 2**63 or more comes
    // in negative. Casting it back restores it: 2**64 - 1 arrives as -1 and is shown as
    // 18446744073709551615, where std::to_string(value) would have shown -1.
    std::string shown = is_unsigned ? std::to_string((unsigned long long)value) : std::to_string(value);
    // The c_str() pointers belong to a local string and to a temporary; both live until the end of
    // this full expression, so the message has to be formatted inside the call.
    return raise(PyExc_ValueError, messages::bad_label, position, shown.c_str(), with_commas(num_bins).c_str());
}

/// Runs the counting and turns its outcome into the Python result.
template <class A, class W, class C>
static PyObject *run_counting(vec<const A> arr, const W *weights, vec<C> counts, unsigned num_threads) {
    // Worker threads cannot leave a Python exception behind themselves, so the team records its
    // failures here and errors.raise() turns them into one on the calling thread once the team has
    // ended.
    worker_errors errors;
    // The result is a position in arr: arr.size means that no bad label was met, anything smaller
    // is the position of a label outside [0, counts.size).
    std::size_t bad =
        counting::count_labels(arr.data, arr.size, weights, counts.data, counts.size, num_threads, kernel_team(errors));
    // The team's failure is looked at before bad, since a count that did not run to its end says
    // nothing reliable about the labels.
    if (errors.raise()) return nullptr;
    // The cast may turn a large unsigned label negative; std::is_unsigned_v<A> tells
    // raise_bad_label to undo that. Nothing is restored in counts on this path, so the caller must
    // treat its contents as unspecified.
    if (bad != arr.size) return raise_bad_label(bad, (long long)arr[bad], std::is_unsigned_v<A>, counts.size);
    Py_RETURN_NONE;
}

using bin_count_fn = fn<"bin_count", varying<integer_types>,  //
                        in<"arr", slot<0>>, out<"counts", unsigned>, count<"num_threads">>;

template <class A>
struct bin_count_kernel {
    // The null pointer carries no weights; its type alone selects unit_weight as W in
    // run_counting, so counting without weights and counting with them share one path, its error
    // handling included.
    static PyObject *run(const args<bin_count_fn, A> &a) {
        return run_counting(arg<"arr">(a), static_cast<const counting::unit_weight *>(nullptr), arg<"counts">(a),
                            arg<"num_threads">(a));
    }
};

using weighted_bin_count_fn =
    fn<"weighted_bin_count", varying<integer_types, numeric_types>,  //
       in<"arr", slot<0>>, in<"weights", slot<1>>, out<"counts", slot<1>>, count<"num_threads">>;

template <class A, class W>
struct weighted_bin_count_kernel {
    // The weights share slot 1 with counts, so sums are gathered in the weights' own type and no
    // conversion takes place between reading a weight and adding it.
    static PyObject *run(const args<weighted_bin_count_fn, A, W> &a) {
        vec<const A> arr = arg<"arr">(a);
        vec<const W> weights = arg<"weights">(a);
        // Only weights.data goes on to the counting, not its length, so this is the one place
        // where a short weights vector is stopped. A longer one is accepted: with 3 labels and 5
        // weights the call goes ahead, with 3 labels and 2 weights it raises.
        if (weights.size < arr.size)
            return raise(PyExc_ValueError, messages::short_weights, with_commas(weights.size).c_str(),
                         plural(weights.size), with_commas(arr.size).c_str());
        return run_counting(arr, weights.data, arg<"counts">(a), arg<"num_threads">(a));
    }
};

/// bin_count into 64-bit counts, for the user function (no 32-bit counts to
/// widen afterwards, no pieces of at most 2**32 - 1 labels).
using bin_count_int64_fn = fn<"bin_count_int64", varying<integer_types>,  //
                              in<"arr", slot<0>>, out<"counts", long long>, count<"num_threads">>;

template <class A>
struct bin_count_int64_kernel {
    // Differs from bin_count in the type of counts alone: C is deduced as long long in
    // run_counting, and the label checks and messages are the same.
    static PyObject *run(const args<bin_count_int64_fn, A> &a) {
        return run_counting(arg<"arr">(a), static_cast<const counting::unit_weight *>(nullptr), arg<"counts">(a),
                            arg<"num_threads">(a));
    }
};

/// The bins a count of arr needs, for the user function: one read of the
/// labels on a team, instead of numpy's min and max on one thread.
using largest_label_fn = fn<"largest_label", varying<integer_types>, in<"arr", slot<0>>, count<"num_threads">>;

template <class A>
struct largest_label_kernel {
    // Answers two questions with one number. A negative result is the smallest label and tells the
    // caller that the labels cannot be counted; otherwise it is the largest label, so a count
    // needs that many bins plus one. Labels {3, 7, 5} give 7, labels {-2, 7} give -2, an empty
    // array gives 0.
    static PyObject *run(const args<largest_label_fn, A> &a) {
        vec<const A> arr = arg<"arr">(a);
        // The team size is held between 1 and the number of labels: 8 requested threads on 3
        // labels give 3, and an empty array or num_threads = 0 gives 1. The comparison is done in
        // 64 bits so that a large arr.size is not cut before the minimum is taken.
        const unsigned T =
            unsigned(std::max<std::uint64_t>(1, std::min<std::uint64_t>(arr.size, arg<"num_threads">(a))));
        // The labels are cut into blocks which the threads claim, so the number of blocks is not
        // tied to T; found is sized by team_workers(T) because its index is the running thread,
        // not the block.
        const std::size_t blocks = block_count(arr.size, arr.size, per_thread(work::count_labels), team_workers(T));
        // The smallest and largest label each running thread met (the
        // extremes do not depend on which thread met them).
        std::vector<std::pair<A, A>> found(team_workers(T), std::pair<A, A>(0, 0));
        // Declared outside the team's run because the failures it gathers are raised below, after
        // the blocks have ended.
        worker_errors errors;
        run_blocks(kernel_team(errors), T, blocks, [&](std::size_t b, unsigned w) {
            // Block b covers the half-open range [i0, i1) of the labels.
            const auto [i0, i1] = equal_block(b, arr.size, blocks);
            const auto [l, h] = counting::label_range(arr.data, i0, i1);
            // A thread may claim several blocks, so its slot is merged with the new range rather
            // than overwritten. A slot belongs to one thread w, which is why no lock or atomic is
            // needed.
            found[w] = {std::min(found[w].first, l), std::max(found[w].second, h)};
        });
        if (errors.raise()) return nullptr;
        // Starting both from 0 gives the empty array its result of 0, and it does no harm
        // otherwise: a positive smallest label is of no interest to the caller, and with only
        // negative labels lo is below 0 and is returned before hi is looked at.
        A lo = 0, hi = 0;
        for (const auto &[l, h] : found) lo = std::min(lo, l), hi = std::max(hi, h);
        // The test is compiled for signed types alone; for an unsigned A, lo stays 0 and a
        // comparison with 0 could not be true.
        if constexpr (std::is_signed_v<A>)
            if (lo < 0) return PyLong_FromLongLong((long long)lo);
        // Signed and unsigned results need different conversions: a uint64 label of 2**63 or more
        // would come out negative through PyLong_FromLongLong.
        if constexpr (std::is_signed_v<A>)
            return PyLong_FromLongLong((long long)hi);
        else
            return PyLong_FromUnsignedLongLong((unsigned long long)hi);
    }
};

// Ties a declaration to the kernel template that serves it. The definitions are constexpr because
// the method table further down names them as template arguments, which must be constant
// expressions.
static constexpr function_def bin_count_def = define<bin_count_fn, bin_count_kernel>();
static constexpr function_def largest_label_def = define<largest_label_fn, largest_label_kernel>();
static constexpr function_def bin_count_int64_def = define<bin_count_int64_fn, bin_count_int64_kernel>();
static constexpr function_def weighted_bin_count_def = define<weighted_bin_count_fn, weighted_bin_count_kernel>();

// ---------------------------------------------------------------------------
// Dense concatenation

using concatenate_dense_fn = fn<"concatenate_dense", varying<>, list<"arrays">, count<"num_threads">>;

// The declaration varies over no types, so the kernel is instantiated with an empty pack. The
// element type is found at run time instead, and the copying works on plain bytes.
template <class...>
struct concatenate_dense_kernel {
    static PyObject *run(const args<concatenate_dense_fn> &a) {
        // A missing argument becomes None, so that the subscript below raises Python's usual
        // TypeError and no separate null case is needed.
        PyObject *arrays = arg<"arrays">(a) ? arg<"arrays">(a) : Py_None;
        const unsigned num_threads = arg<"num_threads">(a);
        // arrays[0]: None is not subscriptable, an empty list has no element 0.
        py_ref index(PyLong_FromLong(0));
        // Fetching element 0 through the object protocol makes Python itself report None, an empty
        // list or another unsuitable object. The index may be null when its allocation failed; its
        // exception is then already set and the fetch is skipped.
        py_ref first_object(index ? PyObject_GetItem(arrays, index.get()) : nullptr);
        if (!first_object) return nullptr;
        PyArrayObject *first = numpy::as_ndarray(first_object.get());
        if (!first) return nullptr;
        // Taken before any Python code runs, so element 0 is `first`.
        py_ref snapshot = list_snapshot(arrays);
        // The list owns references to its items, so the data pointers collected in parts stay
        // valid for as long as snapshot lives, which includes the time in which worker threads
        // copy from them.
        if (!snapshot) return nullptr;
        const Py_ssize_t num_arrays = PyList_GET_SIZE(snapshot.get());
        interrupt_watch watch;
        // begin has to succeed before the watch is opened around the team's run; on the
        // single-threaded path the watch goes no further than this.
        if (!watch.begin(PyModule_GetDict(a.module()))) return nullptr;

        // One record per array, in list order, empty arrays included, so that position i in parts
        // and position i in the list refer to the same array.
        std::vector<concatenation::part<char>> parts(static_cast<std::size_t>(num_arrays));
        std::uint64_t total_rows = 0, total_bytes = 0;
        // The loop leaves here the array whose rank, column count and dtype shape the output.
        // Beginning with first keeps the pointer non-null whatever the loop does.
        PyArrayObject *last = first;
        for (Py_ssize_t i = 0; i < num_arrays; ++i) {
            PyArrayObject *array = numpy::as_ndarray(PyList_GET_ITEM(snapshot.get(), i));
            // Comparing with the first array is what allows a copy of raw bytes later: with one
            // dtype and one column count, stacking along the first axis is the same as laying the
            // buffers end to end.
            if (!array || !check_dense_part(array, first, i)) return nullptr;
            const std::uint64_t bytes = std::uint64_t(PyArray_NBYTES(array));
            // The third value is the byte at which this part starts in the output, taken before
            // its own size is added. Parts of 24, 0 and 40 bytes start at 0, 24 and 24 and bring
            // the total to 64.
            parts[std::size_t(i)] = {static_cast<const char *>(PyArray_DATA(array)), bytes, total_bytes, 0, 0};
            total_bytes += bytes;
            // Rows are summed apart from bytes, since the row count cannot be recovered from the
            // bytes when the arrays have zero columns.
            total_rows += std::uint64_t(PyArray_DIM(array, 0));
            last = array;
        }

        // The parentheses in the format make a tuple even for one dimension; "K" alone would build
        // a bare integer. The explicit casts matter because the arguments are variadic: "K" reads
        // an unsigned long long and "n" a Py_ssize_t, and nothing converts them on the way.
        py_ref shape(PyArray_NDIM(last) == 1
                         ? Py_BuildValue("(K)", (unsigned long long)total_rows)
                         : Py_BuildValue("(Kn)", (unsigned long long)total_rows, Py_ssize_t(PyArray_DIM(last, 1))));
        if (!shape) return nullptr;
        py_ref output = numpy::new_array(a.module(), shape.get(), reinterpret_cast<PyObject *>(PyArray_DESCR(last)));
        if (!output) return nullptr;
        char *out = numpy::array_data<char>(output);

        // Zero requested threads behave as one. PyErr_CheckSignals needs the interpreter lock and
        // runs Python's signal handlers, so the poll returns true to go on and false once a
        // handler has raised; the null return then passes that exception on. The output array is
        // released by its py_ref.
        if (num_threads <= 1) {
            // Lock held throughout; a signal handler's exception ends the copy.
            if (!concatenation::copy_dense_pieces(parts.data(), parts.size(), out,
                                                  [] { return PyErr_CheckSignals() == 0; }))
                return nullptr;
            return output.release();
        }

        // Work is shared by chunks over the joined parts and not by whole arrays, so a list of one
        // large array and many small ones can still be spread over the team.
        const std::uint64_t total_chunks =
            concatenation::number_chunks(parts.data(), parts.size(), concatenation::dense_chunk);
        // With no bytes at all, as for empty arrays or zero columns, the new array is already
        // complete. Leaving here also keeps T at 1 or more and the split below away from zero
        // units.
        if (total_chunks == 0) return output.release();
        const unsigned T = unsigned(std::min<std::uint64_t>(num_threads, total_chunks));
        // The amount of work is given in bytes while the largest useful number of blocks is the
        // number of chunks, as a block is made of whole chunks.
        const std::size_t blocks =
            block_count(total_bytes, total_chunks, per_thread(work::copy_bytes), team_workers(T));
        // open and close enclose the team's run, and the workers poll the watch between the two. A
        // failed open leaves an exception set and nothing has been copied yet.
        if (!watch.open()) return nullptr;
        worker_errors errors;
        // An interrupted block stops the claims.
        run_blocks(kernel_team(errors), T, blocks, [&](std::size_t b, unsigned) {
            // Blocks are ranges of chunk numbers [c0, c1), and a range may start in the middle of
            // one part and end in another. The offsets stored in parts give each chunk its place
            // in out, so blocks can be copied in whatever order they are claimed.
            const auto [c0, c1] = equal_block(b, total_chunks, blocks);
            return concatenation::copy_dense_chunks(parts.data(), parts.size(), out, c0, c1,
                                                    [&] { return watch.poll(); });
        });
        // A team failure is raised first; after that close ends the watch and may itself fail.
        // Only then is the interrupted flag consulted, so None is returned just for an
        // interruption and not for an error.
        if (errors.raise()) return nullptr;
        if (!watch.close()) return nullptr;
        // Interrupted: the output is incomplete and dropped; the pending
        // signal raises in the caller at the interpreter's next check.
        if (watch.interrupted()) Py_RETURN_NONE;
        // release gives the reference to the caller; the early returns above leave it with output,
        // which drops the array.
        return output.release();
    }
};

// ---------------------------------------------------------------------------
// Row-pointer concatenation

using concatenate_indptrs_int32_fn = fn<"concatenate_indptrs_int32", varying<>, list<"arrays">, count<"num_threads">>;
using concatenate_indptrs_int64_fn = fn<"concatenate_indptrs_int64", varying<>, list<"arrays">, count<"num_threads">>;

/// Joins the row pointers in `arrays` (of element type I) into a new array:
/// 0, then each part without its leading entry, shifted by the stored entries
/// of the parts before it.
template <class I>
static PyObject *concatenate_indptrs(PyObject *module, PyObject *arrays_or_null, unsigned num_threads) {
    // For a missing argument None stands in, whose lack of a length gives the caller an ordinary
    // TypeError.
    PyObject *arrays = arrays_or_null ? arrays_or_null : Py_None;
    const Py_ssize_t num_arrays = PyObject_Size(arrays);  // None has no len()
    if (num_arrays < 0) return nullptr;
    // A length below zero has been handled above as an error with its exception set, so this case
    // is a list that exists but holds nothing.
    if (num_arrays == 0) return raise(PyExc_ValueError, messages::no_row_pointers);

    // The row pointers are read from this list, which keeps its items referenced while the loop
    // and the joining below use them.
    py_ref snapshot = list_snapshot(arrays);
    if (!snapshot) return nullptr;
    std::vector<concatenation::part<I>> parts(static_cast<std::size_t>(num_arrays));
    // shifts[i] holds what must be added to part i's entries: the stored entries of the parts
    // before it.
    std::vector<I> shifts(static_cast<std::size_t>(num_arrays));
    std::vector<py_ref> read;  // each part as read: itself, or its aligned copy
    read.reserve(static_cast<std::size_t>(num_arrays));
    unsigned long long total_nnz = 0;
    std::uint64_t total_elements = 0;
    for (Py_ssize_t i = 0; i < num_arrays; ++i) {
        // Both are filled by read_row_pointer: next_total becomes the running total with this part
        // included, and n the length of its row pointer.
        unsigned long long next_total;
        std::uint64_t n;
        // read_row_pointer also appends the array it read to `read`, which is why read.back()
        // below is this part's array. Data must be taken from there and not from the list item, as
        // the two differ when an aligned copy was made.
        if (!read_row_pointer<I>(PyList_GET_ITEM(snapshot.get(), i), i, total_nnz, next_total, n, read)) return nullptr;
        // The shift is stored before total_nnz moves on, so it excludes the part itself. For [0,
        // 2, 5] and [0, 1] the shifts are 0 and 5, and the joined result is [0, 2, 5, 6].
        shifts[std::size_t(i)] = I(total_nnz);
        // Adding 1 to the pointer and taking n - 1 elements drops the leading entry, which would
        // repeat the last entry of the part before. In the example above the parts give 2 and 1
        // elements and are placed at 0 and 2, not counting the output's own leading 0.
        parts[std::size_t(i)] = {numpy::array_data<I>(read.back()) + 1, n - 1, total_elements, 0, 0};
        total_nnz = next_total;
        total_elements += n - 1;
    }

    // One element more than the parts contribute, for the leading 0. Parts without rows contribute
    // nothing, so the smallest result is an array of length 1.
    py_ref output = numpy::new_array<I>(module, {std::size_t(total_elements) + 1});
    if (!output) return nullptr;
    worker_errors errors;
    // The joining receives raw pointers alone; parts, shifts and the references in `read` must
    // therefore outlive this call, as they do by being locals of this function.
    concatenation::concatenate_indptrs(parts.data(), shifts.data(), parts.size(), numpy::array_data<I>(output),
                                       num_threads, per_thread(work::copy_bytes), kernel_team(errors));
    if (errors.raise()) return nullptr;
    return output.release();
}

template <class...>
struct concatenate_indptrs_int32_kernel {
    static PyObject *run(const args<concatenate_indptrs_int32_fn> &a) {
        // int is the 32-bit index type, so both the parts and the result are int32 and the running
        // total is held to what that type can store.
        return concatenate_indptrs<int>(a.module(), arg<"arrays">(a), arg<"num_threads">(a));
    }
};

template <class...>
struct concatenate_indptrs_int64_kernel {
    static PyObject *run(const args<concatenate_indptrs_int64_fn> &a) {
        // The same joining with 64-bit elements, for matrices whose total number of stored entries
        // does not fit 32 bits.
        return concatenate_indptrs<long long>(a.module(), arg<"arrays">(a), arg<"num_threads">(a));
    }
};

// ---------------------------------------------------------------------------
// CSR horizontal stacking

using csr_hstack_fn = fn<"csr_hstack", varying<index_types, unsigned_types>,  //
                         list<"arrays">, in<"offsets", slot<0>>, out<"data", slot<1>>, out<"indices", slot<0>>,
                         out<"indptr", slot<0>>, count<"num_major">, count<"num_threads">>;

/// Checks the outputs and offsets of a stack of `num_parts` parts holding
/// `total` stored entries: an offset per part, indices of type I able to
/// number the entries, num_major + 1 entries of indptr, room for the entries
/// in data and indices.
template <class I>
static bool check_hstack_outputs(std::size_t offsets, std::size_t num_parts, unsigned long long total,
                                 std::size_t indptr, std::size_t data, std::size_t indices, std::size_t num_major) {
    // raise returns a null PyObject pointer while this function returns bool, so the comma
    // expression sets the exception and then yields false. The other refusals below have the same
    // form.
    if (offsets < num_parts)
        return raise(PyExc_ValueError, messages::short_offsets, with_commas(offsets).c_str(), entries(offsets),
                     with_commas(num_parts).c_str()),
               false;
    // The joined indptr ends in the total, so the total itself must be representable in I. For
    // int32, 2,147,483,647 entries pass and 2,147,483,648 are refused.
    const unsigned long long index_max = std::numeric_limits<I>::max();
    if (total > index_max)
        return raise(PyExc_ValueError, messages::stack_total, with_commas(total).c_str(), info(elem_v<I>).numpy_name,
                     with_commas(index_max).c_str()),
               false;
    // CSR needs one row pointer entry more than there are rows, so even a stack of zero rows needs
    // an indptr of length 1.
    if (indptr < num_major + 1) return raise_short_indptr("", indptr, num_major), false;
    // Both outputs get the same test, and data is named first when both are too short. Larger
    // outputs are accepted.
    for (auto [name, size] : {std::pair{"data", data}, std::pair{"indices", indices}})
        if (size < total)
            return raise(PyExc_ValueError, messages::short_stack_output, name, with_commas(size).c_str(), entries(size),
                         with_commas(total).c_str()),
                   false;
    return true;
}

template <class I, class V>
struct csr_hstack_kernel {
    // Works in a fixed order: read the parts and add up their entries, check the outputs against
    // that total, set the column shifts, then stack on the team. The order matters because the
    // stacking writes through raw pointers and relies on the sizes having been checked.
    static PyObject *run(const args<csr_hstack_fn, I, V> &a) {
        PyObject *arrays = arg<"arrays">(a) ? arg<"arrays">(a) : Py_None;
        vec<const I> offsets = arg<"offsets">(a);
        vec<V> data = arg<"data">(a);
        vec<I> indices = arg<"indices">(a);
        vec<I> indptr = arg<"indptr">(a);
        const std::size_t num_major = arg<"num_major">(a);

        const Py_ssize_t num_arrays = PyObject_Size(arrays);  // None has no len()
        // The negative length means that an exception is already set. An empty list is not refused
        // here: it goes on as a stack of zero parts and zero entries.
        if (num_arrays < 0) return nullptr;
        py_ref snapshot = list_snapshot(arrays);
        if (!snapshot) return nullptr;
        // Each part's three arrays as read (the arrays or their aligned
        // copies), kept alive for the call.
        std::vector<py_ref> keep;
        // A part brings three arrays (data, indices and indptr), hence the factor of 3, which lets
        // the vector grow without reallocating.
        keep.reserve(3 * std::size_t(num_arrays));
        std::vector<csr::hstack_part<I, V>> parts(static_cast<std::size_t>(num_arrays));
        // Grown by read_hstack_part as the parts are read and complete after the loop; neither the
        // output checks nor the block count below may use it earlier.
        unsigned long long total = 0;
        for (Py_ssize_t j = 0; j < num_arrays; ++j)
            if (!read_hstack_part(a, PyList_GET_ITEM(snapshot.get(), j), j, num_major, keep, parts[std::size_t(j)],
                                  total))
                return nullptr;
        // Comes before the offsets are used: the loop below reads offsets[j] for j up to
        // parts.size() - 1, and this check guarantees an offset per part.
        if (!check_hstack_outputs<I>(offsets.size, parts.size(), total, indptr.size, data.size, indices.size,
                                     num_major))
            return nullptr;
        // Starts at 1, so offsets[0] is required to exist but is not applied: the first part keeps
        // its column numbers. With offsets {0, 100, 250}, column 7 of part 2 becomes column 257.
        for (std::size_t j = 1; j < parts.size(); ++j) parts[j].shift = offsets[j];

        worker_errors errors;
        csr::decreasing_row bad;
        // The work is counted as entries plus rows, because a row costs something even when it
        // stores nothing. The rows are the units that blocks are made of, so there are no more
        // blocks than rows.
        csr::hstack(parts.data(), parts.size(), num_major, arg<"num_threads">(a),
                    block_count(total + num_major, num_major, per_thread(work::csr_entries),
                                team_workers(arg<"num_threads">(a))),
                    indptr.data, data.data, indices.data, bad, kernel_team(errors));
        if (errors.raise()) return nullptr;
        // A decreasing row pointer is found by hstack as it goes over the rows and reported
        // through bad, not by the checks above. The outputs are not restored on this path.
        if (bad.found()) {
            // The values shown are read from the part's own row pointer as it was read, which
            // `keep` still holds alive at this point.
            const I *rows = parts[bad.part].indptr;
            return raise(PyExc_ValueError, messages::decreasing_indptr, bad.part, bad.row, bad.row,
                         integer_text(rows[bad.row]).c_str(), bad.row + 1, integer_text(rows[bad.row + 1]).c_str());
        }
        Py_RETURN_NONE;
    }
};

// ---------------------------------------------------------------------------
// CSR row counts

/// Refuses a row pointer too short for `rows` rows.
template <class I>
static bool check_row_pointer(vec<const I> indptr, std::size_t rows) {
    // Row i reads entries i and i + 1, so `rows` rows need rows + 1 entries: 4 rows need 5. A
    // longer row pointer passes, and the entries past the first rows + 1 are ignored by the
    // callers' row ranges.
    if (indptr.size >= rows + 1) return true;
    raise(PyExc_ValueError, messages::short_indptr_for_output, with_commas(indptr.size).c_str(), entries(indptr.size),
          with_commas(rows).c_str(), plural(rows), with_commas(rows + 1).c_str());
    return false;
}

/// Runs `rows(r0, r1)` over rows [0, n) in equal blocks claimed (blocks.hpp)
/// by min(n, num_threads) threads, the blocks sized for a kind of work worth
/// a thread from `per_thread` rows; one thread (the calling one, lock held)
/// for at most one.  False with the exception set when the team failed.
template <class Rows>
static bool run_rows(std::size_t n, unsigned num_threads, std::uint64_t per_thread, Rows &&rows) {
    // There are never more threads than rows. With n = 0 or num_threads = 0 this gives 0, which
    // the next line treats as one.
    const unsigned T = unsigned(std::min<std::uint64_t>(n, num_threads));
    // The single call covers the whole range and may receive the empty range (0, 0), so `rows` has
    // to accept it. Going through run_team rather than calling rows directly gives the same true
    // or false result as the team below.
    if (T <= 1) return run_team(1, [&](unsigned) { rows(std::size_t(0), n); });
    const std::size_t blocks = block_count(n, n, per_thread, team_workers(T));
    worker_errors errors;
    run_blocks(kernel_team(errors), T, blocks, [&](std::size_t b, unsigned) {
        // Blocks do not overlap, so a callback that writes just the entries of rows r0 to r1 - 1
        // needs no locking.
        const auto [r0, r1] = equal_block(b, n, blocks);
        rows(r0, r1);
    });
    return !errors.raise();
}

/// The row lengths of `indptr` into `output` (32- or 64-bit counts), after
/// the row pointer's checks, rows shared equally on the team.
template <class I, class Out>
static PyObject *row_lengths_into(vec<const I> indptr, vec<Out> output, unsigned num_threads) {
    // Zero rows end the call before the row pointer is checked, so an empty indptr is accepted
    // together with an empty output.
    if (output.size == 0) Py_RETURN_NONE;
    if (!check_row_pointer(indptr, output.size)) return nullptr;
    // The number of rows comes from the output's length and not from indptr, so a caller can ask
    // for the first rows of a larger matrix by passing a shorter output.
    if (!run_rows(output.size, num_threads, per_thread(work::csr_rows),
                  [&](std::size_t r0, std::size_t r1) { csr::row_lengths(indptr.data, r0, r1, output.data); }))
        return nullptr;
    Py_RETURN_NONE;
}

using getnnz_csr_fn = fn<"getnnz_csr", varying<index_types>,  //
                         in<"indptr", slot<0>>, out<"output", unsigned>, count<"num_threads">>;

template <class I>
struct getnnz_csr_kernel {
    static PyObject *run(const args<getnnz_csr_fn, I> &a) {
        // Out is deduced from the declaration's output type, here unsigned; the 64-bit variant
        // below goes through the same function with long long.
        return row_lengths_into(arg<"indptr">(a), arg<"output">(a), arg<"num_threads">(a));
    }
};

/// getnnz_csr into 64-bit counts, for the user function.
using getnnz_csr_int64_fn = fn<"getnnz_csr_int64", varying<index_types>,  //
                               in<"indptr", slot<0>>, out<"output", long long>, count<"num_threads">>;

template <class I>
struct getnnz_csr_int64_kernel {
    static PyObject *run(const args<getnnz_csr_int64_fn, I> &a) {
        return row_lengths_into(arg<"indptr">(a), arg<"output">(a), arg<"num_threads">(a));
    }
};

using getnnz_at_least_threshold_csr_fn =
    fn<"getnnz_at_least_threshold_csr", varying<index_types>,  //
       in<"indptr", slot<0>>, scalar<"threshold", slot<0>>, flags<"output">, count<"num_threads">>;

template <class I>
struct getnnz_at_least_threshold_csr_kernel {
    static PyObject *run(const args<getnnz_at_least_threshold_csr_fn, I> &a) {
        vec<const I> indptr = arg<"indptr">(a);
        // The threshold shares slot 0 with indptr, so row lengths and threshold have one type and
        // no mixed signed and unsigned comparison can arise.
        const I threshold = arg<"threshold">(a);
        vec<std::uint8_t> output = arg<"output">(a);
        // As in row_lengths_into, no rows means no check of indptr.
        if (output.size == 0) Py_RETURN_NONE;
        if (!check_row_pointer(indptr, output.size)) return nullptr;
        // The callback fills one byte of output per row, and the blocks of run_rows are disjoint
        // ranges of rows, so threads do not write the same byte.
        if (!run_rows(output.size, arg<"num_threads">(a), per_thread(work::csr_rows),
                      [&](std::size_t r0, std::size_t r1) {
                          csr::rows_at_least(indptr.data, r0, r1, threshold, output.data);
                      }))
            return nullptr;
        Py_RETURN_NONE;
    }
};

using get_count_at_least_threshold_csr_fn =
    fn<"get_count_at_least_threshold_csr", varying<numeric_types, index_types>,  //
       in<"data", slot<0>>, in<"indptr", slot<1>>, scalar<"threshold", unsigned>, flags<"output">,
       count<"num_threads">>;

template <class D, class I>
struct get_count_at_least_threshold_csr_kernel {
    // Sums the stored values of a row rather than counting them, so besides the length of indptr
    // the positions inside it must be checked against data. That second check takes place row by
    // row during the work and not in a pass of its own.
    static PyObject *run(const args<get_count_at_least_threshold_csr_fn, D, I> &a) {
        vec<const D> data = arg<"data">(a);
        vec<const I> indptr = arg<"indptr">(a);
        // The threshold in the values' type: wraps for int, rounds for float.
        const D threshold = D(arg<"threshold">(a));
        vec<std::uint8_t> output = arg<"output">(a);
        const std::size_t n = output.size;
        if (n == 0) Py_RETURN_NONE;
        if (!check_row_pointer(indptr, n)) return nullptr;
        // n is at least 1 here, so the minimum can reach 0 only through num_threads = 0, which the
        // maximum turns into 1.
        const unsigned T = std::max(1u, unsigned(std::min<std::uint64_t>(n, arg<"num_threads">(a))));
        // Blocks of rows holding about the same stored entries (the partition
        // rule of the C-level table), claimed by the team; a row whose
        // positions leave data stops its block.
        const std::size_t blocks = block_count(data.size + n, n, per_thread(work::csr_entries), team_workers(T));
        // Block b covers the rows from bounds[b] up to bounds[b + 1], so the vector is read at
        // blocks + 1 places. Balancing by entries keeps one block of long rows from holding up the
        // rest, which equal row counts would allow.
        const std::vector<std::size_t> bounds = entry_bounds(indptr.data, indptr.size, n, unsigned(blocks));
        // Set by run_block_ranges: SIZE_MAX when every row lay inside data, otherwise the row that
        // did not.
        std::size_t row;
        worker_errors errors;
        run_block_ranges(
            kernel_team(errors), T, blocks, [&](std::size_t b) { return std::pair{bounds[b], bounds[b + 1]}; }, row,
            [&](std::size_t r0, std::size_t r1) {
                // Returns the end of the range when all its rows are fine, or the row at which it
                // stopped; data.size is passed so that positions can be tested before they are
                // read.
                return csr::rows_sum_at_least(data.data, data.size, indptr.data, r0, r1, threshold, output.data);
            });
        if (errors.raise()) return nullptr;
        // indptr[row + 1] can be read for the message because check_row_pointer has established n
        // + 1 entries and row is below n.
        if (row != SIZE_MAX)
            return raise(PyExc_ValueError, messages::row_outside_data, row, row, integer_text(indptr[row]).c_str(),
                         row + 1, integer_text(indptr[row + 1]).c_str(), with_commas(data.size).c_str(),
                         plural(data.size));
        Py_RETURN_NONE;
    }
};

// ---------------------------------------------------------------------------
// Thresholds and zero columns

using greater_than_or_equal_fn =
    fn<"greater_than_or_equal", varying<integer_types>,  //
       in<"nnz", slot<0>>, scalar<"threshold", slot<0>>, flags<"output">, count<"num_threads">>;

template <class T>
struct greater_than_or_equal_kernel {
    static PyObject *run(const args<greater_than_or_equal_fn, T> &a) {
        vec<const T> nnz = arg<"nnz">(a);
        const T threshold = arg<"threshold">(a);
        vec<std::uint8_t> output = arg<"output">(a);
        // Just the first output.size elements of nnz are compared, so a longer nnz is accepted. An
        // empty output needs no early return: run_rows then calls the comparison once with an
        // empty range.
        if (nnz.size < output.size)
            return raise(PyExc_ValueError, messages::short_nnz, with_commas(nnz.size).c_str(), plural(nnz.size),
                         with_commas(output.size).c_str());
        if (!run_rows(output.size, arg<"num_threads">(a), per_thread(work::compare_elements),
                      [&](std::size_t i0, std::size_t i1) {
                // The threshold has the elements' own type, so for unsigned nnz the comparison is
                // made entirely in unsigned arithmetic.
                thresholds::greater_than_or_equal(nnz.data, i0, i1, threshold, output.data);
            }))
            return nullptr;
        Py_RETURN_NONE;
    }
};

using has_all_zero_columns_fn = fn<"has_all_zero_columns", varying<numeric_types>, in<"X", slot<0>, 2>>;

template <class T>
struct has_all_zero_columns_kernel {
    static PyObject *run(const args<has_all_zero_columns_fn, T> &a) {
        mat<const T> X = arg<"X">(a);
        // Works on the calling thread without a team, so there are no worker errors to collect and
        // the result can be turned into a Python bool directly.
        return PyBool_FromLong(thresholds::has_all_zero_columns(X.data, X.rows, X.cols));
    }
};

// ---------------------------------------------------------------------------
// Distinct strings, for the uniqueness of names read from a file

using distinct_strings_fn = fn<"distinct_strings", varying<index_types>,  //
                               in<"offsets", slot<0>>, in<"data", std::uint8_t>, count<"num_threads">>;

template <class O>
struct distinct_strings_kernel {
    static PyObject *run(const args<distinct_strings_fn, O> &a) {
        vec<const O> offsets = arg<"offsets">(a);
        vec<const std::uint8_t> data = arg<"data">(a);
        // n strings are described by n + 1 offsets, so zero strings still need one. Without this
        // test, offsets.size - 1 would wrap around to the largest std::size_t in the lines below.
        if (offsets.size == 0) return raise(PyExc_ValueError, messages::empty_string_offsets);
        // Tested on the number of strings, one less than the number of offsets, before any string
        // is hashed.
        if (offsets.size - 1 > strings::max_strings)
            return raise(PyExc_ValueError, messages::too_many_strings, with_commas(offsets.size - 1).c_str(),
                         with_commas(strings::max_strings).c_str());
        worker_errors errors;
        const strings::distinct_outcome outcome = strings::distinct_strings(
            offsets.data, offsets.size - 1, data.data, data.size, arg<"num_threads">(a), kernel_team(errors));
        if (errors.raise()) return nullptr;
        // bad is the number of a string, so the offsets at bad and bad + 1 are its start and end,
        // and both exist because there is one offset more than strings. The distinct flag is used
        // only once this case has been ruled out.
        if (outcome.bad != SIZE_MAX)
            return raise(PyExc_ValueError, messages::string_offsets_outside, outcome.bad,
                         integer_text(offsets[outcome.bad]).c_str(), integer_text(offsets[outcome.bad + 1]).c_str(),
                         with_commas(data.size).c_str(), plural(data.size));
        return PyBool_FromLong(outcome.distinct);
    }
};

// ---------------------------------------------------------------------------
// Parallel subsetting

/// The most indices one call gathers (the count is unsigned 32-bit).
inline constexpr std::uint64_t max_gather = 0xFFFFFFFFull;

/// Refuses more indices than max_gather and an output with fewer `unit`s
/// (elements or rows) than indices.
static bool check_gather(std::size_t num_indices, std::size_t output_units, const char *unit) {
    // Tested before the output's size, so a call that breaks both rules reports the number of
    // indices.
    if (num_indices > max_gather)
        return raise(PyExc_ValueError, messages::too_many_indices, with_commas(num_indices).c_str(),
                     with_commas(max_gather).c_str()),
               false;
    // An output longer than the indices is allowed; the positions beyond them are not part of the
    // gathered range.
    if (output_units < num_indices)
        return raise(PyExc_ValueError, messages::short_gather_output, with_commas(output_units).c_str(), unit,
                     plural(output_units), with_commas(num_indices).c_str(), plural(num_indices)),
               false;
    return true;
}

/// Gathers on exactly max(1, num_threads) threads (at most one per position),
/// the lock released even for one, the threads claiming equal blocks of
/// positions (blocks.hpp) sized for `amount` units of a kind worth a thread
/// from `per_thread`; `gather(i0, i1)` returns i1 or the first position whose
/// index is outside the source.  `bad` receives that first bad position over
/// all blocks, or SIZE_MAX; false with an exception set if the team failed.
template <class Gather>
static bool run_gather(std::size_t n, std::uint64_t amount, std::uint64_t per_thread, unsigned num_threads,
                       std::size_t &bad, Gather &&gather) {
    // Set before the early return, so a caller may read bad after a true result even when there
    // was nothing to gather.
    bad = SIZE_MAX;
    // Ends the call before T is formed: with n = 0 the minimum below would be 0 threads.
    if (n == 0) return true;
    // Threads beyond the positions would have nothing to do.
    const unsigned T = unsigned(std::min<std::uint64_t>(std::max(num_threads, 1u), n));
    // The amount and the number of positions are separate because they can be in different units:
    // the vector gather counts elements, the row gather bytes, and in both cases a block is made
    // of whole positions.
    const std::size_t blocks = block_count(amount, n, per_thread, team_workers(T));
    worker_errors errors;
    // Threads finish blocks in no fixed order, so the positions they report are combined by
    // run_block_ranges into the one that bad receives.
    run_block_ranges(
        kernel_team(errors, team_mode::always_release), T, blocks,
        [&](std::size_t b) { return equal_block(b, n, blocks); }, bad, gather);
    return !errors.raise();
}

template <class I>
static PyObject *raise_bad_index(std::size_t position, I value, std::size_t extent, const char *unit) {
    // The value is shown as text in its own type, so a negative index appears as it was given, for
    // example -1, and not as a large position.
    return raise(PyExc_ValueError, messages::index_outside, position, integer_text(value).c_str(),
                 with_commas(extent).c_str(), unit, plural(extent));
}

using parallel_subset_1d_native_fn =
    fn<"parallel_subset_1d_native", varying<unsigned_types, integer_types>,  //
       in<"input_arr", slot<0>>, in<"indices", slot<1>>, out<"output_arr", slot<0>>, count<"num_threads">>;

template <class V, class I>
struct parallel_subset_1d_native_kernel {
    static PyObject *run(const args<parallel_subset_1d_native_fn, V, I> &a) {
        vec<const V> input = arg<"input_arr">(a);
        vec<const I> indices = arg<"indices">(a);
        vec<V> output = arg<"output_arr">(a);
        // The sizes are checked before the team starts because the gather writes output.data[i]
        // for the positions i it is given without being told the output's length.
        if (!check_gather(indices.size, output.size, "element")) return nullptr;
        std::size_t bad;
        // One index moves one element, so the number of indices serves both as the number of
        // positions and as the amount of work.
        if (!run_gather(indices.size, indices.size, per_thread(work::gather_elements), arg<"num_threads">(a), bad,
                        [&](std::size_t i0, std::size_t i1) {
                return subset::gather(input.data, input.size, indices.data, i0, i1, output.data);
            }))
            return nullptr;
        // Indices are tested during the gather itself, so there is no separate validation pass.
        // The output is left as the threads made it when an index is refused.
        if (bad != SIZE_MAX) return raise_bad_index(bad, indices[bad], input.size, "element");
        Py_RETURN_NONE;
    }
};

using parallel_subset_2d_native_fn =
    fn<"parallel_subset_2d_native", varying<unsigned_types, integer_types>,  //
       in<"input_arr", slot<0>, 2>, in<"indices", slot<1>>, out<"output_arr", slot<0>, 2>, count<"num_threads">>;

template <class V, class I>
struct parallel_subset_2d_native_kernel {
    static PyObject *run(const args<parallel_subset_2d_native_fn, V, I> &a) {
        mat<const V> input = arg<"input_arr">(a);
        vec<const I> indices = arg<"indices">(a);
        mat<V> output = arg<"output_arr">(a);
        // Rows are the unit here: the output needs as many rows as there are indices, whatever its
        // column count.
        if (!check_gather(indices.size, output.rows, "row")) return nullptr;
        // Skipped when there are no indices, as nothing would be written. A wider output is
        // accepted; the surplus columns are why output.cols is handed to gather_rows next to
        // input.cols: the two matrices step from row to row by different lengths.
        if (indices.size && output.cols < input.cols)
            return raise(PyExc_ValueError, messages::fewer_output_columns, with_commas(output.cols).c_str(),
                         plural(output.cols), with_commas(input.cols).c_str());
        std::size_t bad;
        // Widened to 64 bits before multiplying. 1,000 indices into rows of 50 uint32 values make
        // 1,000 * 50 * 4 = 200,000 bytes, the amount by which blocks are sized; wide rows thus
        // give more blocks than narrow ones for the same indices.
        const std::uint64_t bytes = std::uint64_t(indices.size) * input.cols * sizeof(V);
        if (!run_gather(indices.size, bytes, per_thread(work::copy_bytes), arg<"num_threads">(a), bad,
                        [&](std::size_t i0, std::size_t i1) {
                return subset::gather_rows(input.data, input.rows, input.cols, indices.data, i0, i1, output.data,
                                           output.cols);
            }))
            return nullptr;
        if (bad != SIZE_MAX) return raise_bad_index(bad, indices[bad], input.rows, "row");
        Py_RETURN_NONE;
    }
};

// ---------------------------------------------------------------------------
// Rows of a CSR matrix by index, for subset_csr

using csr_take_rows_fn =
    fn<"csr_take_rows", varying<index_types, unsigned_types, index_types>,  //
       in<"data", slot<1>>, in<"indices", slot<0>>, in<"indptr", slot<0>>, in<"rows", slot<2>>,
       out<"out_data", slot<1>>, out<"out_indices", slot<0>>, out<"out_indptr", slot<0>>, count<"num_threads">>;

template <class I, class V, class R>
struct csr_take_rows_kernel {
    // Checks here what can be known from the lengths alone. Whether the picked rows exist, lie
    // inside the entries and fit the outputs is found by take_rows, whose outcome is turned into
    // messages below.
    static PyObject *run(const args<csr_take_rows_fn, I, V, R> &a) {
        vec<const V> data = arg<"data">(a);
        vec<const I> indices = arg<"indices">(a);
        vec<const I> indptr = arg<"indptr">(a);
        vec<const R> rows = arg<"rows">(a);
        vec<V> out_data = arg<"out_data">(a);
        vec<I> out_indices = arg<"out_indices">(a);
        vec<I> out_indptr = arg<"out_indptr">(a);
        // An empty row pointer has no row count; indptr.size - 1 would wrap around and let every
        // picked row pass as existing.
        if (indptr.size == 0) return raise(PyExc_ValueError, messages::empty_row_pointer);
        const std::size_t num_rows = indptr.size - 1;
        // out_indptr must be large enough from the start, since its size depends on the number of
        // picked rows alone. The size needed for the other two outputs is known only after the
        // entries have been counted.
        if (out_indptr.size < rows.size + 1)
            return raise(PyExc_ValueError, messages::short_take_output, "out_indptr",
                         with_commas(out_indptr.size).c_str(), entries(out_indptr.size),
                         with_commas(rows.size + 1).c_str());
        // An entry is usable only if it exists in both arrays, so the shorter one sets the limit.
        // With 10 values and 8 column indices, a row reaching position 9 is refused.
        const std::uint64_t extent = std::min(data.size, indices.size);
        // The same rule for the outputs: what fits in both. It does not say which of the two was
        // too short, which is worked out again below for the message.
        const std::uint64_t capacity = std::min(out_data.size, out_indices.size);
        worker_errors errors;
        const subset::take_rows_outcome outcome =
            subset::take_rows(data.data, indices.data, extent, indptr.data, num_rows, rows.data, rows.size,
                              arg<"num_threads">(a), per_thread(work::csr_entries), out_indptr.data, out_data.data,
                              out_indices.data, capacity, kernel_team(errors));
        if (errors.raise()) return nullptr;
        // bad is a position in rows and covers two different faults, told apart by testing the
        // picked row again.
        if (outcome.bad != SIZE_MAX) {
            const std::size_t i = outcome.bad;
            const std::uint64_t r = as_position(rows[i]);
            // Has to come before the second message, which reads indptr at r and r + 1; those
            // reads are in range only for r below num_rows.
            if (r >= num_rows)
                return raise(PyExc_ValueError, messages::pick_outside, i, integer_text(rows[i]).c_str(),
                             with_commas(num_rows).c_str(), plural(num_rows));
            return raise(PyExc_ValueError, messages::picked_row_outside, i, integer_text(rows[i]).c_str(),
                         integer_text(indptr[r]).c_str(), integer_text(indptr[r + 1]).c_str(),
                         with_commas(extent).c_str(), entries(extent));
        }
        // The total counted is reported, so the caller can size the outputs and call again.
        if (outcome.short_output) {
            // The capacity was the smaller of two lengths, so if out_data is long enough the short
            // one is out_indices. With a total of 10, 12 places in out_data and 8 in out_indices,
            // the message names out_indices and 8.
            const bool data_short = out_data.size < outcome.total;
            const std::size_t size = data_short ? out_data.size : out_indices.size;
            return raise(PyExc_ValueError, messages::short_take_output, data_short ? "out_data" : "out_indices",
                         with_commas(size).c_str(), entries(size), with_commas(outcome.total).c_str());
        }
        Py_RETURN_NONE;
    }
};

// ---------------------------------------------------------------------------
// Rows and columns of a CSR matrix at once, for subset_csr

using csr_take_entries_fn =
    fn<"csr_take_entries", varying<index_types, unsigned_types, index_types>,  //
       in<"data", slot<1>>, in<"indices", slot<0>>, in<"indptr", slot<0>>, in<"rows", slot<2>>,
       in<"columns", unsigned>, count<"num_threads">>;

template <class I, class V, class R>
struct csr_take_entries_kernel {
    static PyObject *run(const args<csr_take_entries_fn, I, V, R> &a) {
        vec<const V> data = arg<"data">(a);
        vec<const I> indices = arg<"indices">(a);
        vec<const I> indptr = arg<"indptr">(a);
        vec<const R> rows = arg<"rows">(a);
        vec<const unsigned> columns = arg<"columns">(a);
        if (indptr.size == 0) return raise(PyExc_ValueError, messages::empty_row_pointer);
        const std::size_t num_rows = indptr.size - 1;
        const std::uint64_t extent = std::min(data.size, indices.size);
        // Made before the passes because its length depends on the picked rows alone; the other
        // two arrays stay null until allocate runs.
        py_ref out_indptr = numpy::new_array<I>(a.module(), {rows.size + 1});
        if (!out_indptr) return nullptr;
        py_ref out_data, out_indices;
        // Kept outside the lambda so that the code after the passes knows that an exception was
        // set in there.
        bool too_many = false;
        // Between the passes, with the lock held: the outputs of the kept entries.
        auto allocate = [&](std::uint64_t total, V *&to_data, I *&to_indices) {
            // The last entry of out_indptr is the total, so it must fit I: with int32 indices,
            // 2**31 kept entries are one too many. The test stands before the allocations, so no
            // memory is requested for a result that could not be described.
            if (total > std::uint64_t(std::numeric_limits<I>::max())) {
                too_many = true;
                raise(PyExc_ValueError, messages::kept_total, with_commas(total).c_str(), info(elem_v<I>).numpy_name,
                      with_commas(std::uint64_t(std::numeric_limits<I>::max())).c_str());
                return false;
            }
            // If out_data fails, out_indices is not attempted and stays null, so the one test
            // below covers the failure of either array. The exception is the one set by the failed
            // allocation.
            out_data = numpy::new_array<V>(a.module(), {std::size_t(total)});
            if (out_data) out_indices = numpy::new_array<I>(a.module(), {std::size_t(total)});
            if (!out_indices) return false;
            // The pointers are passed back through reference parameters, while the captured
            // py_refs keep the arrays alive for the copying pass and the return.
            to_data = numpy::array_data<V>(out_data);
            to_indices = numpy::array_data<I>(out_indices);
            return true;
        };
        worker_errors errors;
        const subset::take_entries_outcome outcome = subset::take_entries(
            data.data, indices.data, extent, indptr.data, num_rows, rows.data, rows.size, columns.data, columns.size,
            arg<"num_threads">(a), per_thread(work::csr_entries), numpy::array_data<I>(out_indptr), allocate,
            kernel_team(errors));
        // The order matters: errors.raise() must run first, because it is the step that sets the
        // exception for a failed team. A refused total has set its exception already inside
        // allocate.
        if (errors.raise() || outcome.no_memory || too_many) return nullptr;
        if (outcome.bad != SIZE_MAX) {
            const std::size_t i = outcome.bad;
            const std::uint64_t r = as_position(rows[i]);
            // Three faults share bad and are told apart from the most basic one on: the row does
            // not exist, one of its entries has a column outside columns, or its positions leave
            // the entries. The later messages rely on the earlier tests having passed.
            if (r >= num_rows)
                return raise(PyExc_ValueError, messages::pick_outside, i, integer_text(rows[i]).c_str(),
                             with_commas(num_rows).c_str(), plural(num_rows));
            // bad_entry is a position in indices, not in rows, and SIZE_MAX when the fault is not
            // a column.
            if (outcome.bad_entry != SIZE_MAX)
                return raise(PyExc_ValueError, messages::column_outside, std::to_string(columns.size).c_str(),
                             outcome.bad_entry, integer_text(indices[outcome.bad_entry]).c_str());
            return raise(PyExc_ValueError, messages::picked_row_outside, i, integer_text(rows[i]).c_str(),
                         integer_text(indptr[r]).c_str(), integer_text(indptr[r + 1]).c_str(),
                         with_commas(extent).c_str(), entries(extent));
        }
        // PyTuple_Pack takes references of its own, so the three py_refs give theirs up normally
        // when the function returns; calling release on them here would leak the arrays.
        return PyTuple_Pack(3, out_data.get(), out_indices.get(), out_indptr.get());
    }
};

// ---------------------------------------------------------------------------
// Nearest neighbours and UMAP memberships

using knn_search_fn = fn<"knn_search", varying<>,  //
                         in<"points", float, 2>, out<"indices", int, 2>, out<"distances", float, 2>,
                         scalar<"cosine", bool>, count<"num_threads">>;

/// Refuses outputs that are not n x k alike, more neighbours than other
/// points, and more points than 32-bit indices number.
static bool check_knn_arguments(std::size_t n, std::size_t ir, std::size_t ic, std::size_t dr, std::size_t dc) {
    // n, the number of points, is the reference: both outputs need n rows, and the two column
    // counts must agree because either of them is k.
    if (ir != n || dr != n || dc != ic)
        return raise(PyExc_ValueError, messages::knn_shapes, with_commas(ir).c_str(), with_commas(ic).c_str(),
                     with_commas(dr).c_str(), with_commas(dc).c_str(), with_commas(n).c_str(), plural(n)),
               false;
    // Row numbers are written as int, so n is held to the largest int.
    if (n > std::size_t(std::numeric_limits<int>::max()))
        return raise(PyExc_ValueError, messages::knn_too_many_points, with_commas(n).c_str(),
                     with_commas(std::size_t(std::numeric_limits<int>::max())).c_str()),
               false;
    // A point is not its own neighbour, so at most n - 1 others exist: with 5 points k = 4 passes
    // and k = 5 is refused. k = 0 passes, and with no points at all a k above 0 is refused.
    if (ic > 0 && ic >= n)
        return raise(PyExc_ValueError, messages::knn_too_many_neighbors, with_commas(ic).c_str(), plural(ic),
                     with_commas(n).c_str(), plural(n)),
               false;
    return true;
}

template <class...>
struct knn_search_kernel {
    // Runs in three team passes, each complete before the next begins: check the values and sum
    // the columns, build the centred or normalised copy with its squared norms, then search block
    // by block. The search reads the copy, the norms and the original points together, so all of
    // them live in this function until the last pass has ended.
    static PyObject *run(const args<knn_search_fn> &a) {
        mat<const float> points = arg<"points">(a);
        mat<int> indices = arg<"indices">(a);
        mat<float> distances = arg<"distances">(a);
        const bool cosine = arg<"cosine">(a);
        const std::size_t n = points.rows, d = points.cols;
        if (!check_knn_arguments(n, indices.rows, indices.cols, distances.rows, distances.cols)) return nullptr;
        const unsigned k = unsigned(indices.cols);
        // Nothing to write, so no rows needed the direct pass either. Returning here keeps n and k
        // at 1 or more for all the divisions and scratch sizes that follow.
        if (n == 0 || k == 0) return PyLong_FromLong(0);
        interrupt_watch watch;
        if (!watch.begin(PyModule_GetDict(a.module()))) return nullptr;

        // The team from the multiply-adds of the products (saturating), at
        // most one thread per block of queries or of mean chunks.
        const double products = double(n) * double(n) * double(std::max<std::size_t>(d, 1));
        // The last term is n / query_block rounded up: one point more than a full block gives 2.
        // Threads beyond that number could not claim a block in the search.
        const unsigned T = unsigned(std::min<std::uint64_t>(
            team_for_work(work::distance_products, products >= 0x1p63 ? UINT64_MAX : std::uint64_t(products),
                          arg<"num_threads">(a)),
            (n + knn::query_block - 1) / knn::query_block));

        // Pass 1: finite values, and per chunk of rows the column sums.
        const std::size_t chunks = (n + knn::mean_chunk - 1) / knn::mean_chunk;
        scratch_vector<double> sums;
        // One row of d sums per chunk. Cosine does not centre the points and needs none.
        sums.resize(cosine ? 0 : chunks * d);
        // n stands for "no bad row". Each thread writes its own element, and the smallest is taken
        // after the pass.
        std::vector<std::size_t> bad(T, n);
        if (!run_team(T, [&](unsigned t) {
                // Thread t takes the chunks from equal_split(t) up to equal_split(t + 1), in
                // ascending order; together the ranges cover all chunks once.
                for (std::size_t ch = equal_split(t, chunks, T); ch < equal_split(t + 1, chunks, T); ++ch) {
                    const std::size_t r0 = ch * knn::mean_chunk, r1 = std::min(n, r0 + knn::mean_chunk);
                    // Chunks ascend within a thread, so its first bad row is also its smallest and
                    // later chunks need no further test.
                    if (bad[t] == n) {
                        const std::size_t row = knn::first_not_finite(points.data, d, r0, r1);
                        if (row < r1) bad[t] = row;
                    }
                    // Each chunk has its own stretch of sums, starting at ch * d, so threads write
                    // to separate places.
                    if (!cosine) knn::column_sums(points.data, d, r0, r1, sums.data() + ch * d);
                }
            }))
            return nullptr;
        // The minimum over the threads is the first bad row of the whole matrix, so the message
        // does not depend on the team size. The sums of such a matrix are not used.
        if (const std::size_t row = *std::min_element(bad.begin(), bad.end()); row < n)
            return raise(PyExc_ValueError, messages::knn_not_finite, row);
        std::vector<double> mean(d, 0.0);
        // Done on the calling thread and in ascending chunk order on purpose: floating-point
        // addition depends on its order, and adding sums as threads finish would make the mean
        // vary from run to run.
        for (std::size_t ch = 0; !cosine && ch < chunks; ++ch)
            for (std::size_t i = 0; i < d; ++i) mean[i] += sums[ch * d + i];
        // With cosine the vector is all zeros and stays so; it is not read in that case, as
        // normalize_rows does not take it.
        for (double &m : mean) m /= double(n);

        // Pass 2: the search copy and its squared norms.
        scratch_vector<float> search, sq_norms;
        // The copy is single precision and as large as the points themselves, so the search needs
        // about twice the memory of its input besides the scratch space.
        search.resize(n * d);
        sq_norms.resize(n);
        // One slot per thread for what center_rows returns; the overall maximum goes through a
        // square root into problem. Cosine does not call center_rows and uses the preset 1.
        std::vector<double> largest(T, cosine ? 1.0 : 0.0);
        if (!run_team(T, [&](unsigned t) {
                // Rows can be split by thread here, unlike in the first pass, because nothing is
                // added up across rows.
                const std::size_t r0 = equal_split(t, n, T), r1 = equal_split(t + 1, n, T);
                if (cosine)
                    knn::normalize_rows(points.data, d, r0, r1, search.data(), sq_norms.data());
                else
                    largest[t] = knn::center_rows(points.data, d, mean.data(), r0, r1, search.data(), sq_norms.data());
            }))
            return nullptr;

        // Holds plain pointers into points, search, sq_norms and the two outputs and owns nothing,
        // so those vectors must be neither resized nor dropped while the third pass runs.
        const knn::problem problem{points.data,
                                   n,
                                   d,
                                   search.data(),
                                   sq_norms.data(),
                                   cosine,
                                   k,
                                   knn::candidates(k, n),
                                   std::sqrt(*std::max_element(largest.begin(), largest.end())),
                                   indices.data,
                                   distances.data};

        // Pass 3: blocks of queries, claimed in turn by the team's threads;
        // a block's rows depend on nothing but the block.
        const std::size_t blocks = (n + knn::query_block - 1) / knn::query_block;
        // Hands out block numbers. fetch_add gives each number to one thread, and relaxed order is
        // enough because the counter guards no other data: blocks write separate rows, and those
        // are read after the team has ended.
        std::atomic<std::size_t> next{0};
        // Counts per thread the rows that needed the direct pass; separate slots avoid a shared
        // counter, and the sum does not depend on which thread had which block.
        std::vector<std::size_t> direct(T, 0);
        // Opened just before the team starts and closed just after it, with no return in between;
        // a return added there would leave the watch open.
        if (!watch.open()) return nullptr;
        const bool ran = run_team(
            T,
            [&](unsigned t) {
                // The buffers are made inside the thread and reused for all its blocks, so memory
                // grows with the number of threads and not with the number of blocks.
                scratch_vector<float> block, keys;
                scratch_vector<std::uint32_t> ids;
                scratch_vector<knn::ranked> best;
                block.resize(std::size_t(knn::query_block) * knn::point_block);
                keys.resize(std::size_t(knn::query_block) * problem.c);
                ids.resize(keys.size());
                // Has to hold either the candidates or the k results, whichever are more.
                best.resize(std::max(problem.c, k));
                // Takes the buffers' addresses, so the resizes have to come before it and none may
                // follow.
                const knn::scratch s{block.data(), keys.data(), ids.data(), best.data()};
                for (;;) {
                    // Tested before a block is claimed, so once one thread has noticed an
                    // interruption the others stop after their current block at the latest.
                    if (watch.interrupted()) return;
                    const std::size_t b = next.fetch_add(1, std::memory_order_relaxed);
                    if (b >= blocks) return;
                    // The last block may be shorter: its end is cut at n.
                    const std::size_t q0 = b * knn::query_block, q1 = std::min(n, q0 + knn::query_block);
                    // A false return means that the poll stopped the block part-way; the thread
                    // leaves at once and the rows of that block are incomplete.
                    if (!knn::search_block(problem, q0, q1, s, direct[t], [&] { return watch.poll(); })) return;
                }
            },
            team_mode::always_release);
        // close stands first so that it runs even when the team failed; with the two operands
        // swapped, a failed team would skip it through the short-circuit.
        if (!watch.close() || !ran) return nullptr;
        // Interrupted: the rows are incomplete; the pending signal raises in
        // the caller at the interpreter's next check.
        if (watch.interrupted()) Py_RETURN_NONE;
        std::size_t total = 0;
        for (std::size_t v : direct) total += v;
        return PyLong_FromSize_t(total);
    }
};

using umap_memberships_fn =
    fn<"umap_memberships", varying<>,  //
       in<"knn_indices", int, 2>, in<"knn_distances", float, 2>, scalar<"mean_distance", double>,
       out<"memberships", float, 2>, out<"sigmas", float>, out<"rhos", float>, count<"num_threads">>;

template <class...>
struct umap_memberships_kernel {
    static PyObject *run(const args<umap_memberships_fn> &a) {
        mat<const int> ids = arg<"knn_indices">(a);
        mat<const float> dist = arg<"knn_distances">(a);
        mat<float> out = arg<"memberships">(a);
        vec<float> sigmas = arg<"sigmas">(a), rhos = arg<"rhos">(a);
        const double mean_all = arg<"mean_distance">(a);
        const std::size_t n = ids.rows, k = ids.cols;
        // ids sets the expected shape and the other two matrices are compared with it, so one
        // message can show all three.
        if (dist.rows != n || dist.cols != k || out.rows != n || out.cols != k)
            return raise(PyExc_ValueError, messages::membership_shapes, with_commas(n).c_str(),
                         with_commas(k).c_str(), with_commas(dist.rows).c_str(), with_commas(dist.cols).c_str(),
                         with_commas(out.rows).c_str(), with_commas(out.cols).c_str());
        // The bandwidth vectors may be longer than n; entries past the rows are not written.
        if (sigmas.size < n || rhos.size < n)
            return raise(PyExc_ValueError, messages::short_bandwidths, with_commas(sigmas.size).c_str(),
                         with_commas(rhos.size).c_str(), with_commas(n).c_str(), plural(n));
        // Comes before the logarithm below, which for k = 0 would be minus infinity.
        if (n == 0 || k == 0) Py_RETURN_NONE;
        // The sum that a row's memberships should reach: 16 neighbours give log2(16) = 4. It is
        // the same for all rows and therefore computed once.
        const double target = std::log2(double(k));
        const unsigned T = team_for_work(work::membership_rows, n, arg<"num_threads">(a));
        const std::size_t blocks = block_count(n, n, per_thread(work::membership_rows), team_workers(T));
        worker_errors errors;
        run_blocks(kernel_team(errors), T, blocks, [&](std::size_t b, unsigned) {
            const auto [r0, r1] = equal_block(b, n, blocks);
            for (std::size_t r = r0; r < r1; ++r) {
                // Must precede the next line for the same row: memberships takes the sigmas[r] and
                // rhos[r] that are stored here. Rows do not read each other's results, so one pass
                // is enough, in contrast to gauss_weights.
                fuzzy::bandwidth(dist.row(r), unsigned(k), target, mean_all, sigmas[r], rhos[r]);
                fuzzy::memberships(ids.row(r), dist.row(r), unsigned(k), r, sigmas[r], rhos[r], out.row(r));
            }
        });
        if (errors.raise()) return nullptr;
        Py_RETURN_NONE;
    }
};

using gauss_weights_fn = fn<"gauss_weights", varying<>,  //
                            in<"knn_indices", int, 2>, in<"knn_distances", float, 2>, out<"weights", float, 2>,
                            out<"sigmas_sq", float>, count<"num_threads">>;

template <class...>
struct gauss_weights_kernel {
    static PyObject *run(const args<gauss_weights_fn> &a) {
        mat<const int> ids = arg<"knn_indices">(a);
        mat<const float> dist = arg<"knn_distances">(a);
        mat<float> out = arg<"weights">(a);
        vec<float> sigmas_sq = arg<"sigmas_sq">(a);
        const std::size_t n = ids.rows, m = ids.cols;
        if (dist.rows != n || dist.cols != m || out.rows != n || out.cols != m)
            return raise(PyExc_ValueError, messages::weight_shapes, with_commas(n).c_str(), with_commas(m).c_str(),
                         with_commas(dist.rows).c_str(), with_commas(dist.cols).c_str(),
                         with_commas(out.rows).c_str(), with_commas(out.cols).c_str());
        // Needs an entry per row, since the first pass stores one median per row and the second
        // reads them by neighbour number.
        if (sigmas_sq.size < n)
            return raise(PyExc_ValueError, messages::short_sigmas, with_commas(sigmas_sq.size).c_str(),
                         plural(sigmas_sq.size), with_commas(n).c_str(), plural(n));
        if (n == 0 || m == 0) Py_RETURN_NONE;
        // n stands for "none found". The outer loop ends after the first row with a bad index, so
        // the row reported is the first one.
        std::size_t bad = n;
        // The neighbour numbers are used to look up medians in sigmas_sq in the second pass, so
        // they must all lie in [0, n) before the team starts. The negative test comes before the
        // cast, and for n = 3 the values -1 and 3 are both refused.
        for (std::size_t r = 0; r < n && bad == n; ++r)
            for (std::size_t j = 0; j < m; ++j)
                if (ids.row(r)[j] < 0 || std::size_t(ids.row(r)[j]) >= n) bad = r;
        if (bad < n) return raise(PyExc_ValueError, messages::neighbor_outside, bad, with_commas(n).c_str());
        const unsigned T = team_for_work(work::membership_rows, n, arg<"num_threads">(a));
        // Both passes use the same blocks, but a row may be handled by different threads in the
        // two, so nothing kept per thread is carried from the first to the second.
        const std::size_t blocks = block_count(n, n, per_thread(work::membership_rows), team_workers(T));
        // Two passes: every row's median first, as a row's weights read its
        // neighbours' medians.  Each running thread keeps one row of squares.
        std::vector<scratch_vector<float>> squares(team_workers(T));
        worker_errors errors;
        // The two runs are joined by ||, so the second starts only after the first has returned
        // true, that is, with all medians written. Merging them into one loop would let a row read
        // a neighbour's median before it exists.
        if (!run_blocks(kernel_team(errors), T, blocks, [&](std::size_t b, unsigned w) {
                // The thread sizes its buffer at the first block it claims, so threads that get no
                // block allocate nothing. The buffer is needed because median_square gets the
                // distances as const and has to keep its squares elsewhere.
                if (squares[w].size() != m) squares[w].resize(m);
                const auto [r0, r1] = equal_block(b, n, blocks);
                for (std::size_t r = r0; r < r1; ++r)
                    sigmas_sq[r] = gauss::median_square(dist.row(r), unsigned(m), squares[w].data());
            }) ||
            !run_blocks(kernel_team(errors), T, blocks, [&](std::size_t b, unsigned) {
                // Reads the medians of other rows but writes just its own row of out, so the
                // threads need no lock.
                const auto [r0, r1] = equal_block(b, n, blocks);
                for (std::size_t r = r0; r < r1; ++r)
                    gauss::weights(ids.row(r), dist.row(r), unsigned(m), r, sigmas_sq.data, out.row(r));
            })) {
            // The returned value is not needed: this path is entered only when a pass has failed,
            // and the call serves to set the exception.
            errors.raise();
            return nullptr;
        }
        Py_RETURN_NONE;
    }
};

// As with the counting functions above, a definition only pairs declaration and kernel; a function
// becomes callable from Python once the method table names it.
static constexpr function_def csr_take_rows_def = define<csr_take_rows_fn, csr_take_rows_kernel>();
static constexpr function_def csr_take_entries_def = define<csr_take_entries_fn, csr_take_entries_kernel>();
static constexpr function_def concatenate_dense_def = define<concatenate_dense_fn, concatenate_dense_kernel>();
static constexpr function_def concatenate_indptrs_int32_def =
    define<concatenate_indptrs_int32_fn, concatenate_indptrs_int32_kernel>();
static constexpr function_def concatenate_indptrs_int64_def =
    define<concatenate_indptrs_int64_fn, concatenate_indptrs_int64_kernel>();
static constexpr function_def csr_hstack_def = define<csr_hstack_fn, csr_hstack_kernel>();
static constexpr function_def get_count_at_least_threshold_csr_def =
    define<get_count_at_least_threshold_csr_fn, get_count_at_least_threshold_csr_kernel>();
static constexpr function_def getnnz_csr_def = define<getnnz_csr_fn, getnnz_csr_kernel>();
static constexpr function_def getnnz_csr_int64_def = define<getnnz_csr_int64_fn, getnnz_csr_int64_kernel>();
static constexpr function_def getnnz_at_least_threshold_csr_def =
    define<getnnz_at_least_threshold_csr_fn, getnnz_at_least_threshold_csr_kernel>();
static constexpr function_def greater_than_or_equal_def =
    define<greater_than_or_equal_fn, greater_than_or_equal_kernel>();
static constexpr function_def distinct_strings_def = define<distinct_strings_fn, distinct_strings_kernel>();
static constexpr function_def has_all_zero_columns_def = define<has_all_zero_columns_fn, has_all_zero_columns_kernel>();
static constexpr function_def parallel_subset_1d_native_def =
    define<parallel_subset_1d_native_fn, parallel_subset_1d_native_kernel>();
static constexpr function_def parallel_subset_2d_native_def =
    define<parallel_subset_2d_native_fn, parallel_subset_2d_native_kernel>();
static constexpr function_def knn_search_def = define<knn_search_fn, knn_search_kernel>();
static constexpr function_def umap_memberships_def = define<umap_memberships_fn, umap_memberships_kernel>();
static constexpr function_def gauss_weights_def = define<gauss_weights_fn, gauss_weights_kernel>();

// A docstring that begins with the call's signature followed by "--" and an empty line is split by
// CPython, which offers the first part as the function's text signature; the parameter names there
// must be kept in step with the declarations. The table is static because the function objects
// keep pointers to its entries, and the null entry at the end is what stops the registration.
static PyMethodDef methods[] = {
    method<bin_count_def>(
        "bin_count(arr, counts, num_threads)\n--\n\n"
        "Overwrites counts[v] with the number of elements of arr equal to v, for every v below len(counts).\n"
        "Reads arr (int32, uint32, int64 or uint64 vector); writes counts (uint32 vector), nothing else.\n"
        "Runs on min(len(arr), num_threads) threads (0 behaves as 1). A label outside [0, len(counts))\n"
        "raises ValueError naming its position; counts is then unspecified."),
    method<bin_count_int64_def>(
        "bin_count_int64(arr, counts, num_threads)\n--\n\n"
        "bin_count with int64 counts (wrapping at 64 bits): overwrites counts[v] with the number of elements of\n"
        "arr equal to v. Reads arr (int32, uint32, int64 or uint64 vector); writes counts (int64 vector).\n"
        "Runs on min(len(arr), num_threads) threads (0 behaves as 1); bad labels raise as in bin_count."),
    method<largest_label_def>(
        "largest_label(arr, num_threads)\n--\n\n"
        "Returns the largest element of arr (a 32/64-bit integer vector), or, when some element is negative, the\n"
        "smallest one; 0 for an empty arr. Reads arr on min(len(arr), num_threads) threads."),
    method<weighted_bin_count_def>(
        "weighted_bin_count(arr, weights, counts, num_threads)\n--\n\n"
        "Overwrites counts[v] with the sum of weights[i] over the i where arr[i] == v.\n"
        "Reads arr (a 32/64-bit integer vector) and weights (an integer, float32 or float64 vector at least\n"
        "as long as arr); writes counts (a vector of the weights' dtype). Integer sums wrap at their width;\n"
        "float sums are added in a fixed order, so results do not depend on timing. Bad labels raise\n"
        "ValueError as in bin_count."),
    method<concatenate_dense_def>(
        "concatenate_dense(arrays, num_threads)\n--\n\n"
        "Returns a new array holding the arrays of the list stacked along their first axis, like\n"
        "numpy.concatenate. Reads the list's arrays (C-contiguous, rank 1 or 2, one dtype and column count);\n"
        "writes only the new array. On more than one thread Ctrl-C stops the copy within 32 MiB and the\n"
        "call returns None (KeyboardInterrupt follows); on one thread KeyboardInterrupt is raised."),
    method<concatenate_indptrs_int32_def>(
        "concatenate_indptrs_int32(arrays, num_threads)\n--\n\n"
        "Returns a new int32 row pointer of the CSR matrices whose int32 row pointers are in arrays, stacked\n"
        "vertically: 0, then each part's entries after its first, shifted by the stored entries of the parts\n"
        "before it. Reads the list's row pointers only. A total above 2**31 - 1 raises OverflowError."),
    method<concatenate_indptrs_int64_def>(
        "concatenate_indptrs_int64(arrays, num_threads)\n--\n\n"
        "Returns a new int64 row pointer of the CSR matrices whose int64 row pointers are in arrays, stacked\n"
        "vertically: 0, then each part's entries after its first, shifted by the stored entries of the parts\n"
        "before it. Reads the list's row pointers only."),
    method<csr_hstack_def>(
        "csr_hstack(arrays, offsets, data, indices, indptr, num_major, num_threads)\n--\n\n"
        "Places the CSR matrices of arrays (objects with data, indices and indptr arrays, num_major rows each)\n"
        "side by side. Reads the parts and offsets (int32 or int64, the column where each part starts);\n"
        "writes data (uint32 or uint64 values), indices (part j's columns plus offsets[j], j >= 1) and indptr\n"
        "(num_major + 1 entries), which the caller sizes for the total number of stored entries."),
    method<get_count_at_least_threshold_csr_def>(
        "get_count_at_least_threshold_csr(data, indptr, threshold, output, num_threads)\n--\n\n"
        "Sets output[i] to 1 when the stored values of row i sum to at least threshold, else 0, for the\n"
        "len(output) rows of a CSR matrix. Reads data (any of the six numeric types) and indptr (int32 or\n"
        "int64, one entry longer than output); writes output (any 1-byte dtype: bool, int8, uint8)."),
    method<getnnz_csr_def>(
        "getnnz_csr(indptr, output, num_threads)\n--\n\n"
        "Sets output[i] to the number of stored entries of row i (indptr[i + 1] - indptr[i]), like\n"
        "numpy.diff(indptr). Reads indptr (int32 or int64, at least len(output) + 1 entries); writes output\n"
        "(uint32 vector)."),
    method<getnnz_csr_int64_def>(
        "getnnz_csr_int64(indptr, output, num_threads)\n--\n\n"
        "getnnz_csr with int64 counts: sets output[i] to indptr[i + 1] - indptr[i]. Reads indptr (int32 or\n"
        "int64, at least len(output) + 1 entries); writes output (int64 vector)."),
    method<getnnz_at_least_threshold_csr_def>(
        "getnnz_at_least_threshold_csr(indptr, threshold, output, num_threads)\n--\n\n"
        "Sets output[i] to 1 when row i holds at least threshold stored entries, else 0. Reads indptr (int32\n"
        "or int64, at least len(output) + 1 entries; threshold of the same width); writes output (any 1-byte\n"
        "dtype)."),
    method<greater_than_or_equal_def>(
        "greater_than_or_equal(nnz, threshold, output, num_threads)\n--\n\n"
        "Sets output[i] to 1 when nnz[i] >= threshold, else 0, like nnz >= threshold. Reads nnz (a 32/64-bit\n"
        "integer vector, threshold of its type, at least len(output) entries); writes output (any 1-byte\n"
        "dtype)."),
    method<distinct_strings_def>(
        "distinct_strings(offsets, data, num_threads)\n--\n\n"
        "Returns whether the len(offsets) - 1 strings data[offsets[i]:offsets[i + 1]] are all distinct (compared\n"
        "as bytes). Reads offsets (int32 or int64 vector, at least one element) and data (uint8 vector) only,\n"
        "hashing the strings into one table on up to num_threads threads (one per 65,536 strings). Offsets that\n"
        "are negative, decrease or pass the end of data raise ValueError naming the first such string."),
    method<has_all_zero_columns_def>(
        "has_all_zero_columns(X)\n--\n\n"
        "Returns True when some column of the C-contiguous matrix X (any of the six numeric types) holds only\n"
        "zeros, like (X == 0).all(axis=0).any(); NaN counts as non-zero. Reads X, writes nothing, one thread;\n"
        "stops as soon as every column has met a non-zero element."),
    method<parallel_subset_1d_native_def>(
        "parallel_subset_1d_native(input_arr, indices, output_arr, num_threads)\n--\n\n"
        "Sets output_arr[i] to input_arr[indices[i]] for every i below len(indices), like input_arr[indices].\n"
        "Reads input_arr (uint32 or uint64) and indices (any 32/64-bit integer type); writes output_arr (the\n"
        "type of input_arr, at least len(indices) elements). An index outside input_arr raises ValueError."),
    method<csr_take_rows_def>(
        "csr_take_rows(data, indices, indptr, rows, out_data, out_indices, out_indptr, num_threads)\n--\n\n"
        "Copies rows rows[0], rows[1], ... of the CSR matrix (data: uint32 or uint64 words; indices and\n"
        "indptr: int32 or int64) into out_data, out_indices and out_indptr (len(rows) + 1 entries), like\n"
        "matrix[rows]. Two passes (count, then copy) on min(len(rows), num_threads) threads. A row outside\n"
        "indptr, a row whose positions leave data or indices, or outputs too short raise ValueError."),
    method<csr_take_entries_def>(
        "csr_take_entries(data, indices, indptr, rows, columns, num_threads)\n--\n\n"
        "Returns (data, indices, indptr), new arrays of rows rows[0], rows[1], ... of the CSR matrix (data:\n"
        "uint32 or uint64 words; indices and indptr: int32 or int64) keeping the entries whose column c has\n"
        "columns[c] != 2**32 - 1 (columns: uint32, one per column), numbered columns[c], in their order: like\n"
        "matrix[rows][:, kept] for increasing kept. Two passes (count, then copy) on min(len(rows),\n"
        "num_threads) threads. A row outside indptr, a row whose positions leave data or indices, or a column\n"
        "index outside columns raise ValueError."),
    method<parallel_subset_2d_native_def>(
        "parallel_subset_2d_native(input_arr, indices, output_arr, num_threads)\n--\n\n"
        "Copies row indices[i] of the matrix input_arr to row i of output_arr, like input_arr[indices].\n"
        "Reads input_arr (uint32 or uint64 matrix) and indices (any 32/64-bit integer type); writes\n"
        "output_arr (same type and column count, at least len(indices) rows). An index outside the rows\n"
        "raises ValueError."),
    method<knn_search_def>(
        "knn_search(points, indices, distances, cosine, num_threads)\n--\n\n"
        "Writes the k = indices.shape[1] nearest other rows of every row i of points (float32, n x d) into\n"
        "row i of indices (int32, n x k) and their distances into distances (float32, n x k), nearest first,\n"
        "equal distances in index order: Euclidean, or 1 - cosine similarity with cosine (1 beside a zero\n"
        "row). Exact in double precision, the same on every team. Returns how many rows needed the direct\n"
        "pass over all points; None when Ctrl-C stopped it (KeyboardInterrupt follows). Call it with one\n"
        "BLAS thread per worker (threadpoolctl): each worker runs its own products."),
    method<umap_memberships_def>(
        "umap_memberships(knn_indices, knn_distances, mean_distance, memberships, sigmas, rhos, num_threads)\n"
        "--\n\n"
        "UMAP's per-point fuzzy set over a neighbour table whose column 0 is the point itself (int32 and\n"
        "float32, n x k, distances ascending): writes rhos[i] (distance to the nearest other point), sigmas[i]\n"
        "(the bandwidth whose memberships of the others sum to log2(k)) and memberships[i, j]; mean_distance,\n"
        "the mean of all distances, scales points whose distances are all zero."),
    method<gauss_weights_def>(
        "gauss_weights(knn_indices, knn_distances, weights, sigmas_sq, num_threads)\n--\n\n"
        "scanpy's Gaussian kernel over a neighbour table without the points themselves (int32 and float32,\n"
        "n x m): writes sigmas_sq[i], the median squared distance of row i, then weights[i, j] =\n"
        "sqrt(2 s_i s_j / (s_i^2 + s_j^2)) exp(-d^2 / (s_i^2 + s_j^2)), s^2 the medians, in single precision."),
    {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------
// C-level function table

namespace capi {

// The functions in this namespace give the kernels the exact C types that the signature texts in
// the table below promise; the work is done by the kernels they call.
static unsigned long long srand(const unsigned long long seed) { return random::srand(seed); }
// The table promises a pointer to unsigned long long while the generator works on std::uint64_t,
// which on some platforms is a different type of the same size; hence the cast. The state belongs
// to the caller, so separate threads can draw independently by keeping separate states.
static unsigned rand(unsigned long long *state) { return random::rand(reinterpret_cast<std::uint64_t *>(state)); }
static unsigned randint(const unsigned bound, unsigned long long *state) {
    return random::randint(bound, reinterpret_cast<std::uint64_t *>(state));
}
static float random_uniform(unsigned long long *state) {
    return random::random_uniform(reinterpret_cast<std::uint64_t *>(state));
}
static float random_normal(unsigned long long *state) {
    return random::random_normal(reinterpret_cast<std::uint64_t *>(state));
}

template <class Index>
static std::pair<unsigned, unsigned> get_thread_offset(array_record indptr, const unsigned thread_index,
                                                       const unsigned num_threads) {
    // Turns the array record passed by compiled callers into a typed vector; Index must match the
    // elements, since the record is read as that type.
    vec<const Index> rows = as_vec<const Index>(indptr);
    return thread_rows(rows.data, rows.size, thread_index, num_threads);
}

template <class Index>
static void get_thread_offsets(array_record indptr, unsigned *thread_offsets, const unsigned num_threads) {
    // The result goes to memory of the caller, and no length is passed for it, so the caller is
    // responsible for its size.
    vec<const Index> rows = as_vec<const Index>(indptr);
    thread_row_offsets(rows.data, rows.size, thread_offsets, num_threads);
}

/// bin_count for compiled callers; failures go to the unraisable-exception hook.
template <class A>
static void bin_count_nogil(array_record arr_record, array_record counts_record, unsigned num_threads) {
    vec<const A> arr = as_vec<const A>(arr_record);
    vec<unsigned> counts = as_vec<unsigned>(counts_record);
    worker_errors errors;
    // Starts as "no bad label", so that a count which ends in an exception does not leave an unset
    // position behind.
    std::size_t bad = arr.size;
    bool allocation_failed = false;
    // The function returns void and its callers are compiled code without a C++ handler of their
    // own to count on, so running out of memory is caught here and reported further down.
    try {
        bad = counting::count_labels(arr.data, arr.size, static_cast<const counting::unit_weight *>(nullptr),
                                     counts.data, counts.size, num_threads, kernel_team(errors));
    } catch (const std::bad_alloc &) {
        allocation_failed = true;
    }
    // The usual way out: it touches no Python object, so a successful call does not need the
    // interpreter lock.
    if (!allocation_failed && !errors.failed() && bad == arr.size) return;
    // Everything after this line creates Python objects or sets exceptions and needs the lock,
    // which the caller may not hold.
    gil_acquire gil;
    // Exactly one exception is set: the team's if there is one, otherwise a MemoryError, otherwise
    // the bad label. arr[bad] is read in the last case only, where bad is known to be below
    // arr.size.
    if (!errors.raise()) {
        if (allocation_failed)
            PyErr_NoMemory();
        else
            raise_bad_label(bad, (long long)arr[bad], std::is_unsigned_v<A>, counts.size);
    }
    // WriteUnraisable reports the exception together with this name and clears it, so the caller
    // goes on with no exception pending and has to treat counts as unspecified. The name may be
    // null if it could not be created; the hook accepts that, and Py_XDECREF skips it.
    PyObject *name = PyUnicode_FromString("pelma." PELMA_LEVEL ".parops.bin_count_nogil");
    PyErr_WriteUnraisable(name);
    Py_XDECREF(name);
}

static float norm(array_record x) {
    vec<const float> v = as_vec<const float>(x);
    return dense::norm(v.data, v.size);
}

static void sgemm(const char transa, const char transb, const int m, const int n, const int k, const float alpha,
                  const float *a, const int lda, const float *b, const int ldb, const float beta, float *c,
                  const int ldc) {
    // Arguments are passed by value here, whereas SciPy's routine wants addresses. The routine is
    // bound during the module's initialisation, so this entry is usable after a successful import.
    dense::sgemm(transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

static void sgemv(const char trans, const int m, const int n, const float alpha, const float *a, const int lda,
                  const float *x, const int incx, const float beta, float *y, const int incy) {
    dense::sgemv(trans, m, n, alpha, a, lda, x, incx, beta, y, incy);
}

static void partial_distances(const float *queries, const float *points, const float *sq_norms, float *out,
                              const unsigned num_queries, const unsigned num_points, const unsigned out_stride,
                              const unsigned num_dims) {
    dense::partial_distances(queries, points, sq_norms, out, num_queries, num_points, out_stride, num_dims);
}

template <class Order>
static void heap_pop(unsigned *indices, float *keys, const unsigned size) {
    // One template serves both heap directions; Order is the one thing that differs between the
    // max_heap and min_heap entries of the table.
    heaps::pop<Order>(indices, keys, size);
}
template <class Order>
static void heap_sort(unsigned *indices, float *keys, const unsigned size) {
    heaps::sort<Order>(indices, keys, size);
}
template <class Order>
static void heap_replace_top(unsigned *indices, float *keys, const unsigned new_index, const float new_key,
                             const unsigned size) {
    // indices and keys are parallel arrays, so the new pair is given together: new_index belongs
    // to new_key.
    heaps::replace_top<Order>(indices, keys, new_index, new_key, size);
}

// The table stores functions as void pointers. Such a cast is not allowed in a constant
// expression, which is why the table is const and not constexpr like the signature texts.
#define PELMA_FN(f) reinterpret_cast<void *>(f)
// Cython compares a signature with the importer's expectation as plain text, so the spaces before
// commas and brackets are part of it. Tidying these strings would make importing modules fail with
// a TypeError.
static constexpr char offset_signature[] =
    "std::pair<unsigned int,unsigned int>  (__Pyx_memviewslice, unsigned int const , unsigned int const )";
static constexpr char bin_count_signature[] = "void (__Pyx_memviewslice, __Pyx_memviewslice, unsigned int)";
static constexpr char offsets_signature[] = "void (__Pyx_memviewslice, unsigned int *, unsigned int const )";

static constexpr char heap_signature[] = "void (unsigned int *, float *, unsigned int const )";
static constexpr char heap_replace_signature[] =
    "void (unsigned int *, float *, unsigned int const , float const , unsigned int const )";

// The number in a __pyx_fuse_ name is the position of the type in the importer's fused type, so
// name and template argument must stay paired: for bin_count_nogil 0 to 3 are int, unsigned int,
// long long and unsigned long long, while for the thread offsets 0 is int and 1 is long long.
static const capi_entry table[] = {
    {"norm", PELMA_FN(norm), "float (__Pyx_memviewslice)"},
    {"random_normal", PELMA_FN(random_normal), "float (unsigned PY_LONG_LONG *)"},
    {"random_uniform", PELMA_FN(random_uniform), "float (unsigned PY_LONG_LONG *)"},
    {"__pyx_fuse_0get_thread_offset", PELMA_FN(get_thread_offset<int>), offset_signature},
    {"__pyx_fuse_1get_thread_offset", PELMA_FN(get_thread_offset<long long>), offset_signature},
    {"srand", PELMA_FN(srand), generator_capi::srand_signature},
    {"rand", PELMA_FN(rand), "unsigned int (unsigned PY_LONG_LONG *)"},
    {"randint", PELMA_FN(randint), generator_capi::randint_signature},
    {"__pyx_fuse_0bin_count_nogil", PELMA_FN(bin_count_nogil<int>), bin_count_signature},
    {"__pyx_fuse_1bin_count_nogil", PELMA_FN(bin_count_nogil<unsigned int>), bin_count_signature},
    {"__pyx_fuse_2bin_count_nogil", PELMA_FN(bin_count_nogil<long long>), bin_count_signature},
    {"__pyx_fuse_3bin_count_nogil", PELMA_FN(bin_count_nogil<unsigned long long>), bin_count_signature},
    {"__pyx_fuse_0get_thread_offsets", PELMA_FN(get_thread_offsets<int>), offsets_signature},
    {"__pyx_fuse_1get_thread_offsets", PELMA_FN(get_thread_offsets<long long>), offsets_signature},
    {"sgemm", PELMA_FN(sgemm),
     "void (char const , char const , int const , int const , int const , float const , float const *, "
     "int const , float const *, int const , float const , float *, int const )"},
    {"sgemv", PELMA_FN(sgemv),
     "void (char const , int const , int const , float const , float const *, int const , float const *, "
     "int const , float const , float *, int const )"},
    {"partial_distances", PELMA_FN(partial_distances),
     "void (float const *, float const *, float const *, float *, unsigned int const , unsigned int const , "
     "unsigned int const , unsigned int const )"},
    {"max_heap_pop", PELMA_FN(heap_pop<heaps::max_order>), heap_signature},
    {"max_heap_sort", PELMA_FN(heap_sort<heaps::max_order>), heap_signature},
    {"min_heap_pop", PELMA_FN(heap_pop<heaps::min_order>), heap_signature},
    {"min_heap_sort", PELMA_FN(heap_sort<heaps::min_order>), heap_signature},
    {"max_heap_replace_top", PELMA_FN(heap_replace_top<heaps::max_order>), heap_replace_signature},
    {"min_heap_replace_top", PELMA_FN(heap_replace_top<heaps::min_order>), heap_replace_signature},
};
#undef PELMA_FN

/// The signature texts SciPy publishes for its single-precision products:
/// reference BLAS prototypes, every argument by address, its float typedef.
#define PELMA_SCIPY_FLOAT "__pyx_t_5scipy_6linalg_11cython_blas_s *"
// Compared as text with what SciPy's module exports, so order, spacing and the mangled typedef
// name must match exactly. The arguments are the two transpose flags, the sizes m, n and k, then
// alpha, a, lda, b, ldb, beta, c and ldc.
static constexpr char scipy_sgemm_signature[] =
    "void (char *, char *, int *, int *, int *, " PELMA_SCIPY_FLOAT ", " PELMA_SCIPY_FLOAT ", int *, " PELMA_SCIPY_FLOAT
    ", int *, " PELMA_SCIPY_FLOAT ", " PELMA_SCIPY_FLOAT ", int *)";
// Has one transpose flag and two sizes, followed by alpha, a, lda, x, incx, beta, y and incy.
static constexpr char scipy_sgemv_signature[] =
    "void (char *, int *, int *, " PELMA_SCIPY_FLOAT ", " PELMA_SCIPY_FLOAT ", int *, " PELMA_SCIPY_FLOAT
    ", int *, " PELMA_SCIPY_FLOAT ", " PELMA_SCIPY_FLOAT ", int *)";
#undef PELMA_SCIPY_FLOAT

/// Binds sgemm and sgemv of SciPy's BLAS table; false with ImportError or
/// TypeError set when a routine is missing or has another signature.
static bool bind_blas() {
    // The locals hide the wrappers of the same name in this namespace; inside this function sgemm
    // and sgemv are the addresses found in SciPy.
    void *sgemm = bind_capi("scipy.linalg.cython_blas", "sgemm", scipy_sgemm_signature);
    if (!sgemm) return false;
    void *sgemv = bind_capi("scipy.linalg.cython_blas", "sgemv", scipy_sgemv_signature);
    if (!sgemv) return false;
    // Stored only after both lookups have succeeded, so a failure leaves neither pointer changed.
    // The cast relies on the signature comparison: it is what ties the untyped address to
    // sgemm_fn.
    dense::blas_sgemm = reinterpret_cast<dense::sgemm_fn *>(sgemm);
    dense::blas_sgemv = reinterpret_cast<dense::sgemv_fn *>(sgemv);
    return true;
}

}  // namespace capi

// ---------------------------------------------------------------------------
// Initialisation

static int steps(PyObject *module) {
    // Each step reports failure with an exception set, and -1 passes it on so that the import
    // fails. The Python functions are added last, so they become reachable only when the numpy
    // types, the BLAS routines and the module's globals they depend on are in place.
    if (!publish_capi(module, capi::table)) return -1;
    if (!numpy::bind_types()) return -1;
    if (!capi::bind_blas()) return -1;
    if (!numpy::import_globals(module)) return -1;
    return PyModule_AddFunctions(module, methods);
}

}  // namespace pelma::parops

PELMA_MODULE(parops, pelma::parops::steps)
