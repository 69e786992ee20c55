// Test helpers shared by the dialer and resolver tests (certificates come
// from lib/tls/testing.h): free loopback ports, child programs (real proxies
// and name servers) killed by their process id, and small loopback servers.
#pragma once

#include "lib/base/async.h"
#include "lib/base/tcp_conn.h"

#include <arpa/inet.h>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tavro::pxytest {

// A port that was free on 127.0.0.1 a moment ago (for child programs that
// need their port on the command line).
inline int freePort(int type = SOCK_STREAM) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Waits (bounded) until something accepts TCP connections on the port.
inline bool waitTcpPort(int port, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::close(fd);
        if (r == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The path of an installed program, looked up in PATH and the system
// directories; empty when it is not installed.
inline std::string findProgram(const std::string& name) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        auto dir = path.substr(start, end - start);
        if (!dir.empty()) {
            auto p = dir + "/" + name;
            if (::access(p.c_str(), X_OK) == 0) return p;
        }
        start = end + 1;
    }
    return "";
}

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tavro-pxy-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string write(const std::string& name, const std::string& text) const {
        auto p = path_ + "/" + name;
        std::ofstream(p) << text;
        return p;
    }

private:
    std::string path_;
};

// A child program with its output in a log file; stopped by its process id
// (SIGTERM, then SIGKILL if it lingers) when the object goes.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    bool start(const std::vector<std::string>& argv, const std::string& logPath) {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) pid_ = -1;
        log_ = logPath;
        return rc == 0;
    }

    bool running() {
        if (pid_ <= 0) return false;
        int st = 0;
        return ::waitpid(pid_, &st, WNOHANG) == 0;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }

    std::string log() const {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    pid_t pid_ = -1;
    std::string log_;
};

// Copies one direction until it ends, then half-closes the other side.
inline Task<void> pipeOneWay(ConnPtr from, ConnPtr to) {
    std::vector<char> buf(16 * 1024);
    for (;;) {
        auto n = co_await from->Read(asio::buffer(buf));
        if (!n) break;
        asio::const_buffer out(buf.data(), *n);
        auto w = co_await to->Write(out);
        if (!w) break;
    }
    auto cw = co_await to->CloseWrite();
    (void)cw;
}

// A TCP echo server on 127.0.0.1: echoes until the client half-closes, then
// half-closes too. Returns the port; the server runs while the loop does.
inline Task<void> echoLoop(std::shared_ptr<asio::ip::tcp::acceptor> acc) {
    for (;;) {
        auto [ec, sock] = co_await acc->async_accept(nothrow);
        if (ec) co_return;
        ConnPtr c = std::make_shared<TcpConn>(std::move(sock));
        spawn(acc->get_executor(), pipeOneWay(c, c), "echo");
    }
}

inline unsigned short startEchoServer(asio::io_context& io) {
    auto acc = std::make_shared<asio::ip::tcp::acceptor>(
        io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    spawn(io.get_executor(), echoLoop(acc), "echo accept");
    return acc->local_endpoint().port();
}

} // namespace tavro::pxytest
