#include "Array/Detail/Gemm.h"

#include "Array/ArrayError.h"
#include "Array/Detail/Convert.h"
#include "Array/Detail/ReadAhead.h"
#include "Array/Detail/Scratch.h"
#include "Array/Kernels/Kernels.h"
#include "Array/Kernels/PanelKernels.h"
#include "Array/ThreadPool.h"

#include <cblas.h>

#include <algorithm>
#include <climits>
#include <mutex>

namespace nd::detail {
namespace {

// Up to this many rows go through the row kernels, which stream each weight once; more rows pay
// for packing. 16-bit weights would be widened to float32 as they are packed, which costs more
// than the row kernels up to a prompt's length of rows.
constexpr std::int64_t smallRows = 8;
constexpr std::int64_t smallRowsOf16Bits = 64;
// Weight rows per block of the small-m path, and output tiles of the sgemm path. Fixed sizes keep
// every output element's arithmetic independent of how many threads share the work.
constexpr std::int64_t rowBlock = 64;
constexpr std::int64_t tileRows = 256;
constexpr std::int64_t tileColumns = 256;
// Multiply-adds below which a task is not worth waking another thread for. The small-m path is
// bound by reading weights, so there a task may be smaller: any thread it adds adds bandwidth.
constexpr std::int64_t minTaskWork = 1 << 20;
constexpr std::int64_t minStreamingWork = 1 << 15;
// The panel path's tasks: a tile of rows against one panel, so that even a product of few rows
// (a codec chunk's first layers) shares out evenly; a thread's tasks follow one another along the
// panels, so the tile's rows stay in its cache. Depth goes in chunks, so each chunk of a panel
// stays in the first-level cache.
constexpr std::int64_t panelTileRows = 96;
constexpr std::int64_t tilePanels = 1;
constexpr std::int64_t panelChunk = 256;
// Most floats of b packed at once (16 MiB): a strip of panels at a time beyond it.
constexpr std::int64_t maxPackedFloats = std::int64_t{1} << 22;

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

std::int64_t rowKernelLimit(const std::vector<GemmTerm> &terms) {
  const bool sixteenBits = std::all_of(terms.begin(), terms.end(), [](const GemmTerm &term) {
    return term.b.dtype == DType::bfloat16 || term.b.dtype == DType::float16;
  });
  return sixteenBits ? smallRowsOf16Bits : smallRows;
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

// What the row kernels read of the outputs' weights, by block of rows of the joined range: the
// terms whose weight rows are contiguous.
ReadAhead readAheadOf(const std::vector<GemmOutput> &outputs,
                      const std::vector<std::int64_t> &firstBlocks, std::int64_t grain) {
  ReadAhead plan{firstBlocks.back(), grain};
  for (std::size_t j = 0; j < outputs.size(); ++j) {
    for (const GemmTerm &term : outputs[j].terms) {
      if (term.b.strideK == 1) {
        const auto item = static_cast<std::int64_t>(itemSize(term.b.dtype));
        plan.add({static_cast<const std::byte *>(term.b.data),
                  ((outputs[j].n - 1) * term.b.strideN + term.depth) * item,
                  rowBlock * term.b.strideN * item, firstBlocks[j]});
      }
    }
  }
  return plan;
}

// Rows [n0, n0 + count) of one output.
void productBlock(std::int64_t m, const GemmOutput &output, std::int64_t n0, std::int64_t count,
                  bool accumulate) {
  if (!accumulate) {
    for (std::int64_t r = 0; r < m; ++r) {
      std::fill_n(output.c + r * output.ldc + n0, count, 0.0f);
    }
  }
  for (const GemmTerm &term : output.terms) {
    if (term.b.strideK != 1) {
      accumulateTerm(term, m, n0, count, output.c, output.ldc);
      continue;
    }
    visitDType(term.b.dtype, [&]<class W>() {
      if constexpr (std::is_same_v<W, float> || std::is_same_v<W, bfloat16> ||
                    std::is_same_v<W, float16>) {
        dotTerm<W>(term, m, n0, count, output.c, output.ldc);
      }
    });
  }
}

// The row-kernel path for outputs that share the rows of a: their blocks of rows joined in one
// pass over the pool. Each block is computed as it would be alone.
void smallProducts(std::int64_t m, const std::vector<GemmOutput> &outputs, bool accumulate) {
  std::vector<std::int64_t> firstBlocks{0};
  for (const GemmOutput &output : outputs) {
    firstBlocks.push_back(firstBlocks.back() + (output.n + rowBlock - 1) / rowBlock);
  }
  const std::int64_t grain =
      grainFor(m * rowBlock * depthSum(outputs.front().terms), minStreamingWork);
  const ReadAhead *next =
      outputs.front().terms.empty()
          ? nullptr
          : ProductSequence::ofThisThread().arrive(outputs.front().terms.front().b.data,
                                                   readAheadOf(outputs, firstBlocks, grain));
  parallelFor(
      firstBlocks.back(), grain,
      [&](std::int64_t begin, std::int64_t end) {
        std::size_t j = 0;
        for (std::int64_t block = begin; block < end; ++block) {
          while (block >= firstBlocks[j + 1]) {
            ++j;
          }
          const std::int64_t n0 = (block - firstBlocks[j]) * rowBlock;
          productBlock(m, outputs[j], n0, std::min(rowBlock, outputs[j].n - n0), accumulate);
        }
      },
      next);
}

// Widens `length` elements of a 16-bit operand from `offset` on with the vector kernels.
void widenRun(const GemmOperand &b, std::int64_t offset, float *out, std::int64_t length) {
  const kernels::KernelTable &k = kernels::kernels();
  if (b.dtype == DType::bfloat16) {
    k.widenBF16(static_cast<const bfloat16 *>(b.data) + offset, out, length);
  } else {
    k.widenF16(static_cast<const float16 *>(b.data) + offset, out, length);
  }
}

// Weight rows [n0, n0 + count) of a 16-bit operand read as rows, widened into out [count, depth].
void widenRows(const GemmOperand &b, std::int64_t n0, std::int64_t count, std::int64_t depth,
               float *out) {
  for (std::int64_t j = 0; j < count; ++j) {
    widenRun(b, (n0 + j) * b.strideN, out + j * depth, depth);
  }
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
  if (rowsOfWeights) {
    widenRows(b, n0, count, depth, scratch);
    return {scratch, depth, CblasTrans};
  }
  for (std::int64_t kk = 0; kk < depth; ++kk) {
    widenRun(b, kk * b.strideK + n0, scratch + kk * count, count);
  }
  return {scratch, count, CblasNoTrans};
}

void tiledProduct(std::int64_t m, std::int64_t n, const std::vector<GemmTerm> &terms, float *c,
                  std::int64_t ldc, bool accumulate) {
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

// Columns [n0, n0 + columns) of b as one panel [depth, panelWidth], zero past the last column.
template <class W>
void packPanel(const kernels::PanelKernels &kernel, const GemmOperand &b, std::int64_t depth,
               std::int64_t n0, std::int64_t columns, float *panel) {
  const W *data = static_cast<const W *>(b.data);
  constexpr std::int64_t pw = kernels::panelWidth;
  if (b.strideN == 1) {
    for (std::int64_t k = 0; k < depth; ++k) {
      const W *row = data + k * b.strideK + n0;
      for (std::int64_t j = 0; j < pw; ++j) {
        panel[k * pw + j] = j < columns ? toFloat(row[j]) : 0.0f;
      }
    }
    return;
  }
  if (b.strideK == 1) {
    if constexpr (std::is_same_v<W, float>) {
      kernel.packTransposed(data + n0 * b.strideN, b.strideN, columns, depth, panel);
    } else {
      // Weight rows of 16 bits: widened a row at a time by the vector kernels, then transposed
      // as float32 ones are. Element by element, packing took about as long as the product of
      // a 256-position prompt.
      thread_local std::vector<float> rows;
      rows.resize(static_cast<std::size_t>(columns * depth));
      widenRows(b, n0, columns, depth, rows.data());
      kernel.packTransposed(rows.data(), depth, columns, depth, panel);
    }
    return;
  }
  for (std::int64_t j = 0; j < pw; ++j) {
    const W *column = data + (n0 + std::min(j, columns - 1)) * b.strideN;
    for (std::int64_t k = 0; k < depth; ++k) {
      panel[k * pw + j] = j < columns ? toFloat(column[k * b.strideK]) : 0.0f;
    }
  }
}

// Panels [first, last) of every term's b, one after the other: panel p holds columns
// [p·panelWidth, ...) of each term in turn, [depth, panelWidth] apiece.
void packPanels(const kernels::PanelKernels &kernel, std::int64_t first, std::int64_t last,
                std::int64_t n, const std::vector<GemmTerm> &terms, std::int64_t totalDepth,
                float *packed) {
  constexpr std::int64_t pw = kernels::panelWidth;
  parallelFor(last - first, grainFor(totalDepth * pw, minTaskWork / 16),
              [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t i = begin; i < end; ++i) {
                  const std::int64_t n0 = (first + i) * pw;
                  float *panel = packed + i * pw * totalDepth;
                  for (const GemmTerm &term : terms) {
                    visitDType(term.b.dtype, [&]<class W>() {
                      if constexpr (std::is_same_v<W, float> || std::is_same_v<W, bfloat16> ||
                                    std::is_same_v<W, float16>) {
                        packPanel<W>(kernel, term.b, term.depth, n0, std::min(pw, n - n0), panel);
                      }
                    });
                    panel += term.depth * pw;
                  }
                }
              });
}

// Output columns in panels [first, last) for rows [m0, m0 + rows), b's panels packed from
// `first` on.
void panelTile(const kernels::PanelKernels &kernel, std::int64_t m0, std::int64_t rows,
               std::int64_t first, std::int64_t last, std::int64_t n,
               const std::vector<GemmTerm> &terms, const float *packed, std::int64_t totalDepth,
               float *c, std::int64_t ldc, bool accumulate, const float *start) {
  constexpr std::int64_t pw = kernels::panelWidth;
  bool added = accumulate;
  std::int64_t offset = 0;
  for (const GemmTerm &term : terms) {
    for (std::int64_t k0 = 0; k0 < term.depth; k0 += panelChunk) {
      const std::int64_t chunk = std::min(panelChunk, term.depth - k0);
      for (std::int64_t p = first; p < last; ++p) {
        const float *panel = packed + ((p - first) * totalDepth + offset + k0) * pw;
        kernel.product(term.a + m0 * term.lda + k0, term.lda, rows, panel, chunk,
                       c + m0 * ldc + p * pw, ldc, std::min(pw, n - p * pw), added,
                       start ? start + p * pw : nullptr);
      }
      added = true;
    }
    offset += term.depth;
  }
  if (!added) {
    const std::int64_t n0 = first * pw;
    const std::int64_t width = std::min(n, last * pw) - n0;
    for (std::int64_t r = 0; r < rows; ++r) {
      float *row = c + (m0 + r) * ldc + n0;
      if (start != nullptr) {
        std::copy_n(start + n0, width, row);
      } else {
        std::fill_n(row, width, 0.0f);
      }
    }
  }
}

// The vector paths: strips of b packed into panels (as many panels at once as fit the packing
// limit, so a large weight is never copied whole), then tasks of one row tile against a few
// panels. Every output element is one chain of multiply-adds over the terms in order, so
// neither the blocking, the thread count nor the path changes a result.
void panelProduct(const kernels::PanelKernels &kernel, std::int64_t m, std::int64_t n,
                  const std::vector<GemmTerm> &terms, float *c, std::int64_t ldc, bool accumulate,
                  const float *start) {
  constexpr std::int64_t pw = kernels::panelWidth;
  const std::int64_t totalDepth = depthSum(terms);
  const std::int64_t panels = (n + pw - 1) / pw;
  const std::int64_t fitting = maxPackedFloats / (pw * std::max<std::int64_t>(1, totalDepth));
  const std::int64_t stripPanels =
      std::min(panels, std::max(tilePanels, fitting / tilePanels * tilePanels));
  ScratchBuffer packed(stripPanels * pw * totalDepth);
  const std::int64_t tilesM = (m + panelTileRows - 1) / panelTileRows;
  for (std::int64_t first = 0; first < panels; first += stripPanels) {
    const std::int64_t last = std::min(panels, first + stripPanels);
    packPanels(kernel, first, last, n, terms, totalDepth, packed.data());
    const std::int64_t groups = (last - first + tilePanels - 1) / tilePanels;
    parallelFor(tilesM * groups, 1, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t task = begin; task < end; ++task) {
        const std::int64_t m0 = task / groups * panelTileRows;
        const std::int64_t p0 = first + task % groups * tilePanels;
        panelTile(kernel, m0, std::min(panelTileRows, m - m0), p0, std::min(last, p0 + tilePanels),
                  n, terms, packed.data() + (p0 - first) * pw * totalDepth, totalDepth, c, ldc,
                  accumulate, start);
      }
    });
  }
}

// The panel kernels of the current path; none on the reference path, whose products go to
// OpenBLAS.
const kernels::PanelKernels *panelKernels() {
  switch (kernelPath()) {
  case KernelPath::avx2:
    return &kernels::avx2PanelKernels();
  case KernelPath::avx512:
    return &kernels::avx512PanelKernels();
  case KernelPath::reference:
    break;
  }
  return nullptr;
}

void checkBlasRange(std::int64_t value) {
  if (value > INT_MAX) {
    throw ArrayError("matmul: extents beyond 2147483647 elements are not supported");
  }
}

} // namespace

// One set of threads for the whole library, never two pools competing for the cores.
void useSingleThreadedBlas() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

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

void checkRanges(const std::vector<GemmTerm> &terms, std::int64_t ldc) {
  checkBlasRange(ldc);
  for (const GemmTerm &term : terms) {
    checkBlasRange(term.lda);
    checkBlasRange(term.depth);
    checkBlasRange(std::max(term.b.strideK, term.b.strideN));
  }
}

void gemm(std::int64_t m, std::int64_t n, const std::vector<GemmTerm> &terms, float *c,
          std::int64_t ldc, bool accumulate, const float *start) {
  if (m == 0 || n == 0) {
    return;
  }
  useSingleThreadedBlas();
  checkRanges(terms, ldc);
  const bool rowKernels = m <= rowKernelLimit(terms) && rowKernelsFit(terms);
  const kernels::PanelKernels *panels = panelKernels();
  if (!rowKernels && m > smallRows && n >= kernels::panelWidth && panels != nullptr) {
    panelProduct(*panels, m, n, terms, c, ldc, accumulate, start);
    return;
  }
  if (start != nullptr) {
    for (std::int64_t r = 0; r < m; ++r) {
      std::copy_n(start, n, c + r * ldc);
    }
    accumulate = true;
  }
  if (rowKernels) {
    smallProducts(m, {{n, terms, c, ldc}}, accumulate);
  } else {
    tiledProduct(m, n, terms, c, ldc, accumulate);
  }
}

void gemmEach(std::int64_t m, const std::vector<GemmOutput> &outputs) {
  const bool joined =
      !outputs.empty() &&
      std::all_of(outputs.begin(), outputs.end(), [&](const GemmOutput &output) {
        return output.n > 0 && m <= rowKernelLimit(output.terms) && rowKernelsFit(output.terms);
      });
  if (m == 0 || !joined) {
    for (const GemmOutput &output : outputs) {
      gemm(m, output.n, output.terms, output.c, output.ldc, false);
    }
    return;
  }
  for (const GemmOutput &output : outputs) {
    checkRanges(output.terms, output.ldc);
  }
  smallProducts(m, outputs, false);
}

} // namespace nd::detail
