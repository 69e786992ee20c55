// The page a public client gets when the agent cannot reach the tunnel's
// local address: a complete "502 Bad Gateway" response naming the public
// URL, the local address and the error.
#pragma once

#include <boost/beast/http.hpp>
#include <string>
#include <string_view>

namespace tavro::errpage {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

// HTTP/1.1 502 with the headers Content-Length, Connection: close and
// Content-Type: text/html, in that order, and the HTML page as body. The three
// values are escaped for where they appear in the page.
Response LocalTunnelFailure(std::string_view publicURL, std::string_view localAddr, std::string_view errText);

// The response in HTTP/1.1 wire form.
std::string wireBytes(const Response& res);

// Escapers for the page's two contexts. htmlEscape makes any text safe as
// element content or as a quoted attribute value. linkTarget makes a URL safe
// as an href: a URL with a scheme other than http, https or mailto becomes
// "#", bytes that do not belong in a URL are percent-encoded, and the result
// is attribute-escaped. linkTargetAfterScheme does the same for a value that
// follows a fixed scheme prefix in the template, so its scheme is not checked.
std::string htmlEscape(std::string_view s);
std::string linkTarget(std::string_view url);
std::string linkTargetAfterScheme(std::string_view rest);

} // namespace tavro::errpage
