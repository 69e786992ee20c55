/*
 * Checks how the shutdown gate, the mutex and the reader-writer lock order the coroutines that
 * wait on them. Each test body runs to completion through runAwait, which drives the io_context on
 * the calling thread, so coroutines take turns and can share counters and vectors without locking.
 * Where a test needs competitors, it spawns them and then sleeps briefly, which hands them the
 * loop until they block. The order of spawns and sleeps thus decides who queues first.
 */
#include "lib/base/sync.h"
#include "lib/base/testing.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tavro;
using namespace std::chrono_literals;

TEST(Shutdown, WaitsForOperationsInProgressThenRefusesNewOnes) {
    asio::io_context io;
    runAwait(io, []() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        Shutdown gate(ex);
        int ran = 0;
        EXPECT_TRUE(gate.Do([&] { ++ran; }));
        EXPECT_TRUE(gate.StartOp());
        EXPECT_TRUE(gate.StartOp());

        bool shut = false, shutResult = false;
        // The lambda takes pointers as parameters instead of capturing: parameters are kept in the
        // coroutine's frame, whereas the closure is a temporary that is gone after this statement.
        spawn(ex, [](Shutdown* g, bool* shut, bool* result) -> Task<void> {
            *result = co_await g->Shut();
            *shut = true;
        }(&gate, &shut, &shutResult));
        co_await sleepFor(1ms);
        // Shutting: new operations are refused, the two in progress go on.
        EXPECT_FALSE(shut);
        EXPECT_FALSE(gate.StartOp());
        EXPECT_FALSE(gate.Do([&] { ++ran; }));
        // Two operations were started, so this first finish leaves one running and Shut must still
        // be waiting after the sleep.
        gate.FinishOp();
        co_await sleepFor(1ms);
        EXPECT_FALSE(shut);
        gate.FinishOp();
        bool closed = co_await recv(gate.C());
        EXPECT_FALSE(closed); // C is closed, not signalled
        co_await sleepFor(1ms);
        EXPECT_TRUE(shut);
        EXPECT_TRUE(shutResult);
        // Only the Do before the shutdown ran its function; the refused one left the count at 1.
        EXPECT_EQ(ran, 1);
        auto again = co_await gate.Shut();
        EXPECT_FALSE(again);
    }());
}

TEST(Shutdown, IdleGateShutsAtOnce) {
    asio::io_context io;
    runAwait(io, []() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        Shutdown gate(ex);
        auto first = co_await gate.Shut();
        EXPECT_TRUE(first);
        EXPECT_TRUE(gate.IsShut());
        bool signalled = co_await recv(gate.C());
        EXPECT_FALSE(signalled);
    }());
}

TEST(AsyncMutex, HandsTheLockOverInArrivalOrderAndSkipsCancelledWaiters) {
    asio::io_context io;
    runAwait(io, []() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        AsyncMutex mu;
        std::vector<int> order;
        EXPECT_TRUE(mu.tryLock());
        auto taker = [](AsyncMutex* m, std::vector<int>* order, int n) -> Task<void> {
            bool ok = co_await m->lock();
            EXPECT_TRUE(ok);
            // The guard is built only after lock() has succeeded, and the taker has no unlock of
            // its own: leaving the scope is what passes the lock on.
            AsyncLock guard(*m);
            order->push_back(n);
            co_await sleepFor(1ms); // holds the lock across an await
        };
        spawn(ex, taker(&mu, &order, 1));
        co_await sleepFor(1ms);
        // A waiter that gives up: its time limit ends the wait, the lock passes it by.
        spawn(ex, [](AsyncMutex* m) -> Task<void> {
            auto r = co_await withTimeout(m->lock(), 1ms);
            EXPECT_FALSE(r);
        }(&mu));
        co_await sleepFor(1ms);
        spawn(ex, taker(&mu, &order, 2));
        // Outlasts the 1ms limit, so the middle waiter has given up before the unlock and the
        // queue is down to takers 1 and 2.
        co_await sleepFor(5ms);
        mu.unlock();
        // Freed and taken again at once: the waiters are served first.
        EXPECT_FALSE(mu.tryLock());
        // This coroutine now queues behind both takers, which is why 3 comes last.
        bool mine = co_await mu.lock();
        EXPECT_TRUE(mine);
        order.push_back(3);
        mu.unlock();
        EXPECT_FALSE(mu.locked());
        EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    }());
}

TEST(AsyncRWLock, ReadersShareAndAWaitingWriterHoldsBackNewReaders) {
    asio::io_context io;
    runAwait(io, []() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        AsyncRWLock mu;
        std::vector<std::string> log;
        co_await mu.lockShared();
        co_await mu.lockShared(); // a second reader does not wait
        spawn(ex, [](AsyncRWLock* m, std::vector<std::string>* log) -> Task<void> {
            co_await m->lock();
            AsyncLock guard(*m);
            log->push_back("writer");
        }(&mu, &log));
        co_await sleepFor(1ms);
        spawn(ex, [](AsyncRWLock* m, std::vector<std::string>* log) -> Task<void> {
            co_await m->lockShared();
            SharedAsyncLock guard(*m);
            log->push_back("late reader");
        }(&mu, &log));
        co_await sleepFor(1ms);
        EXPECT_TRUE(log.empty());
        // Two shared holds were taken, so the writer needs two releases; the late reader stays
        // behind it although only readers hold the lock.
        mu.unlockShared();
        co_await sleepFor(1ms);
        EXPECT_TRUE(log.empty()); // one reader still holds it
        mu.unlockShared();
        co_await sleepFor(5ms);
        EXPECT_EQ(log, (std::vector<std::string>{"writer", "late reader"}));
    }());
}
