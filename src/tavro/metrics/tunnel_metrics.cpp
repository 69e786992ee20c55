/*
 * Counts connections and HTTP round trips, and repeats each event on the parent when there is one,
 * so a parent's totals include its children's. A ConnEnd must follow its own ConnStart, or the
 * gauge drifts on both levels. Snapshot reads this object's figures alone, and tag_invoke turns
 * them into JSON.
 */
#include "tavro/metrics/tunnel_metrics.h"

#include <boost/json/object.hpp>

namespace tavro::metrics {

std::shared_ptr<tunnelMetrics> newTunnelMetrics(std::shared_ptr<tunnelMetrics> parent,
                                                const TimeSource& time) {
    return std::make_shared<tunnelMetrics>(std::move(parent), time);
}

void tunnelMetrics::ConnStart() {
    // Relaxed order is enough: the gauge is a plain count and publishes no other data.
    connGauge.fetch_add(1, std::memory_order_relaxed);
    if (parent) parent->ConnStart();
}

void tunnelMetrics::ConnEnd(std::chrono::nanoseconds duration) {
    connGauge.fetch_sub(1, std::memory_order_relaxed);
    conns.Update(duration);
    if (parent) parent->ConnEnd(duration);
}

void tunnelMetrics::HTTPEnd(std::chrono::nanoseconds duration) {
    http.Update(duration);
    if (parent) parent->HTTPEnd(duration);
}

tunnelMetricsSnapshot tunnelMetrics::Snapshot() {
    auto c = conns.Snapshot();
    auto h = http.Snapshot();
    tunnelMetricsSnapshot s;
    // Filled by position: the values must follow the field order of connMetricsSnapshot, with the
    // gauge second.
    s.conns = {
        c.count, connGauge.load(std::memory_order_relaxed), c.rate1, c.rate5, c.rate15, c.p50, c.p90, c.p95,
        c.p99};
    s.http = {h.count, h.rate1, h.rate5, h.rate15, h.p50, h.p90, h.p95, h.p99};
    return s;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const tunnelMetricsSnapshot& s) {
    const auto& c = s.conns;
    const auto& h = s.http;
    boost::json::object conns{{"count", c.count}, {"gauge", c.gauge},   {"rate1", c.rate1},
                              {"rate5", c.rate5}, {"rate15", c.rate15}, {"p50", c.p50},
                              {"p90", c.p90},     {"p95", c.p95},       {"p99", c.p99}};
    boost::json::object http{{"count", h.count}, {"rate1", h.rate1}, {"rate5", h.rate5}, {"rate15", h.rate15},
                             {"p50", h.p50},     {"p90", h.p90},     {"p95", h.p95},     {"p99", h.p99}};
    jv = boost::json::object{{"conns", std::move(conns)}, {"http", std::move(http)}};
}

} // namespace tavro::metrics
