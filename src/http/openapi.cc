/*
 * Builds a Swagger 2.0 document as JSON text from the router's routes, their documentation and an
 * optional JSON text of details such as examples. OpenApiDocument drives one Builder: it reads the
 * details, checks them against the routes, adds the routes in turn and finally takes the document
 * out. The steps depend on that order, since the later ones look things up in the parsed details.
 * Models met along the way gather in one shared table that "$ref" entries point to. The first
 * failing step ends the work with its error and no document is returned. Ordered JSON keeps keys
 * as inserted, so the output follows the order of the routes.
 */
#include "http/openapi.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "common/json.h"

namespace zolvex::http {
namespace {

using Json = nlohmann::ordered_json;

// "GET /driver/x": the key of an operation in the details, and the prefix of schema errors.
std::string RouteName(const RouteInfo& route) { return route.method + " " + route.path; }

// "/a/:id/*rest" -> {"a", ":id", "*rest"}.
std::vector<std::string_view> Segments(std::string_view path) {
  // The views point into the caller's path, which must outlive them. Empty segments are dropped,
  // so "//a/" gives just {"a"}.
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

// A lone ':' or '*' has no name and counts as literal text.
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
    // After the last segment this steps past the end and stops the loop. For "/a/:id" the segments
    // are "", "a" and ":id", which write "/", "a/" and "{id}".
    pos = end + 1;
  }
  return out;
}

// Tags a route by its first literal segment below the base path: with base "/driver/",
// "/driver/driverInstance/:id" gives "driverInstance". The check for a following '/' keeps
// "/driverX" from counting as below "/driver". A path of parameters only, or with nothing left,
// gives "default".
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

// Knows the methods a Swagger 2.0 path item can hold, compared in upper case. For another method
// the result is empty and Add leaves the route out without an error.
std::optional<std::string> OperationKey(std::string_view method) {
  static constexpr std::array<std::string_view, 7> kMethods = {"GET",     "PUT",  "POST", "DELETE",
                                                               "OPTIONS", "HEAD", "PATCH"};
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) return std::nullopt;
  std::string key(method);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// Tells a model name from prose: "DriverList" passes, while "a list of drivers" fails on its
// blanks and is used as a description.
bool IsModelName(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
  });
}

// `required` is passed apart from `param` because a path parameter must be marked required
// whatever its entry says.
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

// The target of the error references written by Responses and AddDetails. The nested braces become
// objects because their elements are pairs that start with a string.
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

// "details"' "body" or "answer" as a schema: a reference to its model or its own schema, with its
// example.
Json DetailSchema(const Json& part) {
  // "model" wins over "schema"; with neither, the result holds at most the example. A model named
  // here is not recorded, so a route or the details' "definitions" has to describe it.
  Json schema = Json::object();
  if (auto model = part.find("model"); model != part.end() && model->is_string()) {
    // A sibling of "$ref" would be ignored: the example goes beside a one-item allOf.
    schema["allOf"] = Json::array({{{"$ref", ModelRef(model->get<std::string>())}}});
  } else if (auto own = part.find("schema"); own != part.end() && own->is_object()) {
    schema = *own;
  }
  if (auto example = part.find("example"); example != part.end()) schema["example"] = *example;
  return schema;
}

// Gathers the parts of the document: Add fills the paths and the models, and Document moves them
// out.
class Builder {
 public:
  explicit Builder(const ApiDocumentOptions& options) : options_(options) {
    // Entered before any route, so a route that describes its own "ErrorItem" with another schema
    // is reported as a conflict by Schema.
    definitions_["ErrorItem"] = ErrorItemModel();
  }

  Status ReadDetails() {
    // `details_` then stays an empty object, and the lookups in it find nothing.
    if (options_.details.empty()) return {};
    try {
      details_ = Json::parse(options_.details);
    } catch (const nlohmann::json::exception& e) {
      return Fail(Errorf("the API details are not JSON: {}", e.what()));
    }
    if (!details_.is_object()) return Fail(Error("the API details are not a JSON object"));
    return {};
  }

  // Every operation of the details must be a route: a renamed route would leave its examples
  // behind unnoticed.
  Status CheckDetails(const std::vector<RouteInfo>& routes) const {
    auto operations = details_.find("operations");
    if (operations == details_.end()) return {};
    for (const auto& [name, unused] : operations->items()) {
      bool found = std::any_of(routes.begin(), routes.end(),
                               [&](const RouteInfo& route) { return RouteName(route) == name; });
      if (!found) return Fail(Errorf("the API details describe {}, which is no route", name));
    }
    return {};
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
      // The parameter text becomes a paragraph of its own after the description, or the whole
      // description when there is none.
      description += (description.empty() ? "" : "\n\n") + doc.parameters;
    }
    if (!description.empty()) operation["description"] = std::move(description);

    Json parameters = Parameters(route);
    if (!doc.body.empty() || !doc.body_schema.empty()) {
      // A `body` that cannot be a model name is a description in words.
      bool named = IsModelName(doc.body);
      // Three cases: a model name becomes a reference, prose with a schema puts the schema inline,
      // and prose alone yields {}, which accepts any value.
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

    // Has to come before the details are added, since AddDetails extends the "200" answer made
    // here.
    auto responses = Responses(route);
    if (!responses) return Fail(std::move(responses.error()));
    operation["responses"] = std::move(*responses);
    if (auto [details, order] = DetailsOf(route); details != nullptr) {
      AddDetails(*details, operation);
      // The place in the details: examples that build on each other run in this order.
      operation["x-order"] = order;
    }
    // Methods of the same path share one object: GET and POST of "/a/:id" become "get" and "post"
    // under "/a/{id}".
    paths_[TemplatePath(route.path)][*key] = std::move(operation);
    return {};
  }

  // Callable only on an rvalue because it moves the paths and models out, which leaves the builder
  // used up.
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
    if (auto models = details_.find("definitions"); models != details_.end()) {
      // Merged last, so a definition from the details replaces a route's model of the same name.
      for (const auto& [name, schema] : models->items()) definitions_[name] = schema;
    }
    doc["definitions"] = std::move(definitions_);
    return doc;
  }

 private:
  // The route's entry of the details and its place among them; null when it has none.
  std::pair<const Json*, int> DetailsOf(const RouteInfo& route) const {
    auto operations = details_.find("operations");
    if (operations == details_.end()) return {nullptr, 0};
    const std::string name = RouteName(route);
    int order = 0;
    // The ordered JSON keeps the sequence of the details text, so `order` is the entry's position
    // there, starting at 0.
    for (auto it = operations->begin(); it != operations->end(); ++it, ++order) {
      if (it.key() == name) return {&*it, order};
    }
    return {nullptr, 0};
  }

  // Adds the examples, body, answer and errors of `details` to `operation`.
  static void AddDetails(const Json& details, Json& operation) {
    // Indexing creates a null member when the route has no parameters. The next line makes it an
    // array, and the erase further down removes it again if nothing was added.
    Json& parameters = operation["parameters"];
    if (!parameters.is_array()) parameters = Json::array();
    if (auto values = details.find("parameters"); values != details.end()) {
      // Attaches an example value to the parameter of that name. A value that is not a string is
      // written as its JSON text: 5 becomes "5", and an object becomes its dump.
      for (const auto& [name, value] : values->items()) {
        auto known = std::find_if(parameters.begin(), parameters.end(), [&](const Json& p) {
          // The body parameter is itself named "body", so the name alone could match the wrong
          // entry.
          return p.value("name", "") == name && p.value("in", "") != "body";
        });
        // A parameter that only the details mention is taken to be an optional query string
        // parameter.
        if (known == parameters.end()) {
          parameters.push_back(
              {{"name", name}, {"in", "query"}, {"required", false}, {"type", "string"}});
          // push_back may move the array's elements, so the iterator has to be taken anew.
          known = parameters.end() - 1;
        }
        (*known)["x-example"] = value.is_string() ? value : Json(value.dump());
      }
    }
    if (auto body = details.find("body"); body != details.end()) {
      // An existing body entry keeps its name and required flag, but its schema is replaced as a
      // whole by the one from the details.
      auto known = std::find_if(parameters.begin(), parameters.end(),
                                [](const Json& p) { return p.value("in", "") == "body"; });
      if (known == parameters.end()) {
        parameters.push_back({{"name", "body"}, {"in", "body"}, {"required", true}});
        known = parameters.end() - 1;
      }
      (*known)["schema"] = DetailSchema(*body);
      if (auto text = body->find("description"); text != body->end()) {
        (*known)["description"] = *text;
      }
    }
    // Must run before `responses` is bound: ordered_json stores its members in a vector, so an
    // erase shifts the later ones and an earlier reference would no longer name "responses".
    if (parameters.empty()) operation.erase("parameters");

    Json& responses = operation["responses"];
    if (auto answer = details.find("answer"); answer != details.end()) {
      Json& ok = responses["200"];
      ok["schema"] = DetailSchema(*answer);
      if (auto text = answer->find("description"); text != answer->end()) {
        ok["description"] = *text;
      }
      // The example appears twice in the answer: DetailSchema has put it into the schema, and here
      // it is listed by media type.
      if (auto example = answer->find("example"); example != answer->end()) {
        ok["examples"] = {{"application/json", *example}};
      }
    }
    if (auto errors = details.find("errors"); errors != details.end()) {
      for (const auto& [status, error] : errors->items()) {
        Json item = {{"description", error.value("description", "an error")},
                     {"schema", {{"$ref", ModelRef("ErrorItem")}}}};
        if (auto example = error.find("example"); example != error.end()) {
          item["examples"] = {{"application/json", *example}};
        }
        // Replaces a response already present for this status, including "200" or "default" if the
        // details use those keys.
        responses[status] = std::move(item);
      }
    }
    // The status the examples get against `make run`'s set-up.
    operation["x-status"] = details.value("status", 200);
  }

  // Path parameters in pattern order (described by the route's entry of the same name where it
  // has one), then the route's own query and header parameters, then the common ones.
  Json Parameters(const RouteInfo& route) const {
    Json out = Json::array();
    const std::vector<ParamDoc>& own = route.doc.params;
    for (std::string_view segment : Segments(route.path)) {
      if (!IsParam(segment)) continue;
      // Name and place come from the pattern; a documented entry can add only the description and
      // the type. With ":id" and no entry the result is a required "id" of type "string".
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
      // A common parameter gives way only to a route's own one with the same name and the same
      // place, so a header and a query parameter may share a name.
      bool shadowed = std::any_of(own.begin(), own.end(), [&](const ParamDoc& p) {
        return p.in == param.in && p.name == param.name;
      });
      if (!shadowed) out.push_back(ParamObject(param, param.required));
    }
    return out;
  }

  // Writes the "200" answer and a "default" that covers the statuses not listed. A schema appears
  // only when the route names a model or gives one.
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
    // Stays {} when the body gives no schema, which stands for "not described yet" in the model
    // table.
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
    // The first mention records the model, even if only by name. If one route names "Driver"
    // alone, {} is stored; a later route's schema fills it, and a mention without a schema then
    // changes nothing.
    if (!definitions_.contains(body.model)) {
      definitions_[body.model] = std::move(schema);
    } else if (!body.schema.empty()) {
      Json& known = definitions_[body.model];
      if (known.empty()) {
        known = std::move(schema);  // named before without a schema
      } else if (known != schema) {
        // Reordered keys count as a difference too, because ordered_json compares members in
        // sequence.
        return Fail(Errorf("{}: model \"{}\" is described twice with different schemas",
                           RouteName(route), body.model));
      }
    }
    return Json{{"$ref", ModelRef(body.model)}};
  }

  // A reference, so the options must outlive the builder.
  const ApiDocumentOptions& options_;
  Json details_ = Json::object();
  // Path template, then lower-case method, then operation.
  Json paths_ = Json::object();
  Json definitions_ = Json::object();
};

}  // namespace

Result<std::string> OpenApiDocument(const std::vector<RouteInfo>& routes,
                                    const ApiDocumentOptions& options) {
  Builder builder(options);
  if (auto read = builder.ReadDetails(); !read) return Fail(std::move(read.error()));
  if (auto checked = builder.CheckDetails(routes); !checked) {
    return Fail(std::move(checked.error()));
  }
  // The order of `routes` sets the order of the paths, and also which route is named in a
  // conflict: the later of two that describe one model differently.
  for (const RouteInfo& route : routes) {
    if (auto added = builder.Add(route); !added) return Fail(std::move(added.error()));
  }
  return EncodeJson(std::move(builder).Document());
}

}  // namespace zolvex::http
