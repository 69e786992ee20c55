// Bodies as the inspector shows them: decoded when compressed, checked
// against their declared content type, cut to what a browser is sent.
#include "lib/base/base64.h"
#include "tavro/serialize/emit.h"
#include "tavro/serialize/serialize.h"
#include "tavro/serialize/text.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <expat.h>
#include <zlib.h>

namespace tavro::serialize {

namespace {

// Inflates a gzip (possibly multi-member) or zlib stream. A stream cut short,
// as by the capture limit, is an error: partial text would mislead.
Result<std::string> inflateAll(std::string_view in, bool gzip) {
    std::string out;
    z_stream zs{};
    // For zlib, adding 16 to the window bits selects the gzip wrapper; without it a zlib header is
    // expected.
    int wbits = gzip ? 16 + MAX_WBITS : MAX_WBITS;
    if (inflateInit2(&zs, wbits) != Z_OK) return fail(std::string(gzip ? "gzip" : "zlib") + ": cannot start");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    // A first guess of four times the input, at least 256 bytes and at most the cap: 10 bytes in
    // give 256, 1000 give 4000, if the cap allows.
    out.resize(std::min<std::size_t>(std::max<std::size_t>(in.size() * 4, 256), maxDecodedBodySize));
    std::size_t have = 0;
    for (;;) {
        // Growing before the call means inflate always has room to write. A full buffer at the
        // cap, with the stream not yet ended, is an error, which bounds the memory a small body
        // can expand into.
        if (have == out.size()) {
            if (out.size() >= maxDecodedBodySize) {
                inflateEnd(&zs);
                return fail("decoded body larger than " + std::to_string(maxDecodedBodySize) + " bytes");
            }
            out.resize(std::min(out.size() * 2, maxDecodedBodySize));
        }
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + have);
        zs.avail_out = static_cast<uInt>(out.size() - have);
        int rc = inflate(&zs, Z_NO_FLUSH);
        // Measured from the end of the buffer, so it is the total over all calls and members, not
        // just the output of this call.
        have = out.size() - zs.avail_out;
        if (rc == Z_STREAM_END) {
            // gzip allows several members back to back.
            if (gzip && zs.avail_in > 0) {
                // The reset keeps the input and output positions, so the next member is appended
                // to the text so far. Bytes after a member that do not form another one therefore
                // fail as a bad gzip stream.
                inflateReset(&zs);
                continue;
            }
            break;
        }
        // With output room available, no progress and no input left means the stream was cut
        // short. The call that used up the input may still return Z_OK; the next one ends up here.
        // Empty input does so at once.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
            inflateEnd(&zs);
            return fail("unexpected EOF");
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            std::string why = std::string(gzip ? "gzip: " : "zlib: ") + (zs.msg ? zs.msg : "invalid data");
            inflateEnd(&zs);
            return fail(why);
        }
    }
    // Only zlib can leave input over: the gzip branch above goes on until none remains.
    bool trailing = zs.avail_in > 0;
    inflateEnd(&zs);
    if (trailing) return fail("zlib: data after the end of the stream");
    out.resize(have);
    return out;
}

std::string_view trimSpace(std::string_view s) {
    auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

// A JSON check that builds nothing: every event is accepted.
struct nullHandler {
    // The parser checks its input against these limits; the largest possible values keep it from
    // rejecting a document for its size.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    using ec = boost::system::error_code;
    bool on_document_begin(ec&) { return true; }
    bool on_document_end(ec&) { return true; }
    bool on_object_begin(ec&) { return true; }
    bool on_object_end(std::size_t, ec&) { return true; }
    bool on_array_begin(ec&) { return true; }
    bool on_array_end(std::size_t, ec&) { return true; }
    bool on_key_part(std::string_view, std::size_t, ec&) { return true; }
    bool on_key(std::string_view, std::size_t, ec&) { return true; }
    bool on_string_part(std::string_view, std::size_t, ec&) { return true; }
    bool on_string(std::string_view, std::size_t, ec&) { return true; }
    bool on_number_part(std::string_view, ec&) { return true; }
    bool on_int64(std::int64_t, std::string_view, ec&) { return true; }
    bool on_uint64(std::uint64_t, std::string_view, ec&) { return true; }
    bool on_double(double, std::string_view, ec&) { return true; }
    bool on_bool(bool, ec&) { return true; }
    bool on_null(ec&) { return true; }
    bool on_comment_part(std::string_view, ec&) { return true; }
    bool on_comment(std::string_view, ec&) { return true; }
};

// A problem found in a body; offset counts bytes from the start of the decoded body.
struct contentError {
    std::string text;
    std::int64_t offset = 0;
};

std::optional<contentError> checkJSON(std::string_view body) {
    boost::json::parse_options opt;
    opt.max_depth = 100000; // the parser keeps its own stack, so depth costs no recursion
    boost::json::basic_parser<nullHandler> p(opt);
    boost::system::error_code ec;
    // The false says that no more input follows, so an unfinished value is an error. write_some
    // reports how much it consumed and leaves what follows the value to the check below.
    std::size_t n = p.write_some(false, body.data(), body.size(), ec);
    if (!ec) {
        // The parser stops after one value; anything but white space after it
        // is a second value.
        auto rest = body.substr(n);
        auto at = rest.find_first_not_of(" \t\r\n");
        if (at == std::string_view::npos) return std::nullopt;
        // The sum does not depend on whether the parser consumed the space after the value: for
        // "{} x" it is 3 either way.
        return contentError{"invalid JSON: extra data after the value", static_cast<std::int64_t>(n + at)};
    }
    std::string text = ec.message();
    // A blank body gets a message of its own in place of the parser's general one.
    if (body.empty() || trimSpace(body).empty()) text = "unexpected end of JSON input";
    return contentError{"invalid JSON: " + text, static_cast<std::int64_t>(n)};
}

struct xmlState {
    XML_Parser parser = nullptr;
    int depth = 0;
    bool done = false;
};

std::optional<contentError> checkXML(std::string_view body) {
    xmlState st;
    // The explicit encoding overrides the one named in the document. examineBody passes only valid
    // UTF-8, whatever the XML declaration says.
    st.parser = XML_ParserCreate("UTF-8");
    if (!st.parser) return contentError{"XML parser could not be created", 0};
    XML_SetUserData(st.parser, &st);
    XML_SetElementHandler(
        st.parser, [](void* ud, const XML_Char*, const XML_Char**) { static_cast<xmlState*>(ud)->depth++; },
        [](void* ud, const XML_Char*) {
            auto* s = static_cast<xmlState*>(ud);
            // Only the first element and its content count; what follows it
            // is not looked at.
            if (--s->depth == 0 && !s->done) {
                s->done = true;
                // Stopping makes XML_Parse return an error status, so done must be set to tell
                // this ending from a real syntax error.
                XML_StopParser(s->parser, XML_FALSE);
            }
        });
    std::optional<contentError> err;
    XML_Status rc = XML_Parse(st.parser, body.data(), static_cast<int>(body.size()), XML_TRUE);
    // A root element that closed counts as success even though the status is an error. A body
    // without any element never sets done and is reported.
    if (rc == XML_STATUS_ERROR && !st.done) {
        XML_Error code = XML_GetErrorCode(st.parser);
        auto line = static_cast<std::int64_t>(XML_GetCurrentLineNumber(st.parser));
        // The offset of the start of the error's line.
        std::int64_t off = 0;
        for (std::int64_t l = 1; l < line; l++) {
            auto nl = body.find('\n', static_cast<std::size_t>(off));
            if (nl == std::string_view::npos) break;
            off = static_cast<std::int64_t>(nl) + 1;
        }
        err = contentError{"XML syntax error on line " + std::to_string(line) + ": " + XML_ErrorString(code),
                           off};
    }
    XML_ParserFree(st.parser);
    return err;
}

bool equalFold(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    // The casts matter since tolower is undefined for negative values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

namespace detail {

void examineBody(bodyFacts& b, bodyHeaders headers, std::string_view bytes, std::int64_t size,
                 std::size_t limit) {
    b.Binary = !validUtf8(bytes);
    b.Size = size;
    // Set before decoding, so that a body that fails to decode still reports its captured length.
    // size is the full length of the message and can be larger when the capture was cut.
    b.CapturedSize = b.DecodedSize = static_cast<std::int64_t>(bytes.size());

    // The match is exact: any other encoding, "br" for example, is not decoded and leaves Encoding
    // empty.
    if (headers.contentEncoding == "gzip" || headers.contentEncoding == "deflate") {
        bool gzip = headers.contentEncoding == "gzip";
        auto r = inflateAll(bytes, gzip);
        if (!r) {
            b.Error = r.error().message();
            // Returning here leaves the content types, DisplaySize and the text unset, so the
            // undecoded bytes are not shown.
            return;
        }
        b.decoded = std::move(*r);
        // The view must be taken after the move, as it points into b.decoded from here on, and so
        // will shown.
        bytes = b.decoded;
        b.Encoding = headers.contentEncoding;
        b.DecodedSize = static_cast<std::int64_t>(bytes.size());
        // Judged again on the decoded bytes: a gzip stream starts with 1f 8b, which is not valid
        // UTF-8, so even compressed plain text counted as binary above.
        b.Binary = !validUtf8(bytes);
    }

    b.RawContentType = headers.contentType;
    if (!b.RawContentType.empty() && !b.Binary) {
        std::string_view ct = headers.contentType;
        // Drops the parameters: "text/xml; charset=utf-8" becomes "text/xml". Binary bodies keep
        // only RawContentType.
        ct = trimSpace(ct.substr(0, ct.find(';')));
        b.ContentType = ct;
        if (equalFold(ct, "text/xml") || equalFold(ct, "application/xml")) {
            if (auto e = checkXML(bytes)) {
                b.Error = e->text;
                b.ErrorOffset = e->offset;
            }
        } else if (equalFold(ct, "application/json")) {
            if (auto e = checkJSON(bytes)) {
                b.Error = e->text;
                b.ErrorOffset = e->offset;
            }
        } else if (equalFold(ct, "application/x-www-form-urlencoded")) {
            // The form is read from the displayed prefix, whereas XML and JSON are checked whole,
            // because a cut would make a valid document look broken. Their ErrorOffset can thus
            // lie beyond DisplaySize.
            auto form = parseQuery(bytes.substr(0, std::min(limit, bytes.size())));
            b.Form = std::move(form.values);
            b.Error = std::move(form.error);
        }
    }

    // Cut only after the checks. The cut counts bytes and may split a character, which the Base64
    // text carries unchanged.
    bytes = bytes.substr(0, std::min(limit, bytes.size()));
    b.DisplaySize = static_cast<std::int64_t>(bytes.size());
    b.shown = bytes;
    b.hasText = !b.Binary;
}

} // namespace detail

serializedBody serializeBody(bodyHeaders headers, std::string_view bytes, std::int64_t size,
                             std::size_t limit) {
    detail::bodyFacts f;
    detail::examineBody(f, headers, bytes, size, limit);
    serializedBody b;
    b.Binary = f.Binary;
    // The facts hold views into the headers, and f.decoded ends with this function, so the record
    // needs its own copies.
    b.RawContentType = std::string(f.RawContentType);
    b.Encoding = std::string(f.Encoding);
    b.ContentType = std::string(f.ContentType);
    // A binary body has an empty Text, though DisplaySize still gives the length of the cut bytes.
    if (f.hasText) b.Text = encodeBase64(f.shown);
    b.Error = std::move(f.Error);
    b.ErrorOffset = f.ErrorOffset;
    b.Form = std::move(f.Form);
    b.Size = f.Size;
    b.CapturedSize = f.CapturedSize;
    b.DecodedSize = f.DecodedSize;
    b.DisplaySize = f.DisplaySize;
    return b;
}

// The limit applies before encoding, so the result can be longer than it: "abcdef" with limit 3
// gives "YWJj", four characters.
std::string encodeAndTruncate(std::string_view bytes, std::size_t limit) {
    return encodeBase64(bytes.substr(0, std::min(limit, bytes.size())));
}

} // namespace tavro::serialize
