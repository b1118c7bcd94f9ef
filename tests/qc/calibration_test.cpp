/*
 * Tests calibration YAML validation at two levels. validate_calibration_text returns an optional
 * reason, with none meaning the text is acceptable. validate_calibration_yaml reads a file below a
 * session folder and returns an optional InvalidFile that pairs the declared relative path with a
 * reason. The parameterised table maps each text to its expected reason, and an empty reason
 * stands for acceptance. The file tests use a TempFolder as the session folder.
 */
#include "qc/calibration.hpp"

#include <string>

#include <gtest/gtest.h>

#include "qc/temp_folder.hpp"

namespace tavik::qc {
namespace {

using tavik::testing::TempFolder;

// A calibration in the layout OpenCV's FileStorage writes, with a %YAML:1.0 version line and two
// opencv-matrix tags. The table expects it to be accepted both with and without a leading
// byte-order mark.
const std::string kOpenCv =
    "%YAML:1.0\n"
    "---\n"
    "camera_matrix: !!opencv-matrix\n"
    "   rows: 3\n"
    "   cols: 3\n"
    "   dt: d\n"
    "   data: [ 1.0e+03, 0., 6.4e+02, 0., 1.0e+03, 3.6e+02, 0., 0., 1. ]\n"
    "distortion_coefficients: !!opencv-matrix\n"
    "   rows: 1\n"
    "   cols: 5\n"
    "   dt: d\n"
    "   data: [ -0.1, 0.01, 0., 0., 0. ]\n";

struct Case {
    std::string text;
    std::string reason;  // empty: valid
};

// Lets gtest name a failing row by the first 40 bytes of its text instead of printing the whole
// struct, which keeps the long bracket rows readable.
void PrintTo(const Case& c, std::ostream* os) { *os << ::testing::PrintToString(c.text.substr(0, 40)); }

class CalibrationText : public ::testing::TestWithParam<Case> {};

TEST_P(CalibrationText, Verdict) {
    // value_or turns an accepted text into the empty string, so it compares equal to the reason of
    // the valid rows.
    EXPECT_EQ(validate_calibration_text(GetParam().text).value_or(""), GetParam().reason);
}

// A first line beginning with %YAML: is dropped before parsing, so reader positions count from the
// text after it. A bare %YAML line is not dropped. Nesting of 64 levels is accepted and the 65th
// level is rejected at its own byte: 65 brackets fail at byte 64, column 65. After "a: " the
// mapping is already one level, so the 64th brace, at byte 3 + 63 = 66, is the one refused.
INSTANTIATE_TEST_SUITE_P(
    Table, CalibrationText,
    ::testing::Values(
        Case{kOpenCv, ""},
        Case{"\xEF\xBB\xBF" + kOpenCv, ""},
        Case{"%YAML:1.0\r\n---\r\na: 1\r\n", ""},
        Case{"%YAML 1.2\n---\na: 1\n", ""},
        Case{"a: 1\n", ""},
        Case{"%YAML:1.0", "文件没有任何内容"},
        Case{"%YAML:", "文件没有任何内容"},
        Case{"# comments only\n\n# nothing else\n", "文件没有任何内容"},
        Case{"", "文件没有任何内容"},
        Case{"- a\n- b\n", "顶层不是键值映射"},
        Case{"just a scalar\n", "顶层不是键值映射"},
        Case{"{}\n", "顶层不是键值映射"},
        Case{"---\n", "顶层不是键值映射"},
        Case{"a: 1\n---\nb: 2\n", "包含 2 个 YAML 文档，应为 1 个"},
        Case{"%YAML:1.0\n---\na: 1\n---\nb: 2\n---\nc: 3\n", "包含 3 个 YAML 文档，应为 1 个"},
        // Reader errors carry the position in the text after the dropped version line.
        Case{"a: [1, 2\n", "did not find expected ',' or ']' at byte 9 line 2 column 1"},
        Case{"\xEF\xBB\xBF%YAML:1.0\na: [1, 2\n", "did not find expected ',' or ']' at byte 9 line 2 column 1"},
        // The offset counts bytes, not characters.
        Case{"a: 名称\nb: [", "did not find expected node content at byte 14 line 3 column 1"},
        Case{"a: 1\n  b: 2\n", "mapping values are not allowed in this context at byte 8 line 2 column 4"},
        // Only the first line is dropped: a second one reaches the reader.
        Case{"%YAML:1.0\n%YAML\na: 1\n", "did not find expected version number at byte 5 line 1 column 6"},
        Case{"%YAML\na: 1\n", "did not find expected version number at byte 5 line 1 column 6"},
        // A lone comma after the version line, in every form that once hung the reader.
        Case{"%YAML:1.0\n,", "did not find expected node content at byte 0 line 1 column 1"},
        Case{"%YAML:1.0\n ,", "did not find expected node content at byte 1 line 1 column 2"},
        Case{"%YAML:1.0\n\n,", "did not find expected node content at byte 1 line 2 column 1"},
        Case{"%YAML:1.0\n# c\n,", "did not find expected node content at byte 4 line 2 column 1"},
        Case{"%YAML:1.0\n,1,2,3", "did not find expected node content at byte 0 line 1 column 1"},
        Case{"a: [,,,]", "did not find expected node content at byte 4 line 1 column 5"},
        Case{"a:\n  b:\n    c: [[1]]\n", ""},
        Case{std::string(64, '[') + std::string(64, ']'), "顶层不是键值映射"},
        Case{std::string(65, '['), "nesting deeper than 64 levels at byte 64 line 1 column 65"},
        Case{"a: " + std::string(100, '{'), "nesting deeper than 64 levels at byte 66 line 1 column 67"}));

TEST(CalibrationText, HostileNestingIsAReasonNotACrash) {
    // Uses 200000 open brackets. The test asks only that a reason with a position comes back, not
    // a crash.
    const auto reason = validate_calibration_text(std::string(200000, '['));
    ASSERT_TRUE(reason.has_value());
    EXPECT_NE(reason->find(" at byte "), std::string::npos) << *reason;
}

TEST(CalibrationFile, ReadFailuresNameTheFullPath) {
    TempFolder session;
    const std::string declared = "calib/S1_calibration_camera.yaml";
    const std::string full = (session.path() / declared).string();
    // For a missing file the reason names the full joined path and the OS text with its error
    // number, while the InvalidFile keeps the declared relative path.
    EXPECT_EQ(validate_calibration_yaml(session.path(), declared),
              (InvalidFile{declared, "读取 " + full + " 失败: No such file or directory (os error 2)"}));

    // The byte 0xFF never occurs in UTF-8, so the read is refused before any YAML parsing.
    session.write(declared, "a: \xFF\n");
    EXPECT_EQ(validate_calibration_yaml(session.path(), declared),
              (InvalidFile{declared, "读取 " + full + " 失败: 不是 UTF-8 文本"}));

    session.write(declared, "- not a mapping\n");
    EXPECT_EQ(validate_calibration_yaml(session.path(), declared), (InvalidFile{declared, "顶层不是键值映射"}));

    session.write("S1_calibration_imu.yaml", kOpenCv);
    // A readable, valid file gives nullopt, and the name is resolved relative to the session
    // folder just as the calib/ path is.
    EXPECT_EQ(validate_calibration_yaml(session.path(), "S1_calibration_imu.yaml"), std::nullopt);
}

TEST(CalibrationFile, CapOfFourMiBIsInclusive) {
    TempFolder session;
    std::string exact = "a: 1\n#";
    // The padding is x characters inside a trailing comment, so the text stays valid YAML at
    // exactly kCalibrationFileCap bytes. One more byte brings the over-cap reason, which names the
    // full path.
    exact.resize(kCalibrationFileCap, 'x');
    session.write("exact.yaml", exact);
    EXPECT_EQ(validate_calibration_yaml(session.path(), "exact.yaml"), std::nullopt);

    session.write("over.yaml", exact + "x");
    EXPECT_EQ(validate_calibration_yaml(session.path(), "over.yaml"),
              (InvalidFile{"over.yaml", (session.path() / "over.yaml").string() + " 超过 4 MiB 上限，不像设备写出的文件"}));
}

}  // namespace
}  // namespace tavik::qc
