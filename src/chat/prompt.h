#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "db/conversations.h"
#include "providers/provider.h"
#include "rag/passage.h"
#include "rag/source_blocks.h"
#include "web_search/search_result.h"

namespace zedevared_uzo::chat {

// Half the character count, rounded up.
uint64_t estimate_tokens(std::string_view text);
// Today's UTC date as YYYY-MM-DD.
std::string today_date();

// The fixed rule that opens every system text.
extern const std::string_view kQuestionRule;
// The context of a provider-qualified key (one with ':').
inline constexpr uint32_t kQualifiedKeyContext = 32768;

// The sources of a reply and their citations: same length, same order,
// numbered from 1.
struct GatheredSources {
  std::vector<rag::PromptSource> sources;
  std::vector<db::Citation> citations;
};

// One source and one citation per passage, then per web result.
GatheredSources gather_sources(const std::vector<rag::RetrievedPassage>& passages,
                               const std::vector<web_search::SearchResult>& web_results);

// Stand-ins for the kinds of sources a reply may gather (a document
// passage, a web result), so that the rules they bring into the system text
// are counted before any is found.
GatheredSources source_kinds(bool documents, bool web);

// The characters of a text by kind: ASCII (Latin letters, digits, most
// punctuation) and any other (Arabic letters among them). A tokenizer
// spends on the two very differently: English packs several characters
// into a token, Arabic often one.
struct CharMakeUp {
  uint64_t ascii = 0;
  uint64_t other = 0;
};
CharMakeUp char_make_up(std::string_view text);

// A prompt the engine refused as larger than its context: the engine's
// count, and what the prompt was made of.
struct RefusedPrompt {
  uint64_t tokens = 0;  // the engine's count
  uint64_t bytes = 0;   // prompt_bytes of its messages
  CharMakeUp make_up;   // the characters of its messages
  uint64_t messages = 0;
};
RefusedPrompt refused_prompt(uint64_t tokens, const std::vector<providers::PromptMessage>& messages);

// What the engine counted of a prompt it refused as larger than its
// context, beside the bytes of the same messages: a second assembly counts
// every text by its bytes at the engine's tokens a byte, keeps only the
// smallest answer's room free, and budgets the context the engine holds.
struct EngineCount {
  uint64_t prompt_tokens = 0;  // the engine's count of the refused prompt
  uint64_t prompt_bytes = 0;   // prompt_bytes of the same messages
  uint32_t context = 0;        // the engine's context
  // After a second refusal, the two refused prompts, first and second. Of
  // different make-up, they tell the tokens of an ASCII character and of any
  // other apart, and each text is counted by its own share of the two;
  // otherwise by the higher of their tokens a byte. Either way the chat
  // template's tokens around each message are counted apart (a few a
  // message), and with an eighth more, as the third request of a turn is
  // its last.
  std::optional<std::pair<RefusedPrompt, RefusedPrompt>> refusals;
};

struct PromptInput {
  std::vector<db::ChatMessage> history;  // oldest first, the question included
  std::string system_prompt;
  int64_t max_tokens = 1024;
  std::string model_key;
  uint32_t launch_context = 0;  // unused for a key with ':'
  GatheredSources gathered;
  std::optional<EngineCount> engine_count;  // set for the assembly after a refusal
};

struct AssembledPrompt {
  std::vector<providers::PromptMessage> messages;
  std::vector<rag::PromptSource> sources;  // admitted, numbered from 1
  std::vector<db::Citation> citations;     // of the admitted sources, same numbers
};

// The bytes of every message's content.
uint64_t prompt_bytes(const std::vector<providers::PromptMessage>& messages);

// The system text (with the source rules once sources were gathered), the
// sources that fit the context budget, the history pairs that fit what is
// left (newest first, up to the first that does not fit) and the question,
// wrapped with the admitted sources, as the final user message.
AssembledPrompt assemble_prompt(const PromptInput& input);

// The longest question, in characters, that fits the context of `input`
// beside the system text (with the rules its gathered sources bring), the
// smallest answer (64 tokens) and the reserve; 0 when even those do not fit.
uint64_t question_room(const PromptInput& input);
// Refuses with message_too_long, giving the question's length and the room,
// a question (the history's last message when it is the user's) longer than
// question_room. Nothing is refused while the context is unknown (0 for a
// local key).
Status check_question_fits(const PromptInput& input);

}  // namespace zedevared_uzo::chat
