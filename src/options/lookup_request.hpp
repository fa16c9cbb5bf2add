#pragma once
// What the container step of `up` does with a container it finds: each of these options is read
// here and nowhere else. Which container is meant (its id labels) is in the configuration request.

#include "options/args.hpp"

namespace davuriderivo::options {

/// How `up` treats an existing container of its workspace. Each flag is set when given, unless a
/// false word ("0", "no", "off", "false") follows it.
struct LookupRequest {
  /// --remove-existing-container: a found container is removed and created anew; the early lookup
  /// is skipped.
  bool remove_existing_container = false;
  /// --expect-existing-container: with no container found, fail instead of creating one.
  bool expect_existing_container = false;
};

/// Reads the lookup request from the words; never fails.
LookupRequest parse_lookup_request(const Args& args);

}  // namespace davuriderivo::options
