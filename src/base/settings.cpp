#include "base/settings.hpp"

namespace davuriderivo::base {

// The composite settings are spelled out for use in constant expressions; keep them in step with
// their parts.
static_assert(is_joined(kDefaultFeaturesNamespace, {kDefaultRegistryHost, "/davuriderivos/features"}));
static_assert(is_joined(kTestNamespacePath, {kDefaultRegistryHost, "/", kTestNamespace}));
static_assert(!kHostingSiteBase.ends_with('/'));

}  // namespace davuriderivo::base
