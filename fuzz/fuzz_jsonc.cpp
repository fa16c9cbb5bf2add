// The JSON-with-comments reader and the strict reader read configurations, Feature metadata and
// engine output: any text must give a value or a located message, never a crash or a hang. The
// file reader, which cleans the text block by block, must agree with the text reader wherever the
// blocks end.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/jsonc.hpp"
#include "base/utf8.hpp"

namespace base = davuriderivo::base;

namespace {

const std::string& scratch_file() {
  static const std::string path = "/tmp/fuzz_jsonc." + std::to_string(::getpid()) + ".json";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto jsonc = base::parse_jsonc(text);
  for (const auto* parsed : {&jsonc}) {
    if (!*parsed) continue;
    // What was read is written back: the writers must take every value the readers give.
    const auto again = base::parse_json(base::to_compact_json(**parsed));
    if (!again || !base::json_deep_equal(**parsed, *again)) __builtin_trap();
  }
  (void)base::parse_json(text);

  std::FILE* file = std::fopen(scratch_file().c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
  // Whole blocks, and blocks small enough (their size chosen by the input) that every comment,
  // string and comma meets block boundaries.
  const std::size_t small_block = 1 + (size == 0 ? 0 : data[size - 1] % 16);
  for (const std::size_t block : {base::kJsoncFileBlock, small_block}) {
    const auto from_file = base::read_jsonc_file(scratch_file(), {}, block);
    if (!base::is_valid_utf8(text)) {
      if (from_file) __builtin_trap();
    } else if (from_file.has_value() != jsonc.has_value()) {
      __builtin_trap();
    } else if (jsonc ? !base::json_deep_equal(*from_file, *jsonc) : from_file.error() != jsonc.error()) {
      __builtin_trap();
    }
  }
  return 0;
}
