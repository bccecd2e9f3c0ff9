#pragma once

// The API document: an OpenAPI 2.0 (Swagger) description of a route table, made from the routes
// and their RouteDoc entries.

#include <string>
#include <vector>

#include "common/error.h"
#include "http/router.h"

namespace zolvex::http {

struct ApiDocumentOptions {
  std::string title = "Zolvex driver management service";
  std::string version;
  std::string description;
  // The routes' common prefix ("/driver"): a route without tags is tagged with its first static
  // segment after it.
  std::string base_path;
  // Parameters every route reads (the project header, the language...), listed after the route's
  // own unless the route documents one of the same name and place itself.
  std::vector<ParamDoc> common_parameters;
  // Routes take a token in "Authorization: Bearer <token>": the viewer then offers to enter one.
  bool bearer_token = true;
  // JSON text of what the route table cannot tell (empty: nothing), so that the viewer can send
  // every route as it stands:
  //   {"definitions": {"<model>": <schema>, ...},
  //    "operations": {"<METHOD> <pattern>": {
  //        "parameters": {"<name>": <example value>, ...},  // path, query and header parameters
  //        "body": {"model": "<model>" | "schema": <schema>, "example": <value>,
  //                 "description": "..."},
  //        "answer": {"model": "<model>" | "schema": <schema>, "example": <value>,
  //                   "description": "..."},
  //        "errors": {"<status>": {"description": "...", "example": <error envelope>}, ...},
  //        "status": <status the examples get>}}}
  // The definitions replace the route table's models of the same name. A parameter example
  // becomes "x-example" (a parameter the route does not document is added as a query text), a
  // body or answer example the schema's "example" and the answer's "examples"; errors are
  // answers with the ErrorItem model. The document then also lists, per operation, "x-status"
  // with the status its examples get ("status" of the entry, default 200) and "x-order", the
  // entry's place in the details (examples that build on each other run in that order).
  std::string details;
};

// The document as JSON text. Every route is described: its path parameters (each ":name" and the
// catch-all "*name", written "{name}"), the parameters, body and answer of its RouteDoc, the error
// answer ("ErrorItem") and the named models. Routes under a method that OpenAPI 2.0 cannot describe
// (anything but GET, PUT, POST, DELETE, OPTIONS, HEAD and PATCH) are left out.
//
// Fails, naming the route, on a schema that is not a JSON object or a model described twice with
// different schemas, and on details that are not JSON or name an operation no route has.
Result<std::string> OpenApiDocument(const std::vector<RouteInfo>& routes,
                                    const ApiDocumentOptions& options);

}  // namespace zolvex::http
