#include "qc/meta.hpp"

namespace tavik::qc {

// Every field uses opt_or: in the array form a missing trailing element takes the default, and
// in the object form an absent key does. A present null is refused where the default is a list
// or map (the reader's type error) and means "not stated" for the optional fields.

json::Expected<Segment> Segment::from_json(const json::Value& v) {
    json::ObjectReader r(v, "Segment");
    Segment s{
        .index = r.opt_or<std::optional<std::uint32_t>>("index", std::nullopt),
        .file = r.opt_or<std::optional<std::string>>("file", std::nullopt),
        .pts_file = r.opt_or<std::optional<std::string>>("pts_file", std::nullopt),
        .frame_count = r.opt_or<std::optional<std::int64_t>>("frame_count", std::nullopt),
    };
    return r.finish(std::move(s));
}

json::Expected<Stream> Stream::from_json(const json::Value& v) {
    json::ObjectReader r(v, "Stream");
    Stream s{
        .enabled = r.opt_or<std::optional<bool>>("enabled", std::nullopt),
        .segments = r.list<Segment>("segments"),
    };
    return r.finish(std::move(s));
}

json::Expected<Meta> Meta::from_json(const json::Value& v) {
    json::ObjectReader r(v, "Meta");
    Meta m{
        .files = r.opt_or<std::map<std::string, std::string>>("files", {}),
        .streams = r.opt_or<std::map<std::string, Stream>>("streams", {}),
    };
    return r.finish(std::move(m));
}

json::Expected<Meta> parse_meta(std::string_view text) { return json::parse_as<Meta>(text); }

}  // namespace tavik::qc
