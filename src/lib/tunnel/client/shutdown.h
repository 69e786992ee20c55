// Shutdown: an operation gate. Operations run between StartOp and FinishOp
// until the gate is shut; shutting waits for the operations in progress, so
// whatever they use can be released safely afterwards.
//
// Everything runs on one executor, so the count needs no lock: the design's
// mutex and condition become an Event that Shut waits on.
#pragma once

#include "lib/base/async.h"
#include "mux/event.h"

#include <utility>

namespace tavro::client {

class Shutdown {
public:
    explicit Shutdown(const Executor& ex) : c_(ex, 1) {}
    Shutdown(const Shutdown&) = delete;
    Shutdown& operator=(const Shutdown&) = delete;

    // False once the gate is shut; otherwise counts one more operation.
    bool StartOp() {
        if (shut_) return false;
        ++count_;
        return true;
    }
    // Counts one operation less.
    void FinishOp() {
        if (--count_ == 0) done_.notifyAll();
    }
    // Runs f between StartOp and FinishOp; false when the gate was shut and f
    // did not run.
    template <class F> bool Do(F&& f) {
        if (!StartOp()) return false;
        std::forward<F>(f)();
        FinishOp();
        return true;
    }
    // Shuts the gate, waits until no operation is in progress and closes C.
    // False when the gate was shut already.
    Task<bool> Shut() {
        if (shut_) co_return false;
        shut_ = true;
        while (count_ > 0) {
            auto [ec] = co_await done_.wait();
            (void)ec;
        }
        c_.close();
        co_return true;
    }

    bool IsShut() const { return shut_; }
    int Count() const { return count_; }
    // Closed once the gate is shut and idle: recv(C()) returns false then.
    Signal& C() { return c_; }

private:
    int count_ = 0;
    bool shut_ = false;
    mux::Event done_;
    Signal c_;
};

} // namespace tavro::client
