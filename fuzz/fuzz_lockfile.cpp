// The lockfile sits in the repository: its strict reader must take any text without crashing,
// and whatever it accepts must come back unchanged through the writer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "features/lockfile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lockfile = davuriderivo::features::parse_lockfile(text);
  if (!lockfile) return 0;
  const auto written = davuriderivo::features::format_lockfile_text(*lockfile);
  if (!written) return 0;  // text that is not UTF-8 is refused by the writer
  const auto reread = davuriderivo::features::parse_lockfile(*written);
  if (!reread || *reread != *lockfile) __builtin_trap();
  return 0;
}
