/*
 * Manages the lifetime of temporary blobs and fills one from an existing file in a single pass. A
 * non-empty folder_ marks ownership: moves hand it over, and removal clears it. The copy feeds
 * each piece to both the hash and the output, and seals the blob once everything is written and
 * closed.
 */
#include "oci/blob_file.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>

#include "base/digest.hpp"
#include "base/fd.hpp"
#include "base/interrupt.hpp"
#include "base/paths.hpp"
#include "oci/byte_stream.hpp"

namespace davuriderivo::oci {

// Uses exchange because a moved-from string need not be empty, and a leftover folder_ would make
// the source's destructor delete the new owner's files.
BlobFile::BlobFile(BlobFile&& other) noexcept
    : folder_(std::exchange(other.folder_, std::string())),
      path_(std::exchange(other.path_, std::string())),
      size_(other.size_),
      digest_(std::move(other.digest_)) {}

BlobFile& BlobFile::operator=(BlobFile&& other) noexcept {
  // Without this check, self-assignment would delete the blob being kept.
  if (this == &other) return *this;
  remove();
  folder_ = std::exchange(other.folder_, std::string());
  path_ = std::exchange(other.path_, std::string());
  size_ = other.size_;
  digest_ = std::move(other.digest_);
  return *this;
}

BlobFile::~BlobFile() { remove(); }

void BlobFile::remove() {
  if (folder_.empty()) return;
  base::remove_temp_path(path_);
  base::remove_temp_path(std::exchange(folder_, std::string()));
}

std::expected<BlobFile, std::string> copy_to_blob_file(const std::string& path, std::uint64_t max_bytes) {
  auto folder = base::create_temp_dir("davuriderivo-blob");
  if (!folder) return std::unexpected(folder.error());
  // From here the blob owns the folder, so each early return below also removes it.
  BlobFile blob(*folder, base::join_path(*folder, "blob"));
  if (auto made = base::create_temp_file_at(blob.path(), {}); !made) return std::unexpected(made.error());
  base::UniqueFd out(::open(blob.path().c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!out) return std::unexpected(base::os_error_text(errno));
  FdSink sink(out.get());
  base::Sha256 hash;
  std::uint64_t size = 0;
  auto copied =
      base::read_regular_file_pieces(path, max_bytes, [&](std::string_view piece) -> std::expected<void, std::string> {
        if (base::interrupted()) return std::unexpected(std::string(base::kInterruptedMessage));
        hash.update(piece);
        size += piece.size();
        return sink.write(piece);
      });
  if (!copied) return std::unexpected(copied.error());
  // Closing can report a delayed write error, so it is checked before the blob is sealed.
  if (out.close() != 0) return std::unexpected(base::os_error_text(errno));
  blob.seal(size, "sha256:" + hash.finish_hex());
  return blob;
}

}  // namespace davuriderivo::oci
