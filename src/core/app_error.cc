/*
 * Builds AppError values from their parts and turns them into a code, a display text or a JSON
 * record. The code and the text each come from a visit over the variant the error holds, and
 * serialize_app_error joins the two. The counts, sizes and engine reply kept beside the variant do
 * not reach the record.
 */
#include "core/app_error.h"

#include <cstring>

namespace zedevared_uzo {

namespace {
// Joins several lambdas into one callable, so that overload resolution picks the branch for the
// alternative that std::visit passes.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
}  // namespace

AppError AppError::io(std::string_view context, int error_number) {
  std::string text(context);
  if (!text.empty()) text += ": ";
  // Copied at once, since strerror may reuse its buffer on a later call.
  text += std::strerror(error_number);
  return Io{error_number, std::move(text)};
}

bool AppError::is_coded(std::string_view code) const {
  const Coded* c = as<Coded>();
  // Compares the characters, not the pointers.
  return c != nullptr && code == c->code;
}

AppError coded_error(const char* code, std::string_view message) { return AppError::Coded{code, std::string(message)}; }

AppError message_error(std::string_view message) { return AppError::Msg{std::string(message)}; }

std::string_view error_kind_name(const AppError& error) {
  // The last, generic lambda takes JsonError, Shell and Msg. A new variant would land there
  // unnoticed, while to_string, having no such branch, would stop compiling.
  return std::visit(Overloaded{
                        [](const AppError::Db&) -> std::string_view { return "db"; },
                        [](const AppError::Http&) -> std::string_view { return "http"; },
                        [](const AppError::Io&) -> std::string_view { return "io"; },
                        [](const AppError::Coded& c) -> std::string_view { return c.code; },
                        [](const auto&) -> std::string_view { return "error"; },
                    },
                    error.value());
}

std::string to_string(const AppError& error) {
  return std::visit(Overloaded{
                        [](const AppError::Db& e) { return "database: " + e.message; },
                        [](const AppError::Http& e) { return "http: " + e.message; },
                        [](const AppError::Io& e) { return "io: " + e.message; },
                        [](const AppError::JsonError& e) { return "json: " + e.message; },
                        [](const AppError::Shell& e) { return "shell: " + e.message; },
                        [](const AppError::Coded& e) { return std::string(e.code) + ": " + e.message; },
                        [](const AppError::Msg& e) { return e.message; },
                    },
                    error.value());
}

Json serialize_app_error(const AppError& error) {
  Json record = Json::object();
  record["code"] = std::string(error_kind_name(error));
  record["message"] = to_string(error);
  return record;
}

}  // namespace zedevared_uzo
