// Fuzz target for the local API's parameter decoding and response encoding:
// request bodies as JSON, XML and forms, query strings, Accept headers. Built
// only with TAVRO_FUZZ (clang's libFuzzer).
//
// Input: one byte that picks the decoder, then the bytes.
#include "api/codec.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace tavro::api;
using tavro::queryEscape;
using tavro::queryUnescape;

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

const std::vector<Field> fields{{"limit", FieldKind::Integer},
                                {"tunnel_name", FieldKind::Text},
                                {"inspect", FieldKind::Boolean},
                                {"id", FieldKind::Text}};

// What the API writes back must be JSON again, and must carry no character
// that could end a script or a tag when a page embeds it.
void checkEncoded(const boost::json::value& v) {
    std::string text = encodeJSON(v);
    if (text.empty() || text.back() != '\n') broken("an encoded document without its line feed");
    if (text.find_first_of("<>&") != std::string::npos) broken("an HTML-sensitive character left in JSON");
    boost::system::error_code ec;
    auto back = boost::json::parse(text, ec);
    if (ec) broken("encoded JSON that does not parse");
    (void)encodeXML(Body{"Rec", v});
    (void)back;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 5) {
    case 0:
    case 1:
    case 2: {
        auto decoded = data[0] % 5 == 0   ? decodeJSON(input)
                       : data[0] % 5 == 1 ? decodeXML(input)
                                          : decodeForm(input);
        if (!decoded) return 0;
        checkEncoded(*decoded);
        auto bound = bindFields(*decoded, fields, data[0] % 5 != 0);
        if (bound) checkEncoded(*bound);
        break;
    }
    case 3: {
        auto cut = input.find('\n');
        auto accept = input.substr(0, cut);
        auto type =
            cut == std::string_view::npos ? std::string_view("application/json") : input.substr(cut + 1);
        double s = acceptScore(accept, type);
        if (!(s >= 0) && !(s < 0)) return 0; // a q of "nan" is a number too
        (void)negotiate(accept, defaultEncoders());
        break;
    }
    case 4: {
        auto back = queryUnescape(queryEscape(input));
        if (!back || *back != input) broken("query escaping does not round-trip");
        (void)queryUnescape(input);
        break;
    }
    }
    return 0;
}
