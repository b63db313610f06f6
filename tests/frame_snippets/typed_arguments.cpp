/*
 * Compile-time exercise of typed argument access: a signature with three type slots is bound to a
 * kernel template by define, and static_asserts check the resulting table. Three macros each
 * switch on one further use of the same interface.
 */
#include "function.hpp"
#include "team.hpp"
#include "numpy.hpp"
using namespace pelma;
using three_fn = fn<"three", varying<integer_types, index_types, numeric_types>,
    in<"a", slot<0>>, in<"b", slot<1>, 2>, out<"c", slot<2>>, flags<"f">, scalar<"t", slot<0>>, list<"arrays">, count<"num_threads">>;
template <class A, class B, class C>
struct three_kernel {
    // Slot 0 types both a and t, so they share A; b has two dimensions and is read as a mat.
    static PyObject *run(const args<three_fn, A, B, C> &a) {
        vec<const A> x = arg<"a">(a);
        mat<const B> y = arg<"b">(a);
        vec<C> z = arg<"c">(a);
        vec<std::uint8_t> f = arg<"f">(a);
        A t = arg<"t">(a);
        PyObject *l = arg<"arrays">(a);
        unsigned n = arg<"num_threads">(a);
        const char *o = overlapping_output(a, x.data, sizeof(A));  // list elements are checked like this
        (void)o;
#ifdef WRONG_NAME
        auto bad = arg<"nope">(a);
#endif
#ifdef WRONG_TYPE
        vec<const float> bad = arg<"a">(a);
#endif
        (void)x; (void)y; (void)z; (void)f; (void)t; (void)l; (void)n;
        return nullptr;
    }
};
// The variant count is the product of the slots' type counts, 4 * 2 * 6 = 48.
static constexpr function_def three_def = define<three_fn, three_kernel>();
static_assert(three_def.num_variants == 4 * 2 * 6);
static_assert(three_def.slot_params[2] == 2);
#ifdef NO_DECIDER
using bad_fn = fn<"bad", varying<integer_types>, scalar<"t", slot<0>>, in<"a", slot<0>>>;
template <class A> struct bad_kernel { static PyObject *run(const args<bad_fn, A> &) { return nullptr; } };
static constexpr function_def bad_def = define<bad_fn, bad_kernel>();
#endif
// Runs no kernel; the exit status is 48, so a normal run ends non-zero.
int main() { return three_def.num_variants; }
