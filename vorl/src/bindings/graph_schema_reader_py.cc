/*
 * Builds a GraphSchema from Python dicts of node sets, edge sets and features, turning names into
 * dense int32 positions. ReadGraphSchema reads the node sets first, because an edge set stores its
 * endpoints as positions looked up in nodeset_index, which ReadNodeSets fills. Both kinds of set
 * pass through ReadFeatures, which calls ReadFeatureSpec per entry. Each name map and its vector
 * are filled from the same sorted key list, so a mapped position is also the subscript in the
 * vector. Status errors travel upward through the macros, and a failure drops the partly filled
 * schema.
 */
#include "vorl/src/bindings/graph_schema_reader_py.h"

#include <algorithm>
#include <cstdint>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "vorl/src/bindings/py_access_py.h"
#include "vorl/src/util/status_macros.h"

namespace nb = nanobind;

namespace vorl::data {
namespace {

using sampling::in_memory_sampler::DictKeyToString;
using sampling::in_memory_sampler::GetDictEntry;
using sampling::in_memory_sampler::PyValueType;
using sampling::in_memory_sampler::ReadAttribute;
using sampling::in_memory_sampler::StrText;

// Matching is exact and case-sensitive, so "integer_64" is refused although "INTEGER_64" passes.
constexpr std::array<std::pair<const char*, FeatureFormat>, 6> kFeatureFormats = {{
    {"INTEGER_32", FeatureFormat::INTEGER_32},
    {"INTEGER_64", FeatureFormat::INTEGER_64},
    {"FLOAT_32", FeatureFormat::FLOAT_32},
    {"FLOAT_64", FeatureFormat::FLOAT_64},
    {"BYTES", FeatureFormat::BYTES},
    {"BOOL", FeatureFormat::BOOL},
}};

// The keys of a name-keyed dict in numbering order. std::string compares as
// unsigned bytes, a proper prefix first. A key that is not a str raises
// TypeError naming `dict_name`.
std::vector<std::string> SortedKeys(const nb::dict& dict, const char* dict_name) {
  std::vector<std::string> names;
  names.reserve(dict.size());
  for (auto [key, value] : dict) names.push_back(DictKeyToString(key, dict_name));
  // Keys "user", "item" and "Item" end up as "Item", "item", "user", since uppercase ASCII sorts
  // before lowercase. Positions therefore do not depend on insertion order.
  std::sort(names.begin(), names.end());
  return names;
}

absl::StatusOr<FeatureFormat> ParseFeatureFormat(const std::string& text) {
  for (const auto& [format_text, format] : kFeatureFormats) {
    if (text == format_text) return format;
  }
  return absl::InvalidArgumentError(absl::StrCat("Unknown FeatureFormat: ", text));
}

// None is a scalar; a tuple lists dimensions, None standing for an unknown
// size (-1).
absl::StatusOr<std::vector<int32_t>> ReadShape(nb::handle shape, const std::string& name) {
  std::vector<int32_t> dims;
  // Empty dims mean a scalar, so None and an empty tuple give the same result, while (None, 3)
  // becomes {-1, 3}.
  if (shape.is_none()) return dims;
  // A list such as [2, 3] is refused; a tuple or a subclass of it passes.
  if (!PyTuple_Check(shape.ptr())) {
    return absl::InvalidArgumentError(
        absl::StrCat("Invalid shape type for feature '", name, "'"));
  }
  for (nb::handle dim : nb::borrow<nb::tuple>(shape)) {
    if (dim.is_none()) {
      dims.push_back(-1);
    } else if (PyLong_Check(dim.ptr())) {
      // A dimension outside the int32 range is reported here: converting it
      // would raise a bare cast error.
      int overflow = 0;
      const long long value = PyLong_AsLongLongAndOverflow(dim.ptr(), &overflow);
      // The flag catches ints too wide for long long, such as 2**70, and the range test catches
      // those that fit it but not int32, such as 2**40.
      if (overflow != 0 || value < INT32_MIN || value > INT32_MAX) {
        return absl::InvalidArgumentError(absl::StrCat(
            "Shape dimension ", StrText(dim), " of feature '", name,
            "' is outside the int32 range"));
      }
      // An explicit -1 passes the range test and is stored exactly like None.
      dims.push_back(static_cast<int32_t>(value));
    } else {
      return absl::InvalidArgumentError(
          absl::StrCat("Invalid shape dimension type for feature '", name, "'"));
    }
  }
  return dims;
}

// Optional flags count only when they are exactly True or False.
bool ReadOptionalFlag(nb::handle feature, const char* name) {
  if (!nb::hasattr(feature, name)) return false;
  nb::object value = nb::getattr(feature, name);
  // Identity decides, not truthiness: 1 or a NumPy bool reads as false, the same as a missing
  // attribute.
  return value.is(Py_True);
}

// An optional group counts only when it is a str.
std::string ReadOptionalGroup(nb::handle feature) {
  if (!nb::hasattr(feature, "group")) return {};
  // None, a number or a str without a UTF-8 form becomes the empty string, just like a missing
  // group, so callers cannot tell these cases apart.
  return PyValueType<std::string>::Read(nb::getattr(feature, "group")).value_or(std::string());
}

// Format and shape are required and read in that order, so a bad format hides a bad shape. The
// flags and the group fall back to defaults instead of producing a status. The format is an object
// whose `value` holds the text: a plain str given as `format` fails with a missing `value`
// attribute.
absl::StatusOr<FeatureSpec> ReadFeatureSpec(nb::handle feature, const std::string& name) {
  FeatureSpec spec;
  spec.name = name;
  ASSIGN_OR_RETURN(nb::object format, ReadAttribute(feature, "format"));
  ASSIGN_OR_RETURN(const std::string format_text, ReadAttribute<std::string>(format, "value"));
  ASSIGN_OR_RETURN(spec.format, ParseFeatureFormat(format_text));
  ASSIGN_OR_RETURN(nb::object shape, ReadAttribute(feature, "shape"));
  ASSIGN_OR_RETURN(spec.shape, ReadShape(shape, name));
  spec.is_timeseries = ReadOptionalFlag(feature, "is_timeseries");
  spec.is_creation_time = ReadOptionalFlag(feature, "is_creation_time");
  spec.group = ReadOptionalGroup(feature);
  return spec;
}

absl::StatusOr<FeatureSet> ReadFeaturesOf(nb::handle entry) {
  ASSIGN_OR_RETURN(nb::dict features, ReadAttribute<nb::dict>(entry, "features"));
  return ReadFeatures(features);
}

// Needs a complete nodeset_index, or a valid name would be reported as missing. `side` only starts
// the message, as in "Source nodeset 'x' not found in node_sets."
absl::StatusOr<int32_t> FindNodeSet(const GraphSchema& schema, const std::string& name,
                                    const char* side) {
  const auto it = schema.nodeset_index.find(name);
  if (it == schema.nodeset_index.end()) {
    return absl::InvalidArgumentError(
        absl::StrCat(side, " nodeset '", name, "' not found in node_sets."));
  }
  return it->second;
}

absl::Status ReadNodeSets(const nb::dict& node_sets, GraphSchema& schema) {
  const std::vector<std::string> names = SortedKeys(node_sets, "node_sets");
  schema.node_sets.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    // The position is recorded before the entry is read, so a failed read leaves a name in the map
    // with no element behind it. The caller must discard the schema on error, as ReadGraphSchema
    // does.
    schema.nodeset_index[name] = static_cast<int32_t>(i);
    ASSIGN_OR_RETURN(nb::object entry, GetDictEntry(node_sets, name));
    ASSIGN_OR_RETURN(FeatureSet features, ReadFeaturesOf(entry));
    schema.node_sets.push_back(GraphSchema::NodeSet{name, std::move(features)});
  }
  return absl::OkStatus();
}

absl::Status ReadEdgeSets(const nb::dict& edge_sets, GraphSchema& schema) {
  const std::vector<std::string> names = SortedKeys(edge_sets, "edge_sets");
  schema.edge_sets.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    schema.edgeset_index[name] = static_cast<int32_t>(i);
    ASSIGN_OR_RETURN(nb::object entry, GetDictEntry(edge_sets, name));
    // All three attributes are fetched before either endpoint is looked up, so a missing
    // `features` is reported ahead of an unknown source name.
    ASSIGN_OR_RETURN(const std::string source, ReadAttribute<std::string>(entry, "source"));
    ASSIGN_OR_RETURN(const std::string target, ReadAttribute<std::string>(entry, "target"));
    ASSIGN_OR_RETURN(nb::dict features_dict, ReadAttribute<nb::dict>(entry, "features"));
    // With node sets "item" (0) and "user" (1), an edge set from user to item stores source_idx 1
    // and target_idx 0.
    ASSIGN_OR_RETURN(const int32_t source_idx, FindNodeSet(schema, source, "Source"));
    ASSIGN_OR_RETURN(const int32_t target_idx, FindNodeSet(schema, target, "Target"));
    ASSIGN_OR_RETURN(FeatureSet features, ReadFeatures(features_dict));
    schema.edge_sets.push_back(
        GraphSchema::EdgeSet{name, source_idx, target_idx, std::move(features)});
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<FeatureSet> ReadFeatures(const nb::dict& features) {
  FeatureSet feature_set;
  const std::vector<std::string> names = SortedKeys(features, "features");
  feature_set.specs.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    ASSIGN_OR_RETURN(nb::object feature, GetDictEntry(features, names[i]));
    ASSIGN_OR_RETURN(FeatureSpec spec, ReadFeatureSpec(feature, names[i]));
    feature_set.specs.push_back(std::move(spec));
    // The spec has been moved from by now, so the map takes its key from names[i] and not from
    // spec.name.
    feature_set.feature_index[names[i]] = static_cast<int32_t>(i);
  }
  return feature_set;
}

absl::StatusOr<std::unique_ptr<GraphSchema>> ReadGraphSchema(nb::handle py_schema) {
  auto schema = std::make_unique<GraphSchema>();
  // Both dicts are checked before any node set is read.
  ASSIGN_OR_RETURN(nb::dict node_sets, ReadAttribute<nb::dict>(py_schema, "node_sets"));
  ASSIGN_OR_RETURN(nb::dict edge_sets, ReadAttribute<nb::dict>(py_schema, "edge_sets"));
  RETURN_IF_ERROR(ReadNodeSets(node_sets, *schema));
  RETURN_IF_ERROR(ReadEdgeSets(edge_sets, *schema));
  return schema;
}

}  // namespace vorl::data
