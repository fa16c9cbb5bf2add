#include "oci/reference.hpp"

#include "base/settings.hpp"
#include "base/utf8.hpp"
#include "catalogue/catalogue.hpp"

namespace davuriderivo::oci {

bool has_registry_host(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view first = text.substr(0, slash);
  if (first.empty()) return false;
  return first.find('.') != std::string_view::npos || first.find(':') != std::string_view::npos || first == "localhost";
}

bool looks_like_oci_reference(std::string_view text) {
  if (text.starts_with("http://") || text.starts_with("https://") || text.starts_with("file://")) return false;
  return has_registry_host(catalogue::extract_reference_repository(text));
}

OciReference parse_oci_reference(std::string_view text) {
  const std::string base = catalogue::extract_reference_repository(text);
  OciReference parsed;
  parsed.reference = std::string(text);
  if (has_registry_host(base)) {
    parsed.resource = base::ascii_lower(base);
  } else {
    parsed.resource = std::string(base::kDefaultFeaturesNamespace) + "/" + base::ascii_lower(base);
  }
  const auto slash = parsed.resource.find('/');
  parsed.registry = parsed.resource.substr(0, slash);
  parsed.repository = parsed.resource.substr(slash + 1);
  const std::string_view rest = text.substr(base.size());
  if (rest.starts_with(':')) {
    parsed.tag = std::string(rest.substr(1));
  } else if (rest.starts_with('@')) {
    parsed.digest = std::string(rest.substr(1));
  }
  return parsed;
}

}  // namespace davuriderivo::oci
