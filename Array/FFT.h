#pragma once

// Discrete Fourier transforms of real signals.

#include "Array/Array.h"

namespace nd {

// Real and imaginary parts of a spectrum, each float32 of the same shape.
struct Spectrum {
  Array real;
  Array imag;
};

// The forward transform X[f] = Σ_t x[t]·e^(−2πi·f·t/n) of every length-n signal along the last
// axis, keeping the bins 0 … n/2 that a real signal determines: [..., n] → [..., n/2 + 1]. Any
// n of at least 1; powers of two and other products of small primes are fastest.
Spectrum rfft(const Array &x);

} // namespace nd
