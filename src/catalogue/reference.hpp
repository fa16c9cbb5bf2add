#pragma once
// Feature and Template references: a text split once, where it enters the program, into every
// piece its readers ask for (the fetch road, the catalogue, resolution, the lockfile, `outdated`
// and `upgrade`), so none of them splits the text again.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace davuriderivo::catalogue {

/// Where a Feature reference says its Feature comes from, in the order that breaks ties between
/// kinds.
enum class ReferenceKind { FilePath, Oci, DirectTarball, GithubRepo };

/// A classified reference text. The first six members are the registry's view of it (the OCI
/// client's `OciReference` is this type): `resource` is the text without tag or digest, lower-cased,
/// with the default Features namespace in front when it names no registry host, and always holds a
/// "/"; it is `registry`, "/" and `repository`. Tag and digest keep the caller's case and are never
/// both present as classified; an empty tag (a bare ":" after the base) is no tag. The other members hold what the rest
/// of the program reads of the text; every cut they name is a prefix of `reference`.
struct Reference {
  /// The text exactly as written.
  std::string reference;
  std::string resource;
  std::string registry;
  std::string repository;
  std::optional<std::string> tag;
  std::optional<std::string> digest;

  /// "." or "/" first is a folder, "file://" a folder, http(s):// a tarball, a registry host in
  /// the base an OCI reference, any other "/" the repository form, the rest (bare ids) OCI.
  ReferenceKind kind = ReferenceKind::Oci;
  /// Whether the base names a registry host (has_registry_host).
  bool names_registry_host = false;
  /// The length of the base: the text before the first "@", else before a last ":" that follows
  /// the last "/" (a ":" first in a text without "/" does not count), else the whole text.
  std::size_t base_length = 0;
  /// The base's last "/"-separated segment, ASCII letters lower-cased; possibly empty.
  std::string id;
  /// The id of the base with a tag it still carries cut off (a base keeps the tag that stands
  /// before a digest, as in a/b:1@sha256:x): what the catalogue's generic documents are named.
  std::string untagged_id;
  /// The length of the repository form's text without version: the text before the first "@"
  /// when that lies after the last "/" (after position 0 without "/"), else the whole text.
  std::size_t repository_form_length = 0;
  /// The id a repository-form Feature is given: that of the base of its text without version.
  std::string repository_form_id;
  /// The length of the text without its version as `outdated` and `upgrade` match keys: the text
  /// before the first "@sha256:", else before the later of the last ":" and the last "@" when that
  /// lies after the last "/" (after position 0 without "/"), else the whole text.
  std::size_t versionless_length = 0;

  /// The text before its tag or digest, letter case kept (extract_reference_repository).
  std::string_view base() const;
  /// The text after the base and its ":" or "@" (a digest reference gives "sha256:..."; possibly
  /// empty after "@"), "latest" when nothing or a bare ":" follows the base (extract_reference_tag).
  std::string_view tag_text() const;
  /// The repository form's text without version ("userFeatureIdWithoutVersion").
  std::string_view repository_form_base() const;
  /// The text without its version as `outdated` and `upgrade` compare keys (strip_feature_version).
  std::string_view versionless() const;
  /// What follows `versionless()`: empty, or a ":" or "@" and the tag or digest.
  std::string_view versionless_rest() const;
  /// Whether the text is fetched as an OCI reference: no http://, https:// or file:// prefix, and a
  /// registry host in the base (looks_like_oci_reference).
  bool looks_like_oci() const;
};

/// Whether the text before its first "/" names a registry host: it holds "." or ":" or is exactly
/// "localhost". A text without "/" has no host.
bool has_registry_host(std::string_view text);

/// Splits any text; none fails.
Reference classify_reference(std::string_view text);

/// While alive, every text classify_reference splits on this thread is written down, so a test can
/// count how often one request splits each text. The innermost log writes.
class ReferenceClassificationLog {
 public:
  ReferenceClassificationLog();
  ~ReferenceClassificationLog();
  ReferenceClassificationLog(const ReferenceClassificationLog&) = delete;
  ReferenceClassificationLog& operator=(const ReferenceClassificationLog&) = delete;

  /// The texts classified, in order, repeats kept.
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  friend Reference classify_reference(std::string_view text);
  std::vector<std::string> texts_;
  ReferenceClassificationLog* outer_;
};

// Text forms for callers that hold a text and need one piece of it; each classifies the text.

/// classify_reference(reference).base(), as a new text.
std::string extract_reference_repository(std::string_view reference);

/// classify_reference(reference).tag_text(), as a new text.
std::string extract_reference_tag(std::string_view reference);

/// classify_reference(reference).id.
std::string extract_reference_id(std::string_view reference);

}  // namespace davuriderivo::catalogue
