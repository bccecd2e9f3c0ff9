#pragma once

// The configuration record of the service and its process-wide copy.
//
// The record is a plain tree of structs whose member names are the configuration keys
// (App.Server.HTTP.Port is `config.App.Server.HTTP.Port`). Keys are matched without regard to case
// when the record is decoded (see loader.h for the sources and docs/configuration.md for every
// key).
//
// MustLoad fills the process-wide record once, on the start-up thread, before any other component
// exists; afterwards C() is read-only and may be read from any thread.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/db_config.h"

namespace zolvex::etcd {
class Client;
struct Options;
}  // namespace zolvex::etcd

namespace zolvex::config {

using TextMap = std::map<std::string, std::string>;

struct EtcdClientConfig {
  std::vector<std::string> Endpoints;  // empty: no etcd source, no etcd client
  int DialTimeout = 0;                 // seconds; 0: the client's default
  std::string Username;
  std::string Password;
  std::chrono::nanoseconds AutoSyncInterval{0};
};

struct SyslogConfig {
  std::string ServiceName;
  std::string ProjectId;
};

struct LogConfig {
  int Level = 0;  // 0-2 error, 3 warning, 4 info (and anything outside 0-5), 5 debug
  std::string Format;
  std::string Output;
  std::string OutputFile;
  int MaxAge = 0;
  int RotationTime = 0;
  int RotationSize = 0;
  int RotationCount = 0;
  SyslogConfig Syslog;
  bool Access = true;  // one info line per HTTP request and unary gRPC call
};

struct JWTAuthConfig {
  bool Enable = false;
  std::string SigningMethod;  // "HS256", "HS384"; anything else HS512
  std::string SigningKey;
  int Expired = 0;  // seconds
  std::string Store;
  std::string FilePath;
  int RedisDB = 0;
  std::string RedisPrefix;
};

struct RedisConfig {
  std::string Type;  // "CLUSTER" for a cluster, otherwise a single node
  std::vector<std::string> Addrs;
  std::string Password;
  int PoolSize = 0;
  // Longest wait for one command's reply (and for a connection); 0 or less: 2 s.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(2);
};

struct HTTPServerConfig {
  std::string Host;
  // Required (1-65535); 0 only with AnyPort, and the system then picks a free port, written in
  // the start-up line.
  int Port = 0;
  bool AnyPort = false;
  int Timeout = 0;  // seconds; 0: no limit
  // Largest request body in bytes (413 beyond); 0 or less: 4 MiB.
  int BodyLimit = 4 * 1024 * 1024;
  // Connections open at once (one more is answered 503); 0 or less: 1024.
  int MaxConnections = 1024;
  // Seconds a request may take to arrive whole, and a kept-alive connection to wait for the next
  // one; 0 or less: 30.
  int ReadTimeout = 30;
};

// TLS on the gRPC listener; off while CertFile is empty. With ClientCAFile every peer must show a
// certificate signed by that CA (driver authentication).
struct GRPCTLSConfig {
  std::string CertFile;      // PEM certificate chain of the server
  std::string KeyFile;       // PEM private key of the server
  std::string ClientCAFile;  // PEM CA certificates that sign client certificates; empty: none asked
};

struct GRPCServerConfig {
  std::string Host;
  int Port = 0;  // as HTTPServerConfig::Port
  bool AnyPort = false;
  int Timeout = 0;     // seconds; 0: no limit
  int Limit = 0;       // MiB; 0: 100 (streams and the transport)
  int UnaryLimit = 4;  // MiB, largest request of a unary call; 0 or less: 4
  GRPCTLSConfig TLS;
  std::string Reflection;  // server reflection: "true" or "false"; empty: on in run mode "debug"
};

// The admin listener: /livez, /readyz and /metrics, without a token.
struct AdminServerConfig {
  std::string Host = "127.0.0.1";
  int Port = 8586;  // 0: a free port chosen by the system
};

struct ServerConfig {
  TextMap Metadata;
  HTTPServerConfig HTTP;
  GRPCServerConfig GRPC;
  AdminServerConfig Admin;
};

struct EndpointConfig {
  TextMap Metadata;
  std::string Host;
};

struct RootConfig {
  std::string UserName;
};

struct CORSConfig {
  bool Enable = false;
  std::vector<std::string> AllowOrigins;
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  bool AllowCredentials = false;
  int MaxAge = 0;  // seconds
};

struct GZIPConfig {
  bool Enable = false;
  std::vector<std::string> ExcludedExtentions;
  std::vector<std::string> ExcludedPaths;
};

struct RateLimiterConfig {
  bool Enable = false;
  int Count = 0;
  int RedisDB = 0;
};

struct TraceConfig {
  bool Enable = false;
};

struct MetricsConfig {
  bool Enable = true;
};

struct APIServiceConfig {
  TextMap Metadata;
};

// The platform client's settings. Printed under the JSON names "etcdConfig", "metadata", ...
struct APIConfig {
  std::string EtcdConfig = "/zolvex/config/pro.json";
  TextMap Metadata;
  std::map<std::string, APIServiceConfig> Services;
  std::string Type;  // "tenant" or "project"
  std::string ProjectId;
  std::string AK;
  std::string SK;
  int Timeout = 120;  // seconds
  int Limit = 100;    // MiB
  bool Debug = false;
};

struct OperationConfig {
  std::string Address;  // empty: the built-in address of the operations service
  // The RSA private key that signs the requests to the operations service: PEM text, or the path
  // of a PEM file (platform::LoadOperationKey).
  std::string PrivateKey;
};

// Settings shared with the platform's other services.
struct AppConfig {
  std::string ServerName;
  std::string RunMode;  // "debug", "release" or "test"; checked by the service host
  std::string Version;
  std::string EtcdConfig;  // etcd key prefix of the configuration documents; empty: none are read
  EtcdClientConfig Etcd;
  bool PrintConfig = false;
  bool Swagger = false;
  bool Profiling = false;  // serve the profiling routes outside debug mode too
  LogConfig Log;
  DBConfig DB;
  JWTAuthConfig JWTAuth;
  RedisConfig Redis;
  ServerConfig Server;
  std::vector<EndpointConfig> Endpoints;
  std::string LocaleDir;
  RootConfig Root;
  CORSConfig CORS;
  GZIPConfig GZIP;
  RateLimiterConfig RateLimiter;
  TraceConfig Trace;
  MetricsConfig Metrics;
  APIConfig API;
  OperationConfig Operation;
};

// Settings of this service alone.
struct ServiceConfig {
  int Timeout = 0;  // seconds of one automatic reload round; 0 becomes 60 after loading
  bool CloseLogWithService = false;
  bool CloseDriverInstruct = false;
  // Longest wait for a driver's answer when the caller set no time limit (reloads started by a
  // driver's start stream, forwarded HTTP requests); 0 or less means 600.
  int DriverWaitLimit = 600;  // seconds
  // Requests waiting to be written on one driver stream: at most this many, and this many MiB; a
  // request beyond either is refused at once (driver busy). 0 or less: the default.
  int DriverQueueLength = 256;
  int DriverQueueSize = 16;  // MiB
  // Seconds one write to a driver stream may take before the stream is ended (a driver that does
  // not read); 0 or less: 30.
  int DriverWriteTimeout = 30;
  // Parameter scripts: threads that run them (each with an engine of its own; 0 or less: 2), and
  // the longest run or preparation in milliseconds (0 or less: no limit).
  int ScriptThreads = 2;
  int ScriptTimeLimit = 5000;  // milliseconds
  // Resident memory one script interpreter's runs may grow the process by, in MiB; over it the
  // run fails and the interpreter is rebuilt. 0 or less: no limit.
  int ScriptMemoryLimit = 256;
  // Event-flow triggers running at once in the background; an event beyond it is stored but
  // starts no flows (logged). 0 or less: 1024.
  int EventFlowLimit = 1024;
  // Batch runs in the background: device runs of one "async" batch at once, and of all batches
  // at once ("sync" ones included). 0 or less: 32 and 256.
  int BatchRunParallel = 32;
  int BatchRunLimit = 256;
  // Threads of the io_context and of the blocking pool. 0 or less: sized from the CPUs the process
  // may use (its affinity mask and cgroup quota): one io thread per CPU, and 4 blocking threads
  // per CPU with at least 16.
  int IOThreads = 0;
  int BlockingThreads = 0;
  // Command records: the longest wait of one write of a command's ending (operation-log entry,
  // the flows' outcome notice) and of the caller for its ending, in seconds (0 or less: 10); the
  // status lines and log entries kept in memory while the store or the platform refuses them (0 or
  // less: 10000); the file that keeps them across a restart (empty: record-spool.jsonl beside the
  // SQLite database, or under ./data for the other databases).
  int RecordTimeout = 10;
  int RecordBacklog = 10000;
  std::string RecordSpool;
  // Devices one batch run may name; a longer list is refused before anything runs. 0 or less:
  // 1000.
  int BatchRunDevices = 1000;
  // Reconnect back-off of the platform channels in milliseconds: first retry, longest wait between
  // retries (a returning platform is used within about the latter). 0 or less: 100 and 1000.
  int PlatformReconnectInitial = 100;
  int PlatformReconnectMax = 1000;
};

struct Config {
  AppConfig App;
  ServiceConfig Service;
};

// Opens the dedicated etcd connection of the etcd source (etcd::Client::Create by default).
using EtcdFactory =
    std::function<Result<std::unique_ptr<etcd::Client>>(const etcd::Options& options)>;
EtcdFactory DefaultEtcdFactory();

// A key of the merged settings that no setting reads (a misspelling, or a key of another
// version), with the known key of its map nearest in spelling.
struct UnknownKey {
  std::string path;     // "App.Server.HTTP.Prot"
  std::string nearest;  // "App.Server.HTTP.Port"; empty when that map reads no keys
};

// Loads a record from the file or directory `path`, the environment and, when the file names etcd
// endpoints and a prefix, the etcd documents under App.EtcdConfig; applies the Service.Timeout
// default. The process-wide record is not touched. The error text names the failing step and its
// cause.
// The keys no setting reads are added to `unknown` when it is given.
Result<Config> Load(std::string_view path, const EtcdFactory& etcd = DefaultEtcdFactory(),
                    std::vector<UnknownKey>* unknown = nullptr);

// Fails, naming the key, when the HTTP or gRPC port is missing, 0 without AnyPort, or outside
// 0-65535: a misspelt or forgotten port must not become a port the system picks.
Status CheckListenPorts(const Config& config);

// Loads the process-wide record from `path` once per process (later calls do nothing) and checks
// its ports (CheckListenPorts). A failure prints its text on standard error and ends the process
// with exit status 1.
void MustLoad(std::string_view path);

// The unknown keys MustLoad met, for the start-up to warn about once the logger is set up.
const std::vector<UnknownKey>& UnknownKeys();

// The warning logged for `key`: "未知的配置项 App.Server.HTTP.Prot, 最接近的已知配置项:
// App.Server.HTTP.Port".
std::string UnknownKeyWarning(const UnknownKey& key);

// The process-wide record; a default record until MustLoad ran.
const Config& C();

// True exactly when App.RunMode is "debug".
bool IsDebugMode();
bool IsDebugMode(const Config& config);

// The record as indented JSON (one space per level) with every secret-bearing value masked; the
// error names what could not be encoded.
Result<std::string> MaskedJSON(const Config& config);

// When App.PrintConfig is true, writes MaskedJSON and a newline to `out` (on failure the line
// "[CONFIG] JSON marshal error: " and the error). The no-argument form prints C() to stdout.
void PrintWithJSON(const Config& config, std::ostream& out);
void PrintWithJSON();

// The mask written in place of secret values.
inline constexpr std::string_view kSecretMask = "******";

}  // namespace zolvex::config
