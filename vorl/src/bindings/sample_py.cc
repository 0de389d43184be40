/*
 * Sampling runs with the interpreter lock released, and Python objects are made with it held.
 * Per-seed results are converted chunk by chunk while sampling goes on; batches are first filled
 * as plain C++ buffers and wrapped once sampling has ended. Arguments pass to the sampler as views
 * of the caller's arrays, so those arrays must stay alive until sampling returns. Failures come
 * back as a status, which is looked at after the lock is held again.
 */
#include "vorl/src/bindings/sample_py.h"

#include <cstddef>
#include <optional>
#include <utility>

#include <nanobind/nanobind.h>

#include "absl/status/status.h"
#include "vorl/src/bindings/result_conversion_py.h"
#include "vorl/src/sampling/sample_builder.h"
#include "vorl/src/sampling/sampled_batch.h"
#include "vorl/src/util/status_macros.h"

namespace nb = nanobind;

namespace vorl::sampling::in_memory_sampler {
namespace {

// An absent array gives nullopt and an empty one gives 0, so validation can tell "not passed" from
// "passed with no entries".
std::optional<size_t> Length(const std::optional<Int64Array>& array) {
  if (!array.has_value()) return std::nullopt;
  return array->shape(0);
}

std::optional<Int64View> OptionalView(const std::optional<Int64Array>& array) {
  if (!array.has_value()) return std::nullopt;
  return ToView(*array);
}

Sampler::SeedArrays Views(const Int64Array& seed_node_idxs,
                          const std::optional<Int64Array>& seed_timestamps,
                          const std::optional<Int64Array>& masked_edge_idxs) {
  return {ToView(seed_node_idxs), OptionalView(seed_timestamps), OptionalView(masked_edge_idxs)};
}

}  // namespace

absl::StatusOr<nb::list> Sample(Sampler& sampler, const Int64Array& seed_node_idxs,
                                std::optional<Int64Array> seed_timestamps,
                                std::optional<Int64Array> masked_edge_idxs) {
  const size_t num_seeds = seed_node_idxs.shape(0);
  // Checked before any chunks are acquired, so a refused call has nothing to hand back.
  RETURN_IF_ERROR(sampler.ValidateSampleArguments(num_seeds, Length(seed_timestamps),
                                                  Length(masked_edge_idxs)));
  // The reference count is a plain integer, so this object must be destroyed with the lock held,
  // as it is here at function exit. For smaller calls get() is null and the arrays go uncounted.
  CallResultMemory memory(num_seeds >= Sampler::kLargeCallSeeds);
  Sampler::SampleChunks chunks = sampler.AcquireSampleChunks(num_seeds);
  nb::list results;
  const SetNames names(sampler);
  absl::Status status;
  {
    // If a conversion throws, unwinding this scope takes the lock back before `names`, `results`
    // and `memory` are destroyed, which all need it.
    nb::gil_scoped_release no_gil;
    // Each finished chunk is converted right away on this thread, with the
    // lock taken back for it, while the workers sample the next chunks.
    status = sampler.SampleSeeds(
        chunks, Views(seed_node_idxs, seed_timestamps, masked_edge_idxs), [&](size_t c) {
          // The lock comes first and the pause second: they are undone in reverse, so the
          // collector is switched back on while the lock is still held.
          nb::gil_scoped_acquire gil;
          GcPause gc_pause;
          const SampleBuilder& builder = chunks.builder(c);
          // `j` counts within the chunk, not within the call. Results are appended as chunks are
          // delivered, so seed order in the list depends on SampleSeeds handing chunks over in
          // ascending order.
          for (size_t j = 0; j < builder.num_seeds(); ++j) {
            results.append(ToInMemoryGraph(builder, j, sampler, names, memory.get()));
          }
        });
  }
  // If a conversion raised, the exception left through SampleSeeds (after
  // every task finished): dropping `chunks` gave the builders back to the
  // pool, and the call's seeds do not return to the idle count.
  sampler.ReleaseSampleChunks(std::move(chunks));
  // Tested only after the release above, so a call that fails with a status gives its chunks back
  // too. Results converted before the failure are dropped with the list.
  if (!status.ok()) return status;
  return results;
}

namespace {

// The arguments a batch's mode refuses: per-seed arrays of a shared batch,
// a shared batch's options without shared.
absl::Status CheckBatchMode(bool shared, bool has_per_seed_arrays,
                            const SharedBatchOptions& options) {
  if (shared && has_per_seed_arrays) {
    return absl::InvalidArgumentError(
        "seed_timestamps and masked_edge_idxs bound each seed's own neighbourhood, which a "
        "shared batch does not have: use the per-seed mode (shared=False) for time bounds and "
        "masked edges.");
  }
  if (!shared && options.batch_time.has_value()) {
    return absl::InvalidArgumentError(
        "batch_time bounds a shared batch (shared=True) by one time: per seed, pass "
        "seed_timestamps instead");
  }
  if (!shared && options.expand_once) {
    return absl::InvalidArgumentError(
        "expand_once applies to shared batches: pass shared=True with it, or leave it out "
        "for per-seed batches");
  }
  return absl::OkStatus();
}

// A list that was not given yields nullopt for each batch. `i` is not bounds-checked, so a given
// list must have an entry for every batch.
template <typename T>
std::optional<T> Entry(const std::optional<std::vector<T>>& values, size_t i) {
  if (!values.has_value()) return std::nullopt;
  return (*values)[i];
}

}  // namespace

absl::StatusOr<nb::object> SampleBatch(Sampler& sampler, const Int64Array& seed_node_idxs,
                                       std::optional<Int64Array> seed_timestamps,
                                       std::optional<Int64Array> masked_edge_idxs, bool shared,
                                       const SharedBatchOptions& options, const BatchCall& call) {
  // Presence alone decides: even an empty seed_timestamps array is refused for a shared batch.
  RETURN_IF_ERROR(CheckBatchMode(
      shared, seed_timestamps.has_value() || masked_edge_idxs.has_value(), options));
  SampledBatch batch;
  absl::Status status;
  {
    nb::gil_scoped_release no_gil;
    // Neither branch loses an argument: the mode check has already refused per-seed arrays with
    // `shared`, and a batch time or expand_once without it.
    status = shared ? sampler.SampleSharedBatch(ToView(seed_node_idxs), &batch, options, call)
                    : sampler.SampleBatch(Views(seed_node_idxs, seed_timestamps, masked_edge_idxs),
                                          &batch, call);
  }
  RETURN_IF_ERROR(status);
  // The buffers already exist here and start to count in `memory` as ToSampledBatch wraps them.
  // The call's own reference goes on return, leaving the arrays to hold the rest.
  CallResultMemory memory(batch.num_seeds >= Sampler::kLargeCallSeeds);
  return ToSampledBatch(batch, sampler, memory.get());
}

absl::StatusOr<nb::list> SampleBatches(Sampler& sampler, const BatchesArguments& arguments) {
  const size_t num_batches = arguments.seed_node_idxs.size();
  std::vector<Sampler::BatchRequest> requests(num_batches);
  // Every batch's mode is checked before any is sampled, so one bad entry refuses the whole call.
  for (size_t i = 0; i < num_batches; ++i) {
    const SharedBatchOptions options{.batch_time = Entry(arguments.batch_times, i),
                                     .expand_once = arguments.expand_once};
    // These copies last for one iteration, while the views made from them are used after the loop;
    // `arguments` holds the arrays until the call ends.
    const std::optional<Int64Array> times = Entry(arguments.seed_timestamps, i);
    const std::optional<Int64Array> masks = Entry(arguments.masked_edge_idxs, i);
    RETURN_IF_ERROR(CheckBatchMode(arguments.shared, times.has_value() || masks.has_value(),
                                   options));
    requests[i] = {.seeds = Views(arguments.seed_node_idxs[i], times, masks),
                   .shared = arguments.shared,
                   .options = options,
                   .key = Entry(arguments.keys, i)};
  }
  std::vector<SampledBatch> batches;
  absl::Status status;
  {
    nb::gil_scoped_release no_gil;
    status = sampler.SampleBatches(requests, &batches, arguments.max_threads);
  }
  // One failure fails the call: no batch is converted unless the status is ok.
  RETURN_IF_ERROR(status);
  nb::list results;
  // Conversion moves the buffers out, so each batch can be converted only once. No ResultMemory is
  // passed, so dropping these arrays does not trim the heaps, however many seeds the call had.
  for (SampledBatch& batch : batches) results.append(ToSampledBatch(batch, sampler));
  return results;
}

}  // namespace vorl::sampling::in_memory_sampler
