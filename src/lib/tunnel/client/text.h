// The text form of protocol records in log records: texts, lists and flags
// as they are, and every nested record or open-ended value ("Extra", "Opts")
// only as a reference, so account tokens, cookies and tunnel credentials
// never reach a log.
#pragma once

#include "lib/tunnel/proto/msg.h"

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>
#include <fmt/format.h>
#include <string>
#include <type_traits>
#include <vector>

namespace tavro::client {

namespace detail {

inline void appendMember(std::string& out, const std::string& s) {
    out += s;
}
inline void appendMember(std::string& out, bool b) {
    out += b ? "true" : "false";
}
inline void appendMember(std::string& out, const std::vector<std::string>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ' ';
        out += v[i];
    }
    out += ']';
}
template <class T> void appendMember(std::string& out, const T& v) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<const void*>(&v));
}

} // namespace detail

// "{Name:value Name:value ...}" over the record's members.
template <class T> std::string recordText(const T& rec) {
    std::string out = "{";
    bool first = true;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
        if (!first) out += ' ';
        first = false;
        out += d.name;
        out += ':';
        detail::appendMember(out, rec.*d.pointer);
    });
    out += '}';
    return out;
}

} // namespace tavro::client
