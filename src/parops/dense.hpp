/// Dense single-precision helpers: the Euclidean norm of a vector, the BLAS
/// products `sgemm` and `sgemv` (reached through SciPy's BLAS table, bound at
/// module initialisation) and partial distances between two blocks of vectors
/// computed with one matrix product.  Nothing here touches Python objects.
#pragma once

#include <cmath>
#include <cstddef>

namespace pelma::dense {

/// The reference BLAS interfaces as SciPy publishes them: every argument by
/// address, column-major matrices, leading dimensions in elements.
using sgemm_fn = void(char *transa, char *transb, int *m, int *n, int *k, float *alpha, float *a, int *lda, float *b,
                      int *ldb, float *beta, float *c, int *ldc);
using sgemv_fn = void(char *trans, int *m, int *n, float *alpha, float *a, int *lda, float *x, int *incx, float *beta,
                      float *y, int *incy);

/// SciPy's routines; set once by module initialisation, read-only afterwards.
inline sgemm_fn *blas_sgemm = nullptr;
inline sgemv_fn *blas_sgemv = nullptr;

/// Euclidean norm of x[0 .. n): the squares are summed in single precision in
/// index order, each product rounded before it is added, so the result does
/// not depend on the build.  Cost n multiply-adds.
inline float norm(const float *x, std::size_t n) {
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float square = x[i] * x[i];
        s = s + square;
    }
    return std::sqrt(s);
}

/// c = alpha * op(a) * op(b) + beta * c, by value, for callers that hold no
/// addressable scalars; the arguments go to BLAS unchanged and in order.
inline void sgemm(char transa, char transb, int m, int n, int k, float alpha, const float *a, int lda, const float *b,
                  int ldb, float beta, float *c, int ldc) {
    blas_sgemm(&transa, &transb, &m, &n, &k, &alpha, const_cast<float *>(a), &lda, const_cast<float *>(b), &ldb, &beta,
               c, &ldc);
}

/// y = alpha * op(a) * x + beta * y, by value, as sgemm.
inline void sgemv(char trans, int m, int n, float alpha, const float *a, int lda, const float *x, int incx, float beta,
                  float *y, int incy) {
    blas_sgemv(&trans, &m, &n, &alpha, const_cast<float *>(a), &lda, const_cast<float *>(x), &incx, &beta, y, &incy);
}

/// out[i * out_stride + j] = sq_norms[j] - 2 * <queries row i, points row j>
/// for the row-major blocks queries (num_queries x num_dims) and points
/// (num_points x num_dims).  With sq_norms the points' squared norms this is
/// the squared distance minus the query's own squared norm, which orders the
/// points of one query by distance.  Elements of a row of `out` from
/// num_points to out_stride are untouched.
///
/// The norms are written first and one sgemm accumulates onto them (beta = 1):
/// read column-major, points is num_dims x num_points and queries num_dims x
/// num_queries, so points^T * queries lands in `out` as the column-major
/// num_points x num_queries matrix with leading dimension out_stride, which is
/// the row-major block the caller sees.  No copy, one pass over `out`.
/// Requires num_dims >= 1 and out_stride >= max(1, num_points), as BLAS does.
inline void partial_distances(const float *queries, const float *points, const float *sq_norms, float *out,
                              unsigned num_queries, unsigned num_points, unsigned out_stride, unsigned num_dims) {
    if (num_queries != 0 && num_points != 0)
        for (std::size_t i = 0; i < num_queries; ++i) {
            float *row = out + i * std::size_t(out_stride);
            for (std::size_t j = 0; j < num_points; ++j) row[j] = sq_norms[j];
        }
    sgemm('T', 'N', int(num_points), int(num_queries), int(num_dims), -2.0f, points, int(num_dims), queries,
          int(num_dims), 1.0f, out, int(out_stride));
}

}  // namespace pelma::dense
