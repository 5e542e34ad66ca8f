/*
 * Accepts loopback connections and gives each its own thread until a stop signal comes. serve
 * blocks the signals, opens the socket and polls both descriptors. A worker thread only flags that
 * it has ended; the thread running serve joins it and closes its descriptor, in reap while serving
 * or in endSessions at the stop, so the worker list needs no lock. The signals must be blocked
 * before the first worker starts, because threads inherit the mask.
 */
#include "listener.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <list>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "session.h"

namespace tds {

namespace {

// Closes its descriptor at the end of the scope.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct Worker {
    std::thread thread;
    int fd;
    // Shared with the thread, which sets it as its last act, so that join after a true value
    // returns almost at once.
    std::shared_ptr<std::atomic<bool>> done;
};

// Signals arrive through a descriptor so that the accept loop can end cleanly.
int stopSignals()
{
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    // With SIGPIPE ignored, writing to a connection the client has closed gives an error instead
    // of ending the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    return signalfd(-1, &mask, SFD_CLOEXEC);
}

// Binds and listens; the port taken, or -1 (reported).
int listenOn(int lfd, int port)
{
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 64) != 0) {
        std::cerr << "tds_test_server: cannot listen on 127.0.0.1:" << port << ": " << std::strerror(errno) << "\n";
        return -1;
    }
    // For port 0 the kernel chooses the port at bind, so the real one is read back from the
    // socket.
    socklen_t len = sizeof addr;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

void reap(std::list<Worker>& workers)
{
    for (auto it = workers.begin(); it != workers.end();) {
        if (it->done->load()) {
            it->thread.join();
            ::close(it->fd);
            it = workers.erase(it);
        } else {
            ++it;
        }
    }
}

void startSession(std::list<Worker>& workers, ServerConfig& cfg, int cfd)
{
    int one = 1;
    setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers.push_back(Worker{std::thread([&cfg, cfd, done] {
                                 {
                                     // The inner scope destroys the session before the socket is
                                     // shut down and the flag is set.
                                     Session s(cfg, cfd);
                                     s.run();
                                 }
                                 ::shutdown(cfd, SHUT_RDWR);
                                 done->store(true);
                             }),
                             cfd, done});
}

// Wakes every session (their reads fail and they end) and waits for them.
void endSessions(std::list<Worker>& workers)
{
    // All sessions are woken before the first join, so they end side by side. Descriptors are
    // closed only after the join, so no number here can already belong to another connection.
    for (auto& w : workers)
        if (!w.done->load()) ::shutdown(w.fd, SHUT_RDWR);
    for (auto& w : workers) {
        w.thread.join();
        ::close(w.fd);
    }
}

} // namespace

int serve(ServerConfig& cfg, int port)
{
    UniqueFd signals(stopSignals());
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int lfd = listener.get();
    const int taken = listenOn(lfd, port);
    if (taken < 0) return 1;
    std::printf("listening on 127.0.0.1:%d\n", taken);
    std::fflush(stdout);

    std::list<Worker> workers;
    for (;;) {
        pollfd p[2] = {{lfd, POLLIN, 0}, {signals.get(), POLLIN, 0}};
        // The one-second timeout lets reap collect ended sessions even when no new connection
        // arrives.
        if (::poll(p, 2, 1000) < 0 && errno != EINTR) break;
        reap(workers);
        if (p[1].revents & POLLIN) break;
        if (!(p[0].revents & POLLIN)) continue;
        int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd >= 0) startSession(workers, cfg, cfd);
    }
    endSessions(workers);
    return 0;
}

} // namespace tds
