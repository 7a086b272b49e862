#include "models/catalog.h"
#include "models/catalog_store.h"

#include <gtest/gtest.h>

#include <string>

namespace zedevared_uzo::models {
namespace {

// A document around one model object.
std::string doc_with_model(const std::string& model) {
  return R"({"version":1,"defaultChatModel":"a","defaultEmbeddingModel":"e","models":[)" + model + "]}";
}

// A model object around the given extra members and one file object.
std::string model_with(const std::string& extra,
                       const std::string& file = R"({"quant":"Q","url":"u","sizeBytes":1,"minRamGb":1})") {
  return R"({"id":"a","kind":"chat","name":"A",)" + extra + R"("files":[)" + file + "]}";
}

std::string error_of(std::string_view text) {
  auto r = parse_catalog(text);
  return r ? std::string() : to_string(r.error());
}

TEST(CatalogParseTest, DocumentsAndTheirFaults) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // "" when the document reads
  };
  const Case cases[] = {
      {"duplicate key, equal values",
       R"({"version":1,"version":1,"defaultChatModel":"a","defaultEmbeddingModel":"e","models":[]})",
       "json: duplicate field `version`"},
      {"duplicate key in a file",
       doc_with_model(model_with("", R"({"quant":"Q","quant":"Q","url":"u","sizeBytes":1,"minRamGb":1})")),
       "json: duplicate field `quant`"},
      {"first missing field in declaration order", doc_with_model(R"({"id":"a","files":[]})"),
       "json: missing field `kind`"},
      {"upper-case ID is an unknown key", doc_with_model(R"({"ID":"a","kind":"chat","name":"A","files":[]})"),
       "json: missing field `id`"},
      {"missing file field", doc_with_model(model_with("", R"({"quant":"Q","url":"u","sizeBytes":1})")),
       "json: missing field `minRamGb`"},
      {"missing models", R"({"version":1,"defaultChatModel":"a","defaultEmbeddingModel":"e"})",
       "json: missing field `models`"},
      {"float for an integer", doc_with_model(model_with(R"("contextLength":4096.0,)")),
       "json: invalid type: floating point `4096.0`, expected u32"},
      {"negative size", doc_with_model(model_with("", R"({"quant":"Q","url":"u","sizeBytes":-1,"minRamGb":1})")),
       "json: invalid value: integer `-1`, expected u64"},
      {"version above 32 bits",
       R"({"version":4294967296,"defaultChatModel":"a","defaultEmbeddingModel":"e","models":[]})",
       "json: invalid value: integer `4294967296`, expected u32"},
      {"memory need as a string",
       doc_with_model(model_with("", R"({"quant":"Q","url":"u","sizeBytes":1,"minRamGb":"7"})")),
       "json: invalid type: string \"7\", expected f64"},
      {"null for a required text", doc_with_model(model_with(R"("nameAr":null,)")),
       "json: invalid type: null, expected a string"},
      {"tag that is not a string", doc_with_model(model_with(R"("tags":["a",1],)")),
       "json: invalid type: integer `1`, expected a string"},
      {"kind is case-sensitive", doc_with_model(R"({"id":"a","kind":"Chat","name":"A","files":[]})"),
       "json: unknown variant `Chat`, expected `chat` or `embedding`"},
      {"kind map with a value", doc_with_model(R"({"id":"a","kind":{"chat":1},"name":"A","files":[]})"),
       "json: invalid type: integer `1`, expected unit variant"},
      {"kind map of an unknown name", doc_with_model(R"({"id":"a","kind":{"chats":null},"name":"A","files":[]})"),
       "json: unknown variant `chats`, expected `chat` or `embedding`"},
      {"model of another type", doc_with_model("5"), "json: invalid type: integer `5`, expected struct CatalogModel"},
      {"file of another type", doc_with_model(model_with("", "[]")),
       "json: invalid type: sequence, expected struct ModelFile"},
      {"catalog of another type", "[]", "json: invalid type: sequence, expected struct Catalog"},
      {"the first fault met wins over a missing field", doc_with_model(R"({"name":5,"files":[]})"),
       "json: invalid type: integer `5`, expected a string"},
      {"unknown keys with any value",
       doc_with_model(model_with(R"("website":{"a":[1,{"b":null}]},"x":[[]],"y":null,)")), ""},
      {"a key given twice inside a skipped value, or a skipped key twice",
       doc_with_model(model_with(R"("website":{"a":1,"a":[{"b":1,"b":2}]},"x":1,"x":{},)")), ""},
      {"a skipped key twice at the top",
       R"({"x":1,"x":2,"version":1,"defaultChatModel":"a","defaultEmbeddingModel":"e","models":[]})", ""},
      {"kind map with its name twice",
       doc_with_model(R"({"id":"a","kind":{"chat":null,"chat":null},"name":"A","files":[]})"),
       "json: duplicate field `chat`"},
      {"kind as a one-entry map", doc_with_model(R"({"id":"a","kind":{"chat":null},"name":"A","files":[]})"), ""},
      {"null optional texts", doc_with_model(model_with(R"("queryPrefix":null,"passagePrefix":null,)")), ""},
      {"empty lists, duplicate ids and quants",
       R"({"version":1,"defaultChatModel":"a","defaultEmbeddingModel":"e","models":[)" + model_with("") + "," +
           model_with(
               "",
               R"({"quant":"Q","url":"u","sizeBytes":1,"minRamGb":1},{"quant":"Q","url":"u","sizeBytes":2,"minRamGb":1})") +
           R"(,{"id":"b","kind":"embedding","name":"B","files":[]}]})",
       ""},
      {"white space around the document", " \r\n\t" + doc_with_model(model_with("")) + "\r\n ", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.text), c.error) << c.what;
  }
  // Faults the JSON reader reports in its own words.
  EXPECT_NE(error_of("\xEF\xBB\xBF" + doc_with_model(model_with(""))), "") << "byte-order mark";
  EXPECT_NE(error_of(doc_with_model(model_with("")) + " x"), "") << "trailing characters";
  EXPECT_NE(error_of(doc_with_model(model_with("")) + "{}"), "") << "a second document";
  EXPECT_NE(error_of(""), "") << "empty text";
}

TEST(CatalogParseTest, KindAndNumbersReadAsGiven) {
  auto c = parse_catalog(
      doc_with_model(model_with(R"("paramsB":4,"contextLength":4294967295,)",
                                R"({"quant":"Q","url":"u","sizeBytes":18446744073709551615,"minRamGb":7})")));
  ASSERT_TRUE(c) << to_string(c.error());
  EXPECT_EQ(c->models[0].context_length, 4294967295u);
  EXPECT_EQ(c->models[0].files[0].size_bytes, 18446744073709551615ull);
  EXPECT_EQ(c->models[0].files[0].min_ram_gb, 7.0);

  auto e = parse_catalog(doc_with_model(R"({"id":"a","kind":{"embedding":null},"name":"A","files":[]})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->models[0].kind, ModelKind::kEmbedding);
}

TEST(CatalogParseTest, MinimalDocumentTakesDefaultsAndWritesEveryKey) {
  auto c = parse_catalog(doc_with_model(model_with("")));
  ASSERT_TRUE(c) << to_string(c.error());
  const CatalogModel& m = c->models.at(0);
  EXPECT_EQ(m.name_ar, "");
  EXPECT_EQ(m.params_b, 0.0);
  EXPECT_EQ(m.context_length, 0u);
  EXPECT_EQ(m.recommended_ctx, 4096u);
  EXPECT_TRUE(m.tags.empty());
  EXPECT_FALSE(m.query_prefix);
  EXPECT_FALSE(m.files.at(0).sha256);
  EXPECT_EQ(dump_compact(to_json(*c)),
            R"({"version":1,"defaultChatModel":"a","defaultEmbeddingModel":"e","models":[{"id":"a","kind":"chat",)"
            R"("name":"A","nameAr":"","description":"","descriptionAr":"","family":"","paramsB":0.0,"contextLength":0,)"
            R"("recommendedCtx":4096,"license":"","homepage":"","status":"","tags":[],"queryPrefix":null,)"
            R"("passagePrefix":null,"files":[{"quant":"Q","url":"u","sizeBytes":1,"sha256":null,"minRamGb":1.0}]}]})");
}

TEST(CatalogWriteTest, FloatsAndTextsAsJsonWrites) {
  ModelFile f{"Q", "u", 5, "ab", 0.1 + 0.2};
  EXPECT_EQ(dump_compact(to_json(f)),
            R"({"quant":"Q","url":"u","sizeBytes":5,"sha256":"ab","minRamGb":0.30000000000000004})");
  f.min_ram_gb = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(dump_compact(to_json(f)).ends_with(R"("minRamGb":null})"), true);
  CatalogModel m;
  m.name = "علّام \"7\"";
  m.params_b = 7.0;
  const std::string written = dump_compact(to_json(m));
  EXPECT_NE(written.find(R"("name":"علّام \"7\"")"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("paramsB":7.0,)"), std::string::npos) << written;
}

TEST(CatalogLookupTest, FindsTheFirstModelByExactId) {
  Catalog c = *parse_catalog(
      R"({"version":1,"defaultChatModel":"a","defaultEmbeddingModel":"e","models":[)"
      R"({"id":"a","kind":"chat","name":"first","files":[]},{"id":"a","kind":"chat","name":"second","files":[]}]})");
  ASSERT_NE(find_catalog_model(c.models, "a"), nullptr);
  EXPECT_EQ(find_catalog_model(c.models, "a")->name, "first");
  EXPECT_EQ(find_catalog_model(c.models, "A"), nullptr);
  EXPECT_EQ(find_catalog_model(c.models, ""), nullptr);
  EXPECT_EQ(find_catalog_model({}, "a"), nullptr);
}

TEST(BundledCatalogTest, HoldsTheShippedModelsAndFiles) {
  const std::string_view text = bundled_catalog_text();
  EXPECT_TRUE(text.starts_with("{\r\n  \"version\": 1,\r\n")) << "CRLF line ends, two-space indent";
  const Catalog c = parse_bundled_catalog();
  EXPECT_EQ(c.version, 1u);
  EXPECT_EQ(c.default_chat_model, "qwen3-4b-instruct-2507");
  EXPECT_EQ(c.default_embedding_model, "multilingual-e5-small");

  struct ModelRow {
    const char* id;
    ModelKind kind;
    const char* name;
    const char* name_ar;
    const char* family;
    const char* license;
    const char* status;
    std::vector<std::string> tags;
    double params_b;
    uint32_t context_length;
    uint32_t recommended_ctx;
    const char* description;
    const char* description_ar;
  };
  const ModelRow models[] = {
      {"qwen3-4b-instruct-2507",
       ModelKind::kChat,
       "Qwen3 4B Instruct",
       "كوين ٣ - ٤ مليار",
       "qwen3",
       "Apache-2.0",
       "default",
       {"msa", "gulf", "fast"},
       4.0,
       32768,
       4096,
       "Fast 4B multilingual model with strong Arabic (MSA) and solid Gulf dialect understanding. A candidate for 8 GB "
       "machines, not a guarantee.",
       "نموذج سريع متعدد اللغات بحجم ٤ مليار معامل، قوي في الفصحى ويفهم اللهجة الخليجية جيداً. مرشح لأجهزة ٨ "
       "جيجابايت، وليس ضماناً."},
      {"gemma-3-4b-it",
       ModelKind::kChat,
       "Gemma 3 4B",
       "جيما ٣ - ٤ مليار",
       "gemma3",
       "Gemma Terms of Use",
       "candidate",
       {"msa", "writing"},
       4.3,
       131072,
       4096,
       "Google's 4B model. Fluent, natural Arabic writing style.",
       "نموذج جوجل بحجم ٤ مليار معامل، أسلوب كتابة عربي سلس وطبيعي."},
      {"jais-family-2p7b-chat",
       ModelKind::kChat,
       "Jais 2.7B Chat",
       "جيس ٢٫٧ مليار",
       "jais",
       "Apache-2.0",
       "experimental",
       {"msa", "gulf", "arabic-native"},
       2.7,
       2048,
       2048,
       "Arabic-centric bilingual model from Inception/MBZUAI (UAE). Small, but limited reasoning.",
       "نموذج ثنائي اللغة يركز على العربية من الإمارات. صغير الحجم لكن قدرته على الاستدلال محدودة."},
      {"allam-7b-instruct",
       ModelKind::kChat,
       "ALLaM 7B Instruct",
       "علّام ٧ مليار",
       "allam",
       "Apache-2.0",
       "candidate",
       {"msa", "gulf", "saudi", "arabic-native"},
       7.0,
       4096,
       4096,
       "Saudi model by SDAIA, trained heavily on Arabic. Comfortable on 12 GB+ RAM; on CPU it is about half as fast "
       "as the 4B default.",
       "نموذج سعودي من سدايا مدرّب بكثافة على العربية. مريح على ١٢ جيجابايت ذاكرة أو أكثر، وعلى المعالج أبطأ بنحو "
       "الضعف من النموذج الافتراضي."},
      {"multilingual-e5-small",
       ModelKind::kEmbedding,
       "Multilingual E5 Small",
       "نموذج البحث في المستندات",
       "e5",
       "MIT",
       "default",
       {"embedding"},
       0.12,
       512,
       512,
       "Small multilingual embedding model used to search your files.",
       "نموذج صغير متعدد اللغات يُستخدم للبحث داخل ملفاتك."},
  };
  ASSERT_EQ(c.models.size(), std::size(models));
  for (size_t i = 0; i < c.models.size(); ++i) {
    const CatalogModel& m = c.models[i];
    const ModelRow& want = models[i];
    SCOPED_TRACE(want.id);
    EXPECT_EQ(m.id, want.id);
    EXPECT_EQ(m.kind, want.kind);
    EXPECT_EQ(m.name, want.name);
    EXPECT_EQ(m.name_ar, want.name_ar);
    EXPECT_EQ(m.family, want.family);
    EXPECT_EQ(m.license, want.license);
    EXPECT_EQ(m.status, want.status);
    EXPECT_EQ(m.tags, want.tags);
    EXPECT_EQ(m.params_b, want.params_b);
    EXPECT_EQ(m.context_length, want.context_length);
    EXPECT_EQ(m.recommended_ctx, want.recommended_ctx);
    EXPECT_EQ(m.description, want.description);
    EXPECT_EQ(m.description_ar, want.description_ar);
    EXPECT_TRUE(m.homepage.starts_with("https://huggingface.co/")) << m.homepage;
    const bool embedding = m.kind == ModelKind::kEmbedding;
    EXPECT_EQ(m.query_prefix, embedding ? std::optional<std::string>("query: ") : std::nullopt);
    EXPECT_EQ(m.passage_prefix, embedding ? std::optional<std::string>("passage: ") : std::nullopt);
  }

  struct FileRow {
    const char* model_id;
    const char* quant;
    uint64_t size_bytes;
    double min_ram_gb;
    bool has_digest;
  };
  const FileRow files[] = {
      {"qwen3-4b-instruct-2507", "Q4_K_M", 2497281120, 7, true},
      {"qwen3-4b-instruct-2507", "Q3_K_M", 2075618400, 5, true},
      {"gemma-3-4b-it", "Q4_K_M", 2489894016, 7, true},
      {"gemma-3-4b-it", "Q3_K_M", 2098459776, 5, false},
      {"jais-family-2p7b-chat", "Q4_K_M", 2609379296, 6, false},
      {"allam-7b-instruct", "Q4_K_M", 4263194400, 12, false},
      {"allam-7b-instruct", "Q3_K_M", 3462786848, 10, false},
      {"multilingual-e5-small", "Q8_0", 131953504, 2, true},
  };
  size_t row = 0;
  for (const CatalogModel& m : c.models) {
    for (const ModelFile& f : m.files) {
      ASSERT_LT(row, std::size(files));
      const FileRow& want = files[row++];
      SCOPED_TRACE(std::string(want.model_id) + "@" + want.quant);
      EXPECT_EQ(m.id, want.model_id);
      EXPECT_EQ(f.quant, want.quant);
      EXPECT_EQ(f.size_bytes, want.size_bytes);
      EXPECT_EQ(f.min_ram_gb, want.min_ram_gb);
      EXPECT_TRUE(f.url.starts_with("https://huggingface.co/") && f.url.ends_with(".gguf")) << f.url;
      ASSERT_EQ(f.sha256.has_value(), want.has_digest);
      if (f.sha256) {
        EXPECT_EQ(f.sha256->size(), 64u);
        EXPECT_EQ(f.sha256->find_first_not_of("0123456789abcdef"), std::string::npos) << *f.sha256;
      }
    }
  }
  EXPECT_EQ(row, std::size(files));

  // Written out and read back, the catalog is unchanged; a copy is equal too.
  const std::string written = dump_compact(to_json(c));
  auto again = parse_catalog(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(dump_compact(to_json(*again)), written);
  Catalog copy = c;
  copy.models = clone_catalog_models(c.models);
  EXPECT_EQ(dump_compact(to_json(copy)), written);
}

// Log lines show the catalog address without what could be a credential.
TEST(CatalogAddressTest, LoggedWithoutUserInformationOrQuery) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.com/catalog.json", "https://example.com/catalog.json"},
      {"https://user:secret@example.com/c.json?token=abc#top", "https://example.com/c.json"},
      {"https://a@b@example.com:8443/x", "https://example.com:8443/x"},
      {"https://example.com?key=1", "https://example.com"},
      {"https://example.com#frag@x", "https://example.com"},
      {"http://127.0.0.1:8080/c?y=1", "http://127.0.0.1:8080/c"},
      {"https://example.com/models@2/c.json", "https://example.com/models@2/c.json"},
      {"https://example.com/c?next=http://u:p@x", "https://example.com/c"},
      {"user:pw@example.com/c", "example.com/c"},
      {"host/p?next=http://u:p@x", "host/p"},
      {"", ""},
  };
  for (const auto& [url, logged] : cases) EXPECT_EQ(address_for_log(url), logged) << url;
}

}  // namespace
}  // namespace zedevared_uzo::models
