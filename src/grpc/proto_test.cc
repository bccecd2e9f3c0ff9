// The wire contract with drivers and platform services: field numbers and types of every message
// and the shape of every method. A renumbered or retyped field breaks every deployed driver, so the
// numbers are spelled out here once more.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api.pb.h"
#include "driver/driver.grpc.pb.h"

namespace zolvex::grpcsrv {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// "name=number:type" for each field in number order; enums and messages by their short name,
// "repeated " in front of repeated fields.
std::string Shape(const Descriptor& message) {
  // The descriptor lists fields in the order they are declared, so they are sorted by number:
  // moving a field within the .proto file leaves the shape alone, renumbering it does not.
  std::vector<const FieldDescriptor*> fields;
  for (int i = 0; i < message.field_count(); ++i) fields.push_back(message.field(i));
  std::sort(fields.begin(), fields.end(),
            [](auto* a, auto* b) { return a->number() < b->number(); });
  std::string out;
  for (const FieldDescriptor* field : fields) {
    // The separator goes in front of every field but the first, so a message without fields yields
    // an empty string, as expected for api.EmptyRequest.
    if (!out.empty()) out += ' ';
    // For a scalar this is the final name, such as "int64". For messages and enums it is only the
    // generic kind, so the next two lines replace it with the type's own name, as in
    // "errors=2:repeated Error". The package is left out, so equally named types of two packages
    // look the same here.
    std::string type = field->type_name();
    if (field->message_type() != nullptr) type = field->message_type()->name();
    if (field->enum_type() != nullptr) type = field->enum_type()->name();
    out += field->name() + "=" + std::to_string(field->number()) + ":" +
           (field->is_repeated() ? "repeated " : "") + type;
  }
  return out;
}

// Compares the descriptors built into the program with a table written by hand. Adding, removing,
// renaming, renumbering or retyping a field of a listed message changes its shape and fails the
// test; a new message is checked only once it has a row here.
TEST(WireContractTest, MessagesKeepTheirFieldNumbersAndTypes) {
  // Linking the generated code registers the files in the generated pool.
  api::Response::descriptor();
  driver::Request::descriptor();
  struct Case {
    const char* message;
    const char* shape;
  };
  // Numbers need not be consecutive: driver.Request goes from 1 to 4. The first five fields of
  // api.Response and driver.Response have to stay identical, since translated errors are written
  // as the one and read as the other.
  const Case cases[] = {
      {"api.TokenRequest", "ak=1:string sk=2:string"},
      {"api.TokenResponse", "tokenType=1:string expiresAt=2:int64 accessToken=3:string"},
      {"api.EmptyRequest", ""},
      {"api.QueryRequest", "query=1:bytes"},
      {"api.GetOrDeleteRequest", "id=1:string"},
      {"api.GetRequestName", "name=1:string"},
      {"api.UpdateRequest", "id=1:string data=2:bytes"},
      {"api.UpdateFilter", "query=1:bytes data=2:bytes"},
      {"api.CreateRequest", "data=1:bytes"},
      {"api.Response",
       "status=1:bool code=2:int32 info=3:string detail=4:string result=5:bytes count=6:int64"},
      {"driver.UpdateRequest", "id=1:string data=2:bytes"},
      {"driver.Response",
       "status=1:bool code=2:int32 info=3:string detail=4:string result=5:bytes"},
      {"driver.HealthCheckRequest", "service=1:string projectId=2:string driverId=3:string"},
      {"driver.HealthCheckResponse", "status=1:ServingStatus errors=2:repeated Error"},
      {"driver.Error", "code=1:ErrorCode message=2:string"},
      {"driver.Request", "project=1:string data=4:bytes"},
      {"driver.TableDataRequest",
       "projectId=1:string service=2:string driverId=3:string tableId=4:string "
       "tableDataId=5:string"},
      {"driver.UpdateDeviceRequest", "request=1:string tableId=2:string data=3:bytes"},
      {"driver.UpdateDeviceResult",
       "request=1:string status=2:bool code=3:int32 info=4:string detail=5:string "
       "result=6:bytes"},
      {"driver.SchemaRequest", "request=1:string"},
      {"driver.SchemaResult", "request=1:string message=2:bytes"},
      {"driver.StartRequest", "request=1:string config=2:bytes"},
      {"driver.StartResult", "request=1:string message=2:bytes"},
      {"driver.RunRequest",
       "request=1:string tableId=2:string id=3:string serialNo=4:string command=5:bytes"},
      {"driver.RunResult", "request=1:string message=2:bytes"},
      {"driver.BatchRunRequest",
       "request=1:string tableId=2:string id=3:repeated string serialNo=4:string "
       "command=5:bytes"},
      {"driver.BatchRunResult", "request=1:string message=2:bytes"},
      {"driver.Debug", "request=1:string data=2:bytes"},
      {"driver.HttpProxyRequest", "request=1:string type=2:string headers=3:bytes data=4:bytes"},
      {"driver.HttpProxyResult", "request=1:string data=2:bytes"},
      {"driver.ClientHttpProxyRequest",
       "projectId=1:string type=2:string groupId=3:string headers=4:bytes data=5:bytes"},
  };
  for (const Case& c : cases) {
    const Descriptor* message = DescriptorPool::generated_pool()->FindMessageTypeByName(c.message);
    // The lookup gives null for an unknown name, and Shape needs a real descriptor, so a missing
    // message stops the test. A wrong shape is only recorded, and the remaining rows are still
    // compared.
    ASSERT_NE(message, nullptr) << c.message;
    EXPECT_EQ(Shape(*message), c.shape) << c.message;
  }
}

// Enum values travel as numbers, so a changed number would give old peers another meaning without
// any parse error. A renamed value does not alter the wire but stops this test from compiling. An
// added value goes unnoticed here.
TEST(WireContractTest, EnumsKeepTheirNumbers) {
  using driver::Error;
  using driver::HealthCheckResponse;
  EXPECT_EQ(HealthCheckResponse::UNKNOWN, 0);
  EXPECT_EQ(HealthCheckResponse::SERVING, 1);
  EXPECT_EQ(HealthCheckResponse::NOT_SERVING, 2);
  EXPECT_EQ(HealthCheckResponse::SERVICE_UNKNOWN, 3);
  const std::pair<Error::ErrorCode, int> codes[] = {
      {Error::Schema, 0},   {Error::Start, 1}, {Error::Run, 2},   {Error::Write, 3},
      {Error::BatchRun, 4}, {Error::Debug, 5}, {Error::Health, 6}};
  // The cast makes the comparison one between plain integers, so a failure prints both numbers.
  for (auto [code, number] : codes) EXPECT_EQ(static_cast<int>(code), number);
}

// Checks the service in both directions: the count reveals a method that the table lacks, and the
// lookups reveal a listed method that is gone or has changed its types or streaming sides. A new
// method needs a row here.
TEST(WireContractTest, ServiceMethodsKeepTheirShape) {
  const auto* service = DescriptorPool::generated_pool()->FindServiceByName("driver.DriverService");
  ASSERT_NE(service, nullptr);
  // "<in> -> <out>", "stream" marking the streaming side.
  const std::pair<const char*, const char*> methods[] = {
      {"HealthCheck", "driver.HealthCheckRequest -> driver.HealthCheckResponse"},
      {"Event", "driver.Request -> driver.Response"},
      {"CommandLog", "driver.Request -> driver.Response"},
      {"UpdateTableData", "driver.Request -> driver.Response"},
      {"FindTableData", "driver.TableDataRequest -> driver.Response"},
      {"SchemaStream", "stream driver.SchemaResult -> stream driver.SchemaRequest"},
      {"StartStream", "stream driver.StartResult -> stream driver.StartRequest"},
      {"RunStream", "stream driver.RunResult -> stream driver.RunRequest"},
      {"WriteTagStream", "stream driver.RunResult -> stream driver.RunRequest"},
      {"BatchRunStream", "stream driver.BatchRunResult -> stream driver.BatchRunRequest"},
      {"DebugStream", "stream driver.Debug -> stream driver.Debug"},
      {"HttpProxyStream", "stream driver.HttpProxyResult -> stream driver.HttpProxyRequest"},
      {"BatchCommand", "api.CreateRequest -> api.Response"},
      {"ChangeCommand", "api.UpdateRequest -> api.Response"},
      {"HttpProxy", "driver.ClientHttpProxyRequest -> api.Response"},
  };
  // Only recorded on a mismatch, so the loop still runs and names the method that is missing or
  // differs.
  EXPECT_EQ(service->method_count(), static_cast<int>(std::size(methods)));
  for (auto [name, shape] : methods) {
    const auto* method = service->FindMethodByName(name);
    ASSERT_NE(method, nullptr) << name;
    // Starting from a std::string makes the whole chain string concatenation. Full names keep the
    // packages apart, which matters because api.Response and driver.Response share their short
    // name. For HttpProxy the result is "driver.ClientHttpProxyRequest -> api.Response", and for a
    // method streaming both ways "stream " stands before each type.
    std::string got = std::string(method->client_streaming() ? "stream " : "") +
                      method->input_type()->full_name() + " -> " +
                      (method->server_streaming() ? "stream " : "") +
                      method->output_type()->full_name();
    EXPECT_EQ(got, shape) << name;
  }
}

// Proves on real bytes what the tables above state on paper: a reader that knows only
// driver.Response gets the five shared fields from a serialized api.Response.
TEST(WireContractTest, AnApiResponseReadsAsADriverResponse) {
  // Translated errors of the drivers' unary calls are written as api.Response.
  api::Response answer;
  answer.set_status(false);
  answer.set_code(130020001);
  answer.set_info("事件错误");
  answer.set_detail("detail");
  answer.set_result(R"({"a":1})");
  // Field 6 does not exist in driver.Response. It is set so that the parse meets a number unknown
  // to the reader, which must neither fail it nor disturb the other fields.
  answer.set_count(7);
  driver::Response read;
  // A failed parse ends the test, as the values compared below would mean nothing.
  ASSERT_TRUE(read.ParseFromString(answer.SerializeAsString()));
  EXPECT_FALSE(read.status());
  EXPECT_EQ(read.code(), 130020001);
  EXPECT_EQ(read.info(), "事件错误");
  EXPECT_EQ(read.detail(), "detail");
  EXPECT_EQ(read.result(), R"({"a":1})");
}

}  // namespace
}  // namespace zolvex::grpcsrv
