/*
 * Saves and loads sampler files for Python callers and describes a sampler as a dict of plain
 * values. File work runs without the interpreter lock and ends in a status, which becomes a Python
 * exception only once the lock is back. Paths reach that work as C++ strings, so no Python path
 * object is used while the lock is released.
 */
#include "vorl/src/bindings/sampler_file_py.h"

#include <limits>
#include <optional>
#include <utility>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "absl/strings/str_cat.h"
#include "vorl/src/bindings/host_types_py.h"
#include "vorl/src/bindings/status_py.h"
#include "vorl/src/sampling/stored/os_error.h"
#include "vorl/src/sampling/stored/sampler_file.h"

namespace nb = nanobind;

namespace vorl::sampling::in_memory_sampler {
namespace {

// OSError(errno, message) picks the subclass that matches the errno.
void ThrowFileStatus(const absl::Status& status) {
  // Needs the interpreter lock. An ok status returns normally, so callers can go on to use their
  // result.
  if (status.ok()) return;
  if (const std::optional<int> number = OsErrorNumber(status)) {
    const std::string message(status.message());
    const nb::object error =
        nb::handle(PyExc_OSError)(*number, nb::str(message.data(), message.size()));
    // The exception is raised under the type of the object just built, so errno 2 (ENOENT) arrives
    // as FileNotFoundError. python_error then picks up the error set here.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
  }
  // Statuses that carry no errno take the general status-to-exception route.
  ThrowIfError(status);
}

}  // namespace

// The path as the bytes the file system sees. An int, for example, fails the first test with a
// message naming its type, before any conversion is tried.
std::string FileSystemPath(nb::handle path) {
  if (!PyUnicode_Check(path.ptr()) && !PyBytes_Check(path.ptr()) &&
      !nb::hasattr(path.type(), "__fspath__")) {
    throw nb::type_error(absl::StrCat("path must be a str, bytes or os.PathLike object, not ",
                                      nb::type_name(path.type()).c_str())
                             .c_str());
  }
  // Unlike nanobind's path caster, which turns every failure into its
  // "incompatible function arguments", errors of __fspath__ reach the caller.
  const nb::object name = nb::steal(PyOS_FSPath(path.ptr()));
  if (!name.is_valid()) throw nb::python_error();
  // `name` is kept beside the encoded form because the error message below shows the path as the
  // caller gave it. A bytes path is used unchanged; a str goes through Python's file system
  // encoding.
  nb::object bytes = name;
  if (PyUnicode_Check(name.ptr())) {
    bytes = nb::steal(PyUnicode_EncodeFSDefault(name.ptr()));
    if (!bytes.is_valid()) throw nb::python_error();
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  // Asking for the size makes this call accept embedded NULs, so the check below sees all of the
  // path: b"a\0b" gives 3 bytes. `data` points into `bytes` and is copied before that object goes.
  if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0) throw nb::python_error();
  std::string result(data, static_cast<size_t>(size));
  // C file functions stop at the first NUL, so "a\0b" would otherwise name the file "a".
  if (result.find('\0') != std::string::npos) {
    throw nb::value_error(absl::StrCat("path ", nb::repr(name).c_str(),
                                       " holds a NUL byte, which no file name can hold")
                              .c_str());
  }
  return result;
}

void SaveSamplerFile(const Sampler& sampler, const std::string& path) {
  absl::Status status;
  {
    nb::gil_scoped_release release;
    status = SaveSampler(sampler, path);
  }
  // Outside the scope above, since building and raising the exception needs the lock.
  ThrowFileStatus(status);
}

std::unique_ptr<Sampler> LoadSamplerFile(const std::string& path, uint64_t num_threads,
                                         int64_t seed, bool verify) {
  // Compared before the cast to int: 2147483647 passes, while 2147483648 is refused instead of
  // wrapping to a negative count.
  if (num_threads > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
    throw std::invalid_argument(
        absl::StrCat("num_threads = ", num_threads, " does not fit a 32-bit signed int"));
  }
  // Held here as well as by the sampler, so that the references are dropped
  // under the interpreter lock even when a failed load drops its sampler
  // without the lock.
  const std::shared_ptr<const Sampler::HostTypes> host_types = ImportHostTypes();
  absl::StatusOr<std::unique_ptr<Sampler>> sampler;
  {
    nb::gil_scoped_release release;
    sampler = LoadSampler(path, {.num_threads = static_cast<int>(num_threads),
                                 .seed = seed,
                                 .verify = verify,
                                 .host_types = host_types});
  }
  // The dereference below relies on this having thrown for a failed load.
  ThrowFileStatus(sampler.status());
  return *std::move(sampler);
}

nb::dict SamplerSettings(const Sampler& sampler) {
  const int32_t root = sampler.plan().root->nodeset_idx;
  nb::list names, timestamped, walked_timestamped, weighted;
  for (const Sampler::EdgeSetInfo& edgeset : sampler.edgesets()) {
    names.append(edgeset.name);
    // Tested before the `continue`, so a weighted edge set without timestamps is still listed as
    // weighted.
    if (edgeset.weighted) weighted.append(edgeset.name);
    if (!edgeset.has_timestamps) continue;
    timestamped.append(edgeset.name);
    // Traversal in either direction counts as walked; a timestamped edge set walked in neither
    // appears in `timestamped` alone.
    if (edgeset.traversed_forward || edgeset.traversed_reversed) {
      walked_timestamped.append(edgeset.name);
    }
  }
  // A negative index means no masked edge set, reported as None with 0 edges. Index 0 is a real
  // edge set, hence the tests for `< 0`.
  const int32_t mask = sampler.edgeset_to_mask_idx();
  nb::dict settings;
  settings["root_nodeset"] = sampler.nodesets()[root].name;
  settings["num_root_nodes"] = sampler.nodesets()[root].num_nodes;
  settings["timestamped_edgesets"] = nb::tuple(timestamped);
  settings["walked_timestamped_edgesets"] = nb::tuple(walked_timestamped);
  settings["edgeset_to_mask"] =
      mask < 0 ? nb::none() : nb::cast(sampler.edgesets()[mask].name);
  settings["num_masked_edges"] = mask < 0 ? 0 : sampler.edgesets()[mask].num_edges;
  settings["edgeset_names"] = nb::tuple(names);
  settings["edge_idxs"] = sampler.carries_edge_idxs();
  settings["temporal_strategy"] = TemporalStrategyName(sampler.temporal_strategy());
  // Presence is tested, not the value, so a window of 0 would be reported as 0 and not as None.
  settings["time_window"] = sampler.time_window().has_value()
                                ? nb::cast(*sampler.time_window())
                                : nb::none();
  settings["weighted_edgesets"] = nb::tuple(weighted);
  settings["replace"] = sampler.replace();
  return settings;
}

}  // namespace vorl::sampling::in_memory_sampler
