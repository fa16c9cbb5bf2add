// A registry's WWW-Authenticate challenge and its token service's answer are outside bytes: the
// challenge parser, the realm trust check and the token URL built from them, and the answer
// reader must take any of it. The input is read as both.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "oci/bearer.hpp"
#include "oci/url.hpp"

namespace oci = davuriderivo::oci;

namespace {

std::string param(const oci::AuthChallengeParams& params, const char* name) {
  const auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto params = oci::parse_bearer_challenge(text)) {
    const std::string realm = param(*params, "realm");
    const oci::OciAuthOptions options{{"registry.example=auth.example"}, false};
    // Only an URL of http(s) may be trusted, and the token URL keeps the realm's origin.
    const bool trusted = oci::is_trusted_realm(realm, "https://registry.example/v2/", options);
    if (trusted && !oci::parse_url(realm)) __builtin_trap();
    if (const auto url = oci::build_token_url(realm, param(*params, "service"), param(*params, "scope"))) {
      const auto parsed = oci::parse_url(*url);
      const auto parsed_realm = oci::parse_url(realm);
      if (!parsed || !parsed_realm || parsed->scheme != parsed_realm->scheme ||
          parsed->authority != parsed_realm->authority) {
        __builtin_trap();
      }
    }
    (void)oci::build_token_form(param(*params, "service"), param(*params, "scope"), realm);
  }

  for (const std::uint16_t status : {200, 302}) {
    oci::OciHttpResponse response;
    response.body = std::string(text);
    response.status = status;
    const auto token = oci::read_token_answer(response, "registry.example", status != 200);
    if (token && token->empty()) __builtin_trap();
  }
  return 0;
}
