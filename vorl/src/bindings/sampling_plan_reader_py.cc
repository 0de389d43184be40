#include "vorl/src/bindings/sampling_plan_reader_py.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "vorl/src/bindings/py_access_py.h"
#include "vorl/src/util/status_macros.h"

namespace nb = nanobind;

namespace vorl::sampling::in_memory_sampler {
namespace {

// Reads plan nodes recursively, keeping the node objects of the current
// root-to-node path to recognise a node that leads back to an ancestor.
class PlanNodeReader {
 public:
  explicit PlanNodeReader(const data::GraphSchema& schema) : schema_(schema) {}

  // Reads `py_node`, the child of the last node on the path, and its subtree.
  absl::StatusOr<std::unique_ptr<SamplingPlan::Node>> Read(nb::handle py_node) {
    RETURN_IF_ERROR(CheckPath(py_node));
    ASSIGN_OR_RETURN(const std::string nodeset, ReadAttribute<std::string>(py_node, "nodeset"));
    auto node = std::make_unique<SamplingPlan::Node>();
    ASSIGN_OR_RETURN(node->nodeset_idx, FindInMap(schema_.nodeset_index, nodeset));
    ASSIGN_OR_RETURN(nb::list children, ReadAttribute<nb::list>(py_node, "children"));
    path_.push_back({py_node.ptr(), nodeset});
    // Indexed, with a reference held, in case an attribute getter changes the
    // list while it is read.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.ptr()); ++i) {
      nb::object py_edge = nb::borrow(PyList_GET_ITEM(children.ptr(), i));
      ASSIGN_OR_RETURN(SamplingPlan::Edge edge, ReadEdge(py_edge));
      node->children.push_back(std::move(edge));
    }
    path_.pop_back();
    return node;
  }

 private:
  /// A node object on the current path and its node set name.
  struct PathEntry {
    PyObject* object;
    std::string nodeset;
  };

  absl::StatusOr<SamplingPlan::Edge> ReadEdge(nb::handle py_edge) {
    SamplingPlan::Edge edge;
    ASSIGN_OR_RETURN(const std::string edgeset, ReadAttribute<std::string>(py_edge, "edgeset"));
    ASSIGN_OR_RETURN(edge.edgeset_idx, FindInMap(schema_.edgeset_index, edgeset));
    ASSIGN_OR_RETURN(edge.reversed, ReadAttribute<bool>(py_edge, "reversed"));
    ASSIGN_OR_RETURN(edge.hop_width, ReadAttribute<int32_t>(py_edge, "hop_width"));
    ASSIGN_OR_RETURN(nb::object py_child, ReadAttribute(py_edge, "node"));
    ASSIGN_OR_RETURN(edge.node, Read(py_child));
    return edge;
  }

  // The path holds the ancestors of the node about to be read, so its length
  // is the node's depth.
  absl::Status CheckPath(nb::handle py_node) const {
    const auto ancestor = std::find_if(path_.begin(), path_.end(), [&](const PathEntry& entry) {
      return entry.object == py_node.ptr();
    });
    if (ancestor != path_.end()) {
      return absl::InvalidArgumentError(
          absl::StrCat("The sampling plan has a cycle: an edge leads back to the node of nodeset '",
                       ancestor->nodeset, "' at depth ", ancestor - path_.begin()));
    }
    if (path_.size() > static_cast<size_t>(kMaxPlanDepth)) {
      return absl::InvalidArgumentError(absl::StrCat(
          "The sampling plan is deeper than the limit of ", kMaxPlanDepth, " levels"));
    }
    return absl::OkStatus();
  }

  const data::GraphSchema& schema_;
  /// Node objects from the root to the node being read.
  std::vector<PathEntry> path_;
};

}  // namespace

absl::StatusOr<SamplingPlan> CreateSamplingPlan(nb::handle plan,
                                                const data::GraphSchema& schema) {
  ASSIGN_OR_RETURN(nb::object py_root, ReadAttribute(plan, "root"));
  SamplingPlan result;
  ASSIGN_OR_RETURN(result.with_replacement, ReadAttribute<bool>(plan, "with_replacement"));
  ASSIGN_OR_RETURN(result.multi_visit, ReadAttribute<bool>(plan, "multi_visit"));
  ASSIGN_OR_RETURN(result.root, PlanNodeReader(schema).Read(py_root));
  result.ComputeStepIdx();
  return result;
}

}  // namespace vorl::sampling::in_memory_sampler
