#pragma once
// The window's liveliness during long work: a seam that scripts only the
// modal boxes and waits for work as the program does (event loop and
// progress window), and a timer of the interface thread whose lateness
// says how long the window went without answering.
#include <algorithm>
#include <chrono>
#include <functional>

#include <QTimer>

#include "platform/qt_progress.h"
#include "support/scripted_dialogs.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Scripted answers for the modal boxes; waiting for work as the program does.
class BenchDialogs : public ScriptedDialogs {
public:
    void WaitForWork(TWork& work, const TCall& call) override
    {
        if (QtCanShowWork())
            QtWaitForWork(work, call, work_);
        else
            DialogsSeam::WaitForWork(work, call);
    }
    void PollWork(TWork& work) override
    {
        if (QtCanShowWork()) QtPollWork(work, work_);
    }

private:
    QtWorkState work_;
};

// The worst lateness of a 50 ms timer while it is armed.
class TimerProbe {
public:
    TimerProbe()
    {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(50);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            worst_ = std::max(worst_, Seconds(now - last_) - 0.050);
            last_ = now;
            ++ticks_;
            if (onTick) onTick();
        });
    }
    void Start()
    {
        worst_ = 0;
        ticks_ = 0;
        last_ = Clock::now();
        timer_.start();
    }
    // The worst delay; the time since the last tick counts too.
    double Stop()
    {
        timer_.stop();
        return std::max(worst_, Seconds(Clock::now() - last_) - 0.050);
    }
    int Ticks() const { return ticks_; }
    std::function<void()> onTick; // at each tick (a repaint asked for, say)

private:
    QTimer timer_;
    Clock::time_point last_;
    double worst_ = 0;
    int ticks_ = 0;
};

} // namespace bench
