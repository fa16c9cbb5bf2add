#include "options/lookup_request.hpp"

namespace davuriderivo::options {

LookupRequest parse_lookup_request(const Args& args) {
  return LookupRequest{
      .remove_existing_container = has_flag(args, "--remove-existing-container"),
      .expect_existing_container = has_flag(args, "--expect-existing-container"),
  };
}

}  // namespace davuriderivo::options
