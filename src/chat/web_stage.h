#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/context.h"
#include "chat/events.h"
#include "core/cancellation.h"
#include "core/result.h"
#include "db/conversations.h"
#include "web_search/search_result.h"

namespace zedevared_uzo::chat {

// The web stage of a reply: whether the question needs the web, the query
// the chat model plans for it, the search, and one retry with a better query
// when the results are empty or off the subject.

// The user's earlier questions (up to three, the message being answered left
// out), each trimmed and cut to 200 characters, one per line.
std::string recent_questions(const std::vector<db::ChatMessage>& history);

// Whether the question is about the chat itself: what was said in it, or a
// summary of it. Such questions are never searched.
bool is_about_the_chat(std::string_view question);

// The words of the questions that results should mention; when some hold
// Latin letters (a product name, say), only those.
std::vector<std::string> search_keywords(std::string_view recent, std::string_view question);

// Whether the results mention any keyword (titles, snippets and addresses).
bool results_mention(const std::vector<web_search::SearchResult>& results, const std::vector<std::string>& keywords);

// The planner's prompts: the first planning, and the retry after empty or
// off-topic results.
std::string planner_prompt(std::string_view recent, std::string_view question);
std::string empty_results_prompt(std::string_view previous, std::string_view recent, std::string_view question);
std::string off_topic_prompt(std::string_view previous, const std::vector<web_search::SearchResult>& results,
                             std::string_view recent, std::string_view question);

// One short completion of the chat model for `prompt` (no system message,
// temperature 0.1, top_p 0.9, 64 tokens): the content it streamed, reasoning
// left out. Sends "loading_model" when a server starts for it.
Result<std::string> complete_once(const ChatContext& ctx, const std::string& model_key, const std::string& prompt,
                                  const CancellationToken& token, const EventSink& events);

struct WebStageOutcome {
  std::vector<web_search::SearchResult> results;
  std::optional<std::string> query;  // present whenever a search ran
  bool cancelled = false;            // the turn ends quietly
};

// Runs the web stage for the question (the last user message of history).
// Never fails: planner and search failures are logged and fall back.
WebStageOutcome run_web_stage(const ChatContext& ctx, const std::string& question,
                              const std::vector<db::ChatMessage>& history, const std::string& model_key,
                              const CancellationToken& token, const EventSink& events);

}  // namespace zedevared_uzo::chat
