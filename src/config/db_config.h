#pragma once

// Settings of the relational store (App.DB). Field names are the configuration keys.

#include <string>

namespace zolvex::config {

struct MySQLConfig {
  std::string Host;
  int Port = 3306;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string Parameters;
};

struct PostgresConfig {
  std::string Host;
  int Port = 5432;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string SSLMode;
};

struct Sqlite3Config {
  std::string Path;
};

struct DBConfig {
  bool Debug = false;    // log every SQL statement
  int LogLevel = 0;      // level of the SQL logger; 0 means 3
  std::string DBType;    // "mysql", "postgres" or "sqlite3"
  int MaxLifetime = 0;   // seconds a pooled connection lives at most (0: unlimited)
  int MaxOpenConns = 0;  // most open connections (0: a default chosen by the store)
  int MaxIdleConns = 0;  // most idle connections
  MySQLConfig MySQL;
  PostgresConfig Postgres;
  Sqlite3Config Sqlite3;
};

}  // namespace zolvex::config
