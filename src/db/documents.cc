#include "db/documents.h"

#include <fmt/format.h>

namespace zedevared_uzo::db {

Json to_json(const DocumentInfo& d) {
  Json out = Json::object();
  out["id"] = d.id;
  out["name"] = d.name;
  out["path"] = d.path;
  out["mime"] = d.mime;
  out["sizeBytes"] = d.size_bytes;
  out["assistantId"] = or_null(d.assistant_id);
  out["conversationId"] = or_null(d.conversation_id);
  out["status"] = d.status;
  out["error"] = or_null(d.error);
  out["chunkCount"] = d.chunk_count;
  out["embeddedCount"] = d.embedded_count;
  out["createdAt"] = d.created_at;
  return out;
}

Result<DocumentInfo> map_document_row(const Row& row) {
  DocumentInfo d;
  d.id = RZ_TRY(row.text("id"));
  d.name = RZ_TRY(row.text("name"));
  d.path = RZ_TRY(row.text("path"));
  d.mime = RZ_TRY(row.text("mime"));
  d.size_bytes = RZ_TRY(row.integer("size_bytes"));
  d.assistant_id = RZ_TRY(row.optional_text("assistant_id"));
  d.conversation_id = RZ_TRY(row.optional_text("conversation_id"));
  d.status = RZ_TRY(row.text("status"));
  d.error = RZ_TRY(row.optional_text("error"));
  d.chunk_count = RZ_TRY(row.integer("chunk_count"));
  d.embedded_count = RZ_TRY(row.integer("embedded_count"));
  d.created_at = RZ_TRY(row.integer("created_at"));
  return d;
}

Json serialize_document_list(const std::vector<DocumentInfo>& documents) {
  Json array = Json::array();
  for (const DocumentInfo& d : documents) array.push_back(to_json(d));
  return array;
}

Result<DocScope> doc_scope_from_json(const Json& value) {
  if (!value.is_object()) return fail(invalid_type(value, "adjacently tagged enum DocScope"));
  const auto kind_it = value.find("kind");
  if (kind_it == value.end()) return fail(missing_field("kind"));
  if (!kind_it->is_string()) return fail(invalid_type(*kind_it, "variant identifier"));
  const std::string& kind = kind_it->get_ref<const std::string&>();
  const auto id_it = value.find("id");
  DocScope scope;
  if (kind == "all") {
    if (id_it != value.end() && !id_it->is_null()) return fail(invalid_type(*id_it, "unit variant"));
    return scope;
  }
  if (kind == "assistant") {
    scope.kind = DocScope::Kind::kAssistant;
  } else if (kind == "conversation") {
    scope.kind = DocScope::Kind::kConversation;
  } else {
    return fail(
        AppError::json(fmt::format("unknown variant `{}`, expected one of `all`, `assistant`, `conversation`", kind)));
  }
  if (id_it == value.end()) return fail(missing_field("id"));
  scope.id = RZ_TRY(FieldReader::as_string(*id_it));
  return scope;
}

Result<std::vector<DocumentInfo>> list_documents(Connection& connection, const DocScope& scope) {
  std::string_view suffix = " ORDER BY d.created_at DESC";
  if (scope.kind == DocScope::Kind::kAssistant) {
    suffix = " WHERE d.assistant_id = ?1 ORDER BY d.created_at DESC";
  } else if (scope.kind == DocScope::Kind::kConversation) {
    suffix = " WHERE d.conversation_id = ?1 ORDER BY d.created_at DESC";
  }
  Statement query = RZ_TRY(connection.prepare_cached(std::string(kDocumentSelect) + std::string(suffix)));
  if (scope.kind != DocScope::Kind::kAll) RZ_CHECK(query.bind_text(1, scope.id));
  return map_rows(query, map_document_row);
}

Status delete_document(Connection& connection, std::string_view id) {
  Statement stmt = RZ_TRY(connection.prepare_cached("DELETE FROM documents WHERE id = ?1"));
  RZ_CHECK(stmt.bind_text(1, id));
  return stmt.run();
}


Result<std::vector<DocumentInfo>> list_documents(DatabaseSlot& slot, const DocScope& scope) {
  return with_database(slot, [&](Connection& c) { return list_documents(c, scope); });
}

Status delete_document(DatabaseSlot& slot, std::string_view id) {
  return with_database(slot, [&](Connection& c) { return delete_document(c, id); });
}

}  // namespace zedevared_uzo::db
