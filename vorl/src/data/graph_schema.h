// GraphSchema: the node sets, edge sets and feature descriptions (specs) of a graph.
//
// The schema fixes the numbering that the whole system uses: the index of a
// node set, an edge set or a feature is the position of its name among all
// such names sorted byte-wise (first differing byte decides, unsigned; a
// proper prefix sorts first). So node_sets[i].name is the i-th smallest node
// set name and nodeset_index[node_sets[i].name] == i, and likewise for edge
// sets and for the features of each FeatureSet. EdgeSet::source_nodeset and
// target_nodeset are valid node set indexes.
//
// A schema is read once (ReadGraphSchema) and never changed afterwards, so
// any number of threads may read it without locking.
#ifndef VORL_SRC_DATA_GRAPH_SCHEMA_H_
#define VORL_SRC_DATA_GRAPH_SCHEMA_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace vorl::data {

/// Element format of a feature, selected by the text of the same name.
enum class FeatureFormat : int32_t {
  INTEGER_32 = 0,
  INTEGER_64 = 1,
  FLOAT_32 = 2,
  FLOAT_64 = 3,
  BYTES = 4,
  BOOL = 5,
};

struct FeatureSpec {
  /// The feature's key in its features dictionary.
  std::string name;
  /// Dimensions of one value; -1 for a dimension of unknown size.
  std::vector<int32_t> shape;
  /// Element format.
  FeatureFormat format = FeatureFormat::INTEGER_32;
  /// Whether the feature is a time series.
  bool is_timeseries = false;
  /// Whether the feature holds the creation time of its nodes or edges.
  bool is_creation_time = false;
  /// Free-form group label; empty when none was given.
  std::string group;
};

struct FeatureSet {
  /// Feature specs in index (sorted name) order.
  std::vector<FeatureSpec> specs;
  /// Feature name -> position in `specs`.
  absl::flat_hash_map<std::string, int32_t> feature_index;
};

struct GraphSchema {
  struct NodeSet {
    std::string name;     ///< Node set name.
    FeatureSet features;  ///< Features of its nodes.
  };
  struct EdgeSet {
    std::string name;            ///< Edge set name.
    int32_t source_nodeset = -1;  ///< Node set its edges start from.
    int32_t target_nodeset = -1;  ///< Node set its edges end at.
    FeatureSet features;         ///< Features of its edges.
  };

  /// One record per node set, at the position of its index.
  std::vector<NodeSet> node_sets;
  /// One record per edge set, at the position of its index.
  std::vector<EdgeSet> edge_sets;
  /// Node set name -> index.
  absl::flat_hash_map<std::string, int32_t> nodeset_index;
  /// Edge set name -> index.
  absl::flat_hash_map<std::string, int32_t> edgeset_index;
};

}  // namespace vorl::data

#endif  // VORL_SRC_DATA_GRAPH_SCHEMA_H_
