/*
 * Checks how resolve_provider splits a key into a provider and the name left for it, over a
 * registry built from one stub provider. The stub's id is the only part of it these checks read;
 * its other methods return fixed results.
 */
#include "providers/provider.h"

#include <gtest/gtest.h>

namespace zedevared_uzo::providers {
namespace {

class NamedProvider final : public Provider {
 public:
  std::string_view id() const override { return "local"; }
  bool prepare(const std::string&) override { return false; }
  Result<StreamSummary> chat_stream(const ChatRequest&, const DeltaCallback&, const CancellationToken&) override {
    return StreamSummary{};
  }
  Result<std::vector<std::vector<float>>> embed(const std::string&, const std::vector<std::string>&,
                                                const CancellationToken&) override {
    return std::vector<std::vector<float>>{};
  }
};

TEST(ProviderRegistryTest, ResolvesPrefixesAndDefault) {
  const ProviderRegistry registry = new_provider_registry(std::make_shared<NamedProvider>());
  EXPECT_EQ(registry.default_id, "local");
  // A prefix is cut off only when it equals the provider's id, and only up to the first colon:
  // "local:a:b" leaves "a:b", while "other:a:b" goes whole to the default.
  const std::pair<const char*, const char*> cases[] = {
      {"local:", ""}, {"local:qwen@Q4_K_M", "qwen@Q4_K_M"}, {"qwen@Q4_K_M", "qwen@Q4_K_M"},
      {":x", ":x"},   {"other:a:b", "other:a:b"},           {"local:a:b", "a:b"},
  };
  for (const auto& [key, name] : cases) {
    auto r = resolve_provider(registry, key);
    ASSERT_TRUE(r) << key;
    EXPECT_EQ(r->first->id(), "local");
    EXPECT_EQ(r->second, name) << key;
  }
  auto none = resolve_provider(ProviderRegistry{}, "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(to_string(none.error()), "no provider registered");
}

}  // namespace
}  // namespace zedevared_uzo::providers
