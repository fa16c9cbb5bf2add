/*
 * Answers both reference questions by running the catalogue's classifier over the text, keeping no
 * result.
 */
#include "oci/reference.hpp"

namespace davuriderivo::oci {

bool looks_like_oci_reference(std::string_view text) { return catalogue::classify_reference(text).looks_like_oci(); }

OciReference parse_oci_reference(std::string_view text) { return catalogue::classify_reference(text); }

}  // namespace davuriderivo::oci
