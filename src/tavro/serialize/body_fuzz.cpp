// Fuzz target for the inspector's body serializer: captured bodies of any
// content type and encoding, cut by the capture limit or not, decoded,
// checked and written as JSON for the page. Built only with TAVRO_FUZZ
// (clang's libFuzzer).
//
// Input: one byte that picks the content type, the encoding and whether the
// capture was cut, then the body.
#include "tavro/serialize/serialize.h"

#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <zlib.h>

using namespace tavro::serialize;

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// The body compressed as the encoding says, so that the decoders see valid
// streams as well as broken ones.
std::string compress(std::string_view in, int windowBits) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::string out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const char* types[] = {"application/json",
                                  "text/xml; charset=utf-8",
                                  "application/x-www-form-urlencoded",
                                  "text/html",
                                  "image/png",
                                  "",
                                  "application/xml",
                                  "text/plain; charset=latin1"};
    static const char* encodings[] = {"", "gzip", "deflate", "br"};
    const std::uint8_t pick = data[0];
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    const char* enc = encodings[(pick >> 3) & 3];
    // Half the time the body arrives compressed as announced, otherwise as
    // it is: a lie about the encoding.
    if ((pick & 0x40) && enc[0] == 'g') body = compress(body, 15 + 16);
    if ((pick & 0x40) && enc[0] == 'd') body = compress(body, 15);
    // The capture may have kept only a prefix of a longer message.
    const bool cut = pick & 0x80;
    const std::int64_t wire = static_cast<std::int64_t>(body.size()) + (cut ? 1000 : 0);
    const std::size_t limit = (pick & 0x20) ? 64 : maxHttpSizeForBrowser;

    auto b = serializeBody(bodyHeaders{enc, types[pick & 7]}, body, wire, limit);
    if (b.Size != wire || b.CapturedSize != static_cast<std::int64_t>(body.size()))
        broken("sizes not as captured");
    if (b.DisplaySize > b.DecodedSize) broken("more displayed than decoded");
    if (b.ErrorOffset < 0) broken("a negative error offset");

    auto text = toJSON(b);
    if (text.find_first_of("<>&") != std::string::npos)
        broken("an HTML-sensitive character in the page's JSON");
    boost::system::error_code ec;
    (void)boost::json::parse(text, ec);
    if (ec) broken("the body's JSON does not parse");
    return 0;
}
