/*
 * Turns the JSON table of launch flags into a lookup by model id. parse_inference_file hands the
 * first fault back to its caller; load_inference_file_or_die makes such a fault, or a version
 * other than 1, end the process. inference_table() does this once for the embedded text.
 */
#include "models/inference_table.h"

#include <cstdio>
#include <cstdlib>

#include "core/json.h"

namespace zedevared_uzo::models {

namespace {

// All four keys are required: the member defaults of Flags never fill in for a missing one.
Result<Flags> parse_flags(const Json& value) {
  const FieldReader in = RZ_TRY(FieldReader::of(value, "struct Flags"));
  Flags flags;
  flags.jinja = RZ_TRY(in.boolean("jinja"));
  flags.flash_attn = RZ_TRY(in.string("flashAttn"));
  flags.reasoning = RZ_TRY(in.string("reasoning"));
  flags.reasoning_format = RZ_TRY(in.string("reasoningFormat"));
  return flags;
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// The reference points into this table, so it must not outlive it.
const Flags& InferenceFile::flags_for(std::string_view model_id) const {
  const auto it = models.find(std::string(model_id));
  return it == models.end() ? defaults : it->second;
}

Result<InferenceFile> parse_inference_file(std::string_view text) {
  // Repeated keys pass only at /models, where the loop below lets the later entry replace the
  // earlier.
  const Json doc = RZ_TRY(parse_json_strict(text, {.allow_duplicates_at = "/models"}));
  const FieldReader in = RZ_TRY(FieldReader::of(doc, "struct InferenceFile"));
  InferenceFile file;
  file.version = RZ_TRY(in.u32("version"));
  file.cpu_gpu_layers = RZ_TRY(in.u32("cpuGpuLayers"));
  file.defaults = RZ_TRY(parse_flags(*RZ_TRY(in.required("defaults"))));
  const Json* models = RZ_TRY(in.required("models"));
  if (!models->is_object()) return fail(invalid_type(*models, "a map"));
  for (const auto& [id, value] : models->items()) {
    file.models.insert_or_assign(id, RZ_TRY(parse_flags(value)));
  }
  return file;
}

InferenceFile load_inference_file_or_die(std::string_view text) {
  auto parsed = parse_inference_file(text);
  if (!parsed) die("catalog/inference.json is valid: " + to_string(parsed.error()));
  if (parsed->version != 1) {
    die("catalog/inference.json version " + std::to_string(parsed->version) + " is not supported");
  }
  return std::move(*parsed);
}

const InferenceFile& inference_table() {
  // Initialization of a function-local static runs once, even when threads race to it.
  static const InferenceFile table = load_inference_file_or_die(embedded_inference_json());
  return table;
}

}  // namespace zedevared_uzo::models
