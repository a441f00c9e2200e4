#pragma once

#include <QFuture>
#include <QThreadPool>

#include <filesystem>
#include <optional>

// The length of an audio file in seconds: its frames divided by its own sample rate.
namespace AudioFileLength {

// None when the file cannot be read.
std::optional<double> seconds(const std::filesystem::path &file);

// The workers that read audio files in the background. A pool of our own: the global one goes
// away with the application object, and files may be read outside one.
QThreadPool &readingPool();

// seconds() on a worker thread. The reading goes on when the future is dropped.
QFuture<std::optional<double>> secondsInBackground(std::filesystem::path file);

} // namespace AudioFileLength
