// A small HTTP/1.1 server on 127.0.0.1 for the vcFile tests: each connection's request path picks a
// scripted answer. Runs on its own threads; stopped (and joined) by its destructor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace helpers {

// One thread accepts, and each connection gets a worker thread that reads the request head and
// runs the handler for its path. Handlers are kept without a lock, so they have to be registered
// before a request can arrive. mutex_ covers the gate and the last request, which test and workers
// share.
class LoopbackServer {
public:
    // Sends with send() (all of it); returns false once the peer is gone.
    struct Connection {
        int fd;
        bool send(const std::string& data)
        {
            size_t done = 0;
            while (done < data.size()) {
                // MSG_NOSIGNAL turns a write to a closed connection into an error return; a
                // SIGPIPE would end the whole test process. The loop is needed because send may
                // take part of the data.
                ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
                if (n <= 0)
                    return false;
                done += static_cast<size_t>(n);
            }
            return true;
        }
    };
    typedef std::function<void(Connection&)> Handler;

    LoopbackServer()
    {
        // Close-on-exec keeps the listener out of programs that the tests start, which could
        // otherwise hold the port open.
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int yes = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // On failure port_ stays 0 and no thread is started, which is why the destructor asks
        // whether the acceptor is joinable.
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 16) != 0)
            return;
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~LoopbackServer()
    {
        // The order matters. The flag is set before accept is made to fail, so that the loop
        // returns instead of trying again. Opening the gate frees waiting handlers. The acceptor
        // is joined before the workers, since it may still add one to the list.
        stopping_ = true;
        release();
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        if (acceptor_.joinable())
            acceptor_.join();
        for (auto& worker : workers_)
            worker.join();
    }

    void on(const std::string& path, Handler handler) { handlers_[path] = std::move(handler); }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int port() const { return port_; }
    int requests() const { return requests_.load(); }
    // The head of the last request received (request line and headers).
    std::string lastRequest()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return lastRequest_;
    }

    // A gate that handlers can wait at (bounded), opened by the test.
    bool waitForRelease(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> hold(mutex_);
        // The gate stays open once released, so a handler that arrives later passes at once. False
        // means that the limit ran out first.
        return released_cv_.wait_for(hold, limit, [this] { return released_; });
    }
    void release()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        released_ = true;
        released_cv_.notify_all();
    }
    bool stopping() const { return stopping_; }

    static std::string answer(int status, const std::string& body, const std::string& extra = "")
    {
        // extra has to consist of whole header lines, each with its own "\r\n", because the blank
        // line follows directly.
        return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n" + extra + "\r\n" + body;
    }

private:
    void acceptLoop()
    {
        for (;;) {
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_)
                    return;
                continue;
            }
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd)
    {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<size_t>(n));
        }
        {
            // Locked just for the copy: a handler waiting at the gate needs the same mutex, and
            // release and lastRequest would otherwise block.
            std::lock_guard<std::mutex> hold(mutex_);
            lastRequest_ = request.substr(0, request.find("\r\n\r\n"));
        }
        ++requests_;
        // The path lies between the first two spaces: "GET /big HTTP/1.1" gives "/big". A request
        // without both gives an empty path.
        size_t start = request.find(' ');
        size_t end = start == std::string::npos ? start : request.find(' ', start + 1);
        std::string path = end == std::string::npos ? "" : request.substr(start + 1, end - start - 1);
        Connection connection{fd};
        auto found = handlers_.find(path);
        if (found != handlers_.end())
            found->second(connection);
        else
            connection.send(answer(404, "no handler\n"));
        // Ends the sending side alone, so the client sees the end of the body while this side can
        // still receive.
        shutdown(fd, SHUT_WR);
        // Drain until the client closes, so it sees the whole answer before the reset.
        pollfd wait = {fd, POLLIN, 0};
        while (poll(&wait, 1, 2000) > 0 && recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        close(fd);
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    std::map<std::string, Handler> handlers_;
    std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    std::string lastRequest_;
};

}  // namespace helpers
