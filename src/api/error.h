// The error document of every API endpoint, {"error_code", "status_code",
// "msg", "details"}, and how other errors become one.
#pragma once

#include "api/http.h"
#include "lib/base/error.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavro::api {

struct APIError {
    int ErrorCode = 0; // the application's code; 0 for the framework's own errors
    int StatusCode = 500;
    std::string Message; // empty: the reason phrase of StatusCode
    boost::json::object Details;
    // A 500 made from an error that was not an API error: its details are
    // for the log, not for a client unless the endpoint debugs.
    bool fromPlainError = false;
    // Extra header fields of the answer (Allow on a 405).
    std::vector<std::pair<std::string, std::string>> Headers;
};

// {500, details err = the error's text}.
APIError fromError(const Error& e);

// The standard reason phrase of a status ("Not Found"), "" for an unknown one.
std::string reasonPhrase(int status);

// The document as JSON, keys in order, "error_code" left out when 0.
boost::json::value toJSON(const APIError& e);
// The same without details, for the XML form.
boost::json::value toXMLRecord(const APIError& e);

} // namespace tavro::api
