/*
 * Judges whether a model file fits in memory and which context to launch it with. A plan goes to
 * the embedding or the chat branch; the chat branch first reduces the context, then compares the
 * available memory with the file size and, where there is one, a verified estimate. Every branch
 * ends in one helper that fills in the fields derived from the verdict. The outer assessment
 * repeats the check for smaller files of the same model and may name one as an alternative. The
 * remaining functions measure a running server and walk through a model's other files.
 */
#include "models/memory_assessment.h"
#include "core/saturating.h"

#include "models/recommendation.h"

#include <fmt/format.h>

#include <limits>
#include <system_error>

#include "models/hardware.h"
#include "models/model_key.h"

namespace zedevared_uzo::models {

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
// The headroom wanted above a verified estimate. It decides both when a low-memory profile shrinks
// the context further and when a chat launch counts as tight.
constexpr uint64_t kGiB15 = kGiB + kGiB / 2;

// A working set that holds for one model, up to the given context. The lookup uses these rows for
// the quant "Q4_K_M" only.
struct VerifiedRow {
  std::string_view model_id;
  uint32_t largest_context;
  uint64_t working_set;
};

constexpr VerifiedRow kVerified[] = {
    {"gemma-3-4b-it", 4096, 4'398'313'472},
    {"jais-family-2p7b-chat", 2048, 3'983'151'104},
    {"qwen3-4b-instruct-2507", 4096, 4'969'254'912},
};

// Call this last: the estimate kind is derived from estimate_bytes, which must already be set. An
// unknown outcome blocks activation just as a block does.
void settle(MemoryAssessment& a, MemoryOutcome outcome, std::string_view reason) {
  a.outcome = outcome;
  a.reason = std::string(reason);
  a.message = std::string(memory_reason_message(reason));
  a.blocks_activation = outcome == MemoryOutcome::kBlock || outcome == MemoryOutcome::kUnknown;
  a.estimate_kind = a.estimate_bytes ? "short_smoke_working_set" : "none";
}

MemoryAssessment assess_embedding(const MemoryFigures& f, MemoryProfile profile, const LaunchPlan& plan,
                                  MemoryAssessment a) {
  a.launch_context = 512;
  const uint64_t s = plan.file_size;
  if (f.available_ram_bytes) {
    // Memory that can be reclaimed counts as available. The low-memory profile also wants 256 MiB
    // to spare: a 300 MiB file with 500 MiB available needs 556 and is blocked, while other
    // profiles allow it.
    const uint64_t avail = saturating_add(*f.available_ram_bytes, f.reclaimable_bytes);
    if (s > avail) {
      settle(a, MemoryOutcome::kBlock, "insufficient_memory");
    } else if (profile != MemoryProfile::kLowMemory || saturating_add(s, 256 * kMiB) <= avail) {
      settle(a, MemoryOutcome::kAllow, "ok");
    } else {
      settle(a, MemoryOutcome::kBlock, "insufficient_memory");
    }
  } else if (s <= 512 * kMiB) {
    // Without a measurement, a file of at most 512 MiB is taken to fit. A larger one stays
    // unknown, which blocks activation.
    settle(a, MemoryOutcome::kAllow, "ok");
  } else {
    settle(a, MemoryOutcome::kUnknown, "measurement_unknown");
  }
  return a;
}

// A chat verdict without a measurement of the available memory.
void settle_unmeasured(MemoryAssessment& a, uint64_t total, bool applies, bool exceeds_device) {
  // A verified estimate is considered before the catalog's minimum RAM, so such a model is not
  // blocked here for exceeding the device. The device's total decides between a warning and
  // unknown.
  if (applies) {
    settle(a, total >= 16 * kGiB ? MemoryOutcome::kAllowWithWarning : MemoryOutcome::kUnknown, "measurement_unknown");
  } else if (exceeds_device) {
    settle(a, MemoryOutcome::kBlock, "exceeds_device_profile");
  } else if (total >= 16 * kGiB) {
    settle(a, MemoryOutcome::kAllowWithWarning, "no_verified_estimate");
  } else {
    settle(a, MemoryOutcome::kUnknown, "measurement_unknown");
  }
}

// A chat verdict from the available memory and a verified estimate.
void settle_against_estimate(MemoryAssessment& a, const MemoryFigures& f, uint64_t avail, uint64_t estimate,
                             std::optional<std::string_view> pending) {
  // The bands go from worst to best, and even the best gives a warning. No chat path yields a
  // plain allow.
  if (avail < estimate) {
    settle(a, MemoryOutcome::kBlock, "insufficient_memory");
  } else if (avail < saturating_add(estimate, kGiB15)) {
    const bool pressure = f.memory_load_percent && *f.memory_load_percent >= 90;
    settle(a, MemoryOutcome::kAllowWithWarning, pressure ? "memory_pressure" : "tight_available");
  } else if (a.context_limited) {
    settle(a, MemoryOutcome::kAllowWithWarning, pending.value_or("excessive_context"));
  } else {
    settle(a, MemoryOutcome::kAllowWithWarning, "short_smoke_not_a_ceiling");
  }
}

MemoryAssessment assess_chat(const MemoryFigures& f, MemoryProfile profile, const LaunchPlan& plan,
                             MemoryAssessment a) {
  // Zero means the default of 4096 for the request and no limit for the model. A request of 8192
  // for a model with a limit of 2048 gives ctx 2048 and sets over.
  const uint32_t requested = plan.requested_context == 0 ? 4096 : plan.requested_context;
  const uint32_t model_max = plan.context_length == 0 ? std::numeric_limits<uint32_t>::max() : plan.context_length;
  const uint32_t ctx = std::min(requested, model_max);
  const bool over = requested > model_max;
  const bool low = profile == MemoryProfile::kLowMemory;

  // On a low-memory profile, running embedding jobs block a chat launch before any figure is
  // looked at.
  if (low && f.embedding_jobs > 0) {
    a.launch_context = ctx;
    settle(a, MemoryOutcome::kBlock, "embedding_busy");
    return a;
  }

  // From here ctx stays the context wanted within the model's limit, while use can only shrink.
  // Their difference later shows that memory was the reason.
  uint32_t use = ctx;
  bool limited = over;
  std::optional<std::string_view> pending;
  if (over) pending = "context_exceeds_model";
  if (low && ctx > 4096) {
    use = 4096;
    limited = true;
    pending = over ? "context_exceeds_model" : "excessive_context";
  }
  // The estimate depends on the context, so it is looked up after the first cap and again after
  // the second.
  auto [applies, estimate] = verified_memory_estimate(plan.model_id, plan.quant, use);

  const bool known = f.available_ram_bytes.has_value();
  const uint64_t measured = f.available_ram_bytes.value_or(0);
  const uint64_t avail = saturating_add(measured, f.reclaimable_bytes);
  if (low && known && ctx > 2048 &&
      ((applies && avail < saturating_add(estimate, kGiB15)) || (!applies && measured < 5 * kGiB))) {
    // A smaller context can bring a model under its verified row. "jais-family-2p7b-chat" at 4096
    // has no estimate; with less than 5 GiB measured it drops to 2048, where its row of
    // 3,983,151,104 bytes applies.
    use = 2048;
    limited = true;
    pending = over ? "context_exceeds_model" : "excessive_context";
    std::tie(applies, estimate) = verified_memory_estimate(plan.model_id, plan.quant, use);
  }

  a.launch_context = use;
  a.context_limited = limited || over;
  // Memory wins when both limits cut the context. On a low-memory profile, a request of 16384 for
  // a model with a limit of 8192 ends at 4096 and reports "memory".
  if (use < ctx)
    a.context_limit = "memory";
  else if (over)
    a.context_limit = "model";
  // Must come before the verdicts below, which derive the estimate kind from this field.
  if (applies) a.estimate_bytes = estimate;

  const uint64_t total = f.total_ram_bytes;
  // The quarter GiB allows for a total reported slightly low: 15.8 GiB still satisfies a minimum
  // of 16.
  const bool exceeds_device = plan.min_ram_gb > static_cast<double>(total) / static_cast<double>(kGiB) + 0.25;
  if (!known) {
    settle_unmeasured(a, total, applies, exceeds_device);
  } else if (plan.file_size > avail) {
    // A file larger than the available memory is blocked before any estimate is consulted.
    settle(a, MemoryOutcome::kBlock, "insufficient_memory");
  } else if (!applies) {
    settle(a, exceeds_device ? MemoryOutcome::kBlock : MemoryOutcome::kAllowWithWarning,
           exceeds_device ? "exceeds_device_profile" : "no_verified_estimate");
  } else {
    settle_against_estimate(a, f, avail, estimate, pending);
  }
  return a;
}

}  // namespace

std::string_view to_string(MemoryOutcome outcome) {
  switch (outcome) {
    case MemoryOutcome::kAllow:
      return "ALLOW";
    case MemoryOutcome::kAllowWithWarning:
      return "ALLOW_WITH_WARNING";
    case MemoryOutcome::kBlock:
      return "BLOCK";
    case MemoryOutcome::kUnknown:
      return "UNKNOWN";
  }
  return "UNKNOWN";
}

Json to_json(const MemoryAssessment& a) {
  Json j = Json::object();
  j["outcome"] = to_string(a.outcome);
  j["profile"] = to_string(a.profile);
  j["reason"] = a.reason;
  j["message"] = a.message;
  j["launchContext"] = a.launch_context;
  j["contextLimited"] = a.context_limited;
  j["estimateBytes"] = or_null(a.estimate_bytes);
  j["estimateKind"] = a.estimate_kind;
  j["deviceGuidance"] = a.device_guidance;
  j["alternativeQuant"] = or_null(a.alternative_quant);
  j["alternativeInstalled"] = a.alternative_installed;
  j["blocksActivation"] = a.blocks_activation;
  j["blocksDownload"] = a.blocks_download;
  j["contextLimit"] = or_null(a.context_limit);
  return j;
}

std::pair<bool, uint64_t> verified_memory_estimate(std::string_view model_id, std::string_view quant,
                                                   uint32_t context) {
  if (quant != "Q4_K_M") return {false, 0};
  for (const auto& row : kVerified) {
    // Above the largest context the flag is false but the working set is still returned, so the
    // flag must be tested first. "gemma-3-4b-it" at 8192 gives false with 4,398,313,472.
    if (row.model_id == model_id) return {context <= row.largest_context, row.working_set};
  }
  return {false, 0};
}

MemoryAssessment assess_memory_for_file(const MemoryFigures& figures, MemoryProfile profile, const LaunchPlan& plan) {
  MemoryAssessment a;
  a.profile = profile;
  const double total_gib = static_cast<double>(figures.total_ram_bytes) / static_cast<double>(kGiB);
  // Guidance only: it is set for both kinds of launch and does not change the verdict.
  a.device_guidance = plan.min_ram_gb > total_gib + 0.25 ? "below_catalog_total" : "within_catalog_total";
  return plan.kind == LaunchKind::kEmbedding ? assess_embedding(figures, profile, plan, std::move(a))
                                             : assess_chat(figures, profile, plan, std::move(a));
}

MemoryAssessment assess_memory(const MemoryFigures& figures, MemoryProfile profile, const LaunchPlan& plan) {
  MemoryAssessment first = assess_memory_for_file(figures, profile, plan);
  // Only a plain allow returns here. A warning also goes on to look for a smaller file.
  if (!first.blocks_activation && first.outcome != MemoryOutcome::kAllowWithWarning) return first;
  std::optional<std::string> noted;
  for (const auto& alt : plan.alternatives) {
    // Only smaller files can help. When the size of the planned file is 0, none can be ruled out
    // by size.
    if (plan.file_size != 0 && alt.size_bytes >= plan.file_size) continue;
    LaunchPlan smaller;
    smaller.model_id = plan.model_id;
    smaller.quant = alt.quant;
    smaller.file_size = alt.size_bytes;
    smaller.min_ram_gb = alt.min_ram_gb;
    smaller.context_length = plan.context_length;
    // The alternative is judged at the context already chosen for the first file, not at the
    // original request.
    smaller.requested_context = first.launch_context;
    smaller.kind = plan.kind;
    if (assess_memory_for_file(figures, profile, smaller).blocks_activation) continue;
    // An installed file that can be activated wins at once, even over one noted earlier in the
    // loop.
    if (alt.installed) {
      first.alternative_quant = alt.quant;
      first.alternative_installed = true;
      return first;
    }
    // A file that is not installed is offered only when the first cannot be activated; a mere
    // warning does not suggest one. The first that passes is kept.
    if (first.blocks_activation && !noted) noted = alt.quant;
  }
  if (noted) {
    first.alternative_quant = std::move(noted);
    first.alternative_installed = false;
  }
  return first;
}

std::optional<uint64_t> server_rss(EngineManager& manager, ServerRole role) {
  const auto pid = manager.server_pid(role);
  // Without a process id the answer is none rather than zero, so callers can tell a missing server
  // from a measured one.
  if (!pid) return std::nullopt;
  return platform::process_resident_bytes(*pid);
}

bool model_file_exists(const std::filesystem::path& writable, const std::optional<std::filesystem::path>& read_only,
                       std::string_view key) {
  // Rejects the key before a path is built from it. After that, a failed status query counts as no
  // file.
  if (!is_plain_model_file_name(key)) return false;
  std::error_code ec;
  if (std::filesystem::is_regular_file(model_file_path(writable, key), ec)) return true;
  return read_only && std::filesystem::is_regular_file(model_file_path(*read_only, key), ec);
}

std::optional<LaunchAlternative> next_alternative_file(AlternativeFileCursor& cursor) {
  if (cursor.files == nullptr) return std::nullopt;
  while (cursor.next < cursor.files->size()) {
    // The cursor moves on before the entry is examined, so skipped and returned files are both
    // passed. The next call resumes behind the last one, and the disk is checked for one returned
    // file at a time.
    const CatalogFileFigures& file = (*cursor.files)[cursor.next++];
    if (file.quant == cursor.current_quant) continue;
    const bool installed = model_file_exists(cursor.dirs.writable, cursor.dirs.read_only,
                                             fmt::format("{}@{}", cursor.model_id, file.quant));
    return LaunchAlternative{file.quant, file.size_bytes, file.min_ram_gb, installed};
  }
  return std::nullopt;
}

}  // namespace zedevared_uzo::models
