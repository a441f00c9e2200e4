#pragma once

#include <QFuture>

#include <cstddef>
#include <filesystem>
#include <vector>

// The bar heights of a waveform: one peak per bucket of an audio file's first channel.
namespace WaveformSampler {

// Exactly `count` peaks from 0 to 1 in file order: the file's n frames are cut into buckets of
// max(n / count, 1) frames, each peak is the bucket's largest absolute sample capped at 1, a bucket
// past the end is 0, and frames after count buckets are not looked at. Empty when the file cannot
// be read, has no frames, or `count` is 0.
std::vector<float> samples(const std::filesystem::path &file, std::size_t count);

// samples() run on a low-priority worker thread. The reading goes on when the future is dropped.
QFuture<std::vector<float>> samplesInBackground(std::filesystem::path file, std::size_t count);

} // namespace WaveformSampler
