// Content negotiation and the codecs of the API: the acceptance rule that picks
// a response encoder from the Accept header, the encoders (JSON, XML) and the
// decoders of request parameters (JSON, XML, form, query).
#pragma once

#include "lib/base/error.h"
#include "lib/base/strings.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::api {

// What an endpoint answers with: the record as JSON values, and the element
// name the XML form gives it.
struct Body {
    std::string xmlName;
    boost::json::value value;
};

struct Encoder {
    std::string mediaType;
    std::function<Result<std::string>(const Body&)> encode;
};

// Parses a request body into JSON values.
using Decoder = std::function<Result<boost::json::value>(std::string_view body)>;

// How well the Accept header accept matches the media type ("type/subtype"):
// 1 for an exact or empty header or "*/*", else the best q of a matching
// range (1 when it has no q or a q that is not a number), 0 when none matches.
double acceptScore(std::string_view accept, std::string_view mediaType);

// The index of the encoder with the highest score, the earlier one on a tie;
// -1 when every score is 0.
int negotiate(std::string_view accept, const std::vector<Encoder>& encoders);

// One JSON document and a line feed, written by the tree's one JSON writer
// (proto::json): <, >, & and the line and paragraph separators escaped so that
// the text is safe inside HTML, invalid UTF-8 as U+FFFD.
std::string encodeJSON(const boost::json::value& v);
// The record as elements: object members become child elements in order,
// array members repeat their element, null members are left out.
std::string encodeXML(const Body& b);

// "application/json", "text/xml", "application/xml", in this order.
std::vector<Encoder> defaultEncoders();
// "application/json", "text/xml", "application/xml" and
// "application/x-www-form-urlencoded".
std::map<std::string, Decoder> defaultDecoders();

inline constexpr std::string_view formMediaType = "application/x-www-form-urlencoded";

Result<boost::json::value> decodeJSON(std::string_view body);
// The root element's children as members: text-only elements as texts,
// others as objects, repeated names as arrays.
Result<boost::json::value> decodeXML(std::string_view body);
// Form fields (or a query string): each key takes its first value.
Result<boost::json::value> decodeForm(std::string_view body);

// The type of a parameter's field.
enum class FieldKind { Text, Integer, Boolean };
struct Field {
    std::string name;
    FieldKind kind;
};

// Checks a decoded parameter against the fields of a record and returns it
// with each present field in its kind. Texts from a query or an XML body may
// stand for numbers and booleans (lenient); JSON must carry the right types.
// Members the record does not have are dropped.
Result<boost::json::value> bindFields(const boost::json::value& v, const std::vector<Field>& fields,
                                      bool lenient);

} // namespace tavro::api
