/*
 * Fills the request from two independent boolean options, both off by default; giving both
 * together is accepted here.
 */
#include "options/lookup_request.hpp"

namespace davuriderivo::options {

LookupRequest parse_lookup_request(const Args& args) {
  return LookupRequest{
      .remove_existing_container = get_bool_option(args, "--remove-existing-container", false),
      .expect_existing_container = get_bool_option(args, "--expect-existing-container", false),
  };
}

}  // namespace davuriderivo::options
