// The frame loop of the full-size model while other processes keep cores busy, in one process:
// first on its own, with the thread count the frame loop measures for itself and with fixed
// counts (all of the pool's threads, three quarters, half); then with K processes spinning
// (`sh -c 'while :; do :; done'`) that it starts and ends itself, for K = 1, cores / 4,
// cores / 2 and cores. Each row gives the best time per frame against the best of the idle
// rows, beside the fair share (cores + K) ÷ cores: the time the loop would take if it kept its
// share of the processor. The repetitions go round all the rows in turn, so that a change of the
// host's load touches each row alike; before each run of the frame loop's own choice under a new
// load (every busy run, and the idle one after a round's last busy row) an unmeasured one lets
// its thread count follow that load, as it would in a long take. Beside each row: the cores
// that the host gave its other guests meanwhile (steal, in a virtual machine), which no
// scheduling inside this machine can win back.
//
// Usage: BusyMachineBench [8bit|bfloat16] [frames] [repetitions] [K]. With K, only the idle row
// of the frame loop's own choice and the row of K spinning processes, for comparing two builds.
// The machine should be quiet apart from the processes it starts: the load average is printed
// beside every row.
// TALVORO_KERNEL_PATH and TALVORO_THREADS as for every benchmark (bench/KernelPathChoice.h).

#include "Array/OtherWork.h"
#include "Array/ThreadPool.h"
#include "Qwen3TTS/Models/Qwen3TTSModel.h"
#include "bench/FrameLoop.h"
#include "bench/FullSizeModels.h"
#include "bench/KernelPathChoice.h"
#include "bench/RunMeasures.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Row {
  std::string name;
  int spinning = 0;
  int fixedThreads = 0; // 0: the frame loop's own choice
  double perFrame = std::numeric_limits<double>::infinity();
  double processorPerFrame = 0;
  int threads = 0; // that the best repetition's last frame took
  double load = 0;
  double stolen = 0;  // processor seconds the host took, over the row's measured runs
  double seconds = 0; // of those runs
};

// The machine's processor seconds stolen by the host so far; 0 where the kernel does not say.
double stolenSeconds() {
  std::ifstream file("/proc/stat");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto times =
      nd::detail::parseProcessorTimes(text, static_cast<double>(sysconf(_SC_CLK_TCK)));
  return times ? times->stolen : 0.0;
}

// Processes that keep one core each busy until they are ended, or this process ends.
class Spinners {
public:
  explicit Spinners(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execl("/bin/sh", "sh", "-c", "while :; do :; done", static_cast<char *>(nullptr));
        _exit(127);
      }
      if (pid > 0) {
        pids_.push_back(pid);
      }
    }
    if (count > 0) { // let the scheduler spread them before anything is timed
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  ~Spinners() {
    for (const pid_t pid : pids_) {
      kill(pid, SIGKILL);
    }
    for (const pid_t pid : pids_) {
      waitpid(pid, nullptr, 0);
    }
  }
  Spinners(const Spinners &) = delete;
  Spinners &operator=(const Spinners &) = delete;

private:
  std::vector<pid_t> pids_;
};

// One measured run of the row, kept when it is the row's fastest.
void measure(Row &row, const qwen3tts::Qwen3TTSModel &model, const bench::Take &take,
             std::int64_t frames) {
  const double processorStart = bench::processorSeconds();
  const double stolenStart = stolenSeconds();
  const auto start = std::chrono::steady_clock::now();
  const bench::FrameLoop loop = bench::runFrameLoop(model, take, frames, row.fixedThreads);
  row.seconds += bench::secondsSince(start);
  row.stolen += stolenSeconds() - stolenStart;
  const double processor =
      (bench::processorSeconds() - processorStart) / static_cast<double>(frames);
  if (loop.talker + loop.predictor < row.perFrame) {
    row.perFrame = loop.talker + loop.predictor;
    row.processorPerFrame = processor;
    row.threads = loop.threads;
  }
  row.load = std::max(row.load, bench::loadAverage());
}

} // namespace

int main(int argc, char **argv) {
  bench::chooseKernelPathFromEnvironment();
  const bool bfloat16 = argc > 1 && std::strcmp(argv[1], "bfloat16") == 0;
  const std::int64_t frames = argc > 2 ? std::stoll(argv[2]) : 40;
  const int repetitions = argc > 3 ? std::stoi(argv[3]) : 2;
  const int onlySpinning = argc > 4 ? std::stoi(argv[4]) : 0;
  const bench::FullSizeWeights weights =
      bfloat16 ? bench::FullSizeWeights::bfloat16 : bench::FullSizeWeights::affine8;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!bench::hasFullSizeModel(weights)) {
    bench::writeFullSizeModel(weights);
  }
  const auto model = qwen3tts::Qwen3TTSModel::fromPretrained(bench::fullSizeModelFolder(weights));
  const bench::Take take = bench::benchTake(*model, bfloat16);
  const int cores = nd::threadCount();
  std::printf("model %s, %d threads in the pool, %lld frames a run, best of %d  [load %.1f]\n",
              bench::weightsName(weights), cores, static_cast<long long>(frames), repetitions,
              bench::loadAverage());

  std::vector<Row> rows{{"idle, own choice", 0, 0}};
  for (const int fixed : {cores, (3 * cores + 3) / 4, (cores + 1) / 2}) {
    if (onlySpinning == 0 && std::none_of(rows.begin(), rows.end(), [fixed](const Row &row) {
          return row.fixedThreads == fixed;
        })) {
      rows.push_back({"idle, " + std::to_string(fixed) + " fixed", 0, fixed});
    }
  }
  const std::size_t idleRows = rows.size();
  const std::vector<int> spinningCounts = onlySpinning > 0
                                              ? std::vector<int>{onlySpinning}
                                              : std::vector<int>{1, cores / 4, cores / 2, cores};
  for (const int spinning : spinningCounts) {
    if (spinning > 0 && std::none_of(rows.begin(), rows.end(), [spinning](const Row &row) {
          return row.spinning == spinning;
        })) {
      rows.push_back({std::to_string(spinning) + " spinning, own choice", spinning, 0});
    }
  }

  bench::runFrameLoop(*model, take, frames); // the first trial of thread counts, and warm caches
  for (int r = 0; r < repetitions; ++r) {
    for (Row &row : rows) {
      const Spinners spinners(row.spinning);
      // Every busy row, and the idle one after the last busy row of a round, is a new load.
      if (row.spinning > 0 || (row.fixedThreads == 0 && r > 0)) {
        bench::runFrameLoop(*model, take, frames);
      }
      measure(row, *model, take, frames);
      std::printf("measured: %s, %.1f ms per frame so far  [load %.1f]\n", row.name.c_str(),
                  row.perFrame * 1e3, row.load);
    }
  }

  double bestIdle = std::numeric_limits<double>::infinity();
  double bestFixed = std::numeric_limits<double>::infinity();
  for (std::size_t r = 0; r < idleRows; ++r) {
    bestIdle = std::min(bestIdle, rows[r].perFrame);
    if (rows[r].fixedThreads > 0) {
      bestFixed = std::min(bestFixed, rows[r].perFrame);
    }
  }
  std::printf(
      "\n| run | ms per frame | processor ms per frame | threads | ÷ best idle | fair "
      "share | ÷ fair share | load | stolen cores |\n|---|---|---|---|---|---|---|---|---|\n");
  double worstOfFair = 0;
  for (const Row &row : rows) {
    const double fair = static_cast<double>(cores + row.spinning) / cores;
    const double ratio = row.perFrame / bestIdle;
    if (row.spinning > 0) {
      worstOfFair = std::max(worstOfFair, ratio / fair);
    }
    std::printf("| %s | %.1f | %.0f | %d | %.2f | %.2f | %.2f | %.1f | %.1f |\n", row.name.c_str(),
                row.perFrame * 1e3, row.processorPerFrame * 1e3, row.threads, ratio, fair,
                ratio / fair, row.load, row.stolen / row.seconds);
  }
  std::printf("\nbusy: at most %.2f × the fair share (target 1.25)", worstOfFair);
  if (onlySpinning == 0) {
    std::printf("; idle: own choice %.2f × the best fixed count (target 1.05)",
                rows.front().perFrame / bestFixed);
  }
  std::printf("\n");
  return 0;
}
