#pragma once

#include <QFuture>

#include <filesystem>
#include <optional>

// The length of an audio file in seconds: its frames divided by its own sample rate.
namespace AudioFileLength {

// None when the file cannot be read.
std::optional<double> seconds(const std::filesystem::path &file);

// seconds() on a worker thread. The reading goes on when the future is dropped.
QFuture<std::optional<double>> secondsInBackground(std::filesystem::path file);

} // namespace AudioFileLength
