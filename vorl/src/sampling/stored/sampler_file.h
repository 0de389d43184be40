// Stored samplers: SaveSampler writes everything a Sampler needs to sample
// into one file; LoadSampler maps such a file read-only and shared and makes
// a Sampler that samples straight from the mapping.
//
// A loaded sampler gives exactly the results of the sampler that was saved
// when both are seeded alike: the file holds the schema's names and
// numbering, the node set sizes, the plan, the flags and every index, so
// nothing that decides a result is rebuilt differently. The seed and the
// number of threads are not stored; they are given at load like at
// construction. The format, and what loading checks at what cost, are in
// FORMAT.md beside this header.
//
// Failures: a problem of the operating system (a missing file, no
// permission, a full disk, a directory where a file should be) is an
// OsError status (os_error.h) carrying its errno; a file that is not a sound
// sampler file gives InvalidArgument "<path>: <what is wrong>". Neither ever
// leaves a partial sampler or, when saving, a partial file under `path`.
//
// Thread safety: SaveSampler only reads the sampler, so sampling may go on
// meanwhile. LoadSampler runs its checks on the new sampler's worker pool.
// Neither touches Python: call them without the interpreter lock.
//
//   RETURN_IF_ERROR(SaveSampler(sampler, "/data/graph.sampler"));
//   ASSIGN_OR_RETURN(std::unique_ptr<Sampler> loaded,
//                    LoadSampler("/data/graph.sampler", {.num_threads = 4, .seed = 7}));
#ifndef VORL_SRC_SAMPLING_STORED_SAMPLER_FILE_H_
#define VORL_SRC_SAMPLING_STORED_SAMPLER_FILE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "vorl/src/sampling/sampler.h"

namespace vorl::sampling::in_memory_sampler {

/// Writes `sampler` to a new file in the directory of `path` and renames it
/// to `path`, replacing any file of that name (a sampler that has the old
/// file mapped keeps reading the old bytes). The new file is flushed to disk
/// before the rename, so after a crash `path` holds the old file or the
/// complete new one.
absl::Status SaveSampler(const Sampler& sampler, const std::string& path);

/// How LoadSampler sets up the sampler it makes.
struct LoadOptions {
  /// Worker threads of the sampler (0 runs every task on the calling
  /// thread); the load's checks run on them too.
  int num_threads = 0;
  /// Seed of the sampler's generator; negative draws one from the system.
  int64_t seed = -1;
  /// Check every section's checksum and every index's structure, reading
  /// the whole file. Without it, only the header, the section table and the
  /// metadata are checked, and a damaged index may crash the process.
  bool verify = true;
  /// Python references for the sampler's results; null for C++-only use.
  std::shared_ptr<const Sampler::HostTypes> host_types;
};

/// Maps the sampler file at `path` and makes a sampler that reads its
/// indexes from the mapping.
absl::StatusOr<std::unique_ptr<Sampler>> LoadSampler(const std::string& path,
                                                     LoadOptions options);

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_STORED_SAMPLER_FILE_H_
