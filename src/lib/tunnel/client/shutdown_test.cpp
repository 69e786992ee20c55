/*
 * Takes one gate from admitting operations, through shutting while two are open, to closed, and a
 * second one straight to closed. Shut runs as its own coroutine in the first test, so the short
 * sleeps give it the executor between checks.
 */
#include "lib/base/testing.h"
#include "lib/tunnel/client/shutdown.h"

#include <gtest/gtest.h>

using namespace tavro;
using namespace tavro::client;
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
        // State comes in as parameters, which live in the coroutine's frame; captures would be
        // gone once the temporary lambda is destroyed.
        spawn(ex, [](Shutdown* g, bool* shut, bool* result) -> Task<void> {
            *result = co_await g->Shut();
            *shut = true;
        }(&gate, &shut, &shutResult));
        co_await sleepFor(1ms);
        // Shutting: new operations are refused, the two in progress go on.
        EXPECT_FALSE(shut);
        EXPECT_FALSE(gate.StartOp());
        EXPECT_FALSE(gate.Do([&] { ++ran; }));
        // Count drops from 2 to 1, so Shut stays suspended; the next FinishOp reaches 0 and wakes
        // it.
        gate.FinishOp();
        co_await sleepFor(1ms);
        EXPECT_FALSE(shut);
        gate.FinishOp();
        bool closed = co_await recv(gate.C());
        EXPECT_FALSE(closed); // C is closed, not signalled
        // Closing C may resume this coroutine before the spawned one has stored its result.
        co_await sleepFor(1ms);
        EXPECT_TRUE(shut);
        EXPECT_TRUE(shutResult);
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
