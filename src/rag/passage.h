#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zedevared_uzo::rag {

// One chunk found by retrieval, as returned to the reply.
struct RetrievedPassage {
  int64_t chunk_id = 0;  // the chunk's row id, also its full-text rowid
  std::string document_id;
  std::string document_name;
  std::optional<int64_t> page;
  std::string content;
};

}  // namespace zedevared_uzo::rag
