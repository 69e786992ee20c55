// Traffic figures of one tunnel, or of all tunnels of the session together:
// connections open now, connections and HTTP round trips ended, their rates
// and duration percentiles. A tunnel's metrics pass every event on to the
// session's, so the session's figures cover all tunnels.
#pragma once

#include "tavro/metrics/timer.h"

#include <atomic>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace tavro::metrics {

struct connMetricsSnapshot {
    std::int64_t count = 0; // connections that have ended
    std::int64_t gauge = 0; // connections open
    double rate1 = 0, rate5 = 0, rate15 = 0;
    double p50 = 0, p90 = 0, p95 = 0, p99 = 0;
};

struct httpMetricsSnapshot {
    std::int64_t count = 0; // round trips completed
    double rate1 = 0, rate5 = 0, rate15 = 0;
    double p50 = 0, p90 = 0, p95 = 0, p99 = 0;
};

struct tunnelMetricsSnapshot {
    connMetricsSnapshot conns;
    httpMetricsSnapshot http;
};

// {"conns": {"count", "gauge", "rate1", "rate5", "rate15", "p50", "p90",
// "p95", "p99"}, "http": {the same without "gauge"}}, members in this order.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const tunnelMetricsSnapshot& s);

class tunnelMetrics {
public:
    tunnelMetrics(std::shared_ptr<tunnelMetrics> parent, const TimeSource& time)
        : conns(time), http(time), parent(std::move(parent)) {}

    void ConnStart();
    void ConnEnd(std::chrono::nanoseconds duration);
    void HTTPEnd(std::chrono::nanoseconds duration);
    // Each figure is read on its own, so one snapshot need not show a single
    // instant.
    tunnelMetricsSnapshot Snapshot();

    std::atomic<std::int64_t> connGauge{0};
    Timer conns;
    Timer http;
    const std::shared_ptr<tunnelMetrics> parent; // the session's, or none
};

std::shared_ptr<tunnelMetrics> newTunnelMetrics(std::shared_ptr<tunnelMetrics> parent,
                                                const TimeSource& time = systemTime());

} // namespace tavro::metrics
