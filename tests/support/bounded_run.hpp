#pragma once
// Runs one piece of work in a forked child under a time and memory bound: a hang guard and a
// memory check for hostile inputs, not a benchmark. The child reports the work's answer (a text)
// and the most heap it held at once beyond what it held before the work began; the parent kills
// it when the time bound passes.
//
// Heap is counted with the sanitizer's allocation hooks where the build has them (so freed memory
// held back by AddressSanitizer's quarantine does not count), else as the growth of the peak
// resident size.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p) __attribute__((weak));

namespace tavik::testing {

struct BoundedRun {
    bool finished = false;          // false: killed at the time bound (or the child died)
    std::string answer{};           // what the work returned
    std::uint64_t peak_bytes = 0;   // most extra heap held at once
    std::chrono::milliseconds took{0};
};

namespace bounded_detail {

inline std::atomic<std::int64_t> live{0};
inline std::atomic<std::int64_t> peak{0};

inline void on_malloc(const volatile void*, std::size_t size) {
    const std::int64_t now = live.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
    std::int64_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
}
inline void on_free(const volatile void* p) {
    if (__sanitizer_get_allocated_size != nullptr)
        live.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)));
}

// kB of a "/proc/self/status" line ("VmHWM:", "VmRSS:").
inline std::uint64_t status_kb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
    return 0;
}

inline void write_all(int fd, const std::string& s) {
    for (std::size_t done = 0; done < s.size();) {
        const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace bounded_detail

inline BoundedRun run_bounded(const std::function<std::string()>& work, std::chrono::milliseconds time_limit) {
    namespace d = bounded_detail;
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::uint64_t base_kb = 0;
        const bool hooks = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                           __sanitizer_get_allocated_size != nullptr &&
                           __sanitizer_install_malloc_and_free_hooks(d::on_malloc, d::on_free) != 0;
        if (!hooks) {
            std::ofstream("/proc/self/clear_refs") << "5";  // peak resident size back to the current
            base_kb = d::status_kb("VmRSS:");
        }
        const std::string answer = work();
        const std::uint64_t peak = hooks ? static_cast<std::uint64_t>(std::max<std::int64_t>(d::peak.load(), 0))
                                         : (d::status_kb("VmHWM:") - std::min(base_kb, d::status_kb("VmHWM:"))) * 1024;
        d::write_all(fds[1], std::to_string(peak) + "\n" + answer);
        ::close(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    BoundedRun run;
    std::string out;
    const auto deadline = start + time_limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) {
            run.finished = n == 0;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ::close(fds[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::size_t nl = out.find('\n');
    if (!run.finished || nl == std::string::npos) return BoundedRun{.took = run.took};
    run.peak_bytes = std::stoull(out.substr(0, nl));
    run.answer = out.substr(nl + 1);
    return run;
}

}  // namespace tavik::testing
