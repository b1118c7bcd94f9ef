// Writes one recording session that passes the quality check, for bench/run_startup.py:
//     session_writer FOLDER PARTS FRAMES VIDEO_BYTES
// FRAMES per eye and part at 30 fps; each video is VIDEO_BYTES long (its header, then filler), as
// a device's files are, so `cat` of the session reads what a device's would.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/session_fixture.hpp"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: session_writer FOLDER PARTS FRAMES VIDEO_BYTES\n");
        return 2;
    }
    namespace t = tavik::testing;
    const std::size_t video_bytes = std::strtoull(argv[4], nullptr, 10);
    t::SessionOptions options;
    options.parts = std::atoi(argv[2]);
    options.frames = std::strtoull(argv[3], nullptr, 10);
    options.mutate = [video_bytes](const t::SessionPaths& s) {
        std::string video = t::mp4_bytes();
        if (video.size() < video_bytes) video.resize(video_bytes, '\x5a');
        for (const auto& p : s.parts) {
            t::write_bytes(p.left_video, video);
            t::write_bytes(p.right_video, video);
        }
    };
    t::SessionFixture::write(argv[1], options);
    return 0;
}
