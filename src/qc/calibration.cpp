#include "qc/calibration.hpp"

#include <cstddef>
#include <string>

#include <fmt/format.h>
#include <yaml.h>

#include "qc/timestamps.hpp"

namespace tavik::qc {

namespace {

// The device's first line "%YAML:1.0" is OpenCV's, not a YAML directive; only that colon form on
// the first line is dropped. "%YAML 1.2" is a real directive and left to the parser.
std::string_view drop_opencv_version_line(std::string_view text) {
    const auto is_version = [](std::string_view line) { return line.size() >= 6 && line.starts_with("%YAML:"); };
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) return is_version(text) ? std::string_view() : text;
    return is_version(text.substr(0, lf)) ? text.substr(lf + 1) : text;
}

// libyaml counts its offset in characters; the reason gives it in bytes of `text`.
std::size_t byte_offset(std::string_view text, std::size_t characters) {
    const auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    std::size_t i = 0;
    for (; i < text.size() && characters > 0; --characters)
        for (++i; i < text.size() && continuation(i);) ++i;
    return i;
}

std::string at_mark(std::string_view text, std::string_view what, const yaml_mark_t& mark) {
    // libyaml counts lines and columns from 0.
    return fmt::format("{} at byte {} line {} column {}", what, byte_offset(text, mark.index), mark.line + 1,
                       mark.column + 1);
}

// One libyaml parser over a text, freed on every path out.
class EventReader {
public:
    explicit EventReader(std::string_view text) : text_(text) {
        ok_ = yaml_parser_initialize(&parser_) != 0;
        // libyaml refuses a null input even when it is empty.
        static const unsigned char kEmpty[1] = {0};
        const auto* input = text.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(text.data());
        if (ok_) yaml_parser_set_input_string(&parser_, input, text.size());
    }
    ~EventReader() {
        if (has_event_) yaml_event_delete(&event_);
        if (ok_) yaml_parser_delete(&parser_);
    }
    EventReader(const EventReader&) = delete;
    EventReader& operator=(const EventReader&) = delete;

    // The next event, or the reader's failure as a reason.
    std::optional<std::string> next() {
        if (has_event_) yaml_event_delete(&event_);
        has_event_ = false;
        if (!ok_) return std::string("out of memory at byte 0 line 1 column 1");
        if (yaml_parser_parse(&parser_, &event_) == 0) {
            const char* problem = parser_.problem != nullptr ? parser_.problem : "unreadable YAML";
            return at_mark(text_, problem, parser_.problem_mark);
        }
        has_event_ = true;
        return std::nullopt;
    }
    const yaml_event_t& event() const { return event_; }

private:
    std::string_view text_;
    yaml_parser_t parser_{};
    yaml_event_t event_{};
    bool ok_ = false;
    bool has_event_ = false;
};

}  // namespace

// Streams the parser's events instead of building documents: the check needs only the number of
// documents and the shape of the first one's top level, and events keep memory bounded whatever
// the text holds. Nesting beyond kCalibrationNestingLimit is refused before it is followed.
std::optional<std::string> validate_calibration_text(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    text = drop_opencv_version_line(text);

    EventReader reader(text);
    std::size_t documents = 0;
    std::size_t depth = 0;  // open collections of the current document
    bool first_is_mapping = false;
    bool first_has_entry = false;
    for (;;) {
        if (auto failure = reader.next()) return failure;
        const yaml_event_t& e = reader.event();
        if (e.type == YAML_STREAM_END_EVENT) break;
        switch (e.type) {
            case YAML_DOCUMENT_START_EVENT: ++documents; break;
            case YAML_MAPPING_START_EVENT:
            case YAML_SEQUENCE_START_EVENT:
                if (depth >= kCalibrationNestingLimit)
                    return at_mark(text, fmt::format("nesting deeper than {} levels", kCalibrationNestingLimit),
                                   e.start_mark);
                if (documents == 1 && depth == 0) first_is_mapping = e.type == YAML_MAPPING_START_EVENT;
                if (documents == 1 && depth == 1) first_has_entry = true;
                ++depth;
                break;
            case YAML_MAPPING_END_EVENT:
            case YAML_SEQUENCE_END_EVENT: --depth; break;
            case YAML_SCALAR_EVENT:
            case YAML_ALIAS_EVENT:
                if (documents == 1 && depth == 1) first_has_entry = true;
                break;
            default: break;
        }
    }
    if (documents == 0) return std::string("文件没有任何内容");
    if (documents > 1) return fmt::format("包含 {} 个 YAML 文档，应为 1 个", documents);
    if (!first_is_mapping || !first_has_entry) return std::string("顶层不是键值映射");
    return std::nullopt;
}

std::optional<InvalidFile> validate_calibration_yaml(const std::filesystem::path& session_folder,
                                                     std::string_view file) {
    auto text = read_text_capped(session_folder / file, kCalibrationFileCap);
    std::optional<std::string> reason = text ? validate_calibration_text(*text) : text.error().text();
    if (!reason) return std::nullopt;
    return InvalidFile{std::string(file), std::move(*reason)};
}

}  // namespace tavik::qc
