// Fuzz target for the configuration: a file's bytes through the YAML reader,
// the writer and the checks, and a tunnel definition as the local API
// receives it (JSON). Built only with TAVRO_FUZZ (clang's libFuzzer).
#include "tavro/config/config.h"
#include "tavro/config/tunnels.h"

#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace tavro;

namespace {

[[noreturn]] void broken(const char* what, const std::string& a, const std::string& b) {
    std::fprintf(stderr, "%s:\n--- once\n%s\n--- twice\n%s\n", what, a.c_str(), b.c_str());
    std::abort();
}

// The checks read the files a configuration names. Reading a device or a
// kernel file could block or never end, which says nothing about our code, so
// a document naming one is read but not checked.
bool namesSpecialFile(const YAML::Node& n, int depth, int& budget) {
    if (--budget < 0 || depth > 64) return true;
    if (n.IsScalar()) {
        const std::string& s = n.Scalar();
        return s.find("dev") != s.npos || s.find("proc") != s.npos || s.find("sys") != s.npos;
    }
    for (const auto& kv : n) {
        if (n.IsMap()) {
            if (namesSpecialFile(kv.first, depth + 1, budget) ||
                namesSpecialFile(kv.second, depth + 1, budget))
                return true;
        } else if (namesSpecialFile(kv, depth + 1, budget)) {
            return true;
        }
    }
    return false;
}

bool checkable(const Config& c) {
    if (c.RootCAs.find("dev") != std::string::npos || c.RootCAs.find("proc") != std::string::npos ||
        c.RootCAs.find("sys") != std::string::npos)
        return false;
    int budget = 10000;
    for (const auto& [name, node] : c.YAMLTunnels)
        if (namesSpecialFile(node, 0, budget)) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The checks fall back to the environment's proxy.
    ::unsetenv("http_proxy");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // What we write must read back, and a file we rewrite (saving the
    // authtoken) keeps its meaning. Invalid UTF-8, which a YAML file must
    // not hold, may be replaced on the first rewrite (which can reorder
    // keys); from then on the file must stay as it is.
    auto c = readConfig(bytes);
    if (c) {
        const std::string once = encodeConfig(*c);
        auto back = decodeConfig(once);
        if (!back) broken("our own file does not read back", once, back.error().message());
        const std::string twice = encodeConfig(*back);
        auto again = decodeConfig(twice);
        if (!again) broken("our own file does not read back", twice, again.error().message());
        const std::string thrice = encodeConfig(*again);
        if (thrice != twice) broken("a configuration changes when written and read", twice, thrice);
        if (checkable(*c)) {
            auto r = c->Scrub();
            (void)r;
        }
    }

    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(bytes, ec);
    if (!ec) {
        auto t = parseTunnelConfig(v);
        (void)t;
    }
    return 0;
}
