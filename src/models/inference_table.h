#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/result.h"

namespace zedevared_uzo::models {

// How the engine treats one chat model's template and reasoning output.
struct Flags {
  bool jinja = true;
  std::string flash_attn;        // value of "-fa"
  std::string reasoning;         // value of "--reasoning"
  std::string reasoning_format;  // value of "--reasoning-format"
};

// The launch flag table (catalog/inference.json), as parsed.
struct InferenceFile {
  uint32_t version = 0;
  uint32_t cpu_gpu_layers = 0;  // "-ngl" of every launch on the CPU build
  Flags defaults;
  std::unordered_map<std::string, Flags> models;

  // The flags of a model id: its own entry (exact match), else the defaults.
  const Flags& flags_for(std::string_view model_id) const;
};

// Parses a flag table document. A missing required key, a key given twice (in
// `models`, a model id given twice keeps the later entry), a value of the
// wrong type or an integer outside 0..4294967295 fails with a Json error;
// keys the table does not define are skipped. The version is not checked.
Result<InferenceFile> parse_inference_file(std::string_view text);

// Parses a document and checks its version; on any fault writes the reason
// to standard error and ends the process (abort): the table is part of the build.
InferenceFile load_inference_file_or_die(std::string_view text);

// The embedded flag table, parsed at its first use; every later call returns
// the same value. A broken embedded table ends the process there. Thread-safe.
const InferenceFile& inference_table();

// The embedded text of catalog/inference.json.
std::string_view embedded_inference_json();

}  // namespace zedevared_uzo::models
