#pragma once

#include <string>
#include <string_view>

namespace davuriderivo::base {

/// The system's description of an error number followed by " (os error N)".
std::string os_error_text(int error_number);

/// "Cannot read the {what} {path}: {os_error_text}": the one form of a read failure of a file the
/// user named or the program reads for them, naming the file and what it was read as.
std::string file_read_error_text(std::string_view what, std::string_view path, int error_number);

/// The same form around a reason a lower call already worded (the OS error text it gave).
std::string file_read_error_text(std::string_view what, std::string_view path, std::string_view reason);

/// "Cannot write the {what} {path}: {os_error_text}": the one form of a failure to write a file or
/// make a folder where the program copies what it read, naming the destination.
std::string file_write_error_text(std::string_view what, std::string_view path, int error_number);

/// The same form around a reason a lower call already worded (the OS error text it gave).
std::string file_write_error_text(std::string_view what, std::string_view path, std::string_view reason);

}  // namespace davuriderivo::base
