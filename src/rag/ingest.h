#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/documents.h"
#include "rag/knowledge_context.h"
#include "rag/knowledge_events.h"

namespace zedevared_uzo::rag {

// The extension after the last "." of the file name, ASCII-lower-cased;
// empty without one, for a leading-dot-only name, for ".." and for a name
// that is not valid text.
std::string file_extension_lower(std::string_view path);
// The MIME type stored for display, chosen from the lower-cased extension.
std::string_view mime_for_extension(std::string_view extension);

struct IngestRequest {
  std::vector<std::string> paths;
  std::optional<std::string> assistant_id;
  std::optional<std::string> conversation_id;
};

// Stores each file as a document with its chunks, sending its `document`
// event as soon as it settles, then runs the embedding pass; gives the
// documents as they stand afterwards. A file that cannot be read or parsed
// becomes a document in "error"; a document deleted while its file is read
// or stored is left out (no event, not in the answer). Only a database
// failure ends the call; a document cut off by one has its stored chunks
// removed and shows the failure.
Result<std::vector<db::DocumentInfo>> add_documents(const KnowledgeContext& ctx, const IngestRequest& request,
                                                    const KnowledgeSink& sink);

}  // namespace zedevared_uzo::rag
