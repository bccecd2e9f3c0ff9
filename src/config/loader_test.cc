/*
 * Runs the loader on real files in a temporary directory, with environment variables set for one
 * test at a time and a fake etcd in place of a server. The fixture removes the configuration key
 * from the environment and supplies the directory and the client factory, which counts dials so
 * that tests can tell whether etcd was contacted. Most checks go through Load and compare either
 * fields of the finished record or the error text, which shows the stage that failed. The port
 * check is called directly on a record, and MustLoad runs in child processes because it can end
 * the process.
 */
#include "config/loader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <set>

#include "config/config.h"
#include "config/secrets.h"
#include "etcd/client.h"
#include "tests/test_env.h"

namespace zolvex::config {
namespace {

using testing::TempDir;

// Sets (or unsets) an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // The old value is saved before the variable changes. It stays nullopt when the variable was not
  // set, so that the destructor can tell "unset" from "set to an empty text".
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  // Locals are destroyed in reverse order, so when two guards hold the same variable the inner one
  // puts back the outer one's value first.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  // A copy would restore the variable a second time, possibly after another guard had changed it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// An etcd holding fixed documents. Only prefix reads are expected of the configuration loader;
// anything else fails the test.
class FakeEtcd final : public etcd::Client {
 public:
  explicit FakeEtcd(std::map<std::string, std::string> documents, std::optional<Error> read_error)
      : documents_(std::move(documents)), read_error_(std::move(read_error)) {}

  std::vector<std::string> Endpoints() const override { return {"fake:2379"}; }

  // Calls done before it returns, so the answer arrives on the caller's own thread. The deadline
  // check holds Scan to passing a context with a time-out to the document read.
  void StartRange(const Ctx& ctx, std::string key, bool prefix,
                  Callback<etcd::RangeResult> done) override {
    EXPECT_TRUE(prefix);
    EXPECT_TRUE(ctx.Deadline().has_value()) << "the read must be bounded";
    // A read error takes the place of the documents, so a case that sets both sees the error
    // alone.
    if (read_error_) return done(Fail(*read_error_));
    etcd::RangeResult result;
    // std::map iterates in key order, so the documents come back sorted by key whatever order a
    // test listed them in.
    for (const auto& [k, v] : documents_) {
      if (k.starts_with(key)) result.kvs.push_back({.key = k, .value = v});
    }
    done(std::move(result));
  }
  void StartPut(const Ctx&, std::string, std::string, std::int64_t, Callback<void> done) override {
    Unexpected(std::move(done));
  }
  void StartDelete(const Ctx&, std::string, bool, Callback<std::int64_t> done) override {
    Unexpected(std::move(done));
  }
  void StartGrant(const Ctx&, std::chrono::seconds, Callback<etcd::Lease> done) override {
    Unexpected(std::move(done));
  }
  void StartRevoke(const Ctx&, std::int64_t, Callback<void> done) override {
    Unexpected(std::move(done));
  }
  std::unique_ptr<etcd::KeepAlive> StartKeepAlive(etcd::Lease, LossCallback) override {
    ADD_FAILURE() << "unexpected keep-alive";
    return nullptr;
  }
  std::unique_ptr<etcd::Watch> StartWatch(std::string, etcd::WatchOptions, EventsCallback,
                                          EndCallback) override {
    ADD_FAILURE() << "unexpected watch";
    return nullptr;
  }

 private:
  // Records the test failure and still completes the callback with an error, so a caller that
  // waits for the answer is not left hanging.
  template <class T>
  static void Unexpected(Callback<T> done) {
    ADD_FAILURE() << "unexpected etcd call";
    done(Fail(Error("unexpected etcd call")));
  }

  std::map<std::string, std::string> documents_;
  std::optional<Error> read_error_;
};

// Hands out FakeEtcd clients over `documents` and counts the dials.
struct FakeEtcdFactory {
  // The order of these fields matters: EtcdFailuresNameTheStepAndTheCause fills them by position
  // in a braced initializer and leaves dials at 0.
  std::map<std::string, std::string> documents;
  std::optional<Error> dial_error;
  std::optional<Error> read_error;
  int dials = 0;

  // The returned function holds a pointer to this object, which must therefore outlive it.
  // Documents and errors are read at the time of the dial, and the new client gets its own copy of
  // them.
  EtcdFactory Get() {
    return [this](const etcd::Options&) -> Result<std::unique_ptr<etcd::Client>> {
      // Counted before the error check, so a failed dial counts too.
      ++dials;
      if (dial_error) return Fail(*dial_error);
      return std::make_unique<FakeEtcd>(documents, read_error);
    };
  }
};

// Tests must not see a configuration key of the machine they run on.
class LoadTest : public ::testing::Test {
 protected:
  // A test that needs the key adds its own ScopedEnv. That one ends with the test body and unsets
  // the variable again, and then this member restores what the machine had.
  ScopedEnv no_key_{std::string(kKeyVariable), std::nullopt};
  TempDir dir_;
  FakeEtcdFactory etcd_;
};

// This and the next two constants describe the same record. JSON carries real numbers and
// booleans, while YAML and XML deliver text such as "8080" and "true" that is converted when the
// record is decoded.
constexpr const char* kYaml = R"(App:
  ServerName: driver
  Server:
    Metadata: {zone: a}
    HTTP: {Host: 0.0.0.0, Port: 8080}
  Redis:
    Addrs: [r1:6379, r2:6379]
Service:
  CloseDriverInstruct: true
)";

constexpr const char* kJson = R"({"App": {"ServerName": "driver",
  "Server": {"Metadata": {"zone": "a"}, "HTTP": {"Host": "0.0.0.0", "Port": 8080}},
  "Redis": {"Addrs": ["r1:6379", "r2:6379"]}},
  "Service": {"CloseDriverInstruct": true}})";

constexpr const char* kXml = R"(<config>
  <App>
    <ServerName>driver</ServerName>
    <Server>
      <Metadata><zone>a</zone></Metadata>
      <HTTP><Host>0.0.0.0</Host><Port>8080</Port></HTTP>
    </Server>
    <Redis><Addrs>r1:6379</Addrs><Addrs>r2:6379</Addrs></Redis>
  </App>
  <Service><CloseDriverInstruct>true</CloseDriverInstruct></Service>
</config>)";

// The XML document gives the list as two sibling Addrs elements, and its root name "config" does
// not become a key.
TEST_F(LoadTest, ReadsTheSameRecordFromJsonYamlAndXml) {
  for (auto [name, content] : {std::pair{"config.json", kJson}, std::pair{"config.yaml", kYaml},
                               std::pair{"config.xml", kXml}}) {
    auto config = Load(dir_.Write(name, content).string(), etcd_.Get());
    ASSERT_TRUE(config) << name << ": " << config.error().Text();
    EXPECT_EQ(config->App.ServerName, "driver") << name;
    EXPECT_EQ(config->App.Server.Metadata, (TextMap{{"zone", "a"}})) << name;
    EXPECT_EQ(config->App.Server.HTTP.Host, "0.0.0.0") << name;
    EXPECT_EQ(config->App.Server.HTTP.Port, 8080) << name;
    EXPECT_EQ(config->App.Redis.Addrs, (std::vector<std::string>{"r1:6379", "r2:6379"})) << name;
    EXPECT_TRUE(config->Service.CloseDriverInstruct) << name;
  }
  EXPECT_EQ(etcd_.dials, 0);  // no endpoints: no etcd source
}

// Load replaces a value of exactly 0 after both loading steps, so an explicit 0 cannot be told
// from a missing key and -5 passes through unchanged.
TEST_F(LoadTest, ServiceTimeoutDefaultsTo60WhenAbsentOrZero) {
  struct Case {
    const char* doc;
    int want;
  };
  const Case cases[] = {
      {"App: {ServerName: driver}\n", 60},
      {"Service: {Timeout: 0}\n", 60},
      {"Service: {Timeout: -5}\n", -5},  // negative stays negative
      {"Service: {Timeout: 30}\n", 30},
  };
  for (const auto& c : cases) {
    auto config = Load(dir_.Write("config.yaml", c.doc).string(), etcd_.Get());
    ASSERT_TRUE(config) << c.doc;
    EXPECT_EQ(config->Service.Timeout, c.want) << c.doc;
  }
}

// The same content is loaded under two names, so the extension alone decides. The full error text
// is compared, which fixes the step, the path and the list of readable formats.
TEST_F(LoadTest, YamlExtensionLoadsWhereYmlFails) {
  auto yaml = Load(dir_.Write("config.yaml", kYaml).string(), etcd_.Get());
  ASSERT_TRUE(yaml) << yaml.error().Text();
  EXPECT_EQ(yaml->App.ServerName, "driver");

  auto path = dir_.Write("config.yml", kYaml).string();
  auto yml = Load(path, etcd_.Get());
  ASSERT_FALSE(yml);
  EXPECT_EQ(yml.error().Text(),
            "load本地配置错误:" + path +
                ": unknown configuration format \"yml\" (json, yaml and xml are read)");
}

// The start of the text tells which stage of RunStep failed. Trouble with reading, parsing or
// decrypting comes out of loading the sources, so it carries the load text. A port of "http" loads
// and merges as ordinary text and fails when the record is decoded, so that error is headed by the
// store's name "config".
TEST_F(LoadTest, FailuresNameTheStepAndTheCause) {
  struct Case {
    const char* name;
    const char* file;
    const char* content;  // nullptr: the file is not written
    std::string want;     // expected start of the error text (after the path where noted)
    std::string cause;    // part of the text naming the cause
  };
  const Case cases[] = {
      {"missing file", "absent.yaml", nullptr, "load本地配置错误:open ", "No such file"},
      {"malformed json", "c.json", "{\"App\": ", "load本地配置错误:", "parse error"},
      {"malformed yaml", "c.yaml", "App: [a\n", "load本地配置错误:", "c.yaml: "},
      {"malformed xml", "c.xml", "<config><App></config>", "load本地配置错误:", "c.xml: "},
      {"not a map", "c.json", "[1]", "load本地配置错误:", "not a map"},
      {"unknown extension", "c.toml", "a = 1",
       "load本地配置错误:", "unknown configuration format \"toml\""},
      {"value that does not fit", "c.yaml", "App: {Server: {HTTP: {Port: http}}}",
       "config: 解析本地配置到结构体错误:",
       "App.Server.HTTP.Port: cannot use \"http\" as an integer"},
      {"AES value without the key", "c.yaml",
       "App: {Redis: {Password: AES(YWJjZGVmZ2hpamtsbW5vcA==)}}", "load本地配置错误:解析密码错误,",
       "ZOLVEX_CONFIG_KEY is not set"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Without content the path points into the new directory at a file that was never written.
    auto path = c.content ? dir.Write(c.file, c.content) : dir.Path() / c.file;
    auto config = Load(path.string(), etcd_.Get());
    ASSERT_FALSE(config) << c.name;
    const std::string& text = config.error().Text();
    EXPECT_TRUE(text.starts_with(c.want)) << c.name << ": " << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << c.name << ": " << text;
  }
}

// The file names fix the order 10, 20, 30, and the three formats can be mixed. Port goes from 1 to
// 2 with the second file, ServerName from "base" to "last" with the third, and Host stays "h"
// because neither later file mentions it.
TEST_F(LoadTest, DirectoryReadsVisibleFilesInNameOrder) {
  dir_.Write("10-base.yaml", "App: {ServerName: base, Server: {HTTP: {Port: 1, Host: h}}}\n");
  dir_.Write("20-override.json", R"({"App": {"Server": {"HTTP": {"Port": 2}}}})");
  dir_.Write("30-last.xml", "<c><App><ServerName>last</ServerName></App></c>");
  // Read either of these and the load fails.
  dir_.Write(".hidden.json", "{ not json");
  dir_.Write("sub/ignored.json", "{ not json");

  auto config = Load(dir_.Path().string(), etcd_.Get());
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->App.ServerName, "last");
  EXPECT_EQ(config->App.Server.HTTP.Port, 2);
  EXPECT_EQ(config->App.Server.HTTP.Host, "h");  // merged key by key, not replaced
}

// The environment is the last source of a step, so its values replace those of the file, while
// keys it does not name, such as Host and ServerName, keep the file's value.
TEST_F(LoadTest, EnvironmentOverridesTheFileKeyByKey) {
  ScopedEnv port("App.Server.HTTP.Port", "9090");
  // Letter case does not matter in the dotted name. The value is split at the comma and the blank
  // after it is dropped, which gives two addresses.
  ScopedEnv addrs("app.REDIS.addrs", "e1:6379, e2:6379");
  ScopedEnv zone("App.Server.Metadata.Zone", "b");  // meets the file's "zone"
  ScopedEnv timeout("Service.Timeout", "15");
  ScopedEnv app("App", "web");  // a plain variable of the same name leaves the section alone
  auto config = Load(dir_.Write("config.yaml", kYaml).string(), etcd_.Get());
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->App.Server.HTTP.Port, 9090);
  EXPECT_EQ(config->App.Server.HTTP.Host, "0.0.0.0");
  EXPECT_EQ(config->App.Redis.Addrs, (std::vector<std::string>{"e1:6379", "e2:6379"}));
  // Comparing the whole map shows that "Zone" changed the existing "zone" entry and added no
  // second one.
  EXPECT_EQ(config->App.Server.Metadata, (TextMap{{"zone", "b"}}));
  EXPECT_EQ(config->App.ServerName, "driver");
  EXPECT_EQ(config->Service.Timeout, 15);
}

// In this spelling a double underscore stands where the dotted one has a dot:
// ZOLVEX_APP__SERVER__HTTP__PORT sets App.Server.HTTP.Port. Log.Level is given both ways, 5 here
// and 2 dotted, and must end as 2.
TEST_F(LoadTest, TheConventionalEnvironmentSpellingSetsKeysAndTheDottedOneWins) {
  ScopedEnv port("ZOLVEX_APP__SERVER__HTTP__PORT", "9091");
  ScopedEnv level("ZOLVEX_APP__LOG__LEVEL", "5");
  ScopedEnv dotted("App.Log.Level", "2");  // both spellings of one key: the dotted one
  ScopedEnv zone("ZOLVEX_APP__SERVER__METADATA__ZONE", "c");  // meets the file's "zone"
  ScopedEnv single("ZOLVEX_TEST_ETCD", "127.0.0.1:1");        // one part: not a key
  ScopedEnv empty_part("ZOLVEX_APP____RUNMODE", "debug");     // an empty part: not read
  ScopedEnv other("OTHER_APP__RUNMODE", "debug");             // another prefix: not read
  auto config = Load(dir_.Write("config.yaml", kYaml).string(), etcd_.Get());
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->App.Server.HTTP.Port, 9091);
  EXPECT_EQ(config->App.Log.Level, 2);
  EXPECT_EQ(config->App.Server.Metadata, (TextMap{{"zone", "c"}}));
  // Both the variable with the empty part and the one with the other prefix would have set "debug"
  // here had they been read.
  EXPECT_EQ(config->App.RunMode, "");
}

// Unknown keys do not make Load fail; they are appended to the caller's list. Keys that differ
// from the known ones in case alone, such as "server" or "etcdConfig", are not reported, and
// neither is "Anything", because Metadata takes free keys. Paths are reported in the known
// spelling, with an index for list elements.
TEST_F(LoadTest, UnknownKeysAreListedWithTheNearestKnownKey) {
  const char* yaml = R"(App:
  ServerName: driver
  Swager: true
  server:
    metadata: {Anything: 1}
    http: {Prot: 1, port: 2}
  Endpoints: [{Host: h, Zone: b}]
  API: {etcdConfig: /x, Sevices: {}}
Service: {DriverWaitLimt: 3}
Other: {A: 1}
)";
  std::vector<UnknownKey> found;
  auto config = Load(dir_.Write("config.yaml", yaml).string(), etcd_.Get(), &found);
  ASSERT_TRUE(config) << config.error().Text();
  // A set makes the comparison independent of the order in which the keys were found.
  std::set<std::pair<std::string, std::string>> got;
  for (const auto& key : found) got.emplace(key.path, key.nearest);
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{
                     {"App.Swager", "App.Swagger"},
                     {"App.Server.HTTP.Prot", "App.Server.HTTP.Port"},
                     {"App.Endpoints[0].Zone", "App.Endpoints[0].Host"},
                     {"App.API.Sevices", "App.API.Services"},
                     {"Service.DriverWaitLimt", "Service.DriverWaitLimit"},
                     {"Other", "App"},
                 }));
}

// AnyPort excuses a port of 0 and nothing else: 70000 is refused even with it, since the range
// 0-65535 is checked in any case. Each refused case has one bad port, so the message must name
// that port's own key.
TEST(CheckListenPortsTest, PortsMustBeSetUnlessAnyPortAsksForAFreeOne) {
  struct Case {
    const char* name;
    int http;
    bool http_any;
    int rpc;  // the gRPC port
    bool rpc_any;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"both set", 8080, false, 9090, false, ""},
      {"zero with AnyPort", 0, true, 0, true, ""},
      {"HTTP zero", 0, false, 9090, false, "App.Server.HTTP.Port: 端口未配置或为0"},
      {"gRPC zero", 8080, false, 0, false, "App.Server.GRPC.Port: 端口未配置或为0"},
      {"out of range even with AnyPort", 70000, true, 9090, false,
       "App.Server.HTTP.Port: 端口 70000 不在0-65535之间"},
      {"negative", 8080, false, -1, false, "App.Server.GRPC.Port: 端口 -1 不在0-65535之间"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.App.Server.HTTP.Port = c.http;
    config.App.Server.HTTP.AnyPort = c.http_any;
    config.App.Server.GRPC.Port = c.rpc;
    config.App.Server.GRPC.AnyPort = c.rpc_any;
    Status status = CheckListenPorts(config);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(status) << status.error().Text();
    } else {
      ASSERT_FALSE(status);
      // The expected text is searched for, not compared whole, so wording around it may change
      // without breaking the test.
      EXPECT_NE(status.error().Text().find(c.error), std::string::npos) << status.error().Text();
    }
  }
}

// The encrypted values are made by EncryptValue while the test runs, so it checks that what was
// encrypted with a key is read back with the same key, without fixing any ciphertext. One value
// sits in the file and one in the environment, because both sources must be resolved.
TEST_F(LoadTest, EncryptedValuesAreResolvedWithTheKeyFromTheEnvironment) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  // Set before Load, which finds the key in the environment and is not handed one. The fixture has
  // removed the variable, so this value is the one in force until the test ends.
  ScopedEnv with_key(std::string(kKeyVariable), key);
  auto redis = EncryptValue("redis-secret", key);
  ASSERT_TRUE(redis);
  auto path = dir_.Write("config.yaml", "App:\n  Redis: {Password: \"" + *redis +
                                            "\"}\n  Etcd: {Password: ENC(YWJj)}\n");
  ScopedEnv env_value("App.JWTAuth.SigningKey", *EncryptValue("jwt-secret", key));
  auto config = Load(path.string(), etcd_.Get());
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->App.Redis.Password, "redis-secret");
  EXPECT_EQ(config->App.Etcd.Password, "abc");
  EXPECT_EQ(config->App.JWTAuth.SigningKey, "jwt-secret");
}

// Sets both the endpoints and the prefix, so Scan goes on to dial instead of returning early. The
// port is there to collide with the one in the etcd document, and the endpoints are written as
// plain text, not as a list.
constexpr const char* kFileWithEtcd = R"(App:
  EtcdConfig: /zolvex/config/driver/
  Etcd: {Endpoints: "127.0.0.1:2379", DialTimeout: 3}
  Server: {HTTP: {Port: 2222}}
)";

// The first step reads the file and so learns where etcd is. The second merges the etcd documents,
// then the file and the environment again: the port becomes 1111 and goes back to 2222, and the
// log level goes from 3 to 5. Without that second pass over the file the etcd port would stay. The
// document other.yaml lies outside the prefix and must leave no trace in ServerName.
TEST_F(LoadTest, FileAndEnvironmentOverrideEtcdDocumentsKeyByKey) {
  etcd_.documents = {
      {"/zolvex/config/driver/a.yaml",
       "App: {ServerName: from-etcd, Server: {HTTP: {Port: 1111, Host: etcd-host}}, Log: {Level: "
       "3}}"},
      {"/zolvex/config/driver/b.json", R"({"app": {"log": {"format": "json"}}})"},
      {"/zolvex/config/other.yaml", "App: {ServerName: outside-the-prefix}"},
  };
  ScopedEnv level("App.Log.Level", "5");
  auto config = Load(dir_.Write("config.yaml", kFileWithEtcd).string(), etcd_.Get());
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(etcd_.dials, 1);
  EXPECT_EQ(config->App.Server.HTTP.Port, 2222);         // in both: the file wins
  EXPECT_EQ(config->App.Server.HTTP.Host, "etcd-host");  // only in etcd
  EXPECT_EQ(config->App.ServerName, "from-etcd");
  // The document b.json spells its keys in lower case, so this also shows that they meet the App
  // and Log sections of a.yaml.
  EXPECT_EQ(config->App.Log.Format, "json");
  EXPECT_EQ(config->App.Log.Level, 5);  // the environment wins over both
  EXPECT_EQ(config->Service.Timeout, 60);
}

// Scan returns before it calls the factory when the prefix is empty. The fake still holds a
// document, so a read would show up as a changed ServerName.
TEST_F(LoadTest, EtcdEndpointsWithoutAPrefixReadNoDocuments) {
  // etcd for the service registry only: no connection, no documents, one info line.
  etcd_.documents = {{"/a.yaml", "App: {ServerName: from-etcd}"}};
  const auto path = dir_.Write(
      "config.yaml", "App: {ServerName: driver, Etcd: {Endpoints: [\"127.0.0.1:2379\"]}}");
  ::testing::internal::CaptureStderr();
  auto config = Load(path.string(), etcd_.Get());
  // Ends the capture before the first ASSERT, which may leave the test early, so that later output
  // is not swallowed.
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(etcd_.dials, 0);
  EXPECT_EQ(config->App.ServerName, "driver");
  EXPECT_EQ(config->App.Etcd.Endpoints, (std::vector<std::string>{"127.0.0.1:2379"}));
  EXPECT_NE(logged.find(kNoEtcdDocuments), std::string::npos) << logged;
  EXPECT_NE(logged.find("level=info"), std::string::npos) << logged;
}

// The texts are compared whole, and each case fails at a later point than the one before: the
// dial, the range read, the format of a document, the decoding of the record. The range error
// carries the load text, so the documents are read when the sources are loaded and not when the
// etcd source is created.
TEST_F(LoadTest, EtcdFailuresNameTheStepAndTheCause) {
  struct Case {
    const char* name;
    const char* file;
    std::map<std::string, std::string> documents;
    std::optional<Error> dial_error;
    std::optional<Error> read_error;
    std::string want;
  };
  const Case cases[] = {
      {"unreachable",
       kFileWithEtcd,
       {},
       Error("etcd dial: context deadline exceeded"),
       {},
       "读配置,etcd连接创建错误:etcd dial: context deadline exceeded"},
      {"read fails",
       kFileWithEtcd,
       {},
       {},
       Error("etcd range: context deadline exceeded"),
       "load etcd配置错误:etcd range: context deadline exceeded"},
      {"document of an unknown format",
       kFileWithEtcd,
       {{"/zolvex/config/driver/x.yml", "App: {}"}},
       {},
       {},
       "load etcd配置错误:/zolvex/config/driver/x.yml: unknown configuration format \"yml\" "
       "(json, yaml and xml are read)"},
      {"value that does not fit",
       kFileWithEtcd,
       {{"/zolvex/config/driver/x.json", R"({"Service": {"Timeout": "soon"}})"}},
       {},
       {},
       "config: 解析etcd配置到结构体错误:Service.Timeout: cannot use \"soon\" as an integer"},
  };
  for (const auto& c : cases) {
    // A new factory for each case keeps one case's errors and documents away from the next.
    FakeEtcdFactory etcd{c.documents, c.dial_error, c.read_error};
    auto config = Load(dir_.Write("config.yaml", c.file).string(), etcd.Get());
    ASSERT_FALSE(config) << c.name;
    EXPECT_EQ(config.error().Text(), c.want) << c.name;
  }
}

// MustLoad ends the process, so it runs in a child whose exit status and stderr are checked. The
// ".*" in the pattern stands for the path, which differs from run to run.
TEST(MustLoadDeathTest, PrintsTheErrorAndExitsWithStatus1) {
  // In this style the child starts the test binary anew and runs this test from its beginning,
  // instead of going on from a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  auto path = dir.Write("config.yml", "App: {}\n").string();
  EXPECT_EXIT(MustLoad(path), ::testing::ExitedWithCode(1),
              "load本地配置错误:.*unknown configuration format \"yml\"");
}

// MustLoad keeps its record for the whole process. Calling it in a child keeps that record out of
// the other tests in this binary.
TEST(MustLoadDeathTest, LoadsOnceAndIgnoresLaterCalls) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  auto good = dir.Write("config.yaml",
                        "App: {RunMode: debug, ServerName: once, Server: {HTTP: {Port: 1}, GRPC: "
                        "{Port: 2}}}\n")
                  .string();
  auto bad = dir.Write("config.yml", "App: {}\n").string();
  // The second path alone would make MustLoad exit with 1, as the test above shows, so reaching
  // std::exit proves that the later call was ignored. Status 2 is used for a wrong record, to keep
  // it apart from a failed load.
  EXPECT_EXIT(
      {
        MustLoad(good);
        MustLoad(bad);  // does nothing, so it does not exit
        bool ok = C().App.ServerName == "once" && C().Service.Timeout == 60 && IsDebugMode();
        std::exit(ok ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zolvex::config
