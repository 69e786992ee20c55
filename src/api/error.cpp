/*
 * Builds the two wire forms of an API error from one shared head; only the JSON form adds the
 * details.
 */
#include "api/error.h"

#include <boost/beast/http/status.hpp>

namespace tavro::api {

APIError fromError(const Error& e) {
    APIError a;
    a.StatusCode = 500;
    a.Details["err"] = e.message();
    a.fromPlainError = true;
    return a;
}

std::string reasonPhrase(int status) {
    auto s = boost::beast::http::int_to_status(static_cast<unsigned>(status));
    // A number the library has no status for, such as 299, gives "", and head then writes an empty
    // "msg" if the error has no message.
    if (s == boost::beast::http::status::unknown) return "";
    return std::string(boost::beast::http::obsolete_reason(s));
}

namespace {

boost::json::object head(const APIError& e) {
    boost::json::object o;
    if (e.ErrorCode != 0) o["error_code"] = e.ErrorCode;
    o["status_code"] = e.StatusCode;
    o["msg"] = e.Message.empty() ? reasonPhrase(e.StatusCode) : e.Message;
    return o;
}

} // namespace

boost::json::value toJSON(const APIError& e) {
    auto o = head(e);
    o["details"] = e.Details;
    return o;
}

boost::json::value toXMLRecord(const APIError& e) {
    return head(e);
}

} // namespace tavro::api
