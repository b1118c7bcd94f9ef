#pragma once
// MIME type by file extension: the first type known for it, letter case ignored.

#include <string_view>

namespace tavik {

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// `extension` without its dot ("mp4", "JPG"); "application/octet-stream" when none is known.
std::string_view mime_type_for_extension(std::string_view extension);

}  // namespace tavik
