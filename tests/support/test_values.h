#pragma once

#include <array>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/result.h"
#include "db/database_key.h"
#include "platform/http_client.h"

namespace zedevared_uzo::testing {

// A database key of 32 equal bytes: distinct fills give distinct keys.
inline db::DatabaseKey key_of(unsigned char fill) {
  std::array<unsigned char, db::DatabaseKey::kSize> bytes;
  bytes.fill(fill);
  return db::DatabaseKey(bytes);
}

// "" for success, else the error as the log would show it.
inline std::string message(const Status& status) { return status ? "" : to_string(status.error()); }

// An HTTP client as the application builds one.
inline std::shared_ptr<platform::HttpClient> http_client() {
  auto client = platform::HttpClient::build({.user_agent = "RizuzAvov-test"});
  if (!client) throw std::runtime_error("the test HTTP client could not be built: " + to_string(client.error()));
  return *client;
}

}  // namespace zedevared_uzo::testing
