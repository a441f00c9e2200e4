/*
 * Tests how processor features and a level name decide which kernels may run, and how the program
 * ends when they do not allow it. Most cases build their features by hand, so they do not depend
 * on the machine; the last one reads the real processor and the environment.
 */
#include "Array/Kernels/KernelPath.h"
#include "Array/ProcessorCheck.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using nd::KernelLevel;
using nd::ProcessorFeatures;

ProcessorFeatures avx2Processor() {
  ProcessorFeatures features;
  features.avx2 = features.fma = features.f16c = true;
  return features;
}

// Takes a pointer to member, so a case can name the one feature to switch off while the rest of
// the baseline stays on.
ProcessorFeatures withoutFeature(bool ProcessorFeatures::*feature) {
  ProcessorFeatures features = avx2Processor();
  features.*feature = false;
  return features;
}

TEST(ProcessorCheck, NamesWhatTheProcessorLacks) {
  const struct {
    ProcessorFeatures features;
    std::string message;
  } cases[] = {
      {withoutFeature(&ProcessorFeatures::avx2),
       "Talvoro needs an x86-64 processor with AVX2, FMA and F16C; this one lacks AVX2."},
      {withoutFeature(&ProcessorFeatures::fma),
       "Talvoro needs an x86-64 processor with AVX2, FMA and F16C; this one lacks FMA."},
      {ProcessorFeatures{},
       "Talvoro needs an x86-64 processor with AVX2, FMA and F16C; this one lacks AVX2, FMA, "
       "F16C."},
  };
  for (const auto &c : cases) {
    char message[160];
    EXPECT_TRUE(nd::lacksBaseline(c.features, message, sizeof message));
    EXPECT_EQ(std::string(message), c.message);
  }
  char message[160];
  EXPECT_FALSE(nd::lacksBaseline(avx2Processor(), message, sizeof message));
}

TEST(ProcessorCheck, AProcessorWithoutTheBaselineEndsTheProgramWithItsMessage) {
  // EXPECT_EXIT runs the call in a child process, so its exit does not end the test run. The text
  // is a regular expression matched against stderr, hence the escaped dot.
  EXPECT_EXIT(nd::checkProcessorOrExit(withoutFeature(&ProcessorFeatures::f16c), nullptr),
              ::testing::ExitedWithCode(1), "this one lacks F16C\\.");
}

TEST(ProcessorCheck, AnUnknownKernelLevelEndsTheProgram) {
  // The processor has the full baseline here, so the name alone ends the program, with code 2
  // where a lacking processor gives 1.
  EXPECT_EXIT(nd::checkProcessorOrExit(avx2Processor(), "avx512vnni"), ::testing::ExitedWithCode(2),
              "TALVORO_KERNEL_PATH: \"avx512vnni\" is not reference, avx2 or avx512");
}

TEST(ProcessorCheck, KernelLevelsByNameAndByProcessor) {
  EXPECT_EQ(nd::kernelLevelNamed(nullptr), KernelLevel::unlimited);
  EXPECT_EQ(nd::kernelLevelNamed(""), KernelLevel::unlimited);
  EXPECT_EQ(nd::kernelLevelNamed("reference"), KernelLevel::reference);
  EXPECT_EQ(nd::kernelLevelNamed("avx2"), KernelLevel::avx2);
  EXPECT_EQ(nd::kernelLevelNamed("avx512"), KernelLevel::avx512);
  EXPECT_EQ(nd::kernelLevelNamed("AVX2"), KernelLevel::invalid);

  // AVX-512 takes F, BW, DQ and VL; nothing more (no VNNI, no BF16).
  ProcessorFeatures avx512 = avx2Processor();
  avx512.avx512f = avx512.avx512bw = avx512.avx512dq = avx512.avx512vl = true;
  EXPECT_EQ(nd::processorKernelLevel(avx512), KernelLevel::avx512);
  // Losing a single one of the four features drops the level to avx2.
  avx512.avx512vl = false;
  EXPECT_EQ(nd::processorKernelLevel(avx512), KernelLevel::avx2);
}

// Run by CI at each level TALVORO_KERNEL_PATH names: the fastest path chosen is the processor's
// best, lowered to the variable's.
TEST(ProcessorCheck, TheKernelPathVariableLowersTheChosenPath) {
  const KernelLevel processor = nd::processorKernelLevel(nd::processorFeatures());
  const KernelLevel named = nd::kernelLevelNamed(std::getenv("TALVORO_KERNEL_PATH"));
  // Relies on the order of the KernelLevel values: `unlimited` has to compare above what a
  // processor can reach, so that an unset variable leaves the processor's level in place.
  const KernelLevel expected = named < processor ? named : processor;
  // The last available path is taken as the fastest. Comparing as ints requires paths and levels
  // to be numbered alike.
  EXPECT_EQ(static_cast<int>(nd::availableKernelPaths().back()), static_cast<int>(expected));
}

} // namespace
