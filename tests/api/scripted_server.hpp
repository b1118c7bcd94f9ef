#pragma once
// A loopback HTTP server for client tests: each request gets the next scripted reply (raw bytes,
// sent in pieces with pauses when asked); the connection is then closed unless the reply keeps it
// open for the next request. Requests are recorded raw.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavik::testing {

struct ScriptedReply {
    // Sent one after the other, `pause` between them.
    std::vector<std::string> pieces;
    std::chrono::milliseconds pause{0};
    // Read the next request on the same connection instead of closing it.
    bool keep_alive = false;
};

inline ScriptedReply reply_bytes(std::string raw) { return {{std::move(raw)}, {}}; }

// "HTTP/1.1 {status}" reply with a body and Connection: close.
inline ScriptedReply http_reply(int status, std::string_view reason, std::string body,
                                std::string_view content_type = "application/json") {
    std::string raw = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    raw += "Content-Type: " + std::string(content_type) + "\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return reply_bytes(std::move(raw));
}

class ScriptedServer {
public:
    // The last reply serves every request beyond the list.
    explicit ScriptedServer(std::vector<ScriptedReply> replies) : replies_(std::move(replies)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
            ADD_FAILURE() << "cannot listen on loopback";
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }
    int connections() const { return connections_; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++connections_;
            for (;;) {
                std::string request = read_request(c);
                if (request.empty()) break;  // the client closed (or never sent) a request
                std::size_t n = 0;
                {
                    std::lock_guard lock(mu_);
                    n = requests_.size();
                    requests_.push_back(request);
                }
                const ScriptedReply& r = replies_.empty() ? empty_ : replies_[std::min(n, replies_.size() - 1)];
                for (std::size_t i = 0; i < r.pieces.size() && !stop_; ++i) {
                    if (i > 0) std::this_thread::sleep_for(r.pause);
                    if (::send(c, r.pieces[i].data(), r.pieces[i].size(), MSG_NOSIGNAL) < 0) break;
                }
                if (!r.keep_alive || stop_) break;
            }
            ::shutdown(c, SHUT_RDWR);
            ::close(c);
        }
    }

    // The head, then as many body bytes as Content-Length says (at most a few seconds).
    static std::string read_request(int c) {
        std::string data;
        char buf[4096];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::size_t want = std::string::npos;
        while (std::chrono::steady_clock::now() < deadline) {
            auto head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos && want == std::string::npos) {
                want = head_end + 4;
                std::string lower;
                for (char ch : data.substr(0, head_end)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                auto cl = lower.find("content-length:");
                if (cl != std::string::npos) want += std::stoul(lower.substr(cl + 15));
            }
            if (want != std::string::npos && data.size() >= want) break;
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t got = ::recv(c, buf, sizeof buf, 0);
            if (got <= 0) break;
            data.append(buf, static_cast<std::size_t>(got));
        }
        return data;
    }

    std::vector<ScriptedReply> replies_;
    ScriptedReply empty_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace tavik::testing
