// Reading a checkpoint whose header lists many tensors: the header's parse and checks must stay
// linear in its size. Each tensor is one byte of U8, so the time is the header's.

#include "Array/Safetensors.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// A safetensors file of `count` one-byte tensors, written once per size.
std::filesystem::path headerFile(std::int64_t count) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("talvoro-header-bench-" + std::to_string(::getpid()) + "-" +
                     std::to_string(count) + ".safetensors");
  if (std::filesystem::exists(path)) {
    return path;
  }
  std::string header = "{";
  for (std::int64_t i = 0; i < count; ++i) {
    header.append(i == 0 ? "\"layers." : ",\"layers.")
        .append(std::to_string(i))
        .append(R"(.weight":{"dtype":"U8","shape":[1],"data_offsets":[)")
        .append(std::to_string(i))
        .append(",")
        .append(std::to_string(i + 1))
        .append("]}");
  }
  header += "}";
  header.append((8 - header.size() % 8) % 8, ' ');
  std::ofstream file(path, std::ios::binary);
  const auto length = static_cast<std::uint64_t>(header.size());
  for (int i = 0; i < 8; ++i) {
    file.put(static_cast<char>(length >> (8 * i)));
  }
  file << header << std::string(static_cast<std::size_t>(count), '\1');
  return path;
}

void loadHeader(benchmark::State &state) {
  const std::filesystem::path path = headerFile(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(nd::loadSafetensors(path));
  }
  state.counters["header_MB"] =
      static_cast<double>(std::filesystem::file_size(path) - state.range(0)) * 1e-6;
  std::filesystem::remove(path);
}

BENCHMARK(loadHeader)->Arg(25'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
