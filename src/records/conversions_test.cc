/*
 * Tests the conversions that take a record from API JSON through a schema object to the stored
 * entity, on to a table row, and back. Most tests build one form by hand, convert it and compare
 * exact JSON text, so key order, escaping and omitted keys are pinned as well as values. Failure
 * tests check the numeric code and the field name an error carries. The fixture sets the process
 * time zone, which the expected time texts rely on.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "records/descriptors.h"
#include "records/driver_event.h"
#include "records/driver_instance.h"
#include "records/driver_instruct.h"
#include "records/stored_json.h"

namespace zolvex::records {
namespace {

using nlohmann::json;

class ConversionsTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. POSIX zone strings count westwards, so CST-8 is
  // eight hours ahead of UTC, the +08:00 seen in the expected texts. Without the fixed zone those
  // texts would depend on the machine.
  static void SetUpTestSuite() {
    setenv("TZ", "CST-8", 1);
    tzset();
  }
};

// Leaving `text` empty skips the text comparison; tests do this where the wording comes from a
// wrapped parser or time error. The checks are EXPECTs, so one call reports every part that
// differs.
void ExpectError(const Error& e, int code, const std::string& field, const std::string& text = "") {
  EXPECT_EQ(e.StatusCode(), 400);
  EXPECT_EQ(e.Code(), code);
  EXPECT_EQ(e.Field(), field);
  if (!text.empty()) EXPECT_EQ(e.Text(), text);
}

// Takes one instance from JSON to entity and back to a schema, then breaks only its time.
TEST_F(ConversionsTest, InstanceToEntity) {
  auto schema = DriverInstanceSchema::FromJson(json::parse(R"({
    "id": "i1", "name": "n", "groupId": "g", "driverType": "modbus", "runMode": "one",
    "user": {"id": "u1", "name": "x"}, "device": {"b": 1, "a": "<x>"},
    "autoReload": {"enable": true, "cronExpression": "0 * * * * *"},
    "createTime": "2024-03-05", "state": "running", "tables": [{"id": "t"}]})"));
  ASSERT_TRUE(schema.has_value()) << schema.error().Text();
  auto e = schema->ToEntity();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->user_id, "u1");
  EXPECT_EQ(e->disable, false);             // always written
  EXPECT_EQ(e->is_driver_template, false);  // always written
  EXPECT_FALSE(e->debug.has_value());       // absent stays absent
  EXPECT_FALSE(e->distributed.has_value());
  EXPECT_EQ(e->device, R"({"a":"\u003cx\u003e","b":1})");
  EXPECT_EQ(e->auto_reload, R"({"cronExpression":"0 * * * * *","enable":true})");
  EXPECT_FALSE(e->template_text.has_value());
  ASSERT_TRUE(e->create_time.has_value());
  DriverInstanceSchema back;
  ASSERT_TRUE(back.FromEntity(*e).has_value());
  EXPECT_EQ(back.create_time, "2024-03-05T00:00:00+08:00");  // local midnight

  // Not a layout the time-text rule knows.
  DriverInstanceSchema bad = *schema;
  bad.create_time = "2024-03-05 14:07";
  auto failed = bad.ToEntity();
  ASSERT_FALSE(failed.has_value());
  ExpectError(failed.error(), 130030018, "createTime");
}

// Covers the way from entity to API form, including which keys are left out, and then the columns
// whose stored JSON text cannot be parsed.
TEST_F(ConversionsTest, InstanceFromEntity) {
  DriverInstance e;
  e.id = "i1";
  e.user_id = "u1";
  e.distributed = "average";
  e.device = R"({"x":1})";
  e.auto_reload = "";  // no "autoReload" key
  // 1709618829 is 06:07:09 UTC on 2024-03-05, hence 14:07:09 in the suite's zone.
  e.create_time = store::Timestamp(std::chrono::seconds(1709618829));
  DriverInstanceSchema s;
  ASSERT_TRUE(s.FromEntity(e).has_value());
  // Parsing the dump into plain json drops the key order, so this comparison checks content alone;
  // the comparison of the raw dump after it pins the order too.
  json out = json::parse(s.ToJson().dump());
  EXPECT_EQ(out, json::parse(R"({"id": "i1", "user": {"id": "u1"}, "device": {"x": 1},
      "createTime": "2024-03-05T14:07:09+08:00", "distributed": "average", "tables": null})"));
  // Keys in the order of the API form.
  EXPECT_EQ(
      s.ToJson().dump(),
      R"({"id":"i1","user":{"id":"u1"},"device":{"x":1},"createTime":"2024-03-05T14:07:09+08:00","distributed":"average","tables":null})");

  struct Bad {
    const char* field;
    DriverInstance entity;
  };
  // Each entity has exactly one broken column, so the field named in the error shows which column
  // was read.
  DriverInstance bad_device, bad_template, bad_reload;
  bad_device.device = "{";
  bad_template.template_text = "nope";
  bad_reload.auto_reload = "[";
  for (const auto& [field, entity] :
       {Bad{"device", bad_device}, Bad{"template", bad_template}, Bad{"autoReload", bad_reload}}) {
    DriverInstanceSchema target;
    auto status = target.FromEntity(entity);
    ASSERT_FALSE(status.has_value()) << field;
    ExpectError(status.error(), 130030018, field);
  }
}

// The round trip keeps only ids: the table's name and the second row's name are dropped on the way
// in, so tableData is stored as ["a","b"] and comes back as two objects holding just an id.
TEST_F(ConversionsTest, InstructTableDataRoundTrip) {
  auto schema = DriverInstructSchema::FromJson(json::parse(R"({
    "id": "x1", "user": {"id": "u"}, "table": {"id": "t1", "name": "tab"},
    "tableData": [{"id": "a"}, {"id": "b", "name": "r"}], "command": {"name": "open"},
    "time": "2024-03-05T14:07:09+08:00"})"));
  ASSERT_TRUE(schema.has_value());
  auto e = schema->ToEntity();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->table_data, R"(["a","b"])");
  EXPECT_EQ(e->user, "u");
  EXPECT_EQ(e->table, "t1");
  EXPECT_EQ(e->command, R"({"name":"open"})");
  EXPECT_FALSE(e->tag.has_value());
  DriverInstructSchema back;
  // FromEntity takes a pointer here, unlike the instance form, because a null entity is a case it
  // reports.
  ASSERT_TRUE(back.FromEntity(&*e).has_value());
  EXPECT_EQ(
      back.ToJson().dump(),
      R"({"id":"x1","user":{"id":"u"},"table":{"id":"t1"},"tableData":[{"id":"a"},{"id":"b"}],"command":{"name":"open"},"time":"2024-03-05T14:07:09+08:00"})");

  DriverInstructSchema empty;
  EXPECT_EQ(empty.ToJson().dump(), R"({"table":null})");  // "table" is always written
}

TEST_F(ConversionsTest, InstructFailures) {
  // Dereferences the result unchecked, so the text must be one FromJson accepts. The failures
  // below therefore come from ToEntity.
  auto with = [](const char* text) { return *DriverInstructSchema::FromJson(json::parse(text)); };
  // One element without a string id fails the whole list, even though the first element is good.
  // This has its own code, 130040011, while an unreadable time gives 130040010.
  auto r = with(R"({"tableData": [{"id": "a"}, {"id": 5}]})").ToEntity();
  ASSERT_FALSE(r.has_value());
  ExpectError(r.error(), 130040011, "tableData", "字段不存在或非字符串格式");
  r = with(R"({"time": "yesterday"})").ToEntity();
  ASSERT_FALSE(r.has_value());
  ExpectError(r.error(), 130040010, "time");

  DriverInstructSchema target;
  // A null entity is an error that belongs to no field, so the field is expected to be empty.
  auto absent = target.FromEntity(nullptr);
  ASSERT_FALSE(absent.has_value());
  ExpectError(absent.error(), 130040012, "", "数据为空");

  struct Bad {
    const char* field;
    DriverInstruct entity;
  };
  // The first two hold text that is not JSON. The other two hold valid JSON of the wrong shape: an
  // object instead of an array, and an array of numbers instead of strings. All four share one
  // code.
  DriverInstruct bad_command, bad_tag, bad_ids, not_texts;
  bad_command.command = "{";
  bad_tag.tag = "}";
  bad_ids.table_data = "{\"a\":1}";
  not_texts.table_data = "[1,2]";
  for (const auto& [field, entity] : {Bad{"command", bad_command}, Bad{"tag", bad_tag},
                                      Bad{"tableData", bad_ids}, Bad{"tableData", not_texts}}) {
    DriverInstructSchema s;
    auto status = s.FromEntity(&entity);
    ASSERT_FALSE(status.has_value()) << field;
    ExpectError(status.error(), 130040010, field);
  }
}

// Log conversions return no status: an unreadable time becomes an absent one, and a null entity
// leaves the target as it was.
TEST_F(ConversionsTest, InstructLogNeverFails) {
  DriverInstructLogSchema s{"l1", "驱动", "sn", "ok", "", "not a time"};
  DriverInstructLog e = s.ToEntity();
  EXPECT_FALSE(e.time.has_value());
  EXPECT_EQ(e.type, "驱动");
  DriverInstructLogSchema unchanged{"keep"};
  unchanged.FromEntity(nullptr);
  EXPECT_EQ(unchanged.id, "keep");
  // Set by hand because the conversion above dropped the unreadable time. The empty fifth value
  // has no key in the expected output.
  e.time = store::Timestamp(std::chrono::seconds(1709618829));
  DriverInstructLogSchema back;
  back.FromEntity(&e);
  EXPECT_EQ(
      back.ToJson().dump(),
      R"({"id":"l1","type":"驱动","serialNo":"sn","status":"ok","time":"2024-03-05T14:07:09+08:00"})");
}

// Each case goes from JSON value to stored text plus type name and back. Numbers are stored with
// six decimals, so 0.1234567 returns as 0.123457.
TEST_F(ConversionsTest, EventDataIsStoredWithItsType) {
  struct Case {
    const char* data;
    std::optional<std::string> text, type;
    // Null means that no data is expected after reading back.
    const char* read_back;
  };
  const Case cases[] = {
      {"3.25", "3.250000", "float64", "3.25"},
      {"5", "5.000000", "float64", "5.0"},  // every JSON number is a double
      {"0.1234567", "0.123457", "float64", "0.123457"},
      {"true", "true", "bool", "true"},
      {R"("on")", "on", "string", R"("on")"},
      {R"([1, "a"])", R"([1,"a"])", "array", R"([1.0, "a"])"},
      {R"({"k": "<v>"})", R"({"k":"\u003cv\u003e"})", "object", R"({"k": "<v>"})"},
      {"null", std::nullopt, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    DriverEventSchema s;
    s.table_data = json{{"id", "r1"}};
    s.data = json::parse(c.data);
    // Mirrors FromJson, which treats a null "data" as absent, so the entity must have neither text
    // nor type.
    if (s.data->is_null()) s.data.reset();
    auto e = s.ToEntity();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->data, c.text);
    EXPECT_EQ(e->data_type, c.type);
    DriverEventSchema back;
    ASSERT_TRUE(back.FromEntity(&*e).has_value());
    if (c.read_back) {
      ASSERT_TRUE(back.data.has_value());
      EXPECT_EQ(*back.data, json::parse(c.read_back));
      // Needed because json compares numbers by value: an integer 5 would equal the expected 5.0
      // and hide a change of number type.
      if (back.data->is_number()) EXPECT_TRUE(back.data->is_number_float());
    } else {
      EXPECT_FALSE(back.data.has_value());
    }
  }
}

// Calls the decoder directly, since it also reads types the encoder does not produce, such as int
// and float32.
TEST_F(ConversionsTest, EventDataReadsEveryStoredType) {
  struct Case {
    const char* text;
    const char* type;
    std::optional<json> want;  // nullopt: fails
    // The code for text that does not fit its type. Only the case with an unknown type name
    // overrides it.
    int code = 130020010;
  };
  const Case cases[] = {
      {"12", "int", json(12)},
      {"-3", "int", json(-3)},
      {"1.5", "int", std::nullopt},
      {"T", "bool", json(true)},
      {"False", "bool", json(false)},
      {"yes", "bool", std::nullopt},
      {"1.5", "float32", json(1.5)},
      {"x", "float64", std::nullopt},
      {"[1", "array", std::nullopt},
      {"anything", "string", json("anything")},
      {"1", "decimal", std::nullopt, 130020012},
  };
  for (const auto& c : cases) {
    // Text and type are both traced because the same text appears under two types: 1.5 fails as
    // int but is valid as float32.
    SCOPED_TRACE(std::string(c.text) + "/" + c.type);
    auto got = DecodeEventData(c.text, c.type);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      ExpectError(got.error(), c.code, "tableData");
    }
  }
}

// The time is still empty in the first conversion, so ToEntity passes its time check, which comes
// first, and reaches the numeric id. The second conversion has a valid id and a bad time.
TEST_F(ConversionsTest, EventFailures) {
  DriverEventSchema s;
  s.table_data = json{{"id", 5}};
  auto r = s.ToEntity();
  ASSERT_FALSE(r.has_value());
  ExpectError(r.error(), 130020011, "tableData", "参数中id不存在或非字符串格式");
  s.table_data = json{{"id", "r"}};
  s.time = "2024-03-05 14:07";
  r = s.ToEntity();
  ASSERT_FALSE(r.has_value());
  ExpectError(r.error(), 130020010, "time");

  DriverEventSchema target;
  auto absent = target.FromEntity(nullptr);
  ASSERT_FALSE(absent.has_value());
  ExpectError(absent.error(), 130020008, "", "数据为空");
}

TEST_F(ConversionsTest, RowsRoundTripThroughTheDescriptors) {
  DriverInstance instance;
  instance.id = "i";
  instance.debug = true;
  instance.distributed = "d";
  instance.create_time = store::Timestamp(std::chrono::seconds(1709618829));
  DriverInstruct instruct{"x", "u", "", R"(["a"])", std::nullopt, R"({})", std::nullopt};
  DriverEvent event{"e", "ev", "t", "r", "1", "int", std::nullopt};
  struct Case {
    // A reference is enough, as each descriptor function returns a static table that outlives the
    // test.
    const store::TableDesc& table;
    store::Row row;
  };
  const Case cases[] = {
      {DriverInstanceTable(), instance.ToRow()},
      {DriverInstructTable(), instruct.ToRow()},
      {DriverInstructLogTable(), DriverInstructLog{"l", "t", "s", "ok", "", {}}.ToRow()},
      {DriverInstructRelationTable(), DriverInstructRelation{"r", "x", "s"}.ToRow()},
      {DriverEventTable(), event.ToRow()},
  };
  // Sizes are asserted first so that the loop can index both sides. Names are then matched by
  // position, which means a reordered column fails as well as a missing one.
  for (const auto& c : cases) {
    // Every field has a column, and every column a field.
    ASSERT_EQ(c.row.size(), c.table.columns.size()) << c.table.name;
    for (std::size_t i = 0; i < c.row.size(); ++i) {
      EXPECT_EQ(c.row[i].column, c.table.columns[i].name) << c.table.name;
    }
  }
  // Comparing rows rather than records shows that FromRow loses nothing that ToRow writes, for
  // absent optional values as well as present ones.
  EXPECT_EQ(DriverInstance::FromRow(instance.ToRow()).ToRow(), instance.ToRow());
  EXPECT_EQ(DriverInstruct::FromRow(instruct.ToRow()).ToRow(), instruct.ToRow());
  EXPECT_EQ(DriverEvent::FromRow(event.ToRow()).ToRow(), event.ToRow());
  EXPECT_EQ(DriverInstanceTable().name, DriverInstance::TableName());
  EXPECT_EQ(DriverInstructRelationTable().name, DriverInstructRelation::TableName());
}

// The stored JSON uses column names as keys, such as IsDriverTemplate and instructid, not the
// names of the API form.
TEST_F(ConversionsTest, StoredFormsAsJson) {
  DriverInstance instance;
  instance.id = "i";
  instance.is_driver_template = false;  // present: written although false
  instance.distributed = "d";
  instance.create_time = store::Timestamp(std::chrono::seconds(1709618829));
  json stored = StoredToJson(DriverInstanceTable(), instance.ToRow());
  // Empty texts such as the name and absent optionals have no key, while a present false does.
  EXPECT_EQ(stored, json::parse(R"({"id": "i", "IsDriverTemplate": false, "distributed": "d",
      "createTime": "2024-03-05T14:07:09+08:00"})"));
  // Reading back must restore the omitted columns too, so the row equals the original in full.
  auto row = StoredFromJson(DriverInstanceTable(), stored);
  ASSERT_TRUE(row.has_value()) << row.error().Text();
  EXPECT_EQ(*row, instance.ToRow());

  DriverInstructRelation relation{"r", "x", "s"};
  EXPECT_EQ(StoredToJson(DriverInstructRelationTable(), relation.ToRow()),
            json::parse(R"({"id": "r", "instructid": "x", "serialNo": "s"})"));
  // A text that is no time and a number in a text column are both refused.
  EXPECT_FALSE(StoredFromJson(DriverInstructTable(), json::parse(R"({"time": "x"})")).has_value());
  EXPECT_FALSE(StoredFromJson(DriverInstructTable(), json::parse(R"({"user": 5})")).has_value());
}

}  // namespace
}  // namespace zolvex::records
