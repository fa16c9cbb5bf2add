/*
 * Works out where the archive of a source folder goes and writes it there. The target path is
 * split into components as text, without asking the file system, and collection_paths builds the
 * archive and layout paths from its parent and last name. package_collection reads the metadata
 * file first and then hands over to write_collection_package, which skips that check for callers
 * that have already made it.
 */
#include "commands/collections/package.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "oci/archive.hpp"

namespace davuriderivo::commands::collections {

namespace {

// A path split the way the file system reads it: a root, a leading ".", then named parts ("."
// inside and repeated or trailing "/" carry no meaning).
struct PathComponents {
  bool absolute = false;
  // Set only for a relative path, so "./hello" can be rendered with its "./" again while "hello"
  // stays bare.
  bool leading_dot = false;
  std::vector<std::string> parts;

  bool empty() const { return !absolute && !leading_dot && parts.empty(); }
};

// Splits on "/" and drops what has no meaning: "src//./hello/" gives the parts "src" and "hello".
// A ".." is kept as a part and never resolved.
PathComponents split_components(std::string_view path) {
  PathComponents out;
  out.absolute = path.starts_with('/');
  bool first = true;
  std::size_t start = 0;
  // The test is <= so that a path ending in "/" and the empty path get a last, empty part, which
  // is then ignored; end + 1 steps past the size and ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == ".") {
      if (first && !out.absolute) out.leading_dot = true;
    } else if (!part.empty()) {
      out.parts.emplace_back(part);
    }
    if (!part.empty()) first = false;
    start = end + 1;
  }
  return out;
}

std::string render_components(const PathComponents& path) {
  std::string out;
  if (path.absolute)
    out = "/";
  else if (path.leading_dot)
    out = ".";
  for (const std::string& part : path.parts) {
    // The root already ends in "/", so this test keeps "/" plus "abs" from becoming "//abs".
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  return out;
}

// The parent folder; none for the root folder and the empty path.
std::optional<std::string> parent_folder(std::string_view path) {
  PathComponents parts = split_components(path);
  if (!parts.parts.empty()) {
    parts.parts.pop_back();
    return render_components(parts);
  }
  // The parent of "." is the empty path, which puts the archive at "feature-feature.tgz" with no
  // "./" before it.
  if (parts.leading_dot) return std::string();
  return std::nullopt;
}

// The last named component; none when the path ends in "..", ".", or is the root.
std::optional<std::string> file_name(std::string_view path) {
  const PathComponents parts = split_components(path);
  if (parts.parts.empty() || parts.parts.back() == "..") return std::nullopt;
  return parts.parts.back();
}

std::string join_relative(const std::string& folder, std::string_view name) {
  // An empty folder means the current one, and the name alone keeps the result relative.
  if (folder.empty()) return std::string(name);
  return base::join_path(folder, name);
}

}  // namespace

// For "a/.." there is no usable last name, so the kind word steps in, and the parent is "a": the
// archive is "a/feature-feature.tgz". For "/" there is no parent either, so the target itself
// serves as the folder.
CollectionPaths collection_paths(const std::string& target_folder, const CollectionKind& kind) {
  std::string name = file_name(target_folder).value_or(std::string(kind.kind_word));
  // A name that is not valid UTF-8 is replaced by the kind word too, so "a/b\xff" also gives
  // "a/feature-feature.tgz".
  if (!base::is_valid_utf8(name)) name = std::string(kind.kind_word);
  const std::string folder = parent_folder(target_folder).value_or(target_folder);
  return CollectionPaths{join_relative(folder, fmt::format("{}-{}.tgz", kind.kind_word, name)),
                         join_relative(folder, fmt::format("{}-oci-layout", kind.kind_word))};
}

std::expected<std::string, std::string> write_collection_package(const std::string& target_folder,
                                                                 const CollectionKind& kind) {
  std::string archive = collection_paths(target_folder, kind).archive;
  if (auto written = oci::write_collection_archive(target_folder, archive); !written) {
    return std::unexpected(written.error());
  }
  return archive;
}

std::expected<std::string, std::string> package_collection(const std::string& target_folder,
                                                           const CollectionKind& kind) {
  // The metadata is read only as a gate, and its content is dropped; a folder without a readable
  // file stops here, before an archive exists.
  if (auto metadata = base::read_json_file(target_folder, std::string(kind.metadata_file), metadata_role(kind));
      !metadata) {
    return std::unexpected(metadata.error());
  }
  return write_collection_package(target_folder, kind);
}

}  // namespace davuriderivo::commands::collections
