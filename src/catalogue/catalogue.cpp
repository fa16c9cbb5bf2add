/*
 * Answers lookups of features and templates from documents built in code and, for templates, from
 * OCI layouts on disk. A reference is classified first; a feature's lower-cased base is then
 * matched against fixed tables, with a made-up minimal document for other repositories under
 * "/features/". A template is sought in a local layout before the built-in ones, and a placeholder
 * comes last. The layout road goes from the folder through index.json, or straight from a digest,
 * to the manifest blob and the metadata in its annotation. Whatever is missing or malformed on
 * that road gives no value, not an error, so the next source gets its turn.
 */
#include "catalogue/catalogue.hpp"

#include <array>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/jsonc.hpp"
#include "base/paths.hpp"
#include "base/settings.hpp"
#include "base/utf8.hpp"

namespace davuriderivo::catalogue {

namespace {

using nlohmann::json;

// ---- Feature documents --------------------------------------------------------------------------

json string_option(std::string_view default_value) { return json{{"type", "string"}, {"default", default_value}}; }

json feature_document(std::string_view id, std::string_view name, std::string_view version, json options) {
  return json{{"id", id}, {"name", name}, {"version", version}, {"options", std::move(options)}};
}

// json::array states that the value is a list, so a single string in braces is not left to the
// library's reading of them.
json editor_extensions(std::string_view extension) {
  return json{{"vscode", {{"extensions", json::array({extension})}}}};
}

std::string test_namespace_reference(std::string_view path) {
  return fmt::format("{}/{}", base::kTestNamespacePath, path);
}

// The dependsOn fixtures of the test namespace: the registry entries and the direct-tarball
// entries are the same documents apart from their version.
json depends_on_fixture(std::string_view id, std::string_view version,
                        const std::vector<std::pair<std::string_view, std::string_view>>& depends_on) {
  json options = {{"magicNumber", {{"type", "string"}, {"default", "0"}, {"description", "The magic number"}}}};
  json doc = feature_document(id, fmt::format("Feature{}", id), version, std::move(options));
  // A fixture without dependencies has no `dependsOn` member at all, not an empty object.
  if (!depends_on.empty()) {
    json deps = json::object();
    for (const auto& [target, magic] : depends_on) {
      // For {"E", "50"} the key ends in "dependson/E" and its options hold magicNumber "50". The
      // capital letter does no harm: the feature lookup lower-cases a reference before it compares
      // it with "dependson/e".
      deps[test_namespace_reference(fmt::format("dependson/{}", target))] = {{"magicNumber", magic}};
    }
    doc["dependsOn"] = std::move(deps);
  }
  return doc;
}

// The fixtures form a graph without a cycle: B needs C and D, C needs A and E, A needs E, and D
// and E need nothing. A new edge must keep it so if it is to be resolved to an end.
json feature_a(std::string_view version) { return depends_on_fixture("A", version, {{"E", "50"}}); }
json feature_b(std::string_view version) { return depends_on_fixture("B", version, {{"C", "20"}, {"D", "30"}}); }

// The plain document, as the tarball address gives it; the registry entry adds its editor
// extensions on top.
json docker_in_docker(std::string_view version) {
  return feature_document("docker-in-docker", "Docker in Docker", version, {{"version", string_option("latest")}});
}

json node_feature() {
  json doc = feature_document("node", "Node.js", "1.6.3", {{"version", string_option("lts")}});
  doc["customizations"] = editor_extensions("davuriderivo.node-tools");
  return doc;
}

json java_feature() {
  json doc = feature_document("java", "Java", "1.6.3", {{"version", string_option("latest")}});
  doc["customizations"] = editor_extensions("davuriderivo.java-tools");
  // Set inside the `vscode` object that editor_extensions made, so the extensions stay next to the
  // settings.
  doc["customizations"]["vscode"]["settings"] = {{"java.server.launchMode", "Standard"}};
  return doc;
}

// How a table row is matched: Bare compares the whole key with the path, the other two expect
// their namespace in front.
enum class Namespace { Bare, DefaultFeatures, Test };

// True when the lower-cased repository is the namespace's prefix, "/" and the path.
bool matches_key(std::string_view key, Namespace ns, std::string_view path) {
  std::string_view prefix;
  switch (ns) {
    case Namespace::Bare:
      return key == path;
    case Namespace::DefaultFeatures:
      prefix = base::kDefaultFeaturesNamespace;
      break;
    case Namespace::Test:
      prefix = base::kTestNamespacePath;
      break;
  }
  // Compares without building the joined string. The size test comes first: it puts
  // key[prefix.size()] inside the key and leaves no room for text between prefix and path. The
  // caller must have lower-cased the key, as the paths in the tables are lower-case.
  return key.size() == prefix.size() + 1 + path.size() && key.starts_with(prefix) && key[prefix.size()] == '/' &&
         key.ends_with(path);
}

// The document is built anew at each lookup, so callers may change what they get without touching
// the table.
struct FeatureEntry {
  Namespace ns;
  std::string_view path;
  json (*build)();
};

// The count is part of the type and must follow the rows: one row too many does not compile, while
// one too few leaves an entry with a null `build`.
const std::array<FeatureEntry, 16> kFeatureEntries{{
    {Namespace::Bare, "node", node_feature},
    {Namespace::Bare, "java", java_feature},
    {Namespace::DefaultFeatures, "java", java_feature},
    {Namespace::Test, "dependson/a", [] { return feature_a("2.0.1"); }},
    {Namespace::Test, "dependson/b", [] { return feature_b("2.0.0"); }},
    {Namespace::Test, "dependson/c",
     [] {
       return depends_on_fixture("C", "2.0.0", {{"A", "40"}, {"E", "50"}});
     }},
    {Namespace::Test, "dependson/d", [] { return depends_on_fixture("D", "2.0.0", {}); }},
    {Namespace::Test, "dependson/e", [] { return depends_on_fixture("E", "2.0.0", {}); }},
    {Namespace::Test, "features/python",
     [] {
       return feature_document("python", "Python", "1.0.0", {{"version", string_option("latest")}});
     }},
    {Namespace::DefaultFeatures, "python",
     [] {
       // Same id as the test namespace's python but another version, 1.8.1 against 1.0.0, so the
       // namespace decides which document comes back.
       return feature_document("python", "Python", "1.8.1", {{"version", string_option("latest")}});
     }},
    {Namespace::DefaultFeatures, "azure-cli",
     [] {
       return feature_document("azure-cli", "Azure CLI", "1.2.1", {{"version", string_option("latest")}});
     }},
    {Namespace::DefaultFeatures, "github-cli",
     [] { return feature_document("github-cli", "GitHub CLI", "1.0.9", json::object()); }},
    {Namespace::DefaultFeatures, "common-utils",
     [] {
       return feature_document("common-utils", "Common Utilities", "2.5.4",
                               {{"installZsh", string_option("true")}, {"upgradePackages", string_option("true")}});
     }},
    {Namespace::DefaultFeatures, "docker-in-docker",
     [] {
       json doc = docker_in_docker("2.12.4");
       doc["customizations"] = editor_extensions("davuriderivo.docker-tools");
       return doc;
     }},
    {Namespace::DefaultFeatures, "docker-from-docker",
     [] {
       return feature_document("docker-from-docker", "Docker from Docker", "2.12.4",
                               {{"version", string_option("latest")},
                                {"moby", string_option("true")},
                                {"enableNonRootDocker", string_option("true")}});
     }},
    {Namespace::DefaultFeatures, "feature-with-advisory",
     [] { return feature_document("feature-with-advisory", "Feature With Advisory", "1.0.9", json::object()); }},
}};

// A fixed manifest digest for a feature. Nothing ties this table to kFeatureEntries: a feature
// without a row here still has a document but no digest.
struct DigestPin {
  Namespace ns;
  std::string_view path;
  std::string_view digest;
};

const std::array<DigestPin, 7> kDigestPins{{
    {Namespace::Test, "dependson/a", kCatalogueDigestDependsOnA},
    {Namespace::Test, "dependson/b", kCatalogueDigestDependsOnB},
    {Namespace::Test, "dependson/c", kCatalogueDigestDependsOnC},
    {Namespace::Test, "dependson/d", kCatalogueDigestDependsOnD},
    {Namespace::Test, "dependson/e", kCatalogueDigestDependsOnE},
    {Namespace::Test, "features/python", kCatalogueDigestTestPython},
    {Namespace::DefaultFeatures, "python", kCatalogueDigestPython},
}};

// The tarball addresses are constants of their own; these three checks hold them to the site and
// namespace constants at compile time, so a change to one side alone stops the build.
static_assert(base::is_joined(kCatalogueTarballFeatureA,
                              {base::kHostingSiteBase, "/", base::kTestNamespace,
                               "/tgz-features-with-dependson/releases/download/0.0.2/davuriderivo-feature-A.tgz"}));
static_assert(base::is_joined(kCatalogueTarballFeatureB,
                              {base::kHostingSiteBase, "/", base::kTestNamespace,
                               "/tgz-features-with-dependson/releases/download/0.0.2/davuriderivo-feature-B.tgz"}));
static_assert(base::is_joined(kCatalogueTarballDockerInDocker,
                              {base::kHostingSiteBase, "/", base::kTestNamespace,
                               "/features/releases/download/tarball02/davuriderivo-feature-docker-in-docker.tgz"}));

// ---- Template documents -------------------------------------------------------------------------

json template_option(std::string_view description, std::vector<std::string_view> proposals,
                     std::string_view default_value) {
  // The default is not checked against the proposals; in the templates below it is one of them,
  // and a new template has to see to that itself.
  return json{{"type", "string"}, {"description", description}, {"proposals", proposals}, {"default", default_value}};
}

// All templates built here share version 1.0.0; anything beyond these five members is added by the
// caller, as mytemplate_template does.
json template_document(std::string_view id, std::string_view name, std::vector<std::string_view> platforms,
                       json options) {
  return json{
      {"id", id}, {"name", name}, {"version", "1.0.0"}, {"platforms", platforms}, {"options", std::move(options)}};
}

json cpp_template() {
  return template_document(
      "cpp", "C++", {"C++"},
      {{"imageVariant",
        template_option("Debian / Ubuntu version (use Debian 11, Ubuntu 18.04/22.04 on local arm64/Apple Silicon):",
                        {"debian-11", "debian-10", "ubuntu-22.04", "ubuntu-20.04", "ubuntu-18.04"}, "debian-11")}});
}

json mytemplate_template() {
  json doc = template_document("mytemplate", "My Template", {"Any"},
                               {{"anOption", template_option("A great option", {"8.0", "7.0", "6.0"}, "8.0")},
                                {"userUid", template_option("The user's UID", {"1000", "1001", "1002"}, "1000")}});
  doc["description"] = "Simple test";
  doc["documentationURL"] =
      fmt::format("{}/{}/templates/tree/main/src/test", base::kHostingSiteBase, base::kTestNamespace);
  doc["publisher"] = base::kTestNamespace;
  doc["licenseURL"] = fmt::format("{}/davuriderivos/templates/blob/main/LICENSE", base::kHostingSiteBase);
  // Three plain strings are not name and value pairs, so the braces give a JSON array and not an
  // object.
  doc["optionalPaths"] = {".github/*", "example-projects/exampleA/*", "c1.ts"};
  return doc;
}

json node_mongo_template() {
  return template_document(
      "node-mongo", "Node.js & Mongo DB", {"Node.js", "JavaScript", "Mongo DB"},
      {{"imageVariant", template_option("Node.js version (use -bullseye variants on local arm64/Apple Silicon):",
                                        {"18", "16", "14", "18-bullseye", "16-bullseye", "14-bullseye", "18-buster",
                                         "16-buster", "14-buster"},
                                        "16-bullseye")}});
}

json alpine_template() {
  return template_document(
      "alpine", "Alpine", {"Any"},
      {{"imageVariant", template_option("Alpine version:", {"3.16", "3.15", "3.14", "3.13"}, "3.16")}});
}

struct TemplateEntry {
  std::string_view id;
  json (*build)();
};

// Searched by id alone, so ids must differ: the first match wins. As with the features, the count
// must follow the rows.
const std::array<TemplateEntry, 4> kTemplateEntries{{
    {"cpp", cpp_template},
    {"mytemplate", mytemplate_template},
    {"node-mongo", node_mongo_template},
    {"alpine", alpine_template},
}};

// Answers from the ids only, without building a document.
bool is_catalogue_template_id(std::string_view id) {
  for (const auto& entry : kTemplateEntries) {
    if (entry.id == id) return true;
  }
  return false;
}

// ---- Local layouts ------------------------------------------------------------------------------

// Layout files are written by publish as strict JSON in UTF-8; anything else, and a file that is
// not regular or is larger than 4 MiB, is simply not found.
std::optional<json> read_json_document(const std::filesystem::path& file) {
  auto text = base::read_regular_text_file(file.string(), base::kMaxOciDocumentBytes);
  if (!text) return std::nullopt;
  auto parsed = base::parse_json(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The 64-digit hex of a "sha256:" digest that is safe to use as a blob name.
std::optional<std::string> blob_hex_of(const json& digest) {
  // get_ref throws when the value is not a string, so the type is tested first.
  if (!digest.is_string()) return std::nullopt;
  const std::string& text = digest.get_ref<const std::string&>();
  if (!text.starts_with("sha256:")) return std::nullopt;
  std::string hex = text.substr(7);
  // Only hex digits get through, so a digest read from a file cannot bring "/" or ".." into the
  // blob path made from it.
  if (!is_layout_blob_hex(hex)) return std::nullopt;
  return hex;
}

}  // namespace

// Splits at dashes and joins with spaces: "docker-from-docker" gives "Docker From Docker". Only a
// first letter from a to z is raised; the other characters stay as they are.
std::string format_id_as_title(std::string_view id) {
  std::string title;
  std::size_t start = 0;
  // `<=` lets the last piece be handled with `end` at the size; `start` then becomes size + 1 and
  // the loop ends. An empty id passes once and gives an empty title.
  while (start <= id.size()) {
    std::size_t end = id.find('-', start);
    if (end == std::string_view::npos) end = id.size();
    std::string piece(id.substr(start, end - start));
    // Leading, trailing and doubled dashes make empty pieces, which must not add spaces: "a--b"
    // gives "A B".
    if (!piece.empty()) {
      if (piece[0] >= 'a' && piece[0] <= 'z') piece[0] = static_cast<char>(piece[0] - 'a' + 'A');
      if (!title.empty()) title += ' ';
      title += piece;
    }
    start = end + 1;
  }
  return title;
}

// ---- Feature catalogue --------------------------------------------------------------------------

std::optional<nlohmann::json> lookup_catalogue_feature(const Reference& reference) {
  // The case of ASCII letters does not matter for the table, but the fallback below works with the
  // reference as it was written.
  const std::string key = base::ascii_lower(reference.base());
  for (const auto& entry : kFeatureEntries) {
    if (matches_key(key, entry.ns, entry.path)) return entry.build();
  }
  // A repository unknown to the table still gets a document when its base contains "/features/":
  // an id "my-tool" with tag text "2" gives the name "My Tool", version "2" and no options. Other
  // references give none.
  if (reference.base().find("/features/") == std::string_view::npos) return std::nullopt;
  const std::string& id = reference.untagged_id;
  return feature_document(id, format_id_as_title(id), reference.tag_text(), json::object());
}

std::optional<nlohmann::json> lookup_catalogue_feature(std::string_view reference) {
  return lookup_catalogue_feature(classify_reference(reference));
}

std::optional<std::string> lookup_catalogue_manifest_digest(const Reference& reference) {
  // Matches as the feature lookup does but makes nothing up: without a pin there is no digest.
  const std::string key = base::ascii_lower(reference.base());
  for (const auto& pin : kDigestPins) {
    if (matches_key(key, pin.ns, pin.path)) return std::string(pin.digest);
  }
  return std::nullopt;
}

std::optional<std::string> lookup_catalogue_manifest_digest(std::string_view reference) {
  return lookup_catalogue_manifest_digest(classify_reference(reference));
}

std::optional<nlohmann::json> lookup_catalogue_tarball_feature(std::string_view address) {
  // Addresses are compared exactly, case included. The tarballs carry 0.0.2, while the registry
  // entries of the same fixtures have versions of their own.
  if (address == kCatalogueTarballFeatureA) return feature_a("0.0.2");
  if (address == kCatalogueTarballFeatureB) return feature_b("0.0.2");
  if (address == kCatalogueTarballDockerInDocker) return docker_in_docker("0.0.2");
  return std::nullopt;
}

// ---- Templates ----------------------------------------------------------------------------------

// A component that climbs out, an absolute repository or an embedded NUL (which would cut the path
// short) could reach files outside the layouts folder.
std::optional<std::filesystem::path> build_layout_folder_path(const std::filesystem::path& base,
                                                              std::string_view repository) {
  // An absolute right-hand side would make the path operator drop `base` altogether, so a leading
  // "/" is refused before any joining.
  if (repository.starts_with('/') || repository.find('\0') != std::string_view::npos) return std::nullopt;
  std::filesystem::path folder = base / ".davuriderivo" / "oci-layouts";
  std::size_t start = 0;
  while (start <= repository.size()) {
    std::size_t end = repository.find('/', start);
    if (end == std::string_view::npos) end = repository.size();
    std::string_view component = repository.substr(start, end - start);
    // One ".." anywhere refuses the whole repository, even where it would still end inside the
    // folder.
    if (component == "..") return std::nullopt;
    // Empty components are skipped, so "a//b" and "a/b" name the same folder; an empty repository
    // gives the layouts folder itself.
    if (!component.empty()) folder /= std::string(component);
    start = end + 1;
  }
  return folder;
}

// Does not check `hex`: a caller must have put it through is_layout_blob_hex, as both uses in the
// layout code do.
std::filesystem::path build_layout_blob_path(const std::filesystem::path& layout_folder, std::string_view hex) {
  return layout_folder / "blobs" / "sha256" / std::string(hex);
}

std::optional<std::uint64_t> read_descriptor_size(const json& descriptor) {
  const json* size = base::find_member(descriptor, "size");
  // is_number_integer holds for signed and unsigned values but not for floats, so a size written
  // as 12.0 counts as absent.
  if (size == nullptr || !size->is_number_integer()) return std::nullopt;
  // Unsigned values are read as they are; through int64 one above its maximum would come out
  // negative and be refused below.
  if (size->is_number_unsigned()) return size->get<std::uint64_t>();
  const auto value = size->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// Exactly 64 lower-case digits; upper-case hex is refused, not converted.
bool is_layout_blob_hex(std::string_view hex) {
  if (hex.size() != 64) return false;
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<LocalLayoutTemplate> parse_local_layout_template(const LocalLayoutManifest& blob) {
  // The blob comes as raw bytes, so its encoding is checked before the parser sees it.
  if (!base::is_valid_utf8(blob.bytes)) return std::nullopt;
  const auto manifest = base::parse_json(blob.bytes);
  if (!manifest) return std::nullopt;
  const json& annotation = base::member_or_null(base::member_or_null(*manifest, "annotations"), kMetadataAnnotation);
  if (!annotation.is_string()) return std::nullopt;
  // The annotation is a string that itself holds JSON, hence the second parse. A manifest without
  // readable metadata is no template and gives none.
  auto metadata = base::parse_json(annotation.get_ref<const std::string&>());
  if (!metadata) return std::nullopt;

  // Starts without a layer. The layer is optional: when the list is empty or the first digest is
  // unusable, the metadata is still returned with no layer path or size and an empty digest.
  LocalLayoutTemplate found{std::nullopt, std::nullopt, std::move(*metadata), std::string()};
  const json& layers = base::member_or_null(*manifest, "layers");
  if (layers.is_array() && !layers.empty()) {
    // Only the first layer is looked at. The size is read on its own, so it can be absent although
    // path and digest are set.
    if (auto layer_hex = blob_hex_of(base::member_or_null(layers.front(), "digest"))) {
      found.layer_path = build_layout_blob_path(blob.layout, *layer_hex);
      found.layer_size = read_descriptor_size(layers.front());
      found.layer_digest = "sha256:" + *layer_hex;
    }
  }
  return found;
}

namespace {

std::optional<LocalLayoutManifest> read_layout_manifest(const Reference& reference,
                                                        const std::optional<std::filesystem::path>& base_folder) {
  // No base folder means no local layouts, so the callers go on as if nothing was found.
  if (!base_folder) return std::nullopt;
  auto layout = build_layout_folder_path(*base_folder, reference.base());
  if (!layout) return std::nullopt;
  // With an error code the test does not throw: a folder that cannot be read counts as no layout.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*layout / "oci-layout", ec)) return std::nullopt;

  std::string manifest_hex;
  if (const auto pos = reference.reference.rfind("@sha256:"); pos != std::string::npos) {
    // Skips the 8 characters of "@sha256:". A digest names the blob directly, so index.json is
    // neither needed nor read. The hex comes from the reference text and is checked before it
    // becomes part of a path.
    manifest_hex = reference.reference.substr(pos + 8);
    if (!is_layout_blob_hex(manifest_hex)) return std::nullopt;
  } else {
    const std::string_view tag = reference.tag_text();
    const auto index = read_json_document(*layout / "index.json");
    if (!index) return std::nullopt;
    const json& manifests = base::member_or_null(*index, "manifests");
    if (!manifests.is_array()) return std::nullopt;
    // Points into `index`, so it is valid only within this block; the digest is copied out of the
    // entry before the block ends.
    const json* chosen = nullptr;
    for (const json& entry : manifests) {
      const json& ref_name = base::member_or_null(base::member_or_null(entry, "annotations"), kRefNameAnnotation);
      // The tag must match exactly, and the first entry that carries it wins.
      if (ref_name.is_string() && ref_name.get_ref<const std::string&>() == tag) {
        chosen = &entry;
        break;
      }
    }
    if (chosen == nullptr) return std::nullopt;
    auto hex = blob_hex_of(base::member_or_null(*chosen, "digest"));
    if (!hex) return std::nullopt;
    manifest_hex = std::move(*hex);
  }

  // Read under the same size limit as index.json but kept as raw bytes;
  // parse_local_layout_template does the parsing.
  auto bytes =
      base::read_regular_file(build_layout_blob_path(*layout, manifest_hex).string(), base::kMaxOciDocumentBytes);
  if (!bytes) return std::nullopt;
  return LocalLayoutManifest{std::move(*layout), "sha256:" + manifest_hex, std::move(*bytes)};
}

std::optional<LocalLayoutTemplate> read_layout_template(const Reference& reference,
                                                        const std::optional<std::filesystem::path>& base_folder) {
  const auto manifest = read_layout_manifest(reference, base_folder);
  if (!manifest) return std::nullopt;
  return parse_local_layout_template(*manifest);
}

std::optional<nlohmann::json> template_by_id(std::string_view id) {
  for (const auto& entry : kTemplateEntries) {
    if (entry.id == id) return entry.build();
  }
  return std::nullopt;
}

}  // namespace

std::optional<LocalLayoutManifest> read_local_layout_manifest(std::string_view reference,
                                                              const std::optional<std::filesystem::path>& base_folder) {
  return read_layout_manifest(classify_reference(reference), base_folder);
}

std::optional<LocalLayoutTemplate> read_local_layout_template(std::string_view reference,
                                                              const std::optional<std::filesystem::path>& base_folder) {
  return read_layout_template(classify_reference(reference), base_folder);
}

std::optional<nlohmann::json> lookup_catalogue_template_by_id(std::string_view text) {
  // Looks in the built-in table only: no layout on disk, no special repository and no placeholder.
  return template_by_id(classify_reference(text).id);
}

std::optional<nlohmann::json> lookup_catalogue_template(std::string_view text,
                                                        const std::optional<std::filesystem::path>& base_folder) {
  const Reference reference = classify_reference(text);
  // Comes first, so a template laid out locally hides a built-in one with the same id. A layout
  // without readable metadata does not end the search.
  if (auto local = read_layout_template(reference, base_folder)) return std::move(local->metadata);
  const std::string_view repository = reference.base();
  // Must stay ahead of the placeholder, which would accept this repository too but name it "Docker
  // From Docker" with an empty description.
  if (repository == fmt::format("{}/davuriderivos/templates/docker-from-docker", base::kDefaultRegistryHost)) {
    return json{{"id", "docker-from-docker"},
                {"name", "Docker from Docker"},
                {"description", "Create a dev container with Docker available inside the container."},
                {"version", "1.0.0"}};
  }
  // The id of the base: a tag the base still carries is cut off.
  const std::string& id = reference.untagged_id;
  // The id alone decides, whatever registry or namespace stands before it, so any repository
  // ending in a built-in id gets the built-in document.
  if (auto builtin = template_by_id(id)) return builtin;
  if (repository.find("/templates/") == std::string_view::npos) return std::nullopt;
  // A placeholder for a template nothing is known about: the title comes from the id, the version
  // from the tag text.
  return json{{"id", id}, {"name", format_id_as_title(id)}, {"description", ""}, {"version", reference.tag_text()}};
}

std::optional<std::filesystem::path> locate_catalogue_template_source(std::string_view reference) {
  const std::string id = classify_reference(reference).id;
  // Only ids from the built-in table go on, so the path below ends in one of those fixed names and
  // not in free text from the reference. Whether the folder exists is not tested.
  if (!is_catalogue_template_id(id)) return std::nullopt;
  return std::filesystem::path(kTemplateSourceRoot) / id;
}

}  // namespace davuriderivo::catalogue
