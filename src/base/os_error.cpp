/*
 * Words operating system errors in one form. The overloads taking an error number turn it into
 * text and pass that to the overloads taking a reason, so each sentence is written once.
 */
#include "base/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace davuriderivo::base {

std::string os_error_text(int error_number) {
  char buffer[256];
  // The GNU strerror_r may return a static string and leave the buffer untouched, so only the
  // returned pointer is used.
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, error_number);
}

std::string file_read_error_text(std::string_view what, std::string_view path, int error_number) {
  return file_read_error_text(what, path, os_error_text(error_number));
}

std::string file_read_error_text(std::string_view what, std::string_view path, std::string_view reason) {
  return fmt::format("Cannot read the {} {}: {}", what, path, reason);
}

std::string file_write_error_text(std::string_view what, std::string_view path, int error_number) {
  return file_write_error_text(what, path, os_error_text(error_number));
}

std::string file_write_error_text(std::string_view what, std::string_view path, std::string_view reason) {
  return fmt::format("Cannot write the {} {}: {}", what, path, reason);
}

}  // namespace davuriderivo::base
