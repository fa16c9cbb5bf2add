/*
 * Builds the leading words of an engine build command and handles the temporary file through which
 * the engine reports the built image's id. The word list stops short of the build context, which
 * the caller appends; an ImageIdFile then slips its option in before that last word. After the
 * engine has run, the id is read back, so the object has to stay alive until then. The cache scan
 * decides whether the default inline cache argument is added.
 */
#include "image/build_args.hpp"

#include <utility>

#include "base/paths.hpp"
#include "base/utf8.hpp"

namespace davuriderivo::image {

namespace {

// Steps by whole decoded characters, since white space such as U+00A0 takes several bytes. Returns
// the text's size when nothing else follows, so the caller has to check before indexing.
std::size_t skip_white_space(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const auto character = base::decode_utf8_at(text, pos);
    if (!base::is_unicode_white_space(character.value)) break;
    pos += character.length;
  }
  return pos;
}

// The position must not exceed the text's size, or the unsigned subtraction wraps. The word has to
// be given in lower case, as only the text is lowered.
bool starts_with_ignoring_case(std::string_view text, std::size_t pos, std::string_view word) {
  return text.size() - pos >= word.size() && base::ascii_lower(text.substr(pos, word.size())) == word;
}

}  // namespace

std::expected<ImageIdFile, std::string> ImageIdFile::create() {
  auto folder = base::create_temp_dir("davuriderivo-build");
  if (!folder) return std::unexpected(folder.error());
  return ImageIdFile(std::move(*folder));
}

std::expected<std::optional<ImageIdFile>, std::string> ImageIdFile::add_to_build_if(bool wanted,
                                                                                    std::vector<std::string>& words) {
  if (!wanted) return std::optional<ImageIdFile>();
  auto created = create();
  if (!created) return std::unexpected(created.error());
  // The words are touched only after the folder exists, so a failure leaves the build command as
  // it was.
  created->add_to_build_words(words);
  return std::optional<ImageIdFile>(std::move(*created));
}

ImageIdFile::ImageIdFile(std::string folder) : folder_(std::move(folder)) {}

// Emptying the source's folder leaves one owner: the moved-from object's destructor then removes
// nothing, and the folder lives on with the new one.
ImageIdFile::ImageIdFile(ImageIdFile&& other) noexcept : folder_(std::exchange(other.folder_, std::string())) {}

ImageIdFile::~ImageIdFile() {
  if (!folder_.empty()) base::remove_temp_path(folder_);
}

std::string ImageIdFile::path() const { return base::join_path(folder_, "image-id"); }

void ImageIdFile::add_to_build_words(std::vector<std::string>& words) const {
  // The context must already be the last word when this is called. With no words at all the option
  // goes at the end, because stepping back from the end of an empty vector is undefined.
  words.insert(words.empty() ? words.end() : words.end() - 1, {"--iidfile", path()});
}

std::string ImageIdFile::read_id() const {
  const auto id = base::read_text_file(path());
  // A file that cannot be read gives the same empty text as a blank one, so the caller cannot tell
  // the two apart.
  return id ? std::string(base::trim_ascii_white_space(*id)) : std::string();
}

bool cache_to_requests_inline(std::string_view value) {
  std::size_t pos = 0;
  while (pos < value.size()) {
    std::size_t found = std::string_view::npos;
    // Finds "type" inside longer words too. In "typex type=inline" the first hit is followed by
    // "x", so the scan resumes behind it and finds the second.
    for (std::size_t i = pos; i + 4 <= value.size(); ++i) {
      if (starts_with_ignoring_case(value, i, "type")) {
        found = i;
        break;
      }
    }
    if (found == std::string_view::npos) return false;
    std::size_t next = skip_white_space(value, found + 4);
    if (next >= value.size()) return false;
    if (value[next] != '=') {
      // A non-ASCII character where "=" should stand ends the scan of this value.
      if (static_cast<unsigned char>(value[next]) >= 0x80) return false;
      // One byte is a whole character here, as non-ASCII bytes have already returned.
      pos = next + 1;
      continue;
    }
    next = skip_white_space(value, next + 1);
    if (starts_with_ignoring_case(value, next, "inline")) return true;
    // Another value was given, so the search goes on from it: "type=registry,ref=inline" has no
    // second "type" and ends as false.
    pos = next;
  }
  return false;
}

std::vector<std::string> assemble_engine_build_args(const options::ImageBuildRequest& request,
                                                    const std::string& image_name, const std::string& dockerfile_path,
                                                    bool final_image) {
  std::vector<std::string> words = {"build", "--tag", image_name, "--file", dockerfile_path};
  if (request.no_cache) words.push_back("--no-cache");
  for (const auto& value : request.cache_from) {
    words.push_back("--cache-from");
    words.push_back(value);
  }
  bool inline_cache = false;
  for (const auto& value : request.cache_to) {
    words.push_back("--cache-to");
    words.push_back(value);
    // One inline request among several values is enough, and later ones are then not scanned.
    inline_cache = inline_cache || cache_to_requests_inline(value);
  }
  if (!inline_cache) {
    words.push_back("--build-arg");
    words.push_back("BUILDKIT_INLINE_CACHE=1");
  }
  for (const auto& value : request.labels) {
    words.push_back("--label");
    words.push_back(value);
  }
  if (request.platform) {
    words.push_back("--platform");
    words.push_back(*request.platform);
  }
  if (final_image && request.output) {
    words.push_back("--output");
    words.push_back(*request.output);
  }
  return words;
}

}  // namespace davuriderivo::image
