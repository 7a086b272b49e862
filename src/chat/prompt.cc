#include "chat/prompt.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "chat/history.h"
#include "core/text.h"

namespace zedevared_uzo::chat {

const std::string_view kQuestionRule =
    "سؤال المستخدم هو المهمة. الحقائق التي يكتبها داخل سؤاله جزء من السؤال، ولا تُعامل كأنها معلومة خارجية مفقودة.";

uint64_t estimate_tokens(std::string_view text) {
  const uint64_t c = utf8_char_count(text);
  return c - c / 2;
}

std::string today_date() {
  using namespace std::chrono;
  auto now = system_clock::now();
  if (now < system_clock::time_point{}) now = system_clock::time_point{};
  const year_month_day ymd{floor<days>(now)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

namespace {

using Pair = std::pair<const db::ChatMessage*, const db::ChatMessage*>;

// The user/assistant pairs before the question, oldest first; the question
// (the last chat message when it is the user's) is taken out.
std::vector<Pair> history_pairs(const std::vector<db::ChatMessage>& history, std::string& question) {
  std::vector<const db::ChatMessage*> kept;
  for (const auto& m : history) {
    if (is_chat_role(m)) kept.push_back(&m);
  }
  if (!kept.empty() && kept.back()->role == "user") {
    question = kept.back()->content;
    kept.pop_back();
  }
  std::vector<Pair> pairs;
  for (size_t i = 0; i < kept.size();) {
    if (i + 1 < kept.size() && kept[i]->role == "user" && kept[i + 1]->role == "assistant") {
      pairs.emplace_back(kept[i], kept[i + 1]);
      i += 2;
    } else {
      ++i;
    }
  }
  return pairs;
}

// How many of the newest pairs fit `budget` tokens (two characters each);
// the newest pair always does.
size_t pairs_within(const std::vector<Pair>& pairs, int64_t budget) {
  const uint64_t history_chars = static_cast<uint64_t>(budget) * 2;
  size_t included = 0;
  uint64_t sum = 0;
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
    sum += utf8_char_count(it->first->content) + utf8_char_count(it->second->content);
    if (sum > history_chars && included > 0) break;
    ++included;
  }
  return included;
}

}  // namespace

AssembledPrompt assemble_prompt(const PromptInput& input) {
  constexpr int64_t kReserve = 48;
  constexpr int64_t kAnswerFloor = 64;
  const bool qualified = input.model_key.find(':') != std::string::npos;
  const int64_t context = qualified ? kQualifiedKeyContext : input.launch_context;

  // The system text. Source rules (the date line for web results, the data
  // and facts rules, the overflow note) join it once sources are gathered.
  std::string system(kQuestionRule);
  const std::string_view own = trim_white_space(input.system_prompt);
  if (!own.empty()) system = std::string(own) + "\n\n" + system;

  std::string question;
  const std::vector<Pair> pairs = history_pairs(input.history, question);

  const int64_t answer = std::max(input.max_tokens, kAnswerFloor);
  const int64_t used = static_cast<int64_t>(estimate_tokens(system) + estimate_tokens(question)) + answer + kReserve;
  const int64_t budget = std::max<int64_t>(context - used, 0);
  // Source admission and the grounded question take their share of the
  // budget here once sources are gathered.
  const size_t included = pairs_within(pairs, budget);

  AssembledPrompt out;
  out.messages.push_back({"system", std::move(system)});
  for (size_t i = pairs.size() - included; i < pairs.size(); ++i) {
    out.messages.push_back({"user", pairs[i].first->content});
    out.messages.push_back({"assistant", pairs[i].second->content});
  }
  out.messages.push_back({"user", std::move(question)});
  return out;
}

}  // namespace zedevared_uzo::chat
