#pragma once
// Keeps SIGPIPE from ending this program while a write to a peer that may be
// gone is under way: blocked in scope, and one raised meanwhile on this
// thread is dropped before it is unblocked. Threads started in scope keep
// it blocked for good.
#include <csignal>
#include <ctime>
#include <pthread.h>

class SigPipeBlocked {
public:
    SigPipeBlocked()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigPipeBlocked()
    {
        if (!sigismember(&old_, SIGPIPE)) {
            const timespec now{};
            while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
                // raised here on this thread: dropped
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigPipeBlocked(const SigPipeBlocked&) = delete;
    SigPipeBlocked& operator=(const SigPipeBlocked&) = delete;

private:
    sigset_t pipe_;
    sigset_t old_;
};
