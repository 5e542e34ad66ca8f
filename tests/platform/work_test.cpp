// The worker's side of the thread rule: what it is given to destroy goes on
// its own thread, and the check stops the program off that thread.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/work.h"

namespace {

// Notes the thread that destroyed it.
struct Witness {
    std::mutex* mu;
    std::vector<std::thread::id>* destroyedOn;
    Witness(std::mutex* m, std::vector<std::thread::id>* d) : mu(m), destroyedOn(d) {}
    Witness(const Witness&) = delete;
    ~Witness()
    {
        std::lock_guard lock(*mu);
        destroyedOn->push_back(std::this_thread::get_id());
    }
};

TEST(Work, ReleaseDestroysOnTheWorkerAfterWhatWasPosted)
{
    std::mutex mu;
    std::vector<std::thread::id> destroyedOn;
    std::thread::id workerId;
    {
        TWorker worker;
        std::promise<void> checked;
        auto first = worker.Post([&, seen = checked.get_future().share()] {
            workerId = std::this_thread::get_id();
            seen.wait(); // the release waits its turn
        });
        worker.Release(std::make_shared<Witness>(&mu, &destroyedOn));
        // Still running the first job: the state is not gone yet, nor here.
        {
            std::lock_guard lock(mu);
            EXPECT_TRUE(destroyedOn.empty());
        }
        checked.set_value();
        first->WaitFor(std::chrono::seconds(10));
    } // the worker ends after what was posted
    ASSERT_EQ(destroyedOn.size(), 1u);
    EXPECT_EQ(destroyedOn[0], workerId);
    EXPECT_NE(destroyedOn[0], std::this_thread::get_id());
}

#ifdef VELMORA_THREAD_CHECKS
TEST(Work, ThreadMarkStopsTheProgramOffItsWorker)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Made here, on no worker at all.
    EXPECT_DEATH(TThreadMark().Record("a handle was made"), "Thread rule broken: a handle was made off the worker");

    TThreadMark mark;
    TWorker worker; // alive throughout: a thread's id may be used again once it ended
    worker.Post([&] { mark.Record("a handle was made"); })->WaitFor(std::chrono::seconds(10));
    // The worker itself may use it.
    worker.Post([&] { mark.Expect("a handle was used"); })->WaitFor(std::chrono::seconds(10));
    EXPECT_DEATH(mark.Expect("a handle was freed"), "Thread rule broken: a handle was freed on a thread other");
    // Another worker is not its worker either.
    EXPECT_DEATH(
        {
            TWorker other;
            other.Post([&] { mark.Expect("a handle was used"); })->WaitFor(std::chrono::seconds(10));
        },
        "Thread rule broken: a handle was used on a thread other");
}
#endif

} // namespace
