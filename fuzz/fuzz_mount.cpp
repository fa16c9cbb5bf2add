// Mount texts come from configurations and the command line: splitting, checking and converting
// them must never crash, and a quoted field must read back as the option it was made from.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/mounts.hpp"
#include "engine/mounts.hpp"

namespace config = davuriderivo::config;
namespace engine = davuriderivo::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto options = engine::split_mount_spec_options(text);
  (void)config::find_mount_target_option(options);
  (void)config::read_mount_target(text);
  (void)config::validate_mount_options({.mounts = {std::string(text)}});
  (void)engine::convert_mount_to_engine_args(text, false);
  (void)engine::convert_mount_to_engine_args(text, true);
  (void)engine::is_absolute_host_path(text);
  (void)engine::has_only_drive_letter_colon(text);

  // One option in, one option out: a quoted field must not fall apart at its own commas.
  if (text.find_first_of("\r\n") == std::string_view::npos) {
    if (engine::split_mount_spec_options(config::quote_mount_field(text)).size() > 1) __builtin_trap();
  }
  return 0;
}
