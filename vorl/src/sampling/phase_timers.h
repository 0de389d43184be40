// PhaseTimes: where a batch call's CPU time goes, phase by phase, in builds
// configured with -DVORL_PHASE_TIMERS=ON; in every other build the types
// below are empty and their functions inline no-ops, so that the sampling
// code compiles to exactly what it would be without them.
//
// A call times each piece of its work with a PhaseScope: the CPU time of the
// thread that ran it (CLOCK_THREAD_CPUTIME_ID), added to the piece's phase.
// A piece is marked serial when nothing else of the call can run in its
// place however many threads the call has (the calling thread assembling
// the next frontier, say): the serial CPU time over the total is the part
// that Amdahl's law does not let more threads shorten. Of a serial piece,
// the CPU time during which no parallel piece of the same call was running
// on another thread is counted as `alone` too: the time the call's other
// threads had nothing to do but wait.
//
// At its end a call adds its times to the process's totals for its mode
// (PublishPhaseTimes), which the benchmark reads and resets between
// measurements (PhaseTotals, ResetPhaseTotals).
//
// Thread safety: a PhaseTimes belongs to one call; its counters are atomic,
// so that the call's threads add to them at once. The totals are guarded by
// a mutex.
//
//   PhaseTimes times;
//   { PhaseScope scope(&times, Phase::kMerge, /*serial=*/true); Merge(...); }
//   PublishPhaseTimes("shared", &times);
#ifndef VORL_SRC_SAMPLING_PHASE_TIMERS_H_
#define VORL_SRC_SAMPLING_PHASE_TIMERS_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace vorl::sampling::in_memory_sampler {

/// The phases of a batch call.
enum class Phase : int {
  kSetup,     ///< Sizing the call's lists and placing the seeds.
  kSelect,    ///< Drawing neighbours.
  kMerge,     ///< Placing drawn neighbours in node sets and edge sets.
  kFrontier,  ///< Assembling the nodes a plan step walks from.
  kAllocate,  ///< Allocating the batch's output arrays.
  kCopyOut,   ///< Copying into the batch's output arrays.
};
inline constexpr int kNumPhases = 6;

/// The names of the phases, in the order of Phase.
inline constexpr std::array<const char*, kNumPhases> kPhaseNames = {
    "setup", "select", "merge", "frontier", "allocate", "copy out"};

/// CPU nanoseconds of one phase, summed over calls.
struct PhaseTotal {
  int64_t cpu_ns = 0;
  /// Of cpu_ns: pieces that ran on one thread only.
  int64_t serial_ns = 0;
  /// Of serial_ns: while no parallel piece of the call ran elsewhere.
  int64_t alone_ns = 0;
};

/// Whether this build records phase times.
#ifdef VORL_PHASE_TIMERS
inline constexpr bool kPhaseTimers = true;
#else
inline constexpr bool kPhaseTimers = false;
#endif

#ifdef VORL_PHASE_TIMERS

/// The times of one call.
class PhaseTimes {
 public:
  /// Adds `cpu_ns` to `phase`; `alone` only for a serial piece.
  void Add(Phase phase, bool serial, bool alone, int64_t cpu_ns) {
    Counters& counters = phases_[static_cast<int>(phase)];
    counters.cpu_ns.fetch_add(cpu_ns, std::memory_order_relaxed);
    if (serial) counters.serial_ns.fetch_add(cpu_ns, std::memory_order_relaxed);
    if (alone) counters.alone_ns.fetch_add(cpu_ns, std::memory_order_relaxed);
  }
  /// A parallel piece starts or ends: serial pieces watch them.
  void ParallelStarted() {
    running_.fetch_add(1, std::memory_order_acq_rel);
    started_.fetch_add(1, std::memory_order_acq_rel);
  }
  void ParallelEnded() { running_.fetch_sub(1, std::memory_order_acq_rel); }
  /// Parallel pieces started so far, or -1 while one runs.
  int64_t QuietMark() const {
    if (running_.load(std::memory_order_acquire) != 0) return -1;
    return started_.load(std::memory_order_acquire);
  }
  /// Reads the call's times and clears them for the next call.
  std::array<PhaseTotal, kNumPhases> Take();

 private:
  struct Counters {
    std::atomic<int64_t> cpu_ns = 0;
    std::atomic<int64_t> serial_ns = 0;
    std::atomic<int64_t> alone_ns = 0;
  };
  std::array<Counters, kNumPhases> phases_;
  std::atomic<int32_t> running_ = 0;
  std::atomic<int64_t> started_ = 0;
};

/// The CPU time of the calling thread, in nanoseconds.
int64_t ThreadCpuNs();

/// Where a piece of work finds its call's times.
using PhaseTimesPtr = PhaseTimes*;

/// Times the piece of work that runs from its construction to its end.
class PhaseScope {
 public:
  PhaseScope(PhaseTimesPtr times, Phase phase, bool serial)
      : times_(times), phase_(phase), serial_(serial), start_ns_(ThreadCpuNs()) {
    if (serial_) {
      quiet_mark_ = times_->QuietMark();
    } else {
      times_->ParallelStarted();
    }
  }
  ~PhaseScope() {
    const int64_t cpu_ns = ThreadCpuNs() - start_ns_;
    bool alone = false;
    if (serial_) {
      // Alone only if no parallel piece ran at its start, at its end or
      // in between (none started meanwhile).
      alone = quiet_mark_ >= 0 && times_->QuietMark() == quiet_mark_;
    } else {
      times_->ParallelEnded();
    }
    times_->Add(phase_, serial_, alone, cpu_ns);
  }
  PhaseScope(const PhaseScope&) = delete;
  PhaseScope& operator=(const PhaseScope&) = delete;

 private:
  PhaseTimes* const times_;
  const Phase phase_;
  const bool serial_;
  const int64_t start_ns_;
  int64_t quiet_mark_ = -1;
};

/// Adds a finished call's times to the totals of `mode` and clears them.
void PublishPhaseTimes(const char* mode, PhaseTimes* times);

#else  // !VORL_PHASE_TIMERS

class PhaseTimes {};

/// Empty, so that a struct holding one as [[no_unique_address]] keeps its
/// layout.
struct PhaseTimesPtr {
  PhaseTimesPtr() = default;
  PhaseTimesPtr(PhaseTimes*) {}  // NOLINT: stands in for the pointer
};

class PhaseScope {
 public:
  PhaseScope(PhaseTimesPtr, Phase, bool) {}
  PhaseScope(const PhaseScope&) = delete;
  PhaseScope& operator=(const PhaseScope&) = delete;
};

inline void PublishPhaseTimes(const char*, PhaseTimes*) {}

#endif  // VORL_PHASE_TIMERS

/// The totals per mode and phase since the last reset (empty in a build
/// without phase timers).
std::map<std::string, std::array<PhaseTotal, kNumPhases>> PhaseTotals();
/// Forgets the totals.
void ResetPhaseTotals();

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_PHASE_TIMERS_H_
