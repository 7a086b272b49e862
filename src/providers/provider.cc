/*
 * Builds the provider registry and routes model keys through it, by prefix or else to the default
 * provider.
 */
#include "providers/provider.h"

namespace zedevared_uzo::providers {

ProviderRegistry new_provider_registry(std::shared_ptr<Provider> local) {
  ProviderRegistry registry;
  // Must come before the next line, which moves `local` away.
  registry.default_id = std::string(local->id());
  registry.providers.emplace(registry.default_id, std::move(local));
  return registry;
}

Result<std::pair<std::shared_ptr<Provider>, std::string>> resolve_provider(const ProviderRegistry& registry,
                                                                           std::string_view key) {
  if (!registry.providers.empty()) {
    // Splits at the first colon: "local:a:b" gives "a:b". With an unregistered prefix, the whole
    // key goes to the default provider.
    if (const size_t colon = key.find(':'); colon != std::string_view::npos) {
      if (auto it = registry.providers.find(key.substr(0, colon)); it != registry.providers.end()) {
        return std::pair{it->second, std::string(key.substr(colon + 1))};
      }
    }
    if (auto it = registry.providers.find(registry.default_id); it != registry.providers.end()) {
      return std::pair{it->second, std::string(key)};
    }
  }
  return fail(message_error("no provider registered"));
}

}  // namespace zedevared_uzo::providers
