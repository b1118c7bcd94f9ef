#include "support/recording_card.hpp"

namespace tavik::testing {

namespace fs = std::filesystem;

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

RecordingCard write_recording_card(const fs::path& root) {
    RecordingCard card = recording_card_at(root);
    SessionFixture::write(card.a, {.parts = 2,
                                   .serial = "SN0001",
                                   .mutate = [](const SessionPaths& s) {
                                       write_bytes(s.part(1).folder / "._left.mp4", "\x00\x05\x16\x07");
                                       write_bytes(s.folder / "Thumbs.db", "thumbs");
                                       write_bytes(s.folder / "logs/run.csv", "t,v\n1,2\n");
                                   }});
    const std::string b_time = card.b_meta_time;
    SessionFixture::write(card.b, {.serial = "SN0002", .edit_meta = [b_time](nlohmann::ordered_json& meta) {
                                       meta["collect_at"] = b_time;
                                   }});
    SessionFixture::write(card.c, {.frames = 30, .serial = "SN0003"});
    SessionFixture::write(card.d, {.frames = 0, .serial = "SN0004"});
    for (const auto& decoy : card.decoys) SessionFixture::write(decoy, {.serial = "SN0009"});
    return card;
}

}  // namespace tavik::testing
