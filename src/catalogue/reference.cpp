/*
 * Splits a reference text with a few searches for "/", ":" and "@" and stores the results as owned
 * strings and prefix lengths in a Reference. classify_reference does the splitting; the Reference
 * accessors then only slice the stored text by those lengths, so the text and its lengths must
 * stay in step. Three cutting rules stand side by side because they give different answers on
 * texts such as "a/b@x:y". A thread-local pointer to the innermost log is the only shared state.
 */
#include "catalogue/reference.hpp"

#include <algorithm>

#include "base/settings.hpp"
#include "base/utf8.hpp"

namespace davuriderivo::catalogue {
namespace {

constexpr std::string_view kPinMarker = "@sha256:";

thread_local ReferenceClassificationLog* innermost_log = nullptr;

// The base's length: before the first "@", else before a last ":" after the last "/".
std::size_t base_length_of(std::string_view text) {
  // The "@" is tested first because a digest holds a ":" of its own, which the tag search below
  // would otherwise find.
  if (const auto at = text.find('@'); at != std::string_view::npos) return at;
  const auto slash = text.rfind('/');
  const std::size_t slash_pos = slash == std::string_view::npos ? 0 : slash;
  // A port stays in the base: in "localhost:5000/x" the last ":" is at 9, before the "/" at 14, so
  // nothing is cut.
  const auto colon = text.rfind(':');
  if (colon != std::string_view::npos && colon > slash_pos) return colon;
  return text.size();
}

std::string id_of(std::string_view base) {
  if (const auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  return base::ascii_lower(base);
}

std::size_t repository_form_length_of(std::string_view text) {
  const auto slash = text.rfind('/');
  const std::size_t last_slash = slash == std::string_view::npos ? 0 : slash;
  const auto at = text.find('@');
  // Only the first "@" is considered: "o@1/f@2" has it at 1, before the "/" at 3, so the whole
  // text is kept.
  if (at != std::string_view::npos && at > last_slash) return at;
  return text.size();
}

std::size_t versionless_length_of(std::string_view text) {
  // Without this early return "a/b:1@sha256:x" would be cut at the digest's ":" (12) instead of at
  // the "@" (5).
  if (const auto pin = text.find(kPinMarker); pin != std::string_view::npos) return pin;
  const auto slash = text.rfind('/');
  const auto colon = text.rfind(':');
  const auto at = text.rfind('@');
  std::size_t cut = colon;
  // npos is the largest value, so "at > cut" alone would ignore an "@" in a text that has no ":".
  if (at != std::string_view::npos && (cut == std::string_view::npos || at > cut)) cut = at;
  if (cut == std::string_view::npos) return text.size();
  const bool after_path = slash == std::string_view::npos ? cut > 0 : cut > slash;
  return after_path ? cut : text.size();
}

ReferenceKind kind_of(std::string_view text, bool names_registry_host) {
  if (!text.empty() && (text.front() == '.' || text.front() == '/')) return ReferenceKind::FilePath;
  if (text.starts_with("file://")) return ReferenceKind::FilePath;
  if (text.starts_with("http://") || text.starts_with("https://")) return ReferenceKind::DirectTarball;
  if (names_registry_host) return ReferenceKind::Oci;
  if (text.find('/') != std::string_view::npos) return ReferenceKind::GithubRepo;
  return ReferenceKind::Oci;
}

}  // namespace

std::string_view Reference::base() const { return std::string_view(reference).substr(0, base_length); }

// The view points into `reference` or at a literal, so it must not outlive this object.
std::string_view Reference::tag_text() const {
  if (reference.size() > base_length) {
    const char next = reference[base_length];
    const std::string_view after = std::string_view(reference).substr(base_length + 1);
    if (next == '@' || (next == ':' && !after.empty())) return after;
  }
  return "latest";
}

std::string_view Reference::repository_form_base() const {
  return std::string_view(reference).substr(0, repository_form_length);
}

std::string_view Reference::versionless() const { return std::string_view(reference).substr(0, versionless_length); }

std::string_view Reference::versionless_rest() const {
  // substr throws when its start lies past the end; the members are public, so the length is
  // clamped.
  return std::string_view(reference).substr(std::min(versionless_length, reference.size()));
}

bool Reference::looks_like_oci() const {
  if (reference.starts_with("http://") || reference.starts_with("https://") || reference.starts_with("file://")) {
    return false;
  }
  return names_registry_host;
}

bool has_registry_host(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view first = text.substr(0, slash);
  if (first.empty()) return false;
  return first.find('.') != std::string_view::npos || first.find(':') != std::string_view::npos || first == "localhost";
}

Reference classify_reference(std::string_view text) {
  if (innermost_log != nullptr) innermost_log->texts_.emplace_back(text);
  Reference parsed;
  parsed.reference = std::string(text);
  parsed.base_length = base_length_of(text);
  const std::string_view base = text.substr(0, parsed.base_length);
  parsed.names_registry_host = has_registry_host(base);
  parsed.kind = kind_of(text, parsed.names_registry_host);

  // Both branches yield a "/", since a host is only found before one, so the split below always
  // succeeds. "Localhost:5000/Team/Tool:V1" gives registry "localhost:5000" and repository
  // "team/tool".
  parsed.resource = parsed.names_registry_host
                        ? base::ascii_lower(base)
                        : std::string(base::kDefaultFeaturesNamespace) + "/" + base::ascii_lower(base);
  const auto slash = parsed.resource.find('/');
  parsed.registry = parsed.resource.substr(0, slash);
  parsed.repository = parsed.resource.substr(slash + 1);
  const std::string_view rest = text.substr(parsed.base_length);
  // An empty tag ("node:") names no tag: the registry has no manifest "", and the text means the
  // repository's latest, as without the ":".
  if (rest.starts_with(':')) {
    if (rest.size() > 1) parsed.tag = std::string(rest.substr(1));
  } else if (rest.starts_with('@')) {
    parsed.digest = std::string(rest.substr(1));
  }

  parsed.id = id_of(base);
  // The base has no "@" left, so this second cut can only drop a tag: "c:d:e" has base "c:d" and
  // untagged id "c".
  parsed.untagged_id = id_of(base.substr(0, base_length_of(base)));
  parsed.repository_form_length = repository_form_length_of(text);
  const std::string_view without_version = text.substr(0, parsed.repository_form_length);
  parsed.repository_form_id = id_of(without_version.substr(0, base_length_of(without_version)));
  parsed.versionless_length = versionless_length_of(text);
  return parsed;
}

// Logs form a stack through outer_, so they must be destroyed in reverse order of creation, on the
// thread that created them.
ReferenceClassificationLog::ReferenceClassificationLog() : outer_(innermost_log) { innermost_log = this; }

ReferenceClassificationLog::~ReferenceClassificationLog() { innermost_log = outer_; }

std::string extract_reference_repository(std::string_view reference) {
  // The copy is needed because base() views a temporary that dies with this statement.
  return std::string(classify_reference(reference).base());
}

std::string extract_reference_tag(std::string_view reference) {
  return std::string(classify_reference(reference).tag_text());
}

std::string extract_reference_id(std::string_view reference) { return classify_reference(reference).id; }

}  // namespace davuriderivo::catalogue
