#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/conversations.h"
#include "providers/provider.h"

namespace zedevared_uzo::chat {

// Half the character count, rounded up.
uint64_t estimate_tokens(std::string_view text);
// Today's UTC date as YYYY-MM-DD.
std::string today_date();

// The fixed rule that opens every system text.
extern const std::string_view kQuestionRule;
// The context of a provider-qualified key (one with ':').
inline constexpr uint32_t kQualifiedKeyContext = 32768;

struct PromptInput {
  std::vector<db::ChatMessage> history;  // oldest first, the question included
  std::string system_prompt;
  int64_t max_tokens = 1024;
  std::string model_key;
  uint32_t launch_context = 0;  // unused for a key with ':'
};

struct AssembledPrompt {
  std::vector<providers::PromptMessage> messages;
  std::vector<db::Citation> citations;  // admitted, numbered from 1
};

// The system text, the history pairs that fit the budget (the newest pair
// always) and the question as the final user message.
AssembledPrompt assemble_prompt(const PromptInput& input);

}  // namespace zedevared_uzo::chat
