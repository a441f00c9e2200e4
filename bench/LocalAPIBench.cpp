// The local API under load: requests per second and latency percentiles of the voice list and of
// speech, at 16 and at 200 concurrent clients. Speech comes from a fake engine that answers at
// once with a take of one second, so the figures are the server's own: parsing, routing, its
// threads and streaming the file. Each client sends one request per connection, as the API
// requires, and the next one as soon as the answer is in. Latency runs from connecting to the
// end of the answer.
//
// Usage: LocalAPIBench [seconds per figure]   (default 5). Run it in a network namespace of its
// own (unshare -n) so that nothing else on the machine shares its loopback.

#include "Array/Array.h"
#include "Qwen3TTS/Core/AudioUtils.h"
#include "Talvoro/LocalAPI/LocalAPIServer.h"
#include "bench/RunMeasures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const std::string token(64, 'a');

struct Outcome {
  std::vector<double> latencies; // milliseconds, of the answered requests
  std::size_t failures = 0;      // connections refused, or answers other than 200
  double seconds = 0;            // from the start until the last answer
};

// One request on a new connection; whether it was answered with 200.
bool exchange(std::uint16_t port, const std::string &request) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = false;
  if (::connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
      ::send(socket, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    std::string head;
    char chunk[65'536];
    for (ssize_t count; (count = ::recv(socket, chunk, sizeof chunk, 0)) > 0;) {
      head.append(chunk, std::min(static_cast<std::size_t>(count), 12 - head.size()));
    }
    answered = head.starts_with("HTTP/1.1 200");
  }
  ::close(socket);
  return answered;
}

// `clients` threads sending `request` back to back for `seconds`, all starting together.
Outcome load(std::uint16_t port, const std::string &request, std::size_t clients, double seconds) {
  std::mutex mutex;
  std::condition_variable ready;
  std::size_t waiting = clients;
  Outcome outcome;
  Clock::time_point end;
  std::vector<std::thread> threads;
  Clock::time_point start;
  for (std::size_t i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      Outcome own;
      {
        std::unique_lock lock(mutex);
        if (--waiting == 0) {
          start = Clock::now();
          end = start +
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
          ready.notify_all();
        }
        ready.wait(lock, [&] { return waiting == 0; });
      }
      while (Clock::now() < end) {
        const Clock::time_point sent = Clock::now();
        if (exchange(port, request)) {
          own.latencies.push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        } else {
          ++own.failures;
        }
      }
      const std::lock_guard lock(mutex);
      outcome.latencies.insert(outcome.latencies.end(), own.latencies.begin(), own.latencies.end());
      outcome.failures += own.failures;
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return outcome;
}

double percentile(const std::vector<double> &sorted, double fraction) {
  if (sorted.empty()) {
    return 0;
  }
  const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
  return sorted[rank];
}

void report(const char *name, std::size_t clients, Outcome outcome) {
  std::sort(outcome.latencies.begin(), outcome.latencies.end());
  std::printf("%-12s %4zu clients  %8.0f requests/s  latency ms p50 %6.2f  p90 %6.2f  p99 %7.2f  "
              "max %7.2f  failures %zu  (load %.1f)\n",
              name, clients, static_cast<double>(outcome.latencies.size()) / outcome.seconds,
              percentile(outcome.latencies, 0.5), percentile(outcome.latencies, 0.9),
              percentile(outcome.latencies, 0.99),
              outcome.latencies.empty() ? 0.0 : outcome.latencies.back(), outcome.failures,
              bench::loadAverage());
}

// What the server reports, shared with its state handler, which outlives the start.
struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<LocalAPIState> settled; // the first report after starting
};

// The port the server reports running on; 0 when it fails.
std::uint16_t startServer(LocalAPIServer &server, const std::filesystem::path &take) {
  const auto reports = std::make_shared<Reports>();
  const std::vector<LocalAPIVoice> voices = {
      {"4f1c2b8e-0000-4000-8000-000000000001", "Talvoro", "built_in", "english"},
      {"9a0b1c2d-0000-4000-8000-000000000002", "Ana", "custom", "spanish"},
      {"9a0b1c2d-0000-4000-8000-000000000003", "Mika", "custom", "japanese"},
      {"9a0b1c2d-0000-4000-8000-000000000004", "Noor", "custom", std::nullopt}};
  server.start(
      0, token, [voices](auto reply) { reply(voices); },
      [take](LocalAPISpeechRequest, auto reply) {
        reply(LocalAPIServer::SpeechOutcome{LocalAPISpeechResult{take, "wav"}});
      },
      [reports](const LocalAPIState &state) {
        const std::lock_guard lock(reports->mutex);
        if (state.kind != LocalAPIState::Kind::starting && !reports->settled) {
          reports->settled = state;
          reports->changed.notify_all();
        } else if (state.kind == LocalAPIState::Kind::failed) {
          std::fprintf(stderr, "The local API reported: %s\n", state.message.c_str());
        }
      });
  std::unique_lock lock(reports->mutex);
  reports->changed.wait(lock, [&] { return reports->settled.has_value(); });
  return reports->settled->kind == LocalAPIState::Kind::running ? reports->settled->port : 0;
}

} // namespace

int main(int argc, char **argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const std::filesystem::path take = std::filesystem::temp_directory_path() /
                                     ("talvoro-api-bench-" + std::to_string(::getpid()) + ".wav");
  qwen3tts::saveAudioArray(nd::array(std::vector<float>(24'000, 0.25f), {24'000}), 24'000, take);

  LocalAPIServer server;
  const std::uint16_t port = startServer(server, take);
  if (port == 0) {
    std::fprintf(stderr, "The local API did not start.\n");
    return 1;
  }
  const std::string authorization = "Authorization: Bearer " + token + "\r\n";
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string voices = "GET /v1/audio/voices HTTP/1.1\r\n" + host + authorization + "\r\n";
  const std::string body = R"({"input":"Hello from the benchmark.","voice":"Ana"})";
  const std::string speech =
      "POST /v1/audio/speech HTTP/1.1\r\n" + host + authorization +
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;

  std::printf("%.1f s per figure; speech answers with a take of %ju bytes\n", seconds,
              static_cast<std::uintmax_t>(std::filesystem::file_size(take)));
  for (const std::size_t clients : {16, 200}) {
    report("voice list", clients, load(port, voices, clients, seconds));
    report("speech", clients, load(port, speech, clients, seconds));
  }
  std::filesystem::remove(take);
  return 0;
}
