#pragma once

#include <array>
#include <string>
#include <string_view>

namespace davuriderivo::base {

/// SHA-256 of a byte string. Never fails.
std::array<unsigned char, 32> compute_sha256(std::string_view bytes);

/// SHA-256 of a byte string as 64 lower-case hexadecimal digits. Never fails.
std::string compute_sha256_hex(std::string_view bytes);

}  // namespace davuriderivo::base
