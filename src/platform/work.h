#pragma once
// Long work off the interface thread. A TWorker thread runs calls one after
// the other; the caller waits for each through the dialogs seam, which keeps
// the window painting and, after about a second, shows the progress window.
// A TWork is one piece of work as the user sees it (a statement, a fetch, a
// whole export); it carries the rows so far, the clock and the user's cancel.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/exceptions.h"

// A cancel by the user (or by closing the window) ends the work with this.
// Its outcome tells what the user has, and its message says so after "The
// operation was cancelled".
class EOperationCancelled : public Exception {
public:
    enum class Outcome { Unsaid, RowsKept, ConnectionClosed, ConnectionClosedRowsKept };
    explicit EOperationCancelled(Outcome outcome = Outcome::Unsaid)
        : Exception("EOperationCancelled", Text(outcome)), outcome_(outcome)
    {}
    Outcome What() const { return outcome_; }

private:
    static std::string Text(Outcome outcome);
    Outcome outcome_;
};

// What the seam keeps on show for one TWork (the Qt seam's progress window).
class TWorkView {
public:
    virtual ~TWorkView() = default;
};

class TCall;

class TWork {
public:
    using Clock = std::chrono::steady_clock;
    // How long a cancelled call may take before its connection is dropped.
    static constexpr std::chrono::milliseconds kCancelGrace{1000};
    // Work that takes longer than this shows the progress window.
    static constexpr std::chrono::milliseconds kProgressDelay{1000};

    explicit TWork(std::string activity);
    ~TWork();
    TWork(const TWork&) = delete;
    TWork& operator=(const TWork&) = delete;

    const std::string& Activity() const { return activity_; }
    // Interface thread: what the work is doing now (a whole export first
    // starts the office, then sends records).
    void SetActivity(std::string activity) { activity_ = std::move(activity); }
    Clock::time_point Started() const { return started_; }
    // Rows fetched, written or sent so far.
    long long Rows() const { return rows_.load(std::memory_order_relaxed); }
    void SetRows(long long n) { rows_.store(n, std::memory_order_relaxed); }
    // The server's last sign of life: any call or block of rows that came back.
    Clock::time_point LastData() const;
    void DataArrived();

    // Interface thread: the user's cancel. The call in flight is asked to
    // stop at once; past kCancelGrace, Tick() drops its connection.
    void RequestCancel();
    bool CancelRequested() const { return state_.load() != CancelState::Running; }
    // Throws EOperationCancelled once the user cancelled.
    void ThrowIfCancelled() const;
    // Interface thread, at least every 100 ms while a call is in flight.
    void Tick();
    // The connection was dropped (or the call left behind) after a cancel
    // that the server did not answer.
    bool Dropped() const;
    // A call that may be left running (a connect): the caller stops waiting.
    bool Abandoned() const { return state_.load() == CancelState::Abandoned; }
    // The caller may go on: the call is done and no cancel of it is still
    // running, or the call was left behind.
    bool Finished(const TCall& call) const;

    // Set around a call by whoever runs it: how to stop it (sends the
    // driver's cancel; may block, so it runs on a thread of its own), how to
    // cut its connection (never blocks), and whether it may be left behind.
    struct Stop {
        std::function<void()> cancel = nullptr;
        std::function<void()> cut = nullptr;
        bool mayAbandon = false;
    };
    void SetStop(Stop stop);
    void ClearStop();

    // The seam's view of this work; the seam creates it when it first waits.
    std::unique_ptr<TWorkView> view;

    // A cancel's life, and its only moves:
    //
    //   from               to          when
    //   Running            Requested   the user cancels between two calls
    //   Running            Sent        the user cancels a call in flight; the
    //                                  driver's cancel runs on a thread of its own
    //   Sent               Answered    the driver's cancel returned
    //   Sent               Cutting     the grace passed first: the call's
    //                                  connection is cut
    //   Cutting            Dropped     the driver's cancel returned after the cut
    //   Requested/Answered Dropped     the grace passed with a call in flight:
    //                                  its connection is cut
    //   Cutting/Dropped    Abandoned   the cut call may be left behind (a
    //                                  connect): the caller stops waiting
    enum class CancelState { Running, Requested, Sent, Answered, Cutting, Dropped, Abandoned };
    CancelState State() const { return state_.load(); }

private:
    static bool Allowed(CancelState from, CancelState to);
    // The move from the state now to the one next(state now) names; false
    // when next names none (the same state).
    bool Move(CancelState (*next)(CancelState));
    void SendCancel();

    std::string activity_;
    Clock::time_point started_;
    std::atomic<long long> rows_{0};
    std::atomic<Clock::rep> lastData_;
    std::atomic<CancelState> state_{CancelState::Running};
    Clock::time_point cancelAt_{};

    // The call in flight's side of a cut, while there is one.
    struct Cut {
        std::function<void()> cut;
        bool mayAbandon = false;
    };
    // stopMu_ guards the driver's cancel and is held while it runs (so the
    // call's handles stay); cutMu_ guards the rest and is never held for long.
    std::mutex stopMu_;
    std::function<void()> cancel_;
    std::mutex cutMu_;
    std::optional<Cut> inFlight_;
    std::thread canceller_;
};

// One call posted to a TWorker: done once it ran, with its failure if any.
class TCall {
public:
    bool Done() const;
    // Blocks up to d; true once done.
    bool WaitFor(std::chrono::microseconds d) const;
    // Runs (on the worker) when the call is done; set before posting.
    std::function<void()> onDone;

private:
    friend class TWorker;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool done_ = false;
    std::exception_ptr error_;
    std::function<void()> job_;
};

// The thread that makes every driver call of an engine.
class TWorker {
public:
    TWorker();
    ~TWorker(); // runs what was posted, then ends (a detached end on its own thread)
    TWorker(const TWorker&) = delete;
    TWorker& operator=(const TWorker&) = delete;

    std::shared_ptr<TCall> Post(std::function<void()> job);
    // Destroys state here, after what was posted before it, without waiting.
    void Release(std::shared_ptr<void> state);
    // Posts job and waits for it through the dialogs seam; rethrows its
    // failure. With work cancelled, a failure becomes EOperationCancelled.
    // evenAfterCancel: a clean-up that must run in cancelled work too.
    void Run(TWork& work, std::function<void()> job, bool evenAfterCancel = false);
    bool OnWorkerThread() const { return std::this_thread::get_id() == thread_.get_id(); }
    // A call is being waited for on the interface thread (waits do not nest).
    bool Busy() const { return waiting_; }

private:
    // What the thread uses; it keeps its own reference, so that a worker
    // whose last owner goes on the worker itself can end without a join.
    struct Queue {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::shared_ptr<TCall>> calls;
        bool stop = false;
    };
    static void Loop(const std::shared_ptr<Queue>& queue);
    std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
    bool waiting_ = false;
    std::thread thread_;
};

// True on the thread of any TWorker.
bool OnAWorkerThread();

// The thread rule, checked where VELMORA_THREAD_CHECKS is defined (debug and
// sanitizer builds): code that must run on the thread that made a handle
// stops the program, naming what, when it runs on another.
class TThreadMark {
public:
    // Marks the calling thread, which must be a worker's.
    void Record(const char* what);
    void Expect(const char* what) const;

private:
#ifdef VELMORA_THREAD_CHECKS
    std::thread::id id_;
#endif
};

// The work a handler is doing: the activity shown and the rows counted. A
// scope opened inside another adds nothing: its calls count towards the
// outer one (the fetches of an export show "Exporting to ...").
class TWorkScope {
public:
    TWorkScope(TWork*& slot, std::string activity);
    ~TWorkScope();
    TWorkScope(TWorkScope&& other) noexcept;
    TWorkScope(const TWorkScope&) = delete;
    TWorkScope& operator=(const TWorkScope&) = delete;
    TWorkScope& operator=(TWorkScope&&) = delete;
    TWork& Work() { return **slot_; }
    bool Outermost() const { return own_ != nullptr; }
    // Between calls, in a long loop of the interface thread: keeps the window
    // alive about every 20 ms and throws EOperationCancelled after a cancel.
    void Poll();
    // Runs a slow step that is not the database's (a file's flush to disk)
    // on a thread of its own, the window alive meanwhile; rethrows its failure.
    void RunAside(std::function<void()> job);

private:
    TWork** slot_;
    std::unique_ptr<TWork> own_;
    TWork::Clock::time_point nextPoll_;
    unsigned countdown_ = 0;
};
