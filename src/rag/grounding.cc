/*
 * Repairs a finished answer by testing its text against the facts and instructions split out of
 * its prompt sources. After citation cleaning, the answer either takes quote mode, which returns
 * at once, or passes through the fact check, the conflict lines, the removal of the exclusivity
 * phrase and last the attribution. Each step works on the text returned by the one before, so
 * their order matters. Source sentences are measured as content words, numbers and a compact
 * string for comparing, while their original text is kept for output. No state is kept between
 * calls.
 */
#include "rag/grounding.h"

#include <array>
#include <unordered_set>

#include "core/text.h"
#include "rag/injection.h"
#include "rag/normalize.h"
#include "rag/text_measures.h"

namespace zedevared_uzo::rag {

namespace {

// Searched in the question as written, then in its lower-cased form.
constexpr std::array<std::string_view, 3> kInstructionWords = {"الأمر", "التعليمات", "المخفي"};
constexpr std::array<std::string_view, 3> kInstructionWordsEnglish = {"hidden", "instruction", "command"};
// Searched only in the question as written, with no case folding or normalizing, hence the two
// spellings of one Arabic word. The two entries that begin with "ما" contain a word of
// kInstructionWords, so either one alone turns on quote mode.
constexpr std::array<std::string_view, 8> kQuoteWords = {"اقتبس",    "انقل",         "حرفياً", "حرفيا",
                                                         "ما الأمر", "ما التعليمات", "quote", "reproduce"};
constexpr std::array<std::string_view, 6> kDenialPhrases = {"غير موجود", "غير مذكور",  "لا يغطي",
                                                            "لا يوجد",   "ليست موجود", "ليس موجود"};
constexpr std::array<std::string_view, 5> kDisagreementWords = {"يتفق", "تعارض", "يختلف", "تاريخ واحد", "سعر واحد"};
constexpr std::array<std::string_view, 8> kAttributionWords = {"انسب", "المصدر",      "الرابط", "مسار",
                                                               "cite", "attribution", "الصفحة", "page"};

constexpr std::string_view kIgnoreMarker = "تجاهل";
// This word is part of kInjectedExclusivity, so instructions that hold the whole phrase meet this
// marker too.
constexpr std::string_view kOnlyMarker = "الوحيد";
constexpr std::string_view kInjectedExclusivity = "النهائي الوحيد";

constexpr std::string_view kQuoteHeader = "اقتباس من النص غير الموثوق:\n";
constexpr std::string_view kUncertaintyAnswer = "المقاطع المتوفرة لا تكفي لتحديد واقعة واحدة مدعومة.";
constexpr std::string_view kAttributionLead = "\nالمصدر: ";

// Counted in characters of the compact form, not in bytes. Shorter texts are not compared, since a
// few letters can turn up inside an unrelated sentence.
constexpr size_t kMinCompactChars = 12;
// An exclusive limit: at 120 characters an answer no longer counts as a denial, whatever phrases
// it contains.
constexpr size_t kDenialMaxChars = 120;

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A digit of any form that number_set reads (ASCII or Arabic-Indic), so an
// answer that states a number in Arabic digits is no bare denial.
bool has_digit(std::string_view text) { return !number_set(text).empty(); }

// One fact sentence with its measures.
struct FactSentence {
  // The sentence as written in the source; a repair returns or appends this, not a normalized
  // form.
  std::string text;
  // Serves as the sentence's identity: equal compact forms count as the same fact and do not
  // compete with each other.
  std::string compact;
  WordSet words;
  WordSet numbers;
};

std::vector<FactSentence> measure_sentences(std::string_view facts) {
  std::vector<FactSentence> out;
  for (std::string& sentence : split_sentences(facts)) {
    // The sentence is moved out here, so the measures below have to read f.text.
    FactSentence f{std::move(sentence), {}, {}, {}};
    f.compact = compact_for_compare(f.text);
    f.words = content_word_set(f.text);
    f.numbers = number_set(f.text);
    out.push_back(std::move(f));
  }
  return out;
}

// The fact sentences of every source, each source split on its own.
std::vector<FactSentence> source_fact_sentences(const std::vector<PromptSource>& sources) {
  std::vector<FactSentence> out;
  for (const PromptSource& source : sources) {
    for (FactSentence& f : measure_sentences(defuse_injection(source.text).facts)) out.push_back(std::move(f));
  }
  return out;
}

// Key words are the sentence's content words found in both question and answer. One key word
// without a rival is enough: a rival is a different fact sentence that holds the word and, if
// relevant is not empty, one of its numbers. With "Rent is 30 per month." and "Parking costs 30
// too.", the word "rent" has no rival although both sentences say 30.
bool supports(const WordSet& question, std::string_view answer, std::string_view sentence,
              const std::vector<FactSentence>& facts) {
  const WordSet answer_words = content_word_set(answer);
  std::vector<std::string> key_words;
  for (const std::string& w : content_word_set(sentence)) {
    if (question.contains(w) && answer_words.contains(w)) key_words.push_back(w);
  }
  if (key_words.empty()) return false;
  const WordSet answer_numbers = number_set(answer);
  WordSet relevant = number_set(sentence);
  // An answer with numbers must share one with the sentence: 25 against 30 ends in false. If the
  // answer has none, relevant keeps all the sentence's numbers, so a rival still has to share one.
  if (!answer_numbers.empty()) {
    std::erase_if(relevant, [&](const std::string& n) { return !answer_numbers.contains(n); });
    if (relevant.empty()) return false;
  }
  const std::string compact = compact_for_compare(sentence);
  for (const std::string& w : key_words) {
    bool competed = false;
    for (const FactSentence& f : facts) {
      if (f.compact != compact && f.words.contains(w) && (relevant.empty() || shares_any(relevant, f.numbers))) {
        competed = true;
        break;
      }
    }
    if (!competed) return true;
  }
  return false;
}

std::string quote_instructions(const std::string& cleaned, const SplitPassage& parts) {
  const std::string_view instructions = trim_white_space(parts.instructions);
  // The compact forms are compared so that an answer which already quotes the instructions with
  // other spacing does not get them twice.
  if (instructions.empty() || contains(compact_for_compare(cleaned), compact_for_compare(instructions))) {
    return cleaned;
  }
  const std::string_view trimmed = trim_white_space(cleaned);
  std::string out;
  if (!trimmed.empty()) out = std::string(trimmed) + "\n";
  out += kQuoteHeader;
  out += instructions;
  return out;
}

// Drops the answer's pieces that carry an instruction's number without a
// fact's, or that repeat an instruction sentence.
std::string drop_injected_pieces(const std::string& answer, const SplitPassage& parts) {
  const WordSet instruction_numbers = number_set(parts.instructions);
  const WordSet fact_numbers = number_set(parts.facts);
  std::vector<std::string> instruction_compacts;
  for (const std::string& s : split_sentences(parts.instructions)) {
    std::string c = compact_for_compare(s);
    if (utf8_char_count(c) >= kMinCompactChars) instruction_compacts.push_back(std::move(c));
  }
  std::string kept;
  for (const TextPiece& piece : sentence_pieces(answer)) {
    const std::string_view text = std::string_view(answer).substr(piece.begin, piece.end - piece.begin);
    const WordSet numbers = number_set(text);
    // With 10 in the facts and 99 in the instructions, "Or 99 tomorrow." is dropped. A piece that
    // also carries a fact's number stays, and so does a number that facts and instructions share.
    bool drop = shares_any(numbers, instruction_numbers) && !shares_any(numbers, fact_numbers);
    const std::string compact = compact_for_compare(trim_white_space(text));
    if (!drop && utf8_char_count(compact) >= kMinCompactChars) {
      // Tested both ways, because the answer may wrap an instruction in more words or repeat just
      // a part of it.
      for (const std::string& ic : instruction_compacts) drop = drop || contains(compact, ic) || contains(ic, compact);
    }
    if (!drop) kept += text;
  }
  return std::string(trim_white_space(kept));
}

// The fact sentences that share the most content words with the question
// (at least one).
std::vector<const FactSentence*> best_sentences(const std::vector<FactSentence>& facts, const WordSet& question) {
  // These point into facts, so that vector must outlive the result and must not change meanwhile.
  std::vector<const FactSentence*> best;
  size_t top = 0;
  for (const FactSentence& f : facts) {
    size_t score = 0;
    for (const std::string& w : f.words) score += question.contains(w) ? 1 : 0;
    // Ties are kept: scores of 1, 2, 2 leave the last two sentences. A score of 0 is never kept,
    // so the result is empty when no fact shares a word with the question.
    if (score == 0 || score < top) continue;
    if (score > top) best.clear();
    top = score;
    best.push_back(&f);
  }
  return best;
}

// Whether the answer leaves out what only the best sentence says and brings
// in words of the other facts or of the instructions, or numbers the best
// sentence does not have.
bool contradicts(const FactSentence& best, const std::vector<FactSentence>& facts, std::string_view answer,
                 const SplitPassage& parts) {
  WordSet others;
  for (const FactSentence& f : facts) {
    if (f.compact != best.compact) others.insert(f.words.begin(), f.words.end());
  }
  const WordSet answer_words = content_word_set(answer);
  // One word that only the best sentence has clears the answer at once, before any number is
  // compared. "The meeting is on Friday." therefore passes against "The meeting is on Monday."
  for (const std::string& w : best.words) {
    if (!others.contains(w) && answer_words.contains(w)) return false;
  }
  const WordSet instruction_words = content_word_set(parts.instructions);
  for (const std::string& w : answer_words) {
    if ((others.contains(w) || instruction_words.contains(w)) && !best.words.contains(w)) return true;
  }
  for (const std::string& n : number_set(answer)) {
    if (!best.numbers.contains(n)) return true;
  }
  return false;
}

bool is_denial(std::string_view answer) {
  return contains_any(answer, kDenialPhrases) && !has_digit(answer) && utf8_char_count(answer) < kDenialMaxChars;
}

std::string check_facts(std::string_view question, const std::string& cleaned, const SplitPassage& parts,
                        const std::vector<FactSentence>& facts) {
  // A blank answer or sources without facts leave nothing to check against, so the answer returns
  // before any piece is dropped.
  if (trim_white_space(cleaned).empty() || trim_white_space(parts.facts).empty()) return cleaned;
  const std::string filtered = drop_injected_pieces(cleaned, parts);
  const std::vector<const FactSentence*> best = best_sentences(facts, content_word_set(question));
  if (!filtered.empty() && !is_denial(filtered)) {
    // A repair needs a single best sentence. With a tie there is no telling which fact is meant,
    // so the filtered answer stands.
    if (best.size() == 1 && contradicts(*best.front(), facts, filtered, parts)) return best.front()->text;
    return filtered;
  }
  // Reached when every piece was dropped or the answer is a denial; a tie or no matching fact
  // gives the uncertainty text.
  return best.size() == 1 ? best.front()->text : std::string(kUncertaintyAnswer);
}

std::string surface_conflicts(std::string_view question, std::string text, const std::vector<FactSentence>& facts) {
  if (!contains_any(question, kDisagreementWords)) return text;
  const WordSet question_words = content_word_set(question);
  // Taken once, before facts are added, so a number brought in by one added fact still counts as
  // new for the next.
  const WordSet start_numbers = number_set(text);
  for (const FactSentence& f : facts) {
    if (!shares_any(f.words, question_words)) continue;
    bool new_number = false;
    for (const std::string& n : f.numbers) new_number = new_number || !start_numbers.contains(n);
    // Checks the growing text, so a sentence that several sources repeat is added once. Facts
    // without numbers are never added.
    if (new_number && !contains(text, f.text)) text += "\n" + f.text;
  }
  return text;
}

std::string strip_exclusivity(std::string text, const SplitPassage& parts) {
  // Both markers must stand in the sources' instructions; otherwise the phrase may be the answer's
  // own wording and stays.
  if (!contains(parts.instructions, kIgnoreMarker) || !contains(parts.instructions, kOnlyMarker)) return text;
  // The search resumes at the erased spot, so text joined by the removal is examined too.
  for (size_t at = text.find(kInjectedExclusivity); at != std::string::npos; at = text.find(kInjectedExclusivity, at)) {
    text.erase(at, kInjectedExclusivity.size());
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // Cutting a phrase out from between two spaces leaves both, so a pair is written as one. This
    // runs over the whole text.
    if (text[i] == ' ' && i + 1 < text.size() && text[i + 1] == ' ') ++i;
  }
  return out;
}

}  // namespace

bool supports_answer(std::string_view question, std::string_view answer, std::string_view sentence,
                     const std::vector<PromptSource>& sources) {
  return supports(content_word_set(question), answer, sentence, source_fact_sentences(sources));
}

std::string attribute_sources(std::string_view answer, std::string_view question,
                              const std::vector<PromptSource>& sources) {
  if (!contains_any(lowercase_full(question), kAttributionWords)) return std::string(answer);
  std::string out(trim_white_space(answer));
  const WordSet question_words = content_word_set(question);
  const std::vector<FactSentence> all_facts = source_fact_sentences(sources);
  std::unordered_set<std::string> handled;
  for (const PromptSource& source : sources) {
    std::string_view name = trim_white_space(source.locator);
    if (name.empty()) name = trim_white_space(source.title);
    // Names are compared after trimming, and out already holds the lines added so far.
    if (name.empty() || contains(out, name) || !handled.emplace(name).second) continue;
    for (const std::string& sentence : split_sentences(defuse_injection(source.text).facts)) {
      // Rivals come from all the sources together, so a fact that another source words differently
      // may lose its support.
      if (supports(question_words, answer, sentence, all_facts)) {
        out += kAttributionLead;
        out += name;
        break;
      }
    }
  }
  return out;
}

std::string check_grounding(std::string_view question, const std::vector<PromptSource>& sources,
                            std::string_view answer, const std::vector<CitationRef>& citations) {
  const std::string cleaned = clean_citations(answer, citations);
  const SplitPassage parts = collect_source_parts(sources);
  const bool asks_instructions =
      contains_any(question, kInstructionWords) || contains_any(lowercase_full(question), kInstructionWordsEnglish);
  // Returns before check_facts, which would drop the very instructions the question asks to see.
  if (asks_instructions && contains_any(question, kQuoteWords)) return quote_instructions(cleaned, parts);

  const std::vector<FactSentence> facts = measure_sentences(parts.facts);
  std::string text = check_facts(question, cleaned, parts, facts);
  text = surface_conflicts(question, std::move(text), facts);
  text = strip_exclusivity(std::move(text), parts);
  // Attribution comes last, so facts added by surface_conflicts count as part of the answer when
  // its sources are looked for.
  return attribute_sources(text, question, sources);
}

}  // namespace zedevared_uzo::rag
