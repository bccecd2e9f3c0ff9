/*
 * Reads a command request from JSON, writes it back, and resolves it against the platform.
 * ResolveCommand takes a Command, fetches a list of candidate definitions, picks the first that
 * matches and puts the parameters into it. Failures travel as Result or Status values; only
 * from_json turns one into an exception. No state is kept between calls.
 */
#include "driver/command.h"

#include <stdexcept>
#include <vector>

#include "driver/convert_value.h"
#include "platform/client.h"

namespace zolvex::driver {
namespace {

using nlohmann::json;

bool TextEquals(const json& definition, const char* key, const std::string& expected) {
  auto it = definition.find(key);
  return it != definition.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// Looks at the first element of "form" alone, so a number further down the list does not count.
// That element is copied into entry, which stays untouched when the answer is false.
bool NumericForm(const json& definition, json& entry) {
  auto form = definition.find("form");
  if (form == definition.end() || !form->is_array() || form->empty()) return false;
  const json& first = form->front();
  if (!first.is_object() || !TextEquals(first, "type", "number")) return false;
  entry = first;
  return true;
}

}  // namespace

Result<Command> Command::FromJson(const json& body) {
  if (!body.is_object()) return Fail(Error("the command is not a JSON object"));
  Command c;
  // Each key is paired with the address of its field. The loop stops at the first key of a wrong
  // type, so of two bad keys the one earlier in this list is reported.
  for (auto [key, field] : {std::pair{"table", &c.table}, std::pair{"tableData", &c.table_data},
                            std::pair{"name", &c.name}, std::pair{"tableId", &c.table_id},
                            std::pair{"tableDataId", &c.table_data_id}, std::pair{"type", &c.type},
                            std::pair{"paramsScript", &c.params_script}}) {
    if (Status read = ReadTextKey(body, key, *field); !read) return Fail(read.error());
  }
  if (auto retry = body.find("retry"); retry != body.end() && !retry->is_null()) {
    // A number such as 3.0 is refused too, since the JSON library holds it as a float.
    if (!retry->is_number_integer()) return Fail(Error("\"retry\" is not an integer"));
    c.retry = retry->get<std::int64_t>();
  }
  if (auto params = body.find("params"); params != body.end() && !params->is_null()) {
    if (!params->is_object()) return Fail(Error("\"params\" is not an object"));
    c.params = *params;
  }
  // These two are taken whatever their type; an absent key gives null, which ToJson leaves out
  // again.
  c.signatures = body.value("signatures", json());
  c.authorizers = body.value("authorizers", json());
  return c;
}

json Command::ToJson() const {
  json out = json::object();
  // An empty text is written as no key at all. FromJson reads an absent key as empty, so the round
  // trip keeps the value; a zero retry works the same way.
  auto put_text = [&](const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
  };
  put_text("table", table);
  put_text("tableData", table_data);
  put_text("name", name);
  put_text("tableId", table_id);
  put_text("tableDataId", table_data_id);
  put_text("type", type);
  if (retry != 0) out["retry"] = retry;
  if (!params.is_null()) out["params"] = params;
  put_text("paramsScript", params_script);
  if (!signatures.is_null()) out["signatures"] = signatures;
  if (!authorizers.is_null()) out["authorizers"] = authorizers;
  return out;
}

Status ReadTextKey(const json& body, const char* key, std::string& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(Errorf("\"{}\" is not a text", key));
  out = it->get<std::string>();
  return {};
}

void to_json(json& out, const Command& value) { out = value.ToJson(); }

void from_json(const json& in, Command& value) {
  auto read = Command::FromJson(in);
  if (!read) throw std::invalid_argument(read.error().Text());
  // Reached only after a successful read, so value keeps its old content when the exception is
  // thrown.
  value = std::move(*read);
}

// Holds platform and command by reference across its suspensions, so both must live until the
// coroutine has ended.
boost::asio::awaitable<Result<ResolvedCommand>> ResolveCommand(platform::Client& platform, Ctx ctx,
                                                               std::string project,
                                                               const Command& command) {
  const bool bound_to_device = !command.table_data_id.empty();
  const bool bound_to_table = bound_to_device && !command.table_id.empty();
  std::vector<json> definitions;
  platform::ResultSink sink = platform::Into(definitions);
  Status listed;
  if (bound_to_table) {
    listed = co_await platform.FindTableCommandById(ctx, project, command.table, sink);
  } else {
    listed = co_await platform.FindTableDataCommandById(ctx, project, command.table,
                                                        command.table_data, sink);
  }
  if (!listed) {
    co_return Fail(
        WrapWithCode(listed.error(), bound_to_table ? kCodeTableCommands : kCodeDeviceCommands));
  }

  ResolvedCommand resolved;
  bool found = false;
  for (json& definition : definitions) {
    // An entry that is not an object, or whose name is not a text, is passed over and does not
    // fail the search.
    if (!definition.is_object() || !TextEquals(definition, "name", command.name)) continue;
    if (bound_to_table) {
      if (!TextEquals(definition, "tableId", command.table_id) ||
          !TextEquals(definition, "tableDataId", command.table_data_id)) {
        continue;
      }
      resolved.table = command.table_id;
      resolved.device = command.table_data_id;
    } else if (bound_to_device) {
      if (!TextEquals(definition, "tableDataId", command.table_data_id)) continue;
      resolved.table = command.table;
      resolved.device = command.table_data_id;
    } else {
      resolved.table = command.table;
      resolved.device = command.table_data;
    }
    resolved.definition = std::move(definition);
    found = true;
    break;
  }
  if (!found || resolved.definition.empty()) {
    co_return Fail(FailWithCode(kCodeCommandNotFound, "未找到指令"));
  }

  json entry;
  if (NumericForm(resolved.definition, entry)) {
    // Under a numeric form the result replaces the definition's own params even when the request
    // has none, which leaves an empty object; the other branch then keeps the definition's.
    json converted = json::object();
    if (command.params.is_object()) {
      for (const auto& [name, value] : command.params.items()) {
        // The form's first element governs the conversion of every parameter, whatever its name.
        auto number = ConvertValue(entry, value);
        if (!number && number.error().Code() == kCodeValueAbsent) co_return Fail(number.error());
        converted[name] = number ? *number : value;
      }
    }
    resolved.definition["params"] = std::move(converted);
  } else if (!command.params.is_null()) {
    resolved.definition["params"] = command.params;
  }
  co_return resolved;
}

}  // namespace zolvex::driver
