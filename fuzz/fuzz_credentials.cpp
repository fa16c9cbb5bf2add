// The engine client's config.json and a credential helper's answer are outside bytes: the stored
// entries of the one and the reader of the other must take any of them, and whatever Basic value
// comes out must decode back to the user and password it was made from. The input is read as both.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/jsonc.hpp"
#include "oci/credentials.hpp"

namespace oci = davuriderivo::oci;

namespace {

void check_basic(const std::string& value) {
  if (!value.starts_with("Basic ")) __builtin_trap();
  const auto decoded = oci::decode_base64(std::string_view(value).substr(6));
  if (!decoded || decoded->find(':') == std::string::npos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Read as config.json is read: the strict JSON reader, then the entries of each "auths" key.
  if (const auto document = davuriderivo::base::parse_json(text); document && document->is_object()) {
    const auto auths = document->find("auths");
    if (auths != document->end() && auths->is_object()) {
      int tried = 0;
      for (const auto& [key, entry] : auths->items()) {
        if (++tried > 16) break;
        std::string_view registry = key;
        if (registry.starts_with("https://")) registry.remove_prefix(8);
        if (registry.ends_with("/v1/")) registry.remove_suffix(4);
        const auto found = oci::find_stored_credentials(*document, registry);
        if (found && found->basic_authorization) check_basic(*found->basic_authorization);
      }
    }
  }

  if (const auto answer = oci::parse_credential_helper_answer(text)) {
    if (answer->identity_token && (answer->username || answer->secret)) __builtin_trap();
    if (answer->username && answer->secret) {
      const std::string basic = oci::format_basic_authorization(*answer->username, *answer->secret);
      check_basic(basic);
      if (oci::decode_base64(std::string_view(basic).substr(6)) != *answer->username + ":" + *answer->secret) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
