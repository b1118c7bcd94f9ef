#include "qc/meta.hpp"

#include <fmt/format.h>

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

namespace {

// A device writes one segment per part and stream, and a session has at most 10000 parts; a meta
// beyond these bounds is refused as it is read, before it can cost gigabytes.
constexpr std::size_t kMaxStreamSegments = 10000;
constexpr std::size_t kMaxMetaSegments = 100000;

json::Expected<std::vector<Segment>> read_segments(const json::Value& v) {
    const json::Array* items = v.get_if<json::Array>();
    if (items == nullptr) return std::unexpected(json::invalid_type(v, "a sequence"));
    std::vector<Segment> out;
    std::optional<json::Error> failure;
    items->for_each([&](const json::Value& item) {
        if (out.size() == kMaxStreamSegments) {
            failure = json::Error::at(item, fmt::format("more than {} segments in one stream", kMaxStreamSegments));
            return false;
        }
        auto seg = Segment::from_json(item);
        if (!seg) failure = std::move(seg.error());
        else out.push_back(std::move(*seg));
        return seg.has_value();
    });
    if (failure) return std::unexpected(std::move(*failure));
    return out;
}

json::Expected<std::map<std::string, Stream>> read_streams(const json::Value& v) {
    const json::Object* members = v.get_if<json::Object>();
    if (members == nullptr) return std::unexpected(json::invalid_type(v, "a map"));
    std::map<std::string, Stream> out;
    std::size_t segments = 0;
    std::optional<json::Error> failure;
    members->for_each([&](const json::Member& m) {
        auto stream = Stream::from_json(m.value);
        if (!stream) {
            failure = std::move(stream.error());
            return false;
        }
        // A repeated name replaces the earlier stream, whose segments still counted: a bound on
        // the text read, not on what is kept.
        segments += stream->segments.size();
        if (segments > kMaxMetaSegments) {
            failure = json::Error::at(m.value, fmt::format("more than {} segments in the meta", kMaxMetaSegments));
            return false;
        }
        out.insert_or_assign(m.key, std::move(*stream));
        return true;
    });
    if (failure) return std::unexpected(std::move(*failure));
    return out;
}

}  // namespace

json::Expected<Stream> Stream::from_json(const json::Value& v) {
    json::ObjectReader r(v, "Stream");
    Stream s{
        .enabled = r.opt_or<std::optional<bool>>("enabled", std::nullopt),
        .segments = r.opt_or<std::vector<Segment>>("segments", {}, read_segments),
    };
    return r.finish(std::move(s));
}

json::Expected<Meta> Meta::from_json(const json::Value& v) {
    json::ObjectReader r(v, "Meta");
    Meta m{
        .files = r.opt_or<std::map<std::string, std::string>>("files", {}),
        .streams = r.opt_or<std::map<std::string, Stream>>("streams", {}, read_streams),
    };
    return r.finish(std::move(m));
}

json::Expected<Meta> parse_meta(std::string text) { return json::parse_owned_as<Meta>(std::move(text)); }

}  // namespace tavik::qc
