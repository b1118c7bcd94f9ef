#include "core/fs.hpp"

#include <cstring>

#include <fmt/format.h>

namespace tavik {

std::string os_error_text(int errno_value) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(errno_value, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, errno_value);
}

}  // namespace tavik
