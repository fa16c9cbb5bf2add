// Feature layers come from registries and tarball addresses: the tar reader (behind gzip when the
// bytes say so) must walk any archive to its end or to a message, reading every entry's content,
// and the metadata read of a downloaded tarball must find its davuriderivo-feature.json or fail.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/jsonc.hpp"
#include "oci/byte_stream.hpp"
#include "oci/gzip.hpp"
#include "oci/layer.hpp"
#include "oci/tar.hpp"

namespace base = davuriderivo::base;
namespace oci = davuriderivo::oci;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<oci::ByteSource> source = std::make_unique<oci::MemorySource>(bytes);
  if (bytes.starts_with("\x1f\x8b")) source = std::make_unique<oci::GzipDecoder>(std::move(source));
  oci::TarReader reader(std::move(source));
  char buffer[4096];
  for (int entries = 0; entries < 10000; ++entries) {
    auto entry = reader.next();
    if (!entry || !*entry) break;
    (void)(*entry)->mode();
    (void)(*entry)->uid();
    (void)(*entry)->gid();
    (void)(*entry)->mtime();
    (void)(*entry)->device_major();
    (void)(*entry)->device_minor();
    std::uint64_t total = 0;
    for (;;) {
      auto got = reader.read(buffer, sizeof buffer);
      if (!got || *got == 0) break;
      total += *got;
      // A reader that gives more than the entry's size has lost its place in the archive.
      if (total > (*entry)->size) __builtin_trap();
    }
  }
  if (auto metadata = oci::read_layer_text_file(bytes, "", "davuriderivo-feature.json")) {
    (void)base::parse_jsonc(*metadata);
  }
  return 0;
}
