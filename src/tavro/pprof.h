// "pprof handler": an HTTP endpoint serving run-time profiles of this process
// in the pprof format (CPU through the gperftools profiler; heap where the
// program is linked with tcmalloc), for `pprof http://ADDR/debug/pprof/...`.
#pragma once

#include "lib/base/async.h"
#include "lib/base/component.h"

#include <memory>
#include <string>

namespace tavro {

class pprofService final : public Component {
public:
    pprofService(const Executor& ex, std::string addr) : addr_(std::move(addr)), stop_(ex, 1) {}
    std::string Name() const override { return "pprof handler"; }
    Task<Result<void>> Run() override;
    void Stop() override { trySend(stop_); }

    // The bound address once Run is listening (tests listen on port 0).
    std::string boundAddr() const { return bound_; }

private:
    std::string addr_;
    std::string bound_;
    Signal stop_;
};

std::shared_ptr<pprofService> newPprofService(const Executor& ex, std::string addr);

} // namespace tavro
