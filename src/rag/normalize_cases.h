#pragma once

// The Arabic rows of the normalisation table, shared by the normalisation
// and the full-text tests.
namespace zedevared_uzo::rag {

struct NormCase {
  const char* input;
  const char* tokens;  // the content_norm: tokens joined by single spaces
};

// The worked examples and edge cases, one row each.
inline const NormCase kArabicCases[] = {
    {"والكتاب", "كتاب"},
    {"الْمَدْرَسَةُ", "مدرسه"},  // harakat and sukun dropped, ة folded, ال stripped
    {"مُدَرِّس", "مدرس"},      // shadda
    {"بالإنجليزية", "انجليزيه"},
    {"للطلاب", "طلاب"},
    {"كالبحر", "بحر"},
    {"ٱلرحمن", "رحمن"},
    {"أحمد", "احمد"},
    {"سؤال", "سوال"},
    {"مسئول", "مسيول"},
    {"آمن إيمان", "امن ايمان"},
    {"مستشفى", "مستشفي"},
    {"هٰذا", "هذا"},         // U+0670 superscript alef
    {"الرَّحِيمِۖ", "رحيم"},     // a Quranic mark (U+06D6) at the end
    {"مـــرحبا", "مرحبا"},  // tatweel inside a word
    {"\uFEFB", "لا"},       // lam-alef ligature
    {"\uFDF2", "له"},       // the ligature of Allah: ا ل ل ه, ال stripped
    {"الى", "الي"},         // ال would leave one character
    {"التي", "تي"},
    {"والد", "والد"},
    {"الله", "له"},
    {"لله", "لله"},
    {"ال", "ال"},
    {"بال", "بال"},
    {"والالتزام", "التزام"},  // one prefix only
    {"فالمال", "مال"},
    {"واللغة", "لغه"},
    {"٢٠٢٤", "2024"},
    {"۲۰۲۴", "2024"},
    {"۱۲", "12"},
    {"قرأ الطالبُ الدرسَ في ٣ ساعات", "قرا طالب درس في 3 ساعات"},
    {"كتا\u200Cب", "كتا ب"},             // ZWNJ splits a word
    {"كت\u200Eا\u200Fب\uFEFF", "كتاب"},  // LRM, RLM and BOM vanish
    {"و كتاب، سؤال؟", "و كتاب سوال"},
    {"كَتَبَ", "كتب"},
};

}  // namespace zedevared_uzo::rag
