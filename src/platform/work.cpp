/*
 * Runs jobs on a worker thread while the caller waits, and lets a cancel break into that wait.
 * TWorker::Run posts a job as a TCall to the queue that Loop empties in order, waits until
 * TWork::Finished agrees, then rethrows the job's failure on the calling thread. TWork keeps the
 * cancel as one atomic state, changed through Move by the interface thread and the cancelling
 * thread alike. SetStop before a call and ClearStop after it supply what RequestCancel and Tick
 * use to stop it. TWorkScope lends one TWork to nested handlers through a shared slot.
 */
#include "platform/work.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/dialogs.h"

namespace {
thread_local bool onWorker = false;
}

bool OnAWorkerThread() { return onWorker; }

#ifdef VELMORA_THREAD_CHECKS
namespace {
[[noreturn]] void ThreadRuleBroken(const char* what, const char* why)
{
    std::fprintf(stderr, "Thread rule broken: %s %s\n", what, why);
    std::abort();
}
} // namespace

// An id_ never recorded equals no running thread's id, so Expect without an earlier Record stops
// the program too.
void TThreadMark::Record(const char* what)
{
    if (!onWorker) ThreadRuleBroken(what, "off the worker thread");
    id_ = std::this_thread::get_id();
}

void TThreadMark::Expect(const char* what) const
{
    if (id_ != std::this_thread::get_id()) ThreadRuleBroken(what, "on a thread other than its worker");
}
#else
void TThreadMark::Record(const char*) {}
void TThreadMark::Expect(const char*) const {}
#endif

// ConnectionClosedRowsKept, for example, gives "The operation was cancelled; the server did not
// answer, so the connection was closed; the rows fetched so far are kept".
std::string EOperationCancelled::Text(Outcome outcome)
{
    constexpr const char* kRowsKept = "the rows fetched so far are kept";
    constexpr const char* kClosed = "the server did not answer, so the connection was closed";
    std::string text = "The operation was cancelled";
    switch (outcome) {
    case Outcome::Unsaid: break;
    case Outcome::RowsKept: text = text + "; " + kRowsKept; break;
    case Outcome::ConnectionClosed: text = text + "; " + kClosed; break;
    case Outcome::ConnectionClosedRowsKept: text = text + "; " + kClosed + "; " + kRowsKept; break;
    }
    return text;
}

// ---------------------------------------------------------------- TWork

TWork::TWork(std::string activity)
    : activity_(std::move(activity)), started_(Clock::now()), lastData_(started_.time_since_epoch().count())
{}

TWork::~TWork()
{
    view.reset();
    // The cancelling thread uses this object, and destroying a std::thread that is still joinable
    // would end the program.
    if (canceller_.joinable()) canceller_.join();
}

TWork::Clock::time_point TWork::LastData() const
{
    return Clock::time_point(Clock::duration(lastData_.load(std::memory_order_relaxed)));
}

void TWork::DataArrived() { lastData_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

bool TWork::Allowed(CancelState from, CancelState to)
{
    using S = CancelState;
    switch (from) {
    case S::Running: return to == S::Requested || to == S::Sent;
    case S::Requested: return to == S::Dropped;
    // Sent has no direct way to Dropped: Cutting records that the driver's cancel is still running
    // after the cut, which Finished has to know.
    case S::Sent: return to == S::Answered || to == S::Cutting;
    case S::Answered: return to == S::Dropped;
    case S::Cutting: return to == S::Dropped || to == S::Abandoned;
    case S::Dropped: return to == S::Abandoned;
    case S::Abandoned: return false;
    }
    return false;
}

// next may be called several times, so it must only compute. When another thread changes the state
// first, the exchange fails, reloads now and asks again: Tick picks Cutting for Sent, the
// canceller gets in with Answered, and the second round picks Dropped.
bool TWork::Move(CancelState (*next)(CancelState))
{
    CancelState now = state_.load();
    for (;;) {
        const CancelState to = next(now);
        if (to == now) return false;
        if (!Allowed(now, to)) {
            std::fprintf(stderr, "A cancel cannot move from state %d to %d\n", static_cast<int>(now),
                         static_cast<int>(to));
            std::abort();
        }
        if (state_.compare_exchange_weak(now, to)) return true;
    }
}

bool TWork::Dropped() const
{
    const CancelState s = state_.load();
    return s == CancelState::Cutting || s == CancelState::Dropped || s == CancelState::Abandoned;
}

void TWork::RequestCancel()
{
    bool send = false;
    {
        // Under cutMu_ the look at inFlight_ and the move are one step against SetStop and
        // ClearStop. cancelAt_ is set before the state leaves Running, so Tick never measures the
        // grace from an unset time.
        std::lock_guard lock(cutMu_);
        if (state_.load() != CancelState::Running) return;
        cancelAt_ = Clock::now();
        send = inFlight_.has_value();
        if (send)
            Move([](CancelState) { return CancelState::Sent; });
        else
            Move([](CancelState) { return CancelState::Requested; });
    }
    if (send) SendCancel();
}

void TWork::ThrowIfCancelled() const
{
    if (CancelRequested()) throw EOperationCancelled();
}

void TWork::SendCancel()
{
    if (canceller_.joinable()) canceller_.join(); // one of an earlier call, long done
    // The driver's cancel can wait for the server's answer: never on the
    // interface thread. stopMu_ keeps the call's handles alive meanwhile.
    canceller_ = std::thread([this] {
        {
            std::lock_guard lock(stopMu_);
            // The call may have ended and ClearStop emptied the function before this thread got
            // the lock; the state still moves on, or Finished would wait for good.
            if (cancel_) cancel_();
        }
        Move([](CancelState s) {
            if (s == CancelState::Sent) return CancelState::Answered;
            return s == CancelState::Cutting ? CancelState::Dropped : s; // an abandoned call stays so
        });
    });
}

void TWork::Tick()
{
    const CancelState s = state_.load();
    if (s != CancelState::Requested && s != CancelState::Sent && s != CancelState::Answered) return;
    if (Clock::now() - cancelAt_ < kCancelGrace) return;
    // No answer to the cancel: cut the connection, which ends any wait of
    // the driver (the canceller's too).
    std::optional<Cut> cut;
    {
        std::lock_guard lock(cutMu_);
        if (!inFlight_) return; // between calls: the next one sees the cancel
        cut = inFlight_;
    }
    if (!Move([](CancelState s) {
            if (s == CancelState::Sent) return CancelState::Cutting;
            return s == CancelState::Requested || s == CancelState::Answered ? CancelState::Dropped : s;
        }))
        return;
    // Called on a copy with cutMu_ released, so the worker can enter ClearStop meanwhile.
    if (cut->cut) cut->cut();
    if (cut->mayAbandon) Move([](CancelState) { return CancelState::Abandoned; });
}

// A call that is done while the state is Sent is not finished yet: the driver's cancel is still
// out and could otherwise meet the next call.
bool TWork::Finished(const TCall& call) const
{
    const CancelState s = state_.load();
    const bool cancelRunning = s == CancelState::Sent || s == CancelState::Cutting;
    return (call.Done() && !cancelRunning) || s == CancelState::Abandoned;
}

void TWork::SetStop(Stop stop)
{
    {
        // The cancel function goes in before inFlight_, because RequestCancel sends a cancel as
        // soon as it sees inFlight_ set.
        std::lock_guard lock(stopMu_);
        cancel_ = std::move(stop.cancel);
    }
    std::lock_guard lock(cutMu_);
    inFlight_ = Cut{std::move(stop.cut), stop.mayAbandon};
}

void TWork::ClearStop()
{
    {
        std::lock_guard lock(cutMu_);
        inFlight_.reset();
    }
    // A cancel still running keeps its function (and the handles it holds)
    // until it returns; an abandoned call has none.
    std::unique_lock lock(stopMu_, std::try_to_lock);
    if (lock.owns_lock()) cancel_ = nullptr;
}

// ---------------------------------------------------------------- TCall

bool TCall::Done() const
{
    std::lock_guard lock(mu_);
    return done_;
}

bool TCall::WaitFor(std::chrono::microseconds d) const
{
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [this] { return done_; });
}

// ---------------------------------------------------------------- TWorker

TWorker::TWorker() : thread_([queue = queue_] { Loop(queue); }) {}

TWorker::~TWorker()
{
    {
        // Set under the lock, so that Loop cannot miss it between testing its condition and going
        // to sleep.
        std::lock_guard lock(queue_->mu);
        queue_->stop = true;
    }
    queue_->cv.notify_all();
    if (OnWorkerThread())
        thread_.detach(); // the thread ends by itself once the queue is empty
    else
        thread_.join();
}

void TWorker::Loop(const std::shared_ptr<Queue>& queue)
{
    onWorker = true;
    for (;;) {
        std::shared_ptr<TCall> call;
        {
            std::unique_lock lock(queue->mu);
            queue->cv.wait(lock, [&] { return queue->stop || !queue->calls.empty(); });
            // An empty queue here means stop is set. With two calls left at the stop, both still
            // run first.
            if (queue->calls.empty()) return;
            call = std::move(queue->calls.front());
            queue->calls.pop_front();
        }
        std::exception_ptr error;
        try {
            call->job_();
        } catch (...) {
            error = std::current_exception();
        }
        call->job_ = nullptr; // what it captured goes here, on this thread
        std::function<void()> onDone;
        {
            std::lock_guard lock(call->mu_);
            call->error_ = std::move(error); // the worker keeps no hold on it
            call->done_ = true;
            // Moved out and called after the unlock, so onDone may itself ask Done() without a
            // deadlock.
            onDone = std::move(call->onDone);
        }
        call->cv_.notify_all();
        if (onDone) onDone();
    }
}

std::shared_ptr<TCall> TWorker::Post(std::function<void()> job)
{
    auto call = std::make_shared<TCall>();
    call->job_ = std::move(job);
    {
        std::lock_guard lock(queue_->mu);
        queue_->calls.push_back(call);
    }
    queue_->cv.notify_one();
    return call;
}

void TWorker::Release(std::shared_ptr<void> state)
{
    if (!state) return;
    if (OnWorkerThread()) {
        // Already on the right thread, so this reference goes at once, ahead of calls still
        // queued.
        state.reset();
        return;
    }
    Post([held = std::move(state)]() mutable { held.reset(); });
}

void TWorker::Run(TWork& work, std::function<void()> job, bool evenAfterCancel)
{
    // A job that calls Run again is run in place; posted, it would wait for the very thread it
    // occupies.
    if (OnWorkerThread()) {
        job();
        return;
    }
    // Handlers that run during the wait can arrive here again; they get an error instead of a
    // nested wait.
    if (waiting_) throw EDatabaseError("The database is busy with another operation");
    if (!evenAfterCancel) work.ThrowIfCancelled();
    waiting_ = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{waiting_};
    std::shared_ptr<TCall> call = Post(std::move(job));
    // Most calls end within a few milliseconds: no event loop for those.
    if (!call->WaitFor(std::chrono::milliseconds(3)) || !work.Finished(*call)) {
        // Also reached by a call done within the 3 ms whose cancel is still running.
        if (DialogsInstalled())
            Dialogs().WaitForWork(work, *call);
        else
            BlockingWaitForWork(work, *call); // a tool without a window
    }
    work.DataArrived();
    // The job may still be running on the worker, so one that may be abandoned must own what it
    // uses, not refer to the caller's locals.
    if (!call->Done()) throw EOperationCancelled(); // left behind after a cancel
    std::exception_ptr error;
    {
        // Taken, not copied: the failure ends on this thread, whichever side
        // lets go of the call last.
        std::lock_guard lock(call->mu_);
        error = std::exchange(call->error_, nullptr);
    }
    // A job that succeeded counts as a success even if a cancel came meanwhile; only a failure is
    // turned into EOperationCancelled.
    if (!error) return;
    if (work.CancelRequested()) throw EOperationCancelled();
    std::rethrow_exception(error);
}

// ---------------------------------------------------------------- TWorkScope

TWorkScope::TWorkScope(TWork*& slot, std::string activity) : slot_(&slot)
{
    if (!slot) {
        own_ = std::make_unique<TWork>(std::move(activity));
        slot = own_.get();
    }
    // Counted from the start of the work, not of this scope: an inner scope opened after 500 ms is
    // due at its first Poll.
    nextPoll_ = slot->Started() + std::chrono::milliseconds(20);
}

TWorkScope::TWorkScope(TWorkScope&& other) noexcept
    : slot_(other.slot_), own_(std::move(other.own_)), nextPoll_(other.nextPoll_), countdown_(other.countdown_)
{}

TWorkScope::~TWorkScope()
{
    // The slot is emptied before own_ is destroyed. Inner and moved-from scopes have no own_ and
    // leave it alone.
    if (own_) *slot_ = nullptr;
}

void TWorkScope::Poll()
{
    // The clock is read every fourth time only: the loops that poll are hot.
    if (countdown_-- > 0) return;
    // Calls 1, 5, 9 and so on get this far; the others also skip the cancel check below. The
    // unsigned wrap from 0 is overwritten here.
    countdown_ = 3;
    const auto now = TWork::Clock::now();
    if (now >= nextPoll_) {
        nextPoll_ = now + std::chrono::milliseconds(20);
        if (DialogsInstalled()) Dialogs().PollWork(Work());
    }
    Work().ThrowIfCancelled();
}

void TWorkScope::RunAside(std::function<void()> job)
{
    // A worker of its own has its own waiting_ flag, so this works while another worker is busy.
    // Its destructor joins, so the job has ended before this returns.
    TWorker aside;
    aside.Run(Work(), std::move(job), true);
}
