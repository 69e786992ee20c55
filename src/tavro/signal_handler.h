// "signal handler": ends the run cleanly on an interrupt (SIGINT).
#pragma once

#include <memory>

#include "lib/base/async.h"
#include "lib/base/component.h"

namespace tavro {

class signalHandler final : public Component {
public:
    explicit signalHandler(const Executor& ex) : signals_(ex), stop_(ex, 1) {}
    std::string Name() const override { return "signal handler"; }
    Task<Result<void>> Run() override;
    void Stop() override;

private:
    asio::signal_set signals_;
    Signal stop_;
};

std::shared_ptr<signalHandler> newSignalHandler(const Executor& ex);

}  // namespace tavro
