#pragma once

namespace bench {

// Best-of-several read bandwidth in GB/s over a buffer much larger than the caches, read with
// every thread of the array library's pool, so kernels can be compared against what the machine
// can actually deliver in the same run.
double measureReadBandwidthGBs();

} // namespace bench
