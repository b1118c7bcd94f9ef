/*
 * Tests parse_meta, the reader of a session's meta JSON, against a full device manifest, a table
 * of empty and array-form inputs, and a table of refusals. Each test passes text in, then compares
 * the resulting Meta (its maps, optional flags and segment defaults) or the error's message and
 * line. The helper parsed records a test failure on a refusal but still returns a default Meta, so
 * the caller's comparison runs as well and reports what differs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qc/meta.hpp"

using namespace tavik::qc;

namespace {

// Wraps parse_meta so that a refusal is reported with the input text and the error's full() form;
// the empty Meta returned then makes the caller's own EXPECT fail too.
Meta parsed(std::string_view text) {
    auto m = parse_meta(std::string(text));
    EXPECT_TRUE(m) << text << " -> " << m.error().full();
    return m ? *m : Meta{};
}

}  // namespace

TEST(MetaParse, DeviceManifest) {
    // The manifest mixes backslash and slash paths, a null and an absent enabled, a negative
    // frame_count, an index at the u32 maximum 4294967295 with null file fields, a segment without
    // an index, and an unknown "notes" key holding nested values; all of it must parse.
    const Meta m = parsed(R"({
        "device": {"serial": "A1B2", "model": "KXM4B00"},
        "files": {"calibration_camera": "calib\\camera.yaml", "calibration_imu": "calib/imu.yaml", "imu": "x"},
        "streams": {
            "imu": {"enabled": true, "segments": [{"index": 1, "file": "part0001\\imu.csv", "rate": 200}]},
            "color_right": {"enabled": null, "segments": []},
            "color_left": {"segments": [
                {"index": 1, "file": "part0001/camera_left_0001.mp4", "pts_file": "part0001/camera_left_0001_pts.csv",
                 "frame_count": -5},
                {"index": 4294967295, "file": null, "pts_file": null, "frame_count": null}]},
            "depth": {"enabled": false, "segments": [{"file": "d.bin"}]}
        },
        "notes": [1, {"x": null}]
    })");
    // Paths stay as the device wrote them; maps iterate in byte order of their keys.
    EXPECT_EQ(m.files, (std::map<std::string, std::string>{
                           {"calibration_camera", "calib\\camera.yaml"}, {"calibration_imu", "calib/imu.yaml"}, {"imu", "x"}}));
    // Names are gathered by iterating the map, so the assertion checks key byte order:
    // "color_left" < "color_right" < "depth" < "imu".
    std::vector<std::string> names;
    for (const auto& [name, stream] : m.streams) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"color_left", "color_right", "depth", "imu"}));

    const Stream& left = m.streams.at("color_left");
    // enabled is an absent optional here, so it tests false, while is_enabled() treats absence as
    // enabled.
    EXPECT_FALSE(left.enabled);
    EXPECT_TRUE(left.is_enabled());
    ASSERT_EQ(left.segments.size(), 2U);
    EXPECT_EQ(left.segments[0], (Segment{.index = 1,
                                         .file = "part0001/camera_left_0001.mp4",
                                         .pts_file = "part0001/camera_left_0001_pts.csv",
                                         .frame_count = -5}));
    // Null file, pts_file and frame_count give the Segment defaults, so only the index differs
    // from Segment{}.
    EXPECT_EQ(left.segments[1], (Segment{.index = 4294967295U}));

    // An explicit null enabled is treated like an absent one.
    EXPECT_TRUE(m.streams.at("color_right").is_enabled());
    EXPECT_FALSE(m.streams.at("depth").is_enabled());
    // The segment without an index takes the default index; enabled false disables the stream but
    // its segments are still kept.
    EXPECT_EQ(m.streams.at("depth").segments, (std::vector<Segment>{{.file = "d.bin"}}));
    EXPECT_EQ(m.streams.at("imu").enabled, std::optional<bool>(true));
}

TEST(MetaParse, EmptyShapesAndArrayForm) {
    struct Case {
        const char* text;
        Meta expected;
    };
    const Meta empty;
    Meta one_stream;
    one_stream.streams["color_left"] = Stream{};
    Meta array_fields;
    array_fields.files["imu"] = "b";
    array_fields.streams["s"] = Stream{.enabled = false, .segments = {Segment{.index = 2, .file = "f"}}};
    // Whitespace around the root, an array root of one or two objects, and an array as a stream
    // value all give the same Meta. The array form is positional ([files, streams] for Meta,
    // [enabled, segments] for Stream, [index, file, ...] for Segment). Repeated map keys are
    // accepted and the last one wins, so "imu" ends as "b" and stream "s" ends as its array form.
    const Case cases[] = {
        {"{}", empty},
        {" \t\r\n[] \n", empty},
        {"[{}]", empty},
        {"[{}, {}]", empty},
        {R"({"streams": {"color_left": {}}})", one_stream},
        {R"({"streams": {"color_left": []}})", one_stream},
        // Trailing elements may be left out at every level.
        {R"([{"imu": "a", "imu": "b"}, {"s": [false, [[2, "f"]]]}])", array_fields},
        {R"({"files": {"imu": "a", "imu": "b"}, "streams": {"s": {"enabled": true}, "s": [false, [{"index": 2, "file": "f"}]]}})",
         array_fields},
    };
    // SCOPED_TRACE tags each failure with its input, since all cases share one loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parsed(c.text), c.expected);
    }
}

TEST(MetaParse, Refusals) {
    struct Case {
        const char* text;
        const char* message;  // the reader's text; positions come on top in full()
    };
    // Repeated struct fields are refused although repeated map keys are accepted. index must be an
    // integer within u32 (-1 and 4294967296 are wrong values, 1.0 and "1" wrong types) and
    // frame_count an integer within i64. A Meta array of three elements, a Stream array of three
    // elements, and anything after the root count as trailing characters.
    const Case cases[] = {
        {"", "EOF while parsing a value"},
        {"[{}, {}, {}]", "trailing characters"},
        {R"({"files": {}, "files": {}})", "duplicate field `files`"},
        {R"({"streams": {"s": {"enabled": true, "enabled": true}}})", "duplicate field `enabled`"},
        {R"({"streams": {"s": {"segments": [{"file": "a", "file": "b"}]}}})", "duplicate field `file`"},
        {R"({"streams": {"s": {"enabled": "false"}}})", "invalid type: string \"false\", expected a boolean"},
        {R"({"streams": {"s": {"segments": null}}})", "invalid type: null, expected a sequence"},
        {R"({"streams": {"s": {"segments": [{"index": -1}]}}})", "invalid value: integer `-1`, expected u32"},
        {R"({"streams": {"s": {"segments": [{"index": 4294967296}]}}})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"streams": {"s": {"segments": [{"index": 1.0}]}}})", "invalid type: floating point `1.0`, expected u32"},
        {R"({"streams": {"s": {"segments": [{"index": "1"}]}}})", "invalid type: string \"1\", expected u32"},
        {R"({"streams": {"s": {"segments": [{"frame_count": 2.5}]}}})",
         "invalid type: floating point `2.5`, expected i64"},
        {R"({"files": {"imu": null}})", "invalid type: null, expected a string"},
        {R"({"files": {"imu": {"path": "a"}}})", "invalid type: map, expected a string"},
        {R"({"files": null})", "invalid type: null, expected a map"},
        {R"({"files": []})", "invalid type: sequence, expected a map"},
        {R"("meta")", "invalid type: string \"meta\", expected struct Meta"},
        {R"({"streams": {"s": 1}})", "invalid type: integer `1`, expected struct Stream"},
        {R"({"streams": {"s": {"segments": [true]}}})", "invalid type: boolean `true`, expected struct Segment"},
        {R"({"streams": {"s": [true, [], 3]}})", "trailing characters"},
        {"{} {}", "trailing characters"},
        {"{} x", "trailing characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto m = parse_meta(c.text);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().message, c.message);
    }
}

TEST(MetaParse, FailureCarriesLineAndColumn) {
    auto m = parse_meta("{\n  \"streams\": {\"s\": {\"segments\": [{\"index\": -1}]}}\n}");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().line, 2U);
    EXPECT_NE(m.error().full().find(" at line 2 column "), std::string::npos) << m.error().full();
}
