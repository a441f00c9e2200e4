#pragma once

// The x86 intrinsics, for the kernels that use them.

// GCC 12 warns that the "undefined" vectors inside the AVX-512 intrinsics may be used
// uninitialised (its bug 105593); they never are.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
