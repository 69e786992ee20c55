// What writing one round trip for the page costs: the JSON written straight
// from the stored entry (what the live feed and the Inspect page send)
// against the same JSON written through the records (build the record, then
// write it), for a small request like the end-to-end bench's and for a gzip
// JSON response of 20 KiB. Both give the same bytes (checked here too).
// Each case runs several times in turn and its best run counts, since the
// machine is shared.
//
// Output: `name value unit` lines and `direct_over_record_CASE=R` (time per
// round trip, direct over record; below 1 is faster).
#include "tavro/serialize/serialize.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <zlib.h>

using namespace tavro;
using Clock = std::chrono::steady_clock;
namespace http = boost::beast::http;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

template <bool isRequest, class Msg>
void fill(Msg& m, std::string startLine, const Fields& fields, const std::string& body) {
    std::string head = std::move(startLine) + "\r\n";
    for (const auto& [k, v] : fields)
        head += k + ": " + v + "\r\n";
    head += "\r\n";
    m.Captured = head + body;
    m.headSize = static_cast<std::int64_t>(head.size());
    m.Size = static_cast<std::int64_t>(m.Captured.size());
    m.BodySize = static_cast<std::int64_t>(body.size());
}

storage::InspectEntry entry(const Fields& reqFields, const Fields& respFields, const std::string& body) {
    inspect::HeadBuilder rq;
    rq.startRequest(http::verb::get, "GET", "/small", 11);
    for (const auto& [k, v] : reqFields)
        rq.addField(http::string_to_field(k), k, v);
    auto req = std::make_shared<inspect::Request>();
    req->Request = rq.finish<true>();
    fill<true>(*req, "GET /small HTTP/1.1", reqFields, "");
    req->BodyDone = inspect::Time(std::chrono::seconds(1700000000));

    inspect::HeadBuilder rs;
    rs.startResponse(200, "OK", 11);
    for (const auto& [k, v] : respFields)
        rs.addField(http::string_to_field(k), k, v);
    auto resp = std::make_shared<inspect::Response>();
    resp->Response = rs.finish<false>();
    fill<false>(*resp, "HTTP/1.1 200 OK", respFields, body);
    resp->BodyDone = req->BodyDone + std::chrono::microseconds(800);

    storage::InspectEntry e;
    e.ID = "0000000000000001";
    e.RemoteAddr = "127.0.0.1";
    e.Request = req;
    e.Response = resp;
    return e;
}

std::string gzip(const std::string& in) {
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, in.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

template <class Fn> double bestNsPer(int n, Fn fn) {
    double best = 1e300;
    for (int run = 0; run < 7; run++) {
        auto t0 = Clock::now();
        for (int i = 0; i < n; i++)
            fn();
        double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
        best = std::min(best, ns);
    }
    return best;
}

void measure(const char* name, const storage::InspectEntry& e, int n) {
    std::string a, b;
    serialize::writeRoundTripJSON(a, e);
    serialize::writeJSON(b, serialize::serializeRoundTrip(e));
    if (a != b) {
        std::fprintf(stderr, "%s: the two writers differ\n", name);
        std::exit(1);
    }
    std::string out;
    double record = bestNsPer(n, [&] {
        out.clear();
        serialize::writeJSON(out, serialize::serializeRoundTrip(e));
    });
    double direct = bestNsPer(n, [&] {
        out.clear();
        serialize::writeRoundTripJSON(out, e);
    });
    std::printf("%s_json_bytes %zu B\n", name, a.size());
    std::printf("%s_record %.2f us\n", name, record / 1e3);
    std::printf("%s_direct %.2f us\n", name, direct / 1e3);
    std::printf("direct_over_record_%s=%.3f\n", name, direct / record);
}

} // namespace

int main() {
    // What curl and nginx send for the end-to-end bench's /small.
    Fields reqFields{{"Host", "bench.localhost:8080"},
                     {"User-Agent", "curl/7.88.1"},
                     {"Accept", "*/*"},
                     {"X-Forwarded-For", "127.0.0.1"},
                     {"X-Forwarded-Proto", "http"}};
    Fields respFields{{"Server", "nginx/1.22.1"},
                      {"Date", "Sat, 19 Dec 2026 23:00:00 GMT"},
                      {"Content-Type", "text/plain"},
                      {"Content-Length", "100"},
                      {"Last-Modified", "Sat, 19 Dec 2026 22:59:00 GMT"},
                      {"Connection", "keep-alive"},
                      {"ETag", "\"6765a5e4-64\""},
                      {"Accept-Ranges", "bytes"}};
    measure("small", entry(reqFields, respFields, std::string(100, 'x')), 20000);

    std::string json = "[";
    for (int i = 0; json.size() < 20 * 1024; i++)
        json +=
            "{\"id\":" + std::to_string(i) + ",\"name\":\"item <" + std::to_string(i) + ">\",\"ok\":true},";
    json.back() = ']';
    Fields gzFields = respFields;
    gzFields[2] = {"Content-Type", "application/json"};
    gzFields.push_back({"Content-Encoding", "gzip"});
    measure("gzip_json", entry(reqFields, gzFields, gzip(json)), 2000);
}
