#include "tavro/signal_handler.h"

#include <csignal>

namespace tavro {

std::shared_ptr<signalHandler> newSignalHandler(const Executor& ex) {
    return std::make_shared<signalHandler>(ex);
}

Task<Result<void>> signalHandler::Run() {
    // The kill signal cannot be caught, so only the interrupt is subscribed
    // (at construction).
    error_code ec;
    auto r = co_await (signals_.async_wait(nothrow) || stop_.async_receive(nothrow));
    (void)r;
    signals_.clear(ec);
    co_return Result<void>{};
}

void signalHandler::Stop() {
    error_code ec;
    signals_.clear(ec);
    trySend(stop_);
}

} // namespace tavro
