/// The message texts of parops' Python-callable functions, in one place: the
/// format strings the module's raisers fill in (PyErr_Format conversions).
/// Plural endings are arguments: "%s" after "element", "entr" and the like.
#pragma once

#include <string>
#include <type_traits>

namespace pelma::parops::messages {

/// "s" when `n` asks for a plural.
inline const char *plural(unsigned long long n) { return n == 1 ? "" : "s"; }

/// "y" or "ies", the ending of "entr" for `n` entries.
inline const char *entries(unsigned long long n) { return n == 1 ? "y" : "ies"; }

/// The value of a signed or unsigned integer as text.
template <class T>
std::string integer_text(T v) {
    // The sign of T picks the cast, since negative values have to survive: read_hstack_part prints
    // a row pointer's negative first entry this way, and -1 cast to unsigned long long would read
    // 18446744073709551615.
    if constexpr (std::is_signed_v<T>)
        return std::to_string((long long)v);
    else
        return std::to_string((unsigned long long)v);
}

// Label counting.
inline constexpr const char bad_label[] = "arr[%zu] = %s is not a valid bin: counts has %s bins";
inline constexpr const char short_weights[] = "weights has %s element%s but arr has %s: every label needs a weight";

// Arrays read from list arguments ("%s" names the array: "arrays[2].indptr").
inline constexpr const char vector_ndim[] = "%s has %d dimension%s, expected 1";
// "%S" takes a PyObject * and prints its str(), so check_vector passes the array's descriptor
// itself; the expected dtype is a plain C string and takes "%s".
inline constexpr const char vector_dtype[] = "%s has dtype %S, expected %s";
inline constexpr const char not_contiguous[] = "%s is not C-contiguous";

// Dense concatenation.
inline constexpr const char dense_ndim[] = "arrays[%zd] has %d dimension%s, expected 1 or 2";
// Copying object pointers as bytes would create references that no reference count records.
inline constexpr const char dense_objects[] =
    "arrays[%zd] has dtype %S, which holds Python objects: they cannot be copied as bytes";
inline constexpr const char dense_not_contiguous[] = "arrays[%zd] is not C-contiguous";
inline constexpr const char dense_other_ndim[] = "arrays[%zd] has %d dimension%s but arrays[0] has %d";
inline constexpr const char dense_other_dtype[] = "arrays[%zd] has dtype %S but arrays[0] has dtype %S";
inline constexpr const char dense_other_columns[] = "arrays[%zd] has %zd column%s but arrays[0] has %zd";

// Row-pointer concatenation.
inline constexpr const char no_row_pointers[] = "arrays is empty: there is no row pointer to concatenate";
// read_row_pointer fills in the sum up to and including the part that crossed the limit, without
// the parts after it. For 4-byte entries the limit is 2147483647.
inline constexpr const char row_pointer_total[] =
    "the row pointers in arrays hold %s stored entries in all; %s row pointers reach at most %s";

// Horizontal stacking ("%sindptr": "arrays[j]." for a part's, "" for the output's).
inline constexpr const char short_indptr_for_rows[] = "%sindptr has %s entr%s but num_major = %s needs %s";
inline constexpr const char negative_first_entry[] = "%s.indptr[0] = %s is negative";
// The array name brings its own dot and the part's name is passed twice: with num_major = 3,
// "arrays[1].data has 5 entries but arrays[1].indptr[3] = 7".
inline constexpr const char part_shorter_than_indptr[] = "%s%s has %s entr%s but %s.indptr[%s] = %s";
inline constexpr const char short_offsets[] = "offsets has %s entr%s but arrays holds %s matrices";
// A part counts its last row-pointer entry minus its first, so one running from 5 to 9 adds 4 to
// the total.
inline constexpr const char stack_total[] = "the parts hold %s stored entries in all; %s indices reach at most %s";
inline constexpr const char short_stack_output[] = "%s has %s entr%s but the parts hold %s stored entries";
// read_hstack_part tests just the first and last entries, which bound the rows between them only
// if the pointer never decreases: 0, 9, 4 over 4 stored entries passes there, yet row 0 would span
// 0 to 9.
inline constexpr const char decreasing_indptr[] =
    "arrays[%zu].indptr decreases at row %zu: indptr[%zu] = %s > indptr[%zu] = %s";

// Row counts and thresholds.
inline constexpr const char short_indptr_for_output[] = "indptr has %s entr%s but output has %s row%s: indptr needs %s";
inline constexpr const char row_outside_data[] =
    "row %zu spans positions indptr[%zu] = %s to indptr[%zu] = %s, not within data of %s element%s";
inline constexpr const char short_nnz[] = "nnz has %s element%s but output has %s";

// Gathers by index.
inline constexpr const char too_many_indices[] = "indices has %s elements; at most %s are gathered in one call";
// The noun is an argument too, followed by its plural ending, so the count takes three
// conversions.
inline constexpr const char short_gather_output[] = "output_arr has %s %s%s but indices has %s element%s";
inline constexpr const char fewer_output_columns[] = "output_arr has %s column%s but input_arr has %s";
inline constexpr const char index_outside[] = "indices[%zu] = %s is outside input_arr of %s %s%s";

// Rows of a CSR matrix by index.
inline constexpr const char empty_row_pointer[] = "indptr has no entries: a row pointer holds at least one";
inline constexpr const char pick_outside[] = "rows[%zu] = %s is outside the %s row%s of indptr";
// The first number is the place in rows, the second the row found there: rows[2] = 7 reads
// "rows[2] picks row 7".
inline constexpr const char picked_row_outside[] =
    "rows[%zu] picks row %s, which spans positions %s to %s, not within data and indices of %s entr%s";
inline constexpr const char short_take_output[] = "%s has %s entr%s but the picked rows need %s";
inline constexpr const char column_outside[] = "matrix has a column index outside [0, %s): indices[%zu] = %s";
inline constexpr const char kept_total[] = "the kept entries number %s; %s indices reach at most %s";

// Distinct strings.
inline constexpr const char empty_string_offsets[] =
    "offsets is empty: n strings need n + 1 offsets, the first where string 0 starts";
// Offsets 4 then 2 in 10 bytes both lie inside data but delimit no string, hence the reminder in
// parentheses.
inline constexpr const char string_offsets_outside[] =
    "string %zu spans offsets %s to %s, outside the %s byte%s of data (offsets must not decrease)";
inline constexpr const char too_many_strings[] = "offsets holds %s strings; at most %s are checked in one call";

// Nearest neighbours and memberships.
inline constexpr const char knn_shapes[] =
    "indices is %s x %s and distances %s x %s, but points has %s row%s: both need a row per point and the same "
    "columns";
// Row numbers have to fit std::int32_t, the type knn::finish_query writes them in.
inline constexpr const char knn_too_many_points[] = "points has %s rows; at most %s are searched in one call";
// With 5 rows k is at most 4. A larger k would break the search: candidates() stops at n - 1, and
// select_directly would fill only n - 1 of the k pairs that finish_query then reads.
inline constexpr const char knn_too_many_neighbors[] =
    "indices asks for %s neighbour%s per point but points has %s row%s: a point has one fewer other points";
// One such value would spoil the whole Euclidean search copy, because its column's mean is
// subtracted from every row. knn::first_not_finite returns the row alone, so no column is named.
inline constexpr const char knn_not_finite[] = "points row %zu holds a value that is not finite (NaN or infinity)";
inline constexpr const char membership_shapes[] =
    "knn_indices is %s x %s, knn_distances %s x %s and memberships %s x %s: all three need the same shape";
inline constexpr const char short_bandwidths[] = "sigmas has %s and rhos %s elements but the table has %s row%s";
inline constexpr const char weight_shapes[] =
    "knn_indices is %s x %s, knn_distances %s x %s and weights %s x %s: all three need the same shape";
inline constexpr const char short_sigmas[] = "sigmas_sq has %s element%s but the table has %s row%s";
inline constexpr const char neighbor_outside[] = "knn_indices row %zu names a point outside the %s rows";

}  // namespace pelma::parops::messages
