// Writes the recording card fixture below the folder given, for the window tests.
#include <cstdio>
#include <filesystem>

#include "support/recording_card.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tavik-test-card FOLDER\n");
        return 2;
    }
    const auto card = tavik::testing::write_recording_card(argv[1]);
    for (const auto& p : card.recordings()) std::printf("%s\n", p.string().c_str());
    return 0;
}
