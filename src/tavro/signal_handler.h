// "signal handler": ends the run cleanly on an interrupt (SIGINT).
#pragma once

#include "lib/base/async.h"
#include "lib/base/component.h"

#include <csignal>
#include <memory>

namespace tavro {

class signalHandler final : public Component {
public:
    // The interrupt is caught from construction on, so one that arrives
    // before Run starts is not lost to the default action.
    explicit signalHandler(const Executor& ex) : signals_(ex, SIGINT), stop_(ex, 1) {}
    std::string Name() const override { return "signal handler"; }
    Task<Result<void>> Run() override;
    void Stop() override;

private:
    asio::signal_set signals_;
    Signal stop_;
};

std::shared_ptr<signalHandler> newSignalHandler(const Executor& ex);

} // namespace tavro
