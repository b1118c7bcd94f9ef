#include "qc/calibration.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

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

std::string parse_error(const std::string& what, const YAML::Mark& mark) {
    // yaml-cpp counts lines and columns from 0; a mark it could not place is -1.
    return fmt::format("{} at byte {} line {} column {}", what, std::max(mark.pos, 0), std::max(mark.line, 0) + 1,
                       std::max(mark.column, 0) + 1);
}

}  // namespace

std::optional<std::string> validate_calibration_text(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    text = drop_opencv_version_line(text);

    std::vector<YAML::Node> documents;
    try {
        documents = YAML::LoadAll(std::string(text));
    } catch (const YAML::Exception& e) {
        return parse_error(e.msg, e.mark);
    } catch (const std::exception& e) {
        return parse_error(e.what(), YAML::Mark::null_mark());
    }
    if (documents.empty()) return std::string("文件没有任何内容");
    if (documents.size() > 1) return fmt::format("包含 {} 个 YAML 文档，应为 1 个", documents.size());
    const YAML::Node& top = documents.front();
    if (!top.IsMap() || top.size() == 0) return std::string("顶层不是键值映射");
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
