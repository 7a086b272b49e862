#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/task_registry.h"
#include "db/database.h"
#include "platform/http_client.h"
#include "profile/profile.h"

namespace zedevared_uzo::state {

namespace fs = std::filesystem;

// A tool the assistants could call; none exist, so the registry stays empty.
struct Tool {
  std::string name;
  std::string description;
  Json parameters;  // describes the tool's parameters
};
using ToolRegistry = std::map<std::string, std::shared_ptr<Tool>>;

// The one object through which commands and background tasks reach the
// profile, the database, the HTTP client and the registries of running work.
// Built once by the setup hook and never replaced; members synchronise
// themselves (the database slot, the registries), the rest never changes.
struct AppState {
  AppState(db::Connection connection, const profile::ProfilePaths& paths,
           std::shared_ptr<platform::HttpClient> http_client, bool encrypted)
      : db(std::move(connection)),
        profile_id(paths.name),
        data_dir(paths.data),
        database_path(paths.database),
        models_dir(paths.models),
        models_read_dir(paths.models_read),
        logs_dir(paths.logs),
        caches_dir(paths.caches),
        documents_dir(paths.documents),
        config_dir(paths.config),
        catalog_path(paths.catalog),
        http(std::move(http_client)),
        database_encrypted(encrypted) {}

  db::DatabaseSlot db;
  std::string profile_id;
  fs::path data_dir;
  fs::path database_path;
  fs::path models_dir;
  std::optional<fs::path> models_read_dir;
  fs::path logs_dir;
  fs::path caches_dir;
  fs::path documents_dir;
  fs::path config_dir;
  fs::path catalog_path;
  std::shared_ptr<platform::HttpClient> http;
  ToolRegistry tools;
  TaskRegistry generations;  // running replies, by conversation id
  TaskRegistry downloads;    // running downloads, by model key
  bool database_encrypted;
};

}  // namespace zedevared_uzo::state
