#pragma once
// A collection card as operators bring it: four recordings in the device's layout, operating
// system clutter, and folders a search must pass over.
//
//   A  100MEDIA/KSX_SN0001_20240501T083000250Z  UTC name, two passing parts, plus junk
//      ("part0001/._left.mp4", "Thumbs.db"), and "logs/run.csv", which its meta declares
//   B  DCIM/2024/KSX_SN0002_20240501_083000     local-time name; its meta states another time
//   C  KSX_SN0003_20240502T090000000Z           two parts, the second too short (1 s)
//   D  KSX_SN0004_20240503T100000000Z           a part without frames
// Decoys, each a complete recording that must not be found: ".trash/…", "$RECYCLE.BIN/…",
// "System Volume Information/…", and one seven levels below the card's root.

#include <filesystem>
#include <string>
#include <vector>

#include "support/session_fixture.hpp"

namespace tavik::testing {

struct RecordingCard {
    std::filesystem::path root;
    std::filesystem::path a{}, b{}, c{}, d{};
    std::vector<std::filesystem::path> decoys{};
    // B's meta time (RFC 3339, UTC), which differs from its folder name's.
    std::string b_meta_time = "2024-05-01T09:00:00Z";

    std::vector<std::filesystem::path> recordings() const { return {a, b, c, d}; }
};

// Writes the card below `root` (created).
RecordingCard write_recording_card(const std::filesystem::path& root);
// Where the card's folders are when its tree lies below `root` (a copy, a mount point).
RecordingCard recording_card_at(const std::filesystem::path& root);

}  // namespace tavik::testing
