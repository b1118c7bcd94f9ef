#pragma once
// File helpers: OS error texts, safe reads of files from outside, atomic replace of our own files.

#include <string>

namespace tavik {

// "No such file or directory (os error 2)": the OS's text with its number.
std::string os_error_text(int errno_value);

}  // namespace tavik
