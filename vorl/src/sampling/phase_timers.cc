/*
 * Keeps process-wide phase times per mode behind one mutex: publishing drains a call's atomic
 * counters and adds them in, and readers get a copy. Without VORL_PHASE_TIMERS, totals are empty
 * and resetting does nothing.
 */
#include "vorl/src/sampling/phase_timers.h"

#include <time.h>

#include <array>
#include <map>
#include <mutex>
#include <string>

namespace vorl::sampling::in_memory_sampler {
#ifdef VORL_PHASE_TIMERS
namespace {

std::mutex totals_mutex;
// Hold totals_mutex while using the reference. The map is never deleted, so it outlives static
// destruction.
std::map<std::string, std::array<PhaseTotal, kNumPhases>>& Totals() {
  static auto* totals = new std::map<std::string, std::array<PhaseTotal, kNumPhases>>;
  return *totals;
}

}  // namespace

int64_t ThreadCpuNs() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Counters are swapped one by one, so a piece still adding may be split between two takes.
std::array<PhaseTotal, kNumPhases> PhaseTimes::Take() {
  std::array<PhaseTotal, kNumPhases> taken;
  for (int p = 0; p < kNumPhases; ++p) {
    taken[p] = {phases_[p].cpu_ns.exchange(0), phases_[p].serial_ns.exchange(0),
                phases_[p].alone_ns.exchange(0)};
  }
  // running_ stays: zeroing it during a parallel piece would let ParallelEnded() reach -1.
  started_.store(0);
  return taken;
}

void PublishPhaseTimes(const char* mode, PhaseTimes* times) {
  const std::array<PhaseTotal, kNumPhases> taken = times->Take();
  std::lock_guard<std::mutex> lock(totals_mutex);
  // A new mode starts from zeros.
  std::array<PhaseTotal, kNumPhases>& totals = Totals()[mode];
  for (int p = 0; p < kNumPhases; ++p) {
    totals[p].cpu_ns += taken[p].cpu_ns;
    totals[p].serial_ns += taken[p].serial_ns;
    totals[p].alone_ns += taken[p].alone_ns;
  }
}

std::map<std::string, std::array<PhaseTotal, kNumPhases>> PhaseTotals() {
  std::lock_guard<std::mutex> lock(totals_mutex);
  // Copied before the lock is released.
  return Totals();
}

void ResetPhaseTotals() {
  std::lock_guard<std::mutex> lock(totals_mutex);
  Totals().clear();
}

#else  // !VORL_PHASE_TIMERS

std::map<std::string, std::array<PhaseTotal, kNumPhases>> PhaseTotals() { return {}; }

void ResetPhaseTotals() {}

#endif  // VORL_PHASE_TIMERS
}  // namespace vorl::sampling::in_memory_sampler
