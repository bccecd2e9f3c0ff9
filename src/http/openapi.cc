#include "http/openapi.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "common/json.h"

namespace zolvex::http {
namespace {

using Json = nlohmann::ordered_json;

std::string RouteName(const RouteInfo& route) { return route.method + " " + route.path; }

// "/a/:id/*rest" -> {"a", ":id", "*rest"}.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return out;
}

bool IsParam(std::string_view segment) {
  return segment.size() > 1 && (segment.front() == ':' || segment.front() == '*');
}

// The OpenAPI form of a route pattern: "/a/:id/*rest" -> "/a/{id}/{rest}". A trailing '/' stays.
std::string TemplatePath(std::string_view pattern) {
  std::string out;
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    std::size_t end = pattern.find('/', pos);
    if (end == std::string_view::npos) end = pattern.size();
    std::string_view segment = pattern.substr(pos, end - pos);
    if (IsParam(segment)) {
      out += '{';
      out.append(segment.substr(1));
      out += '}';
    } else {
      out.append(segment);
    }
    if (end < pattern.size()) out += '/';
    pos = end + 1;
  }
  return out;
}

std::string DefaultTag(std::string_view path, std::string_view base_path) {
  while (!base_path.empty() && base_path.back() == '/') base_path.remove_suffix(1);
  if (!base_path.empty() && path.starts_with(base_path) &&
      (path.size() == base_path.size() || path[base_path.size()] == '/')) {
    path.remove_prefix(base_path.size());
  }
  for (std::string_view segment : Segments(path)) {
    if (!IsParam(segment)) return std::string(segment);
  }
  return "default";
}

std::string_view InName(ParamIn in) {
  switch (in) {
    case ParamIn::kQuery:
      return "query";
    case ParamIn::kHeader:
      return "header";
    case ParamIn::kPath:
      return "path";
  }
  return "query";
}

std::optional<std::string> OperationKey(std::string_view method) {
  static constexpr std::array<std::string_view, 7> kMethods = {"GET",     "PUT",  "POST", "DELETE",
                                                               "OPTIONS", "HEAD", "PATCH"};
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) return std::nullopt;
  std::string key(method);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

bool IsModelName(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
  });
}

Json ParamObject(const ParamDoc& param, bool required) {
  Json out = Json::object();
  out["name"] = param.name;
  out["in"] = InName(param.in);
  if (!param.description.empty()) out["description"] = param.description;
  out["required"] = required;
  out["type"] = param.type.empty() ? "string" : param.type;
  return out;
}

// A "$ref" to a model must be a JSON pointer: '~' and '/' are escaped.
std::string ModelRef(std::string_view model) {
  std::string out = "#/definitions/";
  for (char c : model) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

Json ErrorItemModel() {
  return Json{
      {"type", "object"},
      {"description",
       "The error answer. An error about one input field is answered as a flat object instead: "
       "\"code\", \"message\", \"detail\" and one more key, named by the field, holding the "
       "message."},
      {"properties",
       {{"code", {{"type", "integer"}, {"description", "the application code"}}},
        {"message", {{"type", "string"}, {"description", "the message, localised"}}},
        {"field", {{"type", "string"}, {"description", "empty"}}},
        {"detail", {{"type", "string"}, {"description", "the error's own text"}}}}}};
}

class Builder {
 public:
  explicit Builder(const ApiDocumentOptions& options) : options_(options) {
    definitions_["ErrorItem"] = ErrorItemModel();
  }

  Status Add(const RouteInfo& route) {
    std::optional<std::string> key = OperationKey(route.method);
    if (!key) return {};
    Json operation = Json::object();
    const RouteDoc& doc = route.doc;
    if (doc.tags.empty()) {
      operation["tags"] = Json::array({DefaultTag(route.path, options_.base_path)});
    } else {
      operation["tags"] = doc.tags;
    }
    if (!doc.summary.empty()) operation["summary"] = doc.summary;
    std::string description = doc.description;
    if (!doc.parameters.empty()) {
      description += (description.empty() ? "" : "\n\n") + doc.parameters;
    }
    if (!description.empty()) operation["description"] = std::move(description);

    Json parameters = Parameters(route);
    if (!doc.body.empty() || !doc.body_schema.empty()) {
      // A `body` that cannot be a model name is a description in words.
      bool named = IsModelName(doc.body);
      auto schema = Schema(
          route, BodyDoc{.model = named ? doc.body : std::string(), .schema = doc.body_schema});
      if (!schema) return Fail(std::move(schema.error()));
      Json body = {{"name", "body"}, {"in", "body"}};
      if (!named && !doc.body.empty()) body["description"] = doc.body;
      body["required"] = true;
      body["schema"] = std::move(*schema);
      parameters.push_back(std::move(body));
    }
    if (!parameters.empty()) operation["parameters"] = std::move(parameters);

    auto responses = Responses(route);
    if (!responses) return Fail(std::move(responses.error()));
    operation["responses"] = std::move(*responses);
    paths_[TemplatePath(route.path)][*key] = std::move(operation);
    return {};
  }

  Json Document() && {
    Json info = Json::object();
    info["title"] = options_.title;
    if (!options_.description.empty()) info["description"] = options_.description;
    info["version"] = options_.version.empty() ? "unknown" : options_.version;

    Json doc = Json::object();
    doc["swagger"] = "2.0";
    doc["info"] = std::move(info);
    doc["consumes"] = Json::array({"application/json"});
    doc["produces"] = Json::array({"application/json"});
    if (options_.bearer_token) {
      doc["securityDefinitions"] = {{"Bearer",
                                     {{"type", "apiKey"},
                                      {"name", "Authorization"},
                                      {"in", "header"},
                                      {"description", "\"Bearer \" followed by the token"}}}};
      doc["security"] = Json::array({{{"Bearer", Json::array()}}});
    }
    doc["paths"] = paths_.empty() ? Json::object() : std::move(paths_);
    doc["definitions"] = std::move(definitions_);
    return doc;
  }

 private:
  // Path parameters in pattern order (described by the route's entry of the same name where it
  // has one), then the route's own query and header parameters, then the common ones.
  Json Parameters(const RouteInfo& route) const {
    Json out = Json::array();
    const std::vector<ParamDoc>& own = route.doc.params;
    for (std::string_view segment : Segments(route.path)) {
      if (!IsParam(segment)) continue;
      ParamDoc param{.name = std::string(segment.substr(1)), .in = ParamIn::kPath};
      if (segment.front() == '*') param.description = "the rest of the path";
      auto described = std::find_if(own.begin(), own.end(), [&](const ParamDoc& p) {
        return p.in == ParamIn::kPath && p.name == param.name;
      });
      if (described != own.end()) {
        param.description = described->description;
        param.type = described->type;
      }
      out.push_back(ParamObject(param, true));
    }
    // A path entry naming no segment of the pattern would make the document invalid.
    for (const ParamDoc& param : own) {
      if (param.in != ParamIn::kPath) out.push_back(ParamObject(param, param.required));
    }
    for (const ParamDoc& param : options_.common_parameters) {
      if (param.in == ParamIn::kPath) continue;
      bool shadowed = std::any_of(own.begin(), own.end(), [&](const ParamDoc& p) {
        return p.in == param.in && p.name == param.name;
      });
      if (!shadowed) out.push_back(ParamObject(param, param.required));
    }
    return out;
  }

  Result<Json> Responses(const RouteInfo& route) {
    const RouteDoc& doc = route.doc;
    Json ok = Json::object();
    ok["description"] = doc.result.description.empty() ? "OK" : doc.result.description;
    if (!doc.result.model.empty() || !doc.result.schema.empty()) {
      auto schema = Schema(route, doc.result);
      if (!schema) return Fail(std::move(schema.error()));
      ok["schema"] = std::move(*schema);
    }
    if (doc.count_header) {
      ok["headers"] = {
          {"Count",
           {{"type", "integer"},
            {"description", "the number of all matching items, not only this page's"}}}};
    }
    Json responses = Json::object();
    responses["200"] = std::move(ok);
    responses["default"] = {{"description", "an error"},
                            {"schema", {{"$ref", ModelRef("ErrorItem")}}}};
    return responses;
  }

  // The schema of a body: a reference to its named model (recorded once) or the schema itself.
  Result<Json> Schema(const RouteInfo& route, const BodyDoc& body) {
    Json schema = Json::object();
    if (!body.schema.empty()) {
      try {
        schema = Json::parse(body.schema);
      } catch (const nlohmann::json::exception& e) {
        return Fail(Errorf("{}: the schema is not JSON: {}", RouteName(route), e.what()));
      }
      if (!schema.is_object()) {
        return Fail(Errorf("{}: the schema is not a JSON object", RouteName(route)));
      }
    }
    if (body.model.empty()) return schema;
    if (!definitions_.contains(body.model)) {
      definitions_[body.model] = std::move(schema);
    } else if (!body.schema.empty()) {
      Json& known = definitions_[body.model];
      if (known.empty()) {
        known = std::move(schema);  // named before without a schema
      } else if (known != schema) {
        return Fail(Errorf("{}: model \"{}\" is described twice with different schemas",
                           RouteName(route), body.model));
      }
    }
    return Json{{"$ref", ModelRef(body.model)}};
  }

  const ApiDocumentOptions& options_;
  Json paths_ = Json::object();
  Json definitions_ = Json::object();
};

}  // namespace

Result<std::string> OpenApiDocument(const std::vector<RouteInfo>& routes,
                                    const ApiDocumentOptions& options) {
  Builder builder(options);
  for (const RouteInfo& route : routes) {
    if (auto added = builder.Add(route); !added) return Fail(std::move(added.error()));
  }
  return EncodeJson(std::move(builder).Document());
}

}  // namespace zolvex::http
