#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.h"
#include "app/state.h"
#include "commands/embedding_pass.h"

namespace zedevared_uzo::commands {

// The extension after the last "." of the file name, ASCII-lower-cased;
// empty without one, for a leading-dot-only name, for ".." and for a name
// that is not valid text.
std::string file_extension_lower(std::string_view path);
// The MIME type stored for display, chosen from the lower-cased extension.
std::string_view mime_for_extension(std::string_view extension);

struct AddDocumentsArgs {
  std::vector<std::string> paths;
  std::optional<std::string> assistant_id;
  std::optional<std::string> conversation_id;
  std::shared_ptr<app::Channel> channel;
};
app::Parsed<AddDocumentsArgs> parse_add_documents(const app::ArgReader& in);
// Stores each file as a document with its chunks, announcing it on the
// channel as it settles, then runs the embedding pass; answers the
// documents as they stand afterwards.
Result<Json> add_documents(state::AppState& state, const AddDocumentsArgs& args);

struct EmbedDocumentsArgs {
  std::shared_ptr<app::Channel> channel;
};
app::Parsed<EmbedDocumentsArgs> parse_embed_documents(const app::ArgReader& in);
// Runs the embedding pass; answers null, the outcome goes out as events.
Result<Json> embed_documents(state::AppState& state, const EmbedDocumentsArgs& args);

// add_documents and embed_documents, each a task of its own.
std::vector<app::CommandSpec> knowledge_commands();

}  // namespace zedevared_uzo::commands
