// OCI index and manifest documents come from workspaces' local layouts and from registries: the
// layout index reader and its tag choice, the manifest readers of the Feature fetch road (layout
// and registry) and the local Template reader must take any document, and a layer a manifest
// names must stay a blob of its own layout. The input is written as a layout's index.json and as
// the manifest blob its digest names; nothing here reaches a registry.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "base/digest.hpp"
#include "base/jsonc.hpp"
#include "base/paths.hpp"
#include "catalogue/catalogue.hpp"
#include "oci/fetch.hpp"
#include "oci/version.hpp"

namespace base = davuriderivo::base;
namespace oci = davuriderivo::oci;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReference = "registry.invalid/fuzz/feature:1.0.0";

struct Layout {
  fs::path workspace;
  fs::path folder;
  std::string blob;  // the manifest blob written last, removed before the next is written
};

void write_file(const fs::path& path, std::string_view bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) __builtin_trap();
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

// One workspace with one layout for the run, removed at its end.
Layout& layout() {
  static const std::string workspace = [] {
    auto made = base::create_temp_dir("fuzz_manifest");
    if (!made) __builtin_trap();
    return *made;
  }();
  static const base::TempPathGuard removal(workspace);
  static Layout layout = [] {
    auto folder = davuriderivo::catalogue::build_layout_folder_path(workspace, "registry.invalid/fuzz/feature");
    if (!folder) __builtin_trap();
    fs::create_directories(*folder / "blobs" / "sha256");
    write_file(*folder / "oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
    return Layout{workspace, *folder, {}};
  }();
  return layout;
}

// A layer found in a layout must be a blob file of that layout.
void check_layer(const oci::OciFeatureArtifact& artifact, const fs::path& folder) {
  const auto* blob = std::get_if<oci::LayoutBlob>(&artifact.layer);
  if (blob == nullptr) return;
  const std::string blobs = (folder / "blobs" / "sha256").string() + "/";
  if (!blob->path.starts_with(blobs) || blob->path.size() != blobs.size() + 64 ||
      blob->path.find('/', blobs.size()) != std::string::npos) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Layout& here = layout();
  const std::string hex = base::compute_sha256_hex(bytes);
  const std::string digest = "sha256:" + hex;
  write_file(here.folder / "index.json", bytes);
  if (!here.blob.empty() && here.blob != hex) fs::remove(here.folder / "blobs" / "sha256" / here.blob);
  write_file(here.folder / "blobs" / "sha256" / hex, bytes);
  here.blob = hex;
  const std::optional<fs::path> workspace = here.workspace;
  // Every road below must find the layout, or it would go on to the registry.
  if (oci::find_oci_layout_for_resource("registry.invalid/fuzz/feature", workspace) != here.folder) __builtin_trap();

  // The index: its entries, the manifest chosen for a tag, the published tags.
  if (const auto entries = oci::read_oci_layout_index(here.folder)) {
    for (const char* tag : {"latest", "1.0.0", "1", "1.0"}) (void)oci::select_layout_manifest(*entries, tag);
  }
  (void)oci::list_published_tags(kReference, workspace);

  // The manifest, read from the layout by its digest.
  if (const auto artifact = oci::fetch_oci_feature_at_digest(kReference, digest, workspace)) {
    if (artifact->manifest_digest != digest) __builtin_trap();
    check_layer(*artifact, here.folder);
  }
  // The same document as a registry's answer; only an annotated one, since without the
  // annotation the metadata would be fetched from the registry's layer blob.
  if (auto manifest = base::parse_json(bytes)) {
    const auto annotation = base::string_member(base::member_or_null(*manifest, "annotations"),
                                                davuriderivo::catalogue::kMetadataAnnotation);
    if (annotation) {
      const auto reference = oci::parse_oci_reference(kReference);
      (void)oci::fetch_feature_from_manifest(reference, "1.0.0", digest, std::move(*manifest), std::nullopt);
    }
  }

  // The local Template reader, by tag through the index and by digest.
  for (const std::string& reference :
       {std::string("registry.invalid/fuzz/feature:latest"), "registry.invalid/fuzz/feature@" + digest}) {
    if (const auto found = davuriderivo::catalogue::read_local_layout_template(reference, here.workspace)) {
      if (found->layer_path && found->layer_path->parent_path() != here.folder / "blobs" / "sha256") __builtin_trap();
    }
  }
  return 0;
}
