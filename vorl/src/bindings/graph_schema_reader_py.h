// Reading a GraphSchema from the schema object of the host package.
//
// The schema object provides `node_sets` and `edge_sets` dicts keyed by
// name; a node set object has a `features` dict, an edge set object
// `source`, `target` (node set names) and `features`; a feature object has
// `format` (whose `value` is one of the six FeatureFormat texts), `shape`
// (None or a tuple of ints / None), and optionally `is_timeseries`,
// `is_creation_time` (exact bools) and `group` (a str).
//
// Names are numbered in byte-wise sorted order (graph_schema.h), whatever the
// dictionaries' order. The first problem found ends the read with an
// InvalidArgument status; only a dictionary key that is not a str, or a shape
// dimension outside the int32 range, raises nanobind's cast error instead.
// Needs the interpreter lock.
#ifndef VORL_SRC_BINDINGS_GRAPH_SCHEMA_READER_PY_H_
#define VORL_SRC_BINDINGS_GRAPH_SCHEMA_READER_PY_H_

#include <memory>

#include <nanobind/nanobind.h>

#include "absl/status/statusor.h"
#include "vorl/src/data/graph_schema.h"

namespace vorl::data {

/// Reads the whole schema.
absl::StatusOr<std::unique_ptr<GraphSchema>> ReadGraphSchema(nanobind::handle py_schema);

/// Reads one `features` dict of a node set or edge set.
absl::StatusOr<FeatureSet> ReadFeatures(const nanobind::dict& features);

}  // namespace vorl::data

#endif  // VORL_SRC_BINDINGS_GRAPH_SCHEMA_READER_PY_H_
