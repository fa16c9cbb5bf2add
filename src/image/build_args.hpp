#pragma once
// The engine words every image build starts with, from the image build options: the Dockerfile
// build, the Features layer and the compose service's Features layer alike.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options/image_request.hpp"

namespace davuriderivo::image {

/// The engine arguments every image build starts with (tag, file, cache, labels, platform and,
/// for the final image only, output). Never fails.
std::vector<std::string> assemble_engine_build_args(const options::ImageBuildRequest& request,
                                                    const std::string& image_name, const std::string& dockerfile_path,
                                                    bool final_image);

/// A private file the engine writes the id of the image it built into ("--iidfile"): a tag may
/// point at another command's image by the time the caller uses it (same-named workspaces share
/// it), the id never does. The file's folder is removed with the object.
class ImageIdFile {
 public:
  /// Creates the file's private folder. Fails with the system's error text.
  static std::expected<ImageIdFile, std::string> create();
  /// When `wanted`, creates the file and puts it into the build's `words` (add_to_build_words);
  /// nothing otherwise. Fails as create does.
  static std::expected<std::optional<ImageIdFile>, std::string> add_to_build_if(bool wanted,
                                                                                std::vector<std::string>& words);
  ImageIdFile(ImageIdFile&& other) noexcept;
  ImageIdFile& operator=(ImageIdFile&&) = delete;
  ~ImageIdFile();

  /// Puts "--iidfile" and the file's path before the last of the build's `words` (its context).
  void add_to_build_words(std::vector<std::string>& words) const;
  /// The id the engine wrote, trimmed; empty when it wrote none.
  std::string read_id() const;

 private:
  explicit ImageIdFile(std::string folder);
  std::string path() const;
  std::string folder_;
};

/// True when a --cache-to value asks for an inline cache ("type", "=", "inline", any case and
/// white space around the "=").
bool cache_to_requests_inline(std::string_view value);

}  // namespace davuriderivo::image
