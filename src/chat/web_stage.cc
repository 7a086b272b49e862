/*
 * Decides whether a chat question needs a web search, has the chat model write the query, runs the
 * search and tries once more when the results miss the subject. run_web_stage drives it:
 * is_about_the_chat can end the stage before any model call, then plan_query, the search,
 * needs_retry and retry_search follow in that order. Planner calls go through complete_once, and a
 * failed call or search is logged and replaced by a fallback, so the token has to be checked
 * separately after each blocking step to tell a stopped turn from a failed one.
 */
#include "chat/web_stage.h"

#include <algorithm>
#include <mutex>

#include "chat/history.h"
#include "core/log.h"
#include "core/text.h"
#include "providers/provider.h"
#include "web_search/query_text.h"
#include "web_search/web_search.h"

namespace zedevared_uzo::chat {

namespace {

using web_search::SearchResult;

auto web_logger() { return log::get("zedevared_uzo::commands::chat"); }

// Counts picked user messages, blank ones included, so fewer lines than this may reach the
// planner.
constexpr size_t kRecentQuestions = 3;
// Applies to each question, not to the whole. Three cut questions come to at most 3 * 201 + 2 =
// 605 characters, counting the ellipses and line breaks.
constexpr size_t kRecentChars = 200;
constexpr size_t kListedResults = 5;

// Phrases, in normalised spelling, that point back at what was said.
constexpr std::string_view kChatReferences[] = {
    "ردك",       "جوابك",      "رسالتك",  "كلامك",    "ما قلته",  "ما قلت",    "ما قلنا", "ما سبق",
    "اللي قلته", "اللي قلناه", "وش قلنا", "ايش قلنا", "you said", "your last", "we said", "what did we",
};
// Names of the chat itself; "conversation" and "chat" count as whole words.
constexpr std::string_view kChatNames[] = {
    "المحادثه", "الدردشه", "الشات", "this conversation", "this chat", "our chat", "our conversation",
};
constexpr std::string_view kChatNameWords[] = {"conversation", "chat"};
// Matched as substrings, and not enough alone: "summary of the report" has to reach the search, so
// is_about_the_chat also wants a name of the chat.
constexpr std::string_view kSummaryWords[] = {"ملخص", "لخص", "اختصر", "اختصار", "summarize", "summary", "recap"};

// The skip word asked for here is what plan_query tests for with reply_means_skip, so the two must
// agree. The text ends with the heading of the earlier questions because planner_prompt appends
// them directly. The test checks the exact byte length, so an edit here changes the number there.
constexpr std::string_view kPlannerLead =
    "إذا كان السؤال عن هذه المحادثة أو عن ردك السابق، أو يطلب تلخيصاً أو إعادة صياغة أو ترجمة لما قيل هنا، اكتب فقط: "
    "تخطى\nوإلا حوّل السؤال الأخير إلى استعلام بحث واحد لمحرك بحث.\nاستبدل الضمائر (مثل: مقارنته، هذا، it) باسم "
    "المنتج أو الموضوع من المحادثة.\nاكتب الاستعلام فقط في سطر واحد، بلغة السؤال، بلا شرح وبدون علامات "
    "اقتباس.\nاكتب أسماء المنتجات كما تُبحث عادة، مثل ChatGPT وClaude، ولا تترجمها.\nمثال: «اعطني ملخص لهذه "
    "المحادثة» الجواب: تخطى\nمثال: إذا سأل المستخدم عن ChatGPT ثم «هل يمكنك مقارنته مع آخر إصدارات الشركات "
    "المنافسة» فالاستعلام: أحدث إصدارات ChatGPT مقارنة بالمنافسين\n\nأسئلة المستخدم السابقة:\n";
// Ends just before the previous query, which empty_results_prompt appends with no separator of its
// own.
constexpr std::string_view kEmptyResultsLead =
    "البحث لم يُرجع نتائج. اكتب استعلام بحث واحد أقصر يذكر الاسم الصريح للموضوع.\nاكتب أسماء المنتجات كما تُبحث "
    "عادة، مثل ChatGPT وClaude، ولا تترجمها. سطر واحد فقط بلا شرح.\nالاستعلام السابق: ";
constexpr std::string_view kOffTopicLead =
    "نتائج البحث لا تذكر الموضوع. اكتب استعلام بحث واحد يذكر الاسم الصريح للمنتج أو الشركة من أسئلة "
    "المستخدم.\nاكتب أسماء المنتجات كما تُبحث عادة، مثل ChatGPT وClaude، ولا تترجمها.\nلا تكرر الاستعلام "
    "السابق. سطر واحد فقط بلا شرح.\nالاستعلام السابق: ";

// Splits on the space character alone, so the input should be normalised first. Runs of spaces
// give no empty words, and the last word ends at the text's end because npos is cut down to
// size().
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) out.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

template <size_t N>
bool contains_any(std::string_view text, const std::string_view (&entries)[N]) {
  return std::any_of(std::begin(entries), std::end(entries),
                     [&](std::string_view e) { return text.find(e) != std::string_view::npos; });
}

// Looks for a single letter, so a mixed word such as "gpt4" counts as Latin while a bare number
// does not.
bool has_ascii_letter(std::string_view word) {
  return std::any_of(word.begin(), word.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// The turn was stopped: the stage ends and the turn with it.
WebStageOutcome cancelled_outcome() { return {{}, std::nullopt, true}; }

// The query for the first search: the question itself for a first question,
// else the planner's; none when the planner declines.
std::optional<std::string> plan_query(const ChatContext& ctx, const std::string& question,
                                      const std::vector<db::ChatMessage>& history, const std::string& model_key,
                                      const CancellationToken& token, const EventSink& events) {
  const std::string recent = recent_questions(history);
  // With no earlier question there is nothing for a pronoun to point back to, so the model call is
  // saved. The planner therefore cannot decline a first question.
  if (recent.empty()) return question;
  Result<std::string> reply = complete_once(ctx, model_key, planner_prompt(recent, question), token, events);
  // A cancelled completion may also land in this failure branch and yield the question;
  // run_web_stage checks the token before searching with it.
  if (!reply) {
    web_logger()->warn("search query rewrite failed: {}", to_string(reply.error()));
    return question;
  }
  if (web_search::reply_means_skip(*reply)) {
    web_logger()->info("web search skipped");
    return std::nullopt;
  }
  return web_search::extract_search_query(*reply, question);
}

// Asks the planner once more and searches again with a query that differs;
// the query and results change only when that search succeeded.
void retry_search(const ChatContext& ctx, const std::string& question, const std::vector<db::ChatMessage>& history,
                  const std::string& model_key, const CancellationToken& token, const EventSink& events,
                  WebStageOutcome& outcome) {
  const std::string recent = recent_questions(history);
  // Refers into outcome.query, which the caller must have set. It must not be read after the new
  // query is moved in below.
  const std::string& previous = *outcome.query;
  const std::string prompt = outcome.results.empty() ? empty_results_prompt(previous, recent, question)
                                                     : off_topic_prompt(previous, outcome.results, recent, question);
  Result<std::string> reply = complete_once(ctx, model_key, prompt, token, events);
  if (!reply) {
    web_logger()->warn("search query retry failed: {}", to_string(reply.error()));
    return;
  }
  std::string next = web_search::extract_search_query(*reply, previous);
  // Repeating the same query would cost a second search for the same answer, so the first outcome
  // stands.
  if (web_search::same_query(next, previous)) return;
  web_logger()->info("web search retry started");
  auto found = web_search::web_search(next, ctx.web_env, &token);
  if (!found) {
    web_logger()->warn("web search retry failed: {}", to_string(found.error()));
    return;
  }
  outcome.query = std::move(next);
  // When the second search succeeds but finds nothing, the first results stay, while the query
  // already is the new one.
  if (!found->empty()) outcome.results = std::move(*found);
}

bool needs_retry(const std::vector<db::ChatMessage>& history, const std::string& question,
                 const std::vector<SearchResult>& results) {
  if (results.empty()) return true;
  const std::vector<std::string> keywords = search_keywords(recent_questions(history), question);
  // Without keywords there is nothing to judge by, and results_mention would return false, so
  // non-empty results are accepted. "is it ok?" as a first question is such a case.
  return !keywords.empty() && !results_mention(results, keywords);
}

}  // namespace

std::string recent_questions(const std::vector<db::ChatMessage>& history) {
  // Also keeps size() - 1 below from wrapping around on an empty history.
  if (history.size() < 2) return {};
  std::vector<const db::ChatMessage*> picked;
  // The decrement in the condition runs before the body, so the scan starts at the last message
  // but one. With nine messages it starts at index 7 and walks back until three user messages are
  // picked.
  for (size_t i = history.size() - 1; i-- > 0 && picked.size() < kRecentQuestions;) {
    if (history[i].role == "user") picked.push_back(&history[i]);
  }
  std::string out;
  // Picked newest first, so the reverse walk writes them oldest first. A blank message has already
  // taken one of the three places and is merely not written.
  for (auto it = picked.rbegin(); it != picked.rend(); ++it) {
    const std::string_view trimmed = trim_white_space((*it)->content);
    if (trimmed.empty()) continue;
    if (!out.empty()) out += '\n';
    out += truncate_chars(trimmed, kRecentChars);
  }
  return out;
}

bool is_about_the_chat(std::string_view question) {
  const std::string q = web_search::normalize_query_text(question);
  // A phrase pointing back decides alone, with no summary word: "what did we decide about the
  // budget?" is about the chat.
  if (contains_any(q, kChatReferences)) return true;
  if (!contains_any(q, kSummaryWords)) return false;
  if (contains_any(q, kChatNames)) return true;
  // Whole words are compared here because "chat" as a substring would also match "summary of
  // chatgpt news" and suppress a real search.
  const std::vector<std::string> words = words_of(q);
  return std::any_of(words.begin(), words.end(), [](const std::string& w) {
    return std::find(std::begin(kChatNameWords), std::end(kChatNameWords), w) != std::end(kChatNameWords);
  });
}

std::vector<std::string> search_keywords(std::string_view recent, std::string_view question) {
  std::string joined(recent);
  joined += '\n';
  joined += question;
  std::vector<std::string> keywords;
  // words_of returns its own copies, so the words outlive the normalised temporary and can be
  // moved from.
  for (std::string& word : words_of(web_search::normalize_query_text(joined))) {
    if (web_search::is_search_keyword(word)) keywords.push_back(std::move(word));
  }
  // One Latin word drops all the others: a question naming RizuzAvov among Arabic words leaves
  // "rizuzavov" alone, and results that share just the common Arabic words then count as off
  // topic.
  if (std::any_of(keywords.begin(), keywords.end(), has_ascii_letter)) {
    std::erase_if(keywords, [](const std::string& w) { return !has_ascii_letter(w); });
  }
  return keywords;
}

bool results_mention(const std::vector<SearchResult>& results, const std::vector<std::string>& keywords) {
  std::string text;
  for (const SearchResult& r : results) {
    if (!text.empty()) text += ' ';
    text += r.title + ' ' + r.snippet + ' ' + r.url;
  }
  // The results get the same normalisation as the keywords, otherwise letter case and spelling
  // variants would hide a match. The match is by substring, so a name inside an address is found
  // too.
  const std::string normalised = web_search::normalize_query_text(text);
  return std::any_of(keywords.begin(), keywords.end(),
                     [&](const std::string& k) { return normalised.find(k) != std::string::npos; });
}

std::string planner_prompt(std::string_view recent, std::string_view question) {
  std::string out(kPlannerLead);
  out += recent;
  out += "\n\nالسؤال الأخير:\n";
  out += question;
  return out;
}

std::string empty_results_prompt(std::string_view previous, std::string_view recent, std::string_view question) {
  std::string out(kEmptyResultsLead);
  out += previous;
  out += "\nأسئلة المستخدم:\n";
  out += recent;
  out += "\n\nالسؤال:\n";
  out += question;
  return out;
}

std::string off_topic_prompt(std::string_view previous, const std::vector<SearchResult>& results,
                             std::string_view recent, std::string_view question) {
  std::string out(kOffTopicLead);
  out += previous;
  out += "\nالنتائج:\n";
  // Only titles are listed, and at most five: with six results the sixth is left out, with two
  // both are shown.
  for (size_t i = 0; i < std::min(kListedResults, results.size()); ++i) {
    if (i > 0) out += '\n';
    out += "- " + results[i].title;
  }
  out += "\nأسئلة المستخدم:\n";
  out += recent;
  out += "\n\nالسؤال:\n";
  out += question;
  return out;
}

Result<std::string> complete_once(const ChatContext& ctx, const std::string& model_key, const std::string& prompt,
                                  const CancellationToken& token, const EventSink& events) {
  auto [provider, model_name] = RZ_TRY(providers::resolve_provider(ctx.providers, model_key));
  if (provider->prepare(model_name)) send_chat_event(events, status_event(kStageLoadingModel));
  // A single user message with no history: whatever the planner must know has to be in the prompt
  // text.
  const providers::ChatRequest request{model_name, {{"user", prompt}}, 0.1, 0.9, 64};
  std::mutex mutex;
  std::string collected;
  auto collect_content_delta = [&](const providers::StreamDelta& delta) {
    // Reasoning is dropped so that it can't be read as the query or as the skip word.
    if (delta.kind != providers::StreamDelta::Kind::kContent) return;
    std::lock_guard lock(mutex);
    collected += delta.text;
  };
  // A stream error discards the text collected so far; half a query is of no use, and the callers
  // have fallbacks.
  RZ_CHECK(provider->chat_stream(request, collect_content_delta, token));
  std::lock_guard lock(mutex);
  return collected;
}

WebStageOutcome run_web_stage(const ChatContext& ctx, const std::string& question,
                              const std::vector<db::ChatMessage>& history, const std::string& model_key,
                              const CancellationToken& token, const EventSink& events) {
  if (is_about_the_chat(question)) {
    web_logger()->info("web search skipped: question is about the chat");
    return {};
  }
  if (token.is_cancelled()) return cancelled_outcome();
  std::optional<std::string> query = plan_query(ctx, question, history, model_key, token, events);
  // Checked before the query is looked at, since a cancelled planner call can fall back to the
  // question and would otherwise start a search.
  if (token.is_cancelled()) return cancelled_outcome();
  if (!query) return {};

  WebStageOutcome outcome;
  outcome.query = std::move(query);
  send_chat_event(events, status_event(kStageSearchingWeb));
  web_logger()->info("web search started");
  auto found = web_search::web_search(*outcome.query, ctx.web_env, &token);
  // A failed search leaves the results empty, which needs_retry treats like a search that found
  // nothing, so it also gets the one retry.
  if (found) {
    outcome.results = std::move(*found);
  } else {
    web_logger()->warn("web search failed: {}", to_string(found.error()));
  }
  if (token.is_cancelled()) return cancelled_outcome();

  if (needs_retry(history, question, outcome.results)) {
    retry_search(ctx, question, history, model_key, token, events, outcome);
    if (token.is_cancelled()) return cancelled_outcome();
  }
  // Sent after the retry so that the event names the query that was finally kept.
  send_chat_event(events, web_query_event(*outcome.query));
  if (outcome.results.empty()) send_chat_event(events, status_event(kStageWebUnavailable));
  return outcome;
}

}  // namespace zedevared_uzo::chat
