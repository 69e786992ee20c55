// A reader-writer lock for tasks on one executor, held across awaits. A
// waiting writer holds back new readers, so a writer is never starved.
#pragma once

#include "lib/base/asio.h"
#include "mux/event.h"

namespace tavro::client {

class AsyncRWLock {
public:
    Task<void> lockShared() {
        while (writer_ || writersWaiting_ > 0) {
            auto [ec] = co_await ev_.wait();
            (void)ec;
        }
        ++readers_;
    }
    void unlockShared() {
        if (--readers_ == 0) ev_.notifyAll();
    }
    Task<void> lock() {
        ++writersWaiting_;
        while (writer_ || readers_ > 0) {
            auto [ec] = co_await ev_.wait();
            (void)ec;
        }
        --writersWaiting_;
        writer_ = true;
    }
    void unlock() {
        writer_ = false;
        ev_.notifyAll();
    }

private:
    int readers_ = 0;
    int writersWaiting_ = 0;
    bool writer_ = false;
    mux::Event ev_;
};

} // namespace tavro::client
