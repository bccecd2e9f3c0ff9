/*
 * Turns the bytes of a JSON, YAML or XML document into one nlohmann::json tree, so that later
 * stages deal with a single shape. ParseDocument picks the parser by the exact format name, and
 * each parser turns its library's exception or status into an Error result. The YAML and XML
 * parsers build the tree by recursion under a shared depth limit, and the YAML one also spends a
 * budget of nodes. What the top level may be is settled in ParseDocument, once the parser has
 * returned.
 */
#include "config/formats.h"

#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

namespace zolvex::config {
namespace {

using nlohmann::json;

// Nesting deeper than this is refused rather than followed (a YAML alias can even point back into
// the node that contains it).
constexpr int kMaxDepth = 64;
// YAML aliases can multiply a small document into a huge tree; no configuration comes near this.
constexpr long kMaxYamlNodes = 1'000'000;

Error TooDeep() {
  return Error(fmt::format("the document nests deeper than {} levels", kMaxDepth));
}

Result<json> ParseJSON(std::string_view data) {
  try {
    return json::parse(data.begin(), data.end());
  } catch (const json::exception& e) {
    return Fail(Error(e.what()));
  }
}

// yaml-cpp gives a plain scalar the tag "?" and a quoted one another tag, so `D: null` is null
// here while `D: "null"` stays text.
bool IsYamlNull(const YAML::Node& node) {
  if (node.IsNull()) return true;
  if (!node.IsScalar() || node.Tag() != "?") return false;  // quoted scalars are text
  const std::string& text = node.Scalar();
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// The root has depth 0, so a node at depth 64 still passes and one at 65 is refused. The budget is
// one counter for the whole walk: an alias pays for its full subtree each time it is reached.
Result<json> FromYaml(const YAML::Node& node, int depth, long& budget) {
  if (depth > kMaxDepth) return Fail(TooDeep());
  if (--budget < 0) return Fail(Error("the document expands to too many values"));
  if (!node.IsDefined() || IsYamlNull(node)) return json(nullptr);
  if (node.IsScalar()) return json(node.Scalar());
  if (node.IsSequence()) {
    json out = json::array();
    for (const auto& item : node) {
      auto value = FromYaml(item, depth + 1, budget);
      if (!value) return value;
      out.push_back(std::move(*value));
    }
    return out;
  }
  json out = json::object();
  for (const auto& entry : node) {
    // Keys become JSON object keys, which must be text. The parser's mark counts lines from 0,
    // hence the + 1 in the message.
    if (!entry.first.IsScalar()) {
      return Fail(
          Error(fmt::format("line {}: a map key must be a scalar", entry.first.Mark().line + 1)));
    }
    auto value = FromYaml(entry.second, depth + 1, budget);
    if (!value) return value;
    out[entry.first.Scalar()] = std::move(*value);
  }
  return out;
}

Result<json> ParseYAML(std::string_view data) {
  try {
    YAML::Node root = YAML::Load(std::string(data));
    long budget = kMaxYamlNodes;
    return FromYaml(root, 0, budget);
  } catch (const YAML::Exception& e) {
    return Fail(Error(e.what()));
  }
}

Result<json> FromXml(const pugi::xml_node& element, int depth) {
  if (depth > kMaxDepth) return Fail(TooDeep());
  json children = json::object();
  std::string text;
  bool has_children = false;
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
      continue;
    }
    if (child.type() != pugi::node_element) continue;
    has_children = true;
    auto value = FromXml(child, depth + 1);
    if (!value) return value;
    // With <Addrs>a:1</Addrs><Addrs>b:2</Addrs> the first is stored as "a:1"; the second turns it
    // into ["a:1"] and then appends "b:2".
    auto it = children.find(child.name());
    if (it == children.end()) {
      children[child.name()] = std::move(*value);
    } else {
      // A repeated element makes a list. An element's own value is never an array, so an array
      // here is the list of earlier repeats.
      if (!it->is_array()) *it = json::array({std::move(*it)});
      it->push_back(std::move(*value));
    }
  }
  // Text beside child elements is dropped: <a>x<b>1</b></a> gives {"b": "1"}.
  if (has_children) return children;
  return json(text);
}

Result<json> ParseXML(std::string_view data) {
  pugi::xml_document doc;
  auto parsed =
      doc.load_buffer(data.data(), data.size(), pugi::parse_default | pugi::parse_trim_pcdata);
  if (!parsed) {
    return Fail(Error(fmt::format("{} at offset {}", parsed.description(), parsed.offset)));
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return Fail(Error("the document has no root element"));
  auto tree = FromXml(root, 0);
  // An empty root element is an empty document.
  if (tree && tree->is_string() && tree->get_ref<const std::string&>().empty()) {
    return json::object();
  }
  return tree;
}

}  // namespace

std::string FormatOf(std::string_view name) {
  // Cutting at the last slash first keeps a dot in a parent segment from being taken for an
  // extension.
  auto slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  return std::string(name.substr(dot + 1));
}

Result<nlohmann::json> ParseDocument(std::string_view format, std::string_view data) {
  Result<json> tree;
  if (format == "json") {
    tree = ParseJSON(data);
  } else if (format == "yaml") {
    tree = ParseYAML(data);
  } else if (format == "xml") {
    tree = ParseXML(data);
  } else {
    return Fail(Error(
        fmt::format("unknown configuration format \"{}\" (json, yaml and xml are read)", format)));
  }
  if (!tree) return tree;
  // An empty YAML document and a JSON document of just `null` arrive here as null. Empty JSON has
  // already failed in its parser.
  if (tree->is_null()) return json::object();
  if (!tree->is_object()) return Fail(Error("the top level of the document is not a map of keys"));
  return tree;
}

}  // namespace zolvex::config
