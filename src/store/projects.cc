/*
 * Finds which projects have a given table and whether a project exists. In SQLite a project is a
 * database file beside the configured one, so the directory is scanned and each project's database
 * is asked; elsewhere a project is a schema, looked up in information_schema with one query. Both
 * calls return early when CtxError reports an error, then hand a lambda with the database work to
 * OnPool and await its result.
 */
#include <algorithm>
#include <filesystem>

#include "common/ctx_error.h"
#include "store/client_impl.h"
#include "store/project_file.h"
#include "store/statement.h"

namespace zolvex::store {
namespace {

// The project a file beside `base` belongs to ("driver.p1.db" -> "p1"), or "" for any other file
// (SQLite's side files, the base itself, unrelated names).
std::string ProjectOfFile(const std::filesystem::path& base, const std::filesystem::path& file) {
  const std::string prefix = base.stem().string() + ".";
  const std::string suffix = base.extension().string();
  const std::string name = file.filename().string();
  // With base "driver.db" a name needs more than 7 + 3 characters, so the base itself (9) is
  // refused, prefix and suffix cannot overlap, and the length given to substr stays above zero.
  if (name.size() <= prefix.size() + suffix.size()) return {};
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return {};
  std::string project = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // "driver.default.db" does not count as a project's file, since "default" maps to the base.
  return ValidProjectId(project) && project != kDefaultProject ? project : std::string();
}

}  // namespace

Client::Task<std::vector<std::string>> Client::ProjectsWithTable(Ctx ctx, std::string table) {
  if (auto done = CtxError(ctx)) co_return Fail(std::move(*done));
  Impl& impl = *impl_;
  // The captured references point into the coroutine frame, which stays alive while the lambda
  // runs because the coroutine awaits it.
  auto list = [&impl, &ctx, &table]() -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    if (impl.kind != DBKind::kSqlite) {
      Fragment query;
      query.Add("SELECT table_schema FROM information_schema.tables WHERE table_name = ")
          .Bind(table);
      auto names = impl.Attempt(ctx, [&](Impl::Conn& c) { return Impl::Names(c, query); });
      if (!names) return Fail(DbError(names.error()));
      out = std::move(*names);
    } else {
      auto has = [&ctx, &table](Impl& db, const std::string& project) -> Result<bool> {
        auto exists = db.Attempt(ctx, [&](Impl::Conn& c) {
          return !Impl::Names(c, db.dialect.TableExists(project, table)).empty();
        });
        if (!exists) return Fail(DbError(exists.error()));
        return *exists;
      };
      auto in_default = has(impl, std::string(kDefaultProject));
      if (!in_default) return Fail(in_default.error());
      if (*in_default) out.emplace_back(kDefaultProject);
      const std::filesystem::path base = impl.projects->base;
      std::error_code ec;
      // A bare "driver.db" has an empty parent path, which cannot be listed.
      std::filesystem::path dir = base.has_parent_path() ? base.parent_path() : ".";
      // The error_code overloads report a listing failure without throwing; it ends the loop and
      // is returned after it.
      for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
           it.increment(ec)) {
        std::string project = ProjectOfFile(base, it->path());
        if (project.empty()) continue;
        auto db = impl.DatabaseOf(project, false);
        if (!db) return Fail(DbError(db.error()));
        if (!*db) continue;
        auto in_project = has(**db, project);
        if (!in_project) return Fail(in_project.error());
        if (*in_project) out.push_back(std::move(project));
      }
      if (ec) return Fail(DbError(Errorf("list {}: {}", dir.string(), ec.message())));
    }
    // Directory order is unspecified and unique removes only adjacent duplicates, so the sort
    // comes first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  co_return co_await impl.OnPool(std::move(list));
}

Client::Task<bool> Client::ProjectExists(Ctx ctx, std::string project) {
  if (auto done = CtxError(ctx)) co_return Fail(std::move(*done));
  Impl& impl = *impl_;
  auto find = [&impl, &ctx, &project]() -> Result<bool> {
    if (impl.kind == DBKind::kSqlite) {
      // The default project counts as existing without a look at its file.
      if (project == kDefaultProject) return true;
      auto db = impl.DatabaseOf(project, false);
      if (!db) return Fail(DbError(db.error()));
      return *db != nullptr;
    }
    Fragment query;
    query.Add("SELECT schema_name FROM information_schema.schemata WHERE schema_name = ")
        .Bind(project);
    auto names = impl.Attempt(ctx, [&](Impl::Conn& c) { return Impl::Names(c, query); });
    if (!names) return Fail(DbError(names.error()));
    return !names->empty();
  };
  co_return co_await impl.OnPool(std::move(find));
}

}  // namespace zolvex::store
