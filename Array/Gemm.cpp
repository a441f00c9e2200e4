#include "Array/Detail/Gemm.h"

#include "Array/ArrayError.h"
#include "Array/Detail/Scratch.h"
#include "Array/Kernels/Kernels.h"
#include "Array/ThreadPool.h"

#include <cblas.h>

#include <algorithm>
#include <climits>
#include <mutex>

namespace nd::detail {
namespace {

// Up to this many rows go through the row kernels, which stream each weight once; more rows pay
// for sgemm's packing.
constexpr std::int64_t smallRows = 8;
// Weight rows per block of the small-m path, and output tiles of the sgemm path. Fixed sizes keep
// every output element's arithmetic independent of how many threads share the work.
constexpr std::int64_t rowBlock = 64;
constexpr std::int64_t tileRows = 256;
constexpr std::int64_t tileColumns = 256;
// Multiply-adds below which a task is not worth waking another thread for. The small-m path is
// bound by reading weights, so there a task may be smaller: any thread it adds adds bandwidth.
constexpr std::int64_t minTaskWork = 1 << 20;
constexpr std::int64_t minStreamingWork = 1 << 15;

// OpenBLAS runs single-threaded inside our pool's tasks: one set of threads for the whole
// library, never two pools competing for the cores.
void useSingleThreadedBlas() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

std::int64_t grainFor(std::int64_t workPerTask, std::int64_t minWork) {
  return std::max<std::int64_t>(1, minWork / std::max<std::int64_t>(1, workPerTask));
}

std::int64_t depthSum(const std::vector<GemmTerm> &terms) {
  std::int64_t sum = 0;
  for (const GemmTerm &term : terms) {
    sum += term.depth;
  }
  return sum;
}

bool rowKernelsFit(const std::vector<GemmTerm> &terms) {
  return std::all_of(terms.begin(), terms.end(), [](const GemmTerm &term) {
    return term.b.strideK == 1 || (term.b.dtype == DType::float32 && term.b.strideN == 1);
  });
}

template <class W>
void dotTerm(const GemmTerm &term, std::int64_t m, std::int64_t n0, std::int64_t count, float *c,
             std::int64_t ldc) {
  const kernels::DotRows<W> kernel = kernels::dotRows<W>(kernels::kernels());
  const W *w = static_cast<const W *>(term.b.data) + n0 * term.b.strideN;
  for (std::int64_t r = 0; r < m; r += 4) {
    const int rows = static_cast<int>(std::min<std::int64_t>(4, m - r));
    kernel(term.a + r * term.lda, term.lda, rows, w, term.b.strideN, count, term.depth,
           c + r * ldc + n0, ldc, true);
  }
}

void accumulateTerm(const GemmTerm &term, std::int64_t m, std::int64_t n0, std::int64_t count,
                    float *c, std::int64_t ldc) {
  const float *b = static_cast<const float *>(term.b.data) + n0;
  for (std::int64_t r = 0; r < m; r += 4) {
    const int rows = static_cast<int>(std::min<std::int64_t>(4, m - r));
    kernels::kernels().accumulateRows(term.a + r * term.lda, term.lda, rows, b, term.b.strideK,
                                      term.depth, count, c + r * ldc + n0, ldc);
  }
}

void smallProduct(std::int64_t m, std::int64_t n, const std::vector<GemmTerm> &terms, float *c,
                  std::int64_t ldc, bool accumulate) {
  const std::int64_t blocks = (n + rowBlock - 1) / rowBlock;
  const std::int64_t grain = grainFor(m * rowBlock * depthSum(terms), minStreamingWork);
  parallelFor(blocks, grain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t block = begin; block < end; ++block) {
      const std::int64_t n0 = block * rowBlock;
      const std::int64_t count = std::min(rowBlock, n - n0);
      if (!accumulate) {
        for (std::int64_t r = 0; r < m; ++r) {
          std::fill_n(c + r * ldc + n0, count, 0.0f);
        }
      }
      for (const GemmTerm &term : terms) {
        if (term.b.strideK != 1) {
          accumulateTerm(term, m, n0, count, c, ldc);
          continue;
        }
        visitDType(term.b.dtype, [&]<class W>() {
          if constexpr (std::is_same_v<W, float> || std::is_same_v<W, bfloat16> ||
                        std::is_same_v<W, float16>) {
            dotTerm<W>(term, m, n0, count, c, ldc);
          }
        });
      }
    }
  });
}

// Widens the tile's columns [n0, n0 + count) of a 16-bit operand into `out`, keeping its layout,
// and returns the sgemm view of it.
struct BlasOperand {
  const float *data;
  std::int64_t ld;
  CBLAS_TRANSPOSE transpose;
};

BlasOperand blasOperand(const GemmOperand &b, std::int64_t depth, std::int64_t n0,
                        std::int64_t count, float *scratch) {
  // A product one deep reads a single element per column, so both strides may be 1; read as
  // rows of weights, its leading dimension (the column stride) then passes the library's check.
  const bool rowsOfWeights = b.strideN != 1 || depth == 1;
  if (b.dtype == DType::float32) {
    const float *data = static_cast<const float *>(b.data) + n0 * b.strideN;
    return rowsOfWeights ? BlasOperand{data, b.strideN, CblasTrans}
                         : BlasOperand{data, b.strideK, CblasNoTrans};
  }
  const kernels::KernelTable &k = kernels::kernels();
  const auto widenRun = [&](std::int64_t offset, float *out, std::int64_t length) {
    if (b.dtype == DType::bfloat16) {
      k.widenBF16(static_cast<const bfloat16 *>(b.data) + offset, out, length);
    } else {
      k.widenF16(static_cast<const float16 *>(b.data) + offset, out, length);
    }
  };
  if (rowsOfWeights) {
    for (std::int64_t j = 0; j < count; ++j) {
      widenRun((n0 + j) * b.strideN, scratch + j * depth, depth);
    }
    return {scratch, depth, CblasTrans};
  }
  for (std::int64_t kk = 0; kk < depth; ++kk) {
    widenRun(kk * b.strideK + n0, scratch + kk * count, count);
  }
  return {scratch, count, CblasNoTrans};
}

void tiledProduct(std::int64_t m, std::int64_t n, const std::vector<GemmTerm> &terms, float *c,
                  std::int64_t ldc, bool accumulate) {
  useSingleThreadedBlas();
  const std::int64_t tilesM = (m + tileRows - 1) / tileRows;
  const std::int64_t tilesN = (n + tileColumns - 1) / tileColumns;
  std::int64_t scratchFloats = 0;
  for (const GemmTerm &term : terms) {
    if (term.b.dtype != DType::float32) {
      scratchFloats = std::max(scratchFloats, term.depth * tileColumns);
    }
  }
  const std::int64_t grain = grainFor(tileRows * tileColumns * depthSum(terms), minTaskWork);
  parallelFor(tilesM * tilesN, grain, [&](std::int64_t begin, std::int64_t end) {
    ScratchBuffer scratch(scratchFloats);
    for (std::int64_t tile = begin; tile < end; ++tile) {
      const std::int64_t m0 = tile / tilesN * tileRows;
      const std::int64_t n0 = tile % tilesN * tileColumns;
      const std::int64_t rows = std::min(tileRows, m - m0);
      const std::int64_t columns = std::min(tileColumns, n - n0);
      float *out = c + m0 * ldc + n0;
      bool added = accumulate;
      for (const GemmTerm &term : terms) {
        if (term.depth == 0) {
          continue;
        }
        const BlasOperand b = blasOperand(term.b, term.depth, n0, columns, scratch.data());
        cblas_sgemm(CblasRowMajor, CblasNoTrans, b.transpose, static_cast<int>(rows),
                    static_cast<int>(columns), static_cast<int>(term.depth), 1.0f,
                    term.a + m0 * term.lda, static_cast<int>(term.lda), b.data,
                    static_cast<int>(b.ld), added ? 1.0f : 0.0f, out, static_cast<int>(ldc));
        added = true;
      }
      if (!added) {
        for (std::int64_t r = 0; r < rows; ++r) {
          std::fill_n(out + r * ldc, columns, 0.0f);
        }
      }
    }
  });
}

void checkBlasRange(std::int64_t value) {
  if (value > INT_MAX) {
    throw ArrayError("matmul: extents beyond 2147483647 elements are not supported");
  }
}

} // namespace

std::optional<GemmOperand> gemmOperand(const void *data, DType dtype, std::int64_t strideK,
                                       std::int64_t strideN, std::int64_t depth, std::int64_t n) {
  // A stride along an axis of extent 1 is never followed; give it the value sgemm checks for.
  if (depth <= 1) {
    strideK = strideN == 1 ? std::max<std::int64_t>(n, 1) : 1;
  }
  if (n <= 1) {
    strideN = strideK == 1 ? std::max<std::int64_t>(depth, 1) : 1;
  }
  const bool rowMajor = strideN == 1 && strideK >= n;
  const bool weightRows = strideK == 1 && strideN >= depth;
  if (!rowMajor && !weightRows) {
    return std::nullopt;
  }
  return GemmOperand{data, dtype, strideK, strideN};
}

void gemm(std::int64_t m, std::int64_t n, const std::vector<GemmTerm> &terms, float *c,
          std::int64_t ldc, bool accumulate) {
  if (m == 0 || n == 0) {
    return;
  }
  checkBlasRange(ldc);
  for (const GemmTerm &term : terms) {
    checkBlasRange(term.lda);
    checkBlasRange(term.depth);
    checkBlasRange(std::max(term.b.strideK, term.b.strideN));
  }
  if (m <= smallRows && rowKernelsFit(terms)) {
    smallProduct(m, n, terms, c, ldc, accumulate);
  } else {
    tiledProduct(m, n, terms, c, ldc, accumulate);
  }
}

} // namespace nd::detail
