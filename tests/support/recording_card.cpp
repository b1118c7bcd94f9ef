/*
 * Lays out the shared test card and writes it. recording_card_at computes where the four
 * recordings and the decoys sit below a root, and write_recording_card writes a full recording at
 * each of those paths through SessionFixture::write, bending A, B and C with meta edits or file
 * changes made after writing.
 */
#include "support/recording_card.hpp"

namespace tavik::testing {

namespace fs = std::filesystem;

// Only joins paths onto root and writes nothing, so the same layout can be found below a copy or a
// mount point of a card written elsewhere.
RecordingCard recording_card_at(const fs::path& root) {
    RecordingCard card{.root = root};
    card.a = root / "100MEDIA/KSX_SN0001_20240501T083000250Z";
    card.b = root / "DCIM/2024/KSX_SN0002_20240501_083000";
    card.c = root / "KSX_SN0003_20240502T090000000Z";
    card.d = root / "KSX_SN0004_20240503T100000000Z";
    card.decoys = {root / ".trash/KSX_SN0005_20240504T100000000Z",
                   root / "$RECYCLE.BIN/KSX_SN0006_20240504T100000000Z",
                   root / "System Volume Information/KSX_SN0007_20240504T100000000Z",
                   root / "d1/d2/d3/d4/d5/d6/KSX_SN0008_20240504T100000000Z"};
    return card;
}

// Takes its paths from recording_card_at, so the two functions agree on where each recording lies.
RecordingCard write_recording_card(const fs::path& root) {
    RecordingCard card = recording_card_at(root);
    SessionFixture::write(card.a, {.parts = 2,
                                   .serial = "SN0001",
                                   .edit_meta = [](nlohmann::ordered_json& meta) {
                                       // Declares a run log in A's meta; mutate below writes that
                                       // file so the declared path exists.
                                       meta["files"]["run_log"] = "logs/run.csv";
                                   },
                                   .mutate = [](const SessionPaths& s) {
                                       write_bytes(s.part(1).folder / "._left.mp4", "\x00\x05\x16\x07");
                                       write_bytes(s.folder / "Thumbs.db", "thumbs");
                                       write_bytes(s.folder / "logs/run.csv", "t,v\n1,2\n");
                                   }});
    // Copied into a local so the lambda captures a string by value rather than the card.
    const std::string b_time = card.b_meta_time;
    SessionFixture::write(card.b, {.serial = "SN0002", .edit_meta = [b_time](nlohmann::ordered_json& meta) {
                                       meta["collect_at"] = b_time;
                                   }});
    // Part 2 holds 30 frames (1 s) where the meta and part 1 hold 200.
    SessionFixture::write(card.c, {.parts = 2,
                                   .serial = "SN0003",
                                   .edit_meta = [](nlohmann::ordered_json& meta) {
                                       for (const char* eye : {"color_left", "color_right"})
                                           meta["streams"][eye]["segments"][1]["frame_count"] = 30;
                                   },
                                   .mutate = [](const SessionPaths& s) {
                                       const auto& p = s.part(2);
                                       const auto left = frame_timestamps(p.left_ts.front(), 33'333, 30);
                                       const auto right = frame_timestamps(p.right_ts.front(), 33'333, 30);
                                       write_pts_file(p.left_pts, left);
                                       write_pts_file(p.right_pts, right);
                                       write_imu_file(p.imu, left);
                                   }});
    // Zero frames leaves each part's pts files with only their header line and its IMU file with
    // no rows.
    SessionFixture::write(card.d, {.frames = 0, .serial = "SN0004"});
    // Every decoy is a complete recording, all with serial SN0009 in their files, so only where
    // they sit can keep them out of results.
    for (const auto& decoy : card.decoys) SessionFixture::write(decoy, {.serial = "SN0009"});
    return card;
}

}  // namespace tavik::testing
