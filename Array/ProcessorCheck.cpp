/*
 * Asks the processor which vector instructions it has and ends the program before main when the
 * baseline is missing or the level variable holds an unknown word. The start-up constructor hands
 * both to checkProcessorOrExit, which reports the processor's fault first and stops there.
 * allowedKernelLevel detects the features again and takes the lower of the two levels, relying on
 * that check to have refused invalid values.
 */
#include "Array/ProcessorCheck.h"

#include <cpuid.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace nd {
namespace {

constexpr const char *kernelPathVariable = "TALVORO_KERNEL_PATH";

void append(char *message, std::size_t size, const char *text) {
  const std::size_t used = std::strlen(message);
  // strncat writes its terminator beyond the count it is given, hence the one byte held back; text
  // that does not fit is cut.
  if (used + 1 < size) {
    std::strncat(message, text, size - used - 1);
  }
}

[[noreturn]] void exitWith(const char *message, int status) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  // Skips exit handlers and static destructors, as the program's static objects may not be
  // constructed yet.
  _exit(status);
}

} // namespace

ProcessorFeatures processorFeatures() {
  ProcessorFeatures features;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
    return features;
  }
  const bool fma = (ecx & (1u << 12)) != 0;
  const bool osxsave = (ecx & (1u << 27)) != 0;
  const bool avx = (ecx & (1u << 28)) != 0;
  const bool f16c = (ecx & (1u << 29)) != 0;
  // This test must precede xgetbv, which is itself an illegal instruction where the system has not
  // enabled it.
  if (!osxsave || !avx) {
    return features;
  }
  // The vector registers are usable only where the system saves them: XMM and YMM state, and
  // for AVX-512 the mask and ZMM state too.
  unsigned stateLow = 0, stateHigh = 0;
  __asm__("xgetbv" : "=a"(stateLow), "=d"(stateHigh) : "c"(0));
  const bool ymmState = (stateLow & 0x6u) == 0x6u;
  // A low word of 0x07 passes the YMM test but gives 0x06 here, so AVX2 is reported without
  // AVX-512.
  const bool zmmState = (stateLow & 0xE6u) == 0xE6u;
  // This second query overwrites ecx, which is why the FMA and F16C bits were copied out first.
  if (!ymmState || __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
    return features;
  }
  features.avx2 = (ebx & (1u << 5)) != 0;
  features.fma = fma;
  features.f16c = f16c;
  features.avx512f = zmmState && (ebx & (1u << 16)) != 0;
  features.avx512dq = zmmState && (ebx & (1u << 17)) != 0;
  features.avx512bw = zmmState && (ebx & (1u << 30)) != 0;
  features.avx512vl = zmmState && (ebx & (1u << 31)) != 0;
  return features;
}

bool lacksBaseline(const ProcessorFeatures &features, char *message, std::size_t size) {
  message[0] = '\0';
  append(message, size,
         "Talvoro needs an x86-64 processor with AVX2, FMA and F16C; this one lacks");
  // A space before the first missing name and a comma before later ones: "lacks AVX2, FMA."
  const char *separator = " ";
  const struct {
    bool present;
    const char *name;
  } baseline[] = {{features.avx2, "AVX2"}, {features.fma, "FMA"}, {features.f16c, "F16C"}};
  bool lacking = false;
  for (const auto &feature : baseline) {
    if (!feature.present) {
      append(message, size, separator);
      append(message, size, feature.name);
      separator = ", ";
      lacking = true;
    }
  }
  append(message, size, ".");
  return lacking;
}

KernelLevel kernelLevelNamed(const char *name) {
  if (name == nullptr || *name == '\0') {
    return KernelLevel::unlimited;
  }
  if (std::strcmp(name, "reference") == 0) {
    return KernelLevel::reference;
  }
  if (std::strcmp(name, "avx2") == 0) {
    return KernelLevel::avx2;
  }
  if (std::strcmp(name, "avx512") == 0) {
    return KernelLevel::avx512;
  }
  return KernelLevel::invalid;
}

KernelLevel processorKernelLevel(const ProcessorFeatures &features) {
  const bool avx512 =
      features.avx512f && features.avx512bw && features.avx512dq && features.avx512vl;
  // AVX2 is the lowest answer, even for features without it; the baseline check covers that case.
  return avx512 ? KernelLevel::avx512 : KernelLevel::avx2;
}

KernelLevel allowedKernelLevel() {
  const KernelLevel processor = processorKernelLevel(processorFeatures());
  // Levels compare by their order in the enum: unlimited lies above both processor levels and so
  // caps nothing, and "avx512" on an AVX2 processor still gives avx2.
  const KernelLevel cap = kernelLevelNamed(std::getenv(kernelPathVariable));
  // An invalid value never gets this far: the start-up check ends the process.
  return cap < processor ? cap : processor;
}

void checkProcessorOrExit(const ProcessorFeatures &features, const char *kernelPathSetting) {
  char message[160];
  if (lacksBaseline(features, message, sizeof message)) {
    exitWith(message, 1);
  }
  if (kernelLevelNamed(kernelPathSetting) == KernelLevel::invalid) {
    // The setting is not null here, as null counts as unlimited. Quoting at most 60 of its
    // characters keeps the message whole within the buffer.
    std::snprintf(message, sizeof message, "%s: \"%.60s\" is not reference, avx2 or avx512",
                  kernelPathVariable, kernelPathSetting);
    exitWith(message, 2);
  }
}

} // namespace nd

// Runs before every static initialiser without a priority, in every program of ours (the build
// keeps this symbol in each executable).
extern "C" __attribute__((constructor(101))) void talvoroProcessorCheck() {
  nd::checkProcessorOrExit(nd::processorFeatures(), std::getenv(nd::kernelPathVariable));
}
