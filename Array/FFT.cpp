/*
 * Turns real signals along an array's last axis into separate arrays of real and imaginary parts.
 * Input is checked and made contiguous float32, then signals are shared out over the thread pool,
 * where each task transforms its own through a private plan and splits the interleaved result in
 * two.
 */
#include "Array/FFT.h"

#include "Array/Ops.h"
#include "Array/ThreadPool.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

namespace nd {
namespace {

// A KissFFT plan for one length. Plans hold scratch space, so each task makes its own.
class Plan {
public:
  explicit Plan(int n)
      : n_(n) {
    if (n % 2 == 0) {
      // Exactly one of the two plans is requested, and transform chooses its route by which one is
      // set.
      real_ = kiss_fftr_alloc(n, 0, nullptr, nullptr);
    } else {
      // The real-input plan needs an even length; odd ones run as complex transforms.
      complex_ = kiss_fft_alloc(n, 0, nullptr, nullptr);
      input_.resize(static_cast<std::size_t>(n));
      output_.resize(static_cast<std::size_t>(n));
    }
    if (real_ == nullptr && complex_ == nullptr) {
      throw std::bad_alloc();
    }
  }
  ~Plan() {
    // The plan that was not made is null, and freeing null does nothing.
    kiss_fft_free(real_);
    kiss_fft_free(complex_);
  }
  Plan(const Plan &) = delete;
  Plan &operator=(const Plan &) = delete;

  // Writes bins 0 … n/2 of `signal` into `bins`.
  void transform(const float *signal, kiss_fft_cpx *bins) {
    if (real_ != nullptr) {
      kiss_fftr(real_, signal, bins);
      return;
    }
    for (int t = 0; t < n_; ++t) {
      input_[static_cast<std::size_t>(t)] = {signal[t], 0.0f};
    }
    kiss_fft(complex_, input_.data(), output_.data());
    // The bins beyond n/2 mirror these as complex conjugates; for n = 5, bins 0 to 2 are kept.
    std::copy_n(output_.begin(), n_ / 2 + 1, bins);
  }

private:
  int n_;
  kiss_fftr_cfg real_ = nullptr;
  kiss_fft_cfg complex_ = nullptr;
  std::vector<kiss_fft_cpx> input_;
  std::vector<kiss_fft_cpx> output_;
};

} // namespace

Spectrum rfft(const Array &x) {
  // The lower bound keeps the division by n below valid, and the upper one lets n fit an int.
  if (!isFloating(x.dtype()) || x.ndim() == 0 || x.shape(-1) < 1 || x.shape(-1) > (1 << 30)) {
    throw ArrayError("rfft: expected floating signals along a last axis of 1 to 2^30 samples, "
                     "got " +
                     std::string(dtypeName(x.dtype())) + " " + formatShape(x.shape()));
  }
  const int n = static_cast<int>(x.shape(-1));
  const std::int64_t bins = n / 2 + 1;
  Shape shape = x.shape();
  shape.back() = bins;
  Spectrum result{Array::allocate(shape, DType::float32), Array::allocate(shape, DType::float32)};
  const std::int64_t signals = x.size() / n;
  if (signals == 0) {
    return result;
  }
  // Packed signals put signal s at in + s * n. The named array keeps the memory behind in alive.
  const Array input = astype(x, DType::float32).contiguous();
  const float *in = input.data<float>();
  float *real = result.real.mutableData<float>();
  float *imag = result.imag.mutableData<float>();
  // A grain is about 16384 samples: 32 signals of length 512, and at least one signal however
  // long.
  parallelFor(signals, std::max<std::int64_t>(1, (1 << 14) / n),
              [&](std::int64_t begin, std::int64_t end) {
                Plan plan(n);
                std::vector<kiss_fft_cpx> spectrum(static_cast<std::size_t>(bins));
                for (std::int64_t s = begin; s < end; ++s) {
                  plan.transform(in + s * n, spectrum.data());
                  for (std::int64_t f = 0; f < bins; ++f) {
                    real[s * bins + f] = spectrum[static_cast<std::size_t>(f)].r;
                    imag[s * bins + f] = spectrum[static_cast<std::size_t>(f)].i;
                  }
                }
              });
  return result;
}

} // namespace nd
