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
  std::string Path;  // the database of project "default"; other projects' files lie beside it
  std::string JournalMode = "WAL";   // DELETE, TRUNCATE, PERSIST or WAL
  std::string Synchronous = "FULL";  // OFF, NORMAL, FULL or EXTRA
  int ProjectPools = 0;              // most project databases kept open at once (0: 32)
  int ProjectIdle = 0;               // seconds an unused project database stays open (0: 300)
};

struct DBConfig {
  bool Debug = false;    // log every SQL statement
  int LogLevel = 0;      // level of the SQL logger; 0 means 3
  std::string DBType;    // "mysql", "postgres" or "sqlite3"
  int MaxLifetime = 0;   // seconds a pooled connection lives at most (0: unlimited)
  int MaxOpenConns = 0;  // most open connections (0: a default chosen by the store)
  int MaxIdleConns = 0;  // most idle connections
  int MaxLimit = 0;      // largest "limit" of a listing; larger ones are cut to it (0: 10,000)
  MySQLConfig MySQL;
  PostgresConfig Postgres;
  Sqlite3Config Sqlite3;
};

}  // namespace zolvex::config
