#include "config/record_codec.h"

#include "config/reflect.h"

namespace zolvex::config {
namespace reflect {

// One table per struct of the record: the key of each field is its member's name.

template <>
struct Schema<MySQLConfig> {
  using T = MySQLConfig;
  static constexpr Field<T> kFields[] = {
      F<&T::Host>("Host"),     F<&T::Port>("Port"),
      F<&T::User>("User"),     F<&T::Password>("Password").Secret(),
      F<&T::DBName>("DBName"), F<&T::Parameters>("Parameters"),
  };
};

template <>
struct Schema<PostgresConfig> {
  using T = PostgresConfig;
  static constexpr Field<T> kFields[] = {
      F<&T::Host>("Host"),     F<&T::Port>("Port"),
      F<&T::User>("User"),     F<&T::Password>("Password").Secret(),
      F<&T::DBName>("DBName"), F<&T::SSLMode>("SSLMode"),
  };
};

template <>
struct Schema<Sqlite3Config> {
  using T = Sqlite3Config;
  static constexpr Field<T> kFields[] = {
      F<&T::Path>("Path"),
      F<&T::JournalMode>("JournalMode"),
      F<&T::Synchronous>("Synchronous"),
      F<&T::ProjectPools>("ProjectPools"),
      F<&T::ProjectIdle>("ProjectIdle"),
  };
};

template <>
struct Schema<DBConfig> {
  using T = DBConfig;
  static constexpr Field<T> kFields[] = {
      F<&T::Debug>("Debug"),
      F<&T::LogLevel>("LogLevel"),
      F<&T::DBType>("DBType"),
      F<&T::MaxLifetime>("MaxLifetime"),
      F<&T::MaxOpenConns>("MaxOpenConns"),
      F<&T::MaxIdleConns>("MaxIdleConns"),
      F<&T::MaxLimit>("MaxLimit"),
      F<&T::MySQL>("MySQL"),
      F<&T::Postgres>("Postgres"),
      F<&T::Sqlite3>("Sqlite3"),
  };
};

template <>
struct Schema<EtcdClientConfig> {
  using T = EtcdClientConfig;
  static constexpr Field<T> kFields[] = {
      F<&T::Endpoints>("Endpoints"),
      F<&T::DialTimeout>("DialTimeout"),
      F<&T::Username>("Username"),
      F<&T::Password>("Password").Secret(),
      F<&T::AutoSyncInterval>("AutoSyncInterval"),
  };
};

template <>
struct Schema<SyslogConfig> {
  using T = SyslogConfig;
  static constexpr Field<T> kFields[] = {F<&T::ServiceName>("ServiceName"),
                                         F<&T::ProjectId>("ProjectId")};
};

template <>
struct Schema<LogConfig> {
  using T = LogConfig;
  static constexpr Field<T> kFields[] = {
      F<&T::Level>("Level"),
      F<&T::Format>("Format"),
      F<&T::Output>("Output"),
      F<&T::OutputFile>("OutputFile"),
      F<&T::MaxAge>("MaxAge"),
      F<&T::RotationTime>("RotationTime"),
      F<&T::RotationSize>("RotationSize"),
      F<&T::RotationCount>("RotationCount"),
      F<&T::Syslog>("Syslog"),
      F<&T::Access>("Access"),
  };
};

template <>
struct Schema<JWTAuthConfig> {
  using T = JWTAuthConfig;
  static constexpr Field<T> kFields[] = {
      F<&T::Enable>("Enable"),
      F<&T::SigningMethod>("SigningMethod"),
      F<&T::SigningKey>("SigningKey").Secret(),
      F<&T::Expired>("Expired"),
      F<&T::Store>("Store"),
      F<&T::FilePath>("FilePath"),
      F<&T::RedisDB>("RedisDB"),
      F<&T::RedisPrefix>("RedisPrefix"),
  };
};

template <>
struct Schema<RedisConfig> {
  using T = RedisConfig;
  static constexpr Field<T> kFields[] = {
      F<&T::Type>("Type"),         F<&T::Addrs>("Addrs"),     F<&T::Password>("Password").Secret(),
      F<&T::PoolSize>("PoolSize"), F<&T::Timeout>("Timeout"),
  };
};

template <>
struct Schema<HTTPServerConfig> {
  using T = HTTPServerConfig;
  static constexpr Field<T> kFields[] = {F<&T::Host>("Host"),
                                         F<&T::Port>("Port"),
                                         F<&T::AnyPort>("AnyPort"),
                                         F<&T::Timeout>("Timeout"),
                                         F<&T::BodyLimit>("BodyLimit"),
                                         F<&T::MaxConnections>("MaxConnections"),
                                         F<&T::ReadTimeout>("ReadTimeout")};
};

template <>
struct Schema<GRPCTLSConfig> {
  using T = GRPCTLSConfig;
  static constexpr Field<T> kFields[] = {F<&T::CertFile>("CertFile"), F<&T::KeyFile>("KeyFile"),
                                         F<&T::ClientCAFile>("ClientCAFile")};
};

template <>
struct Schema<GRPCServerConfig> {
  using T = GRPCServerConfig;
  static constexpr Field<T> kFields[] = {
      F<&T::Host>("Host"),       F<&T::Port>("Port"),
      F<&T::AnyPort>("AnyPort"), F<&T::Timeout>("Timeout"),
      F<&T::Limit>("Limit"),     F<&T::UnaryLimit>("UnaryLimit"),
      F<&T::TLS>("TLS"),         F<&T::Reflection>("Reflection")};
};

template <>
struct Schema<AdminServerConfig> {
  using T = AdminServerConfig;
  static constexpr Field<T> kFields[] = {F<&T::Host>("Host"), F<&T::Port>("Port")};
};

template <>
struct Schema<ServerConfig> {
  using T = ServerConfig;
  static constexpr Field<T> kFields[] = {F<&T::Metadata>("Metadata"), F<&T::HTTP>("HTTP"),
                                         F<&T::GRPC>("GRPC"), F<&T::Admin>("Admin")};
};

template <>
struct Schema<EndpointConfig> {
  using T = EndpointConfig;
  static constexpr Field<T> kFields[] = {F<&T::Metadata>("Metadata"), F<&T::Host>("Host")};
};

template <>
struct Schema<RootConfig> {
  using T = RootConfig;
  static constexpr Field<T> kFields[] = {F<&T::UserName>("UserName")};
};

template <>
struct Schema<CORSConfig> {
  using T = CORSConfig;
  static constexpr Field<T> kFields[] = {
      F<&T::Enable>("Enable"),
      F<&T::AllowOrigins>("AllowOrigins"),
      F<&T::AllowMethods>("AllowMethods"),
      F<&T::AllowHeaders>("AllowHeaders"),
      F<&T::AllowCredentials>("AllowCredentials"),
      F<&T::MaxAge>("MaxAge"),
  };
};

template <>
struct Schema<GZIPConfig> {
  using T = GZIPConfig;
  static constexpr Field<T> kFields[] = {F<&T::Enable>("Enable"),
                                         F<&T::ExcludedExtentions>("ExcludedExtentions"),
                                         F<&T::ExcludedPaths>("ExcludedPaths")};
};

template <>
struct Schema<RateLimiterConfig> {
  using T = RateLimiterConfig;
  static constexpr Field<T> kFields[] = {F<&T::Enable>("Enable"), F<&T::Count>("Count"),
                                         F<&T::RedisDB>("RedisDB")};
};

template <>
struct Schema<TraceConfig> {
  using T = TraceConfig;
  static constexpr Field<T> kFields[] = {F<&T::Enable>("Enable")};
};

template <>
struct Schema<MetricsConfig> {
  using T = MetricsConfig;
  static constexpr Field<T> kFields[] = {F<&T::Enable>("Enable")};
};

template <>
struct Schema<APIServiceConfig> {
  using T = APIServiceConfig;
  static constexpr Field<T> kFields[] = {F<&T::Metadata>("Metadata").Json("metadata")};
};

// The platform client's section is shared with the platform's own documents, which name it with
// these JSON keys.
template <>
struct Schema<APIConfig> {
  using T = APIConfig;
  static constexpr Field<T> kFields[] = {
      F<&T::EtcdConfig>("EtcdConfig").Json("etcdConfig"),
      F<&T::Metadata>("Metadata").Json("metadata"),
      F<&T::Services>("Services").Json("services"),
      F<&T::Type>("Type").Json("type"),
      F<&T::ProjectId>("ProjectId").Json("projectId"),
      F<&T::AK>("AK").Json("ak"),
      F<&T::SK>("SK").Json("sk").Secret(),
      F<&T::Timeout>("Timeout").Json("timeout"),
      F<&T::Limit>("Limit").Json("limit"),
      F<&T::Debug>("Debug").Json("debug"),
  };
};

template <>
struct Schema<OperationConfig> {
  using T = OperationConfig;
  static constexpr Field<T> kFields[] = {F<&T::Address>("Address"),
                                         F<&T::PrivateKey>("PrivateKey").Secret()};
};

template <>
struct Schema<AppConfig> {
  using T = AppConfig;
  static constexpr Field<T> kFields[] = {
      F<&T::ServerName>("ServerName"),
      F<&T::RunMode>("RunMode"),
      F<&T::Version>("Version"),
      F<&T::EtcdConfig>("EtcdConfig"),
      F<&T::Etcd>("Etcd"),
      F<&T::PrintConfig>("PrintConfig"),
      F<&T::Swagger>("Swagger"),
      F<&T::Profiling>("Profiling"),
      F<&T::Log>("Log"),
      F<&T::DB>("DB"),
      F<&T::JWTAuth>("JWTAuth"),
      F<&T::Redis>("Redis"),
      F<&T::Server>("Server"),
      F<&T::Endpoints>("Endpoints"),
      F<&T::LocaleDir>("LocaleDir"),
      F<&T::Root>("Root"),
      F<&T::CORS>("CORS"),
      F<&T::GZIP>("GZIP"),
      F<&T::RateLimiter>("RateLimiter"),
      F<&T::Trace>("Trace"),
      F<&T::Metrics>("Metrics"),
      F<&T::API>("API"),
      F<&T::Operation>("Operation"),
  };
};

template <>
struct Schema<ServiceConfig> {
  using T = ServiceConfig;
  static constexpr Field<T> kFields[] = {
      F<&T::Timeout>("Timeout"),
      F<&T::CloseLogWithService>("CloseLogWithService"),
      F<&T::CloseDriverInstruct>("CloseDriverInstruct"),
      F<&T::DriverWaitLimit>("DriverWaitLimit"),
      F<&T::DriverQueueLength>("DriverQueueLength"),
      F<&T::DriverQueueSize>("DriverQueueSize"),
      F<&T::DriverWriteTimeout>("DriverWriteTimeout"),
      F<&T::ScriptThreads>("ScriptThreads"),
      F<&T::ScriptTimeLimit>("ScriptTimeLimit"),
      F<&T::ScriptMemoryLimit>("ScriptMemoryLimit"),
      F<&T::EventFlowLimit>("EventFlowLimit"),
      F<&T::BatchRunParallel>("BatchRunParallel"),
      F<&T::BatchRunLimit>("BatchRunLimit"),
      F<&T::IOThreads>("IOThreads"),
      F<&T::BlockingThreads>("BlockingThreads"),
      F<&T::RecordTimeout>("RecordTimeout"),
      F<&T::RecordBacklog>("RecordBacklog"),
      F<&T::RecordSpool>("RecordSpool"),
      F<&T::BatchRunDevices>("BatchRunDevices"),
      F<&T::PlatformReconnectInitial>("PlatformReconnectInitial"),
      F<&T::PlatformReconnectMax>("PlatformReconnectMax"),
  };
};

template <>
struct Schema<Config> {
  using T = Config;
  static constexpr Field<T> kFields[] = {F<&T::App>("App"), F<&T::Service>("Service")};
};

}  // namespace reflect

namespace {

template <class Record>
Result<Record> Decode(const nlohmann::json& tree) {
  Record record;
  try {
    if (auto status = reflect::DecodeValue(tree, record, reflect::Path{}); !status) {
      return Fail(status.error());
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
  return record;
}

}  // namespace

Result<Config> DecodeConfig(const nlohmann::json& tree) { return Decode<Config>(tree); }

Result<APIConfig> DecodeAPIConfig(const nlohmann::json& tree) { return Decode<APIConfig>(tree); }

std::vector<UnknownKey> FindUnknownKeys(const nlohmann::json& tree) {
  std::vector<UnknownKey> out;
  reflect::CollectUnknown<Config>(tree, reflect::Path{}, out);
  return out;
}

nlohmann::ordered_json EncodeMasked(const Config& config) { return reflect::EncodeValue(config); }

}  // namespace zolvex::config
