// Feature references and registry tags are outside text: the reference classifier and the version
// readers and pickers must take any of it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/reference.hpp"
#include "features/version_lookup.hpp"
#include "oci/version.hpp"

namespace oci = davuriderivo::oci;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto reference = davuriderivo::catalogue::classify_reference(text);
  if (reference.tag && reference.digest) __builtin_trap();
  if (reference.registry + "/" + reference.repository != reference.resource) __builtin_trap();
  // Every cut is a prefix of the text; the versionless key and what follows it give the text back.
  for (const std::string_view cut : {reference.base(), reference.repository_form_base(), reference.versionless()}) {
    if (!text.starts_with(cut)) __builtin_trap();
  }
  if (std::string(reference.versionless()) + std::string(reference.versionless_rest()) != text) __builtin_trap();
  (void)reference.tag_text();
  (void)reference.looks_like_oci();
  (void)davuriderivo::features::parse_partial_version(text);

  // The text split at newlines is a tag list as a registry would send it.
  std::vector<std::string> tags;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find('\n', start), text.size());
    tags.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (const auto& tag : tags) {
    (void)oci::parse_full_version(tag);
    if (const auto selector = oci::parse_version_selector(tag)) (void)oci::choose_tag_for_selector(tags, *selector);
  }
  std::vector<std::pair<std::string, std::string>> catalogue;
  for (const auto& tag : tags) catalogue.emplace_back(tag, "sha256:" + tag);
  (void)oci::pick_highest_catalogue_version(catalogue);
  (void)oci::select_catalogue_version(catalogue, reference);
  if (tags.size() >= 2) (void)davuriderivo::features::compare_versions_descending(tags[0], tags[1]);
  return 0;
}
