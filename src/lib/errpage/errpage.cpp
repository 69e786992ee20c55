/*
 * Builds a complete 502 response around three texts supplied by the caller. LocalTunnelFailure
 * first escapes each value for the place it will take, then joins the results with fixed pieces of
 * HTML and sets the headers from the finished body. Link targets pass through two stages,
 * percent-encoding and then HTML escaping, while visible text needs just the second. The functions
 * share no mutable state, so each call stands alone.
 */
#include "lib/errpage/errpage.h"

#include "lib/base/hex.h"

#include <sstream>

namespace tavro::errpage {

namespace http = boost::beast::http;

namespace {

// Bytes a URL may carry as they are: unreserved, reserved and '%' (so an
// already encoded URL is not encoded twice).
bool urlSafe(unsigned char c) {
    // Plain ASCII ranges, since isalnum would depend on the locale.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '#':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
    case '[':
    case ']':
    case '%':
        return true;
    default:
        return false;
    }
}

// Works on unsigned bytes, so UTF-8 text is encoded byte by byte: C3 A9 becomes "%C3%A9", and a
// space becomes "%20".
std::string percentEncodeUnsafe(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (urlSafe(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            appendHexByte(out, c, upperHexDigits);
        }
    }
    return out;
}

// A scheme is letters, digits, '+', '-' and '.' before the first ':' that
// comes before any '/', '?' or '#'.
bool hasSafeScheme(std::string_view url) {
    // In "example.test:80/x" the colon at 12 comes before the slash at 15, so "example.test" is
    // taken as a scheme and refused; in "/a:b" the slash comes first and the colon is part of the
    // path.
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return true;
    auto delim = url.find_first_of("/?#");
    if (delim != std::string_view::npos && delim < colon) return true; // relative reference
    std::string scheme;
    for (char c : url.substr(0, colon))
        scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    // The whole text before the colon must match, so a scheme with a stray space or control
    // character in it is refused as well. Upper case was folded above because schemes ignore case.
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// The page around the three values; the style sheets follow a common reset
// so the page looks the same in every browser.
constexpr std::string_view pageHead = R"(<!DOCTYPE html>
<html>
  <head>
    <style type="text/css">
      strong { font-weight: bold; }
      hr { -moz-box-sizing: content-box; box-sizing: content-box; height: 0; }
      html { font-family: sans-serif; -ms-text-size-adjust: 100%; -webkit-text-size-adjust: 100%; }
      body { margin: 0; }
      a { background: transparent; }
      a:active, a:hover { outline: 0; }
    </style>
    <style type="text/css">
      body { background: #f5f5f5; }
      .container { width: 500px; margin: 0 auto; color: #444; padding: 5px; }
      a, strong { color: purple; text-decoration: none; }
      a:hover, strong:hover { text-decoration: underline; }
      h2 { text-align: center; color: black; }
      p { line-height: 20px; }
    </style>
  </head>
  <body>
    <div class="container">
      <h2>Failed to complete tunnel connection</h2>
      <hr />
      <p>
        The connection to <a href=")";

} // namespace

// A single pass over the input, so the ampersand of an entity just written is not escaped again.
std::string htmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&#34;";
            break;
        case '\'':
            // The numeric form, because the named entity for an apostrophe is not part of HTML 4.
            out += "&#39;";
            break;
        case '\0':
            out += "\xEF\xBF\xBD";
            break; // U+FFFD: NUL is not allowed in HTML text
        default:
            out.push_back(c);
        }
    }
    return out;
}

std::string linkTarget(std::string_view url) {
    if (!hasSafeScheme(url)) return "#";
    // The order matters. A double quote becomes "%22" here; escaped for HTML first, it would be
    // "&#34;", which percent-encoding leaves alone and the browser turns back into a raw quote
    // inside the URL.
    return htmlEscape(percentEncodeUnsafe(url));
}

// The caller must write the scheme itself. An address such as "localhost:8080" would not pass
// linkTarget, which would read "localhost" as its scheme and return "#".
std::string linkTargetAfterScheme(std::string_view rest) {
    return htmlEscape(percentEncodeUnsafe(rest));
}

Response LocalTunnelFailure(std::string_view publicURL, std::string_view localAddr,
                            std::string_view errText) {
    auto urlHref = linkTarget(publicURL);
    auto urlText = htmlEscape(publicURL);
    auto localHref = "http://" + linkTargetAfterScheme(localAddr);
    auto localText = htmlEscape(localAddr);
    // Built once because the page shows the local address in two sentences.
    auto localLink = "<a href=\"" + localHref + "\"><strong>" + localText + "</strong></a>";

    std::string body;
    // An estimate that saves reallocations; a text that grows more under escaping still fits, as
    // the string grows on demand.
    body.reserve(pageHead.size() + 1024 + 2 * urlText.size() + 3 * localLink.size() + errText.size() * 2);
    body += pageHead;
    // The head stops just inside the opening quote of an href, so the link target must come next
    // and the piece after it closes the quote.
    body += urlHref;
    body += "\"><strong>";
    body += urlText;
    body += "</strong></a>\n"
            "        was successfully tunneled to your tavro client,\n"
            "        but the client failed to establish a connection to\n"
            "        the local address ";
    body += localLink;
    body += ".\n"
            "      </p>\n"
            "      <p>\n"
            "        Make sure that a web service is running on ";
    body += localLink;
    body += "\n"
            "        and that it is a valid address.\n"
            "      </p>\n"
            "      <p>\n"
            "        The error encountered was: <strong style=\"color: #9E2929\">";
    body += htmlEscape(errText);
    body += "</strong>\n"
            "      </p>\n"
            "    </div>\n"
            "  </body>\n"
            "</html>\n";

    Response res{http::status::bad_gateway, 11};
    // The length is taken before the body is moved into the response below. Beast writes fields in
    // the order they were set, so these calls fix the header order.
    res.set(http::field::content_length, std::to_string(body.size()));
    res.set(http::field::connection, "close");
    res.set(http::field::content_type, "text/html");
    res.body() = std::move(body);
    return res;
}

std::string wireBytes(const Response& res) {
    std::ostringstream os;
    os << res;
    // Calling str on an rvalue stream hands over its buffer instead of copying the whole page.
    return std::move(os).str();
}

} // namespace tavro::errpage
