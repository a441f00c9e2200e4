#pragma once

// The inner loop of large float32 products: rows of activations against one packed panel of the
// other operand, one implementation per vector path. Internal to the library; Gemm.cpp packs the
// panels.

#include <cstdint>

namespace nd::kernels {

// Columns of one packed panel: panel[k · panelWidth + j] holds column j of row k, the columns
// past the product's last one zero.
constexpr std::int64_t panelWidth = 32;

// c[r, j] = s[r, j] + Σ_k a[r, k] · panel[k, j] for r < rows and j < columns (1 to panelWidth),
// where the start s is c[r, j] when accumulating, else start[j] (zero without a start). Rows of
// a and c start lda and ldc elements apart. Each element is one chain of fused multiply-adds in
// order of k, whatever the row, the column or the path.
using PanelProduct = void (*)(const float *a, std::int64_t lda, std::int64_t rows,
                              const float *panel, std::int64_t depth, float *c, std::int64_t ldc,
                              std::int64_t columns, bool accumulate, const float *start);

// The panel of `columns` (1 to panelWidth) weight rows of `depth` float32 elements, ldw apart:
// panel[k, j] = w[j · ldw + k].
using PackTransposed = void (*)(const float *w, std::int64_t ldw, std::int64_t columns,
                                std::int64_t depth, float *panel);

struct PanelKernels {
  PanelProduct product;
  PackTransposed packTransposed;
};

const PanelKernels &avx2PanelKernels();
const PanelKernels &avx512PanelKernels();

} // namespace nd::kernels
