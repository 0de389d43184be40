// The Python entries of stored samplers: Sampler.save and Sampler.Load.
//
// Both run the file work without the interpreter lock (other Python
// threads go on meanwhile) and turn its failures into Python exceptions: a
// failed operating-system call raises the OSError subclass of its errno
// (FileNotFoundError, PermissionError, IsADirectoryError, ...), a file that
// is not a sound sampler file raises ValueError naming the file and the
// fault.
#ifndef VORL_SRC_BINDINGS_SAMPLER_FILE_PY_H_
#define VORL_SRC_BINDINGS_SAMPLER_FILE_PY_H_

#include <cstdint>
#include <memory>
#include <string>

#include <nanobind/nanobind.h>

#include "vorl/src/sampling/sampler.h"

namespace vorl::sampling::in_memory_sampler {

/// The file system path `path` names, as open() takes it: a str (encoded
/// as the file system encoding says), bytes, or an os.PathLike whose
/// __fspath__ gives one of those. Raises TypeError naming `path` for
/// anything else, ValueError for a NUL byte, and lets an exception of
/// __fspath__ itself through unchanged.
std::string FileSystemPath(nanobind::handle path);

/// Writes `sampler` to `path` (see SaveSampler).
void SaveSamplerFile(const Sampler& sampler, const std::string& path);

/// Loads the sampler stored at `path` with `num_threads` workers (it must
/// fit an int) and its generator seeded with `seed`, importing the host
/// package's result classes as CreateSampler does. `verify` false skips the
/// checksums and structure checks of the indexes (see LoadOptions).
std::unique_ptr<Sampler> LoadSamplerFile(const std::string& path, uint64_t num_threads,
                                         int64_t seed, bool verify);

/// What vorl.Sampler checks call arguments against (the fields of
/// vorl.checks.SamplingSettings), read from the sampler itself: a loaded
/// sampler has no Python inputs to derive them from. Requires a plan.
nanobind::dict SamplerSettings(const Sampler& sampler);

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_BINDINGS_SAMPLER_FILE_PY_H_
