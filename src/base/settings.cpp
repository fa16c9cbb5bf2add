#include "base/settings.hpp"

#include <string>

namespace davuriderivo::base {

// The composite settings are spelled out for use in constant expressions; keep them in step with
// their parts.
static_assert(std::string(kDefaultRegistryHost) + "/davuriderivos/features" == kDefaultFeaturesNamespace);
static_assert(std::string(kDefaultRegistryHost) + "/" + std::string(kTestNamespace) == kTestNamespacePath);
static_assert(!kHostingSiteBase.ends_with('/'));
static_assert(kHostingSiteBase == std::string("https://") + std::string(kExpectedGithubHost));
static_assert(kBuiltinCrossOriginAuthHosts[4].starts_with(kDefaultRegistryHost));

}  // namespace davuriderivo::base
