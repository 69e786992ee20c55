/*
 * Collects a message head piece by piece and packs it into one block. A start call clears the
 * builder and stores the start line, addField appends each field, and finish copies everything
 * out, so the calls must come in that order. Offsets count from the start of the text, not from an
 * address, so they stay right when the buffer grows and after the copy.
 */
#include "lib/inspect/head.h"

#include <boost/beast/core/string.hpp>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace tavro::inspect {

template <bool isRequest>
std::string_view CompactHead<isRequest>::operator[](boost::beast::http::field name) const {
    // The returned view points into the head's block, not into f, so it outlives the loop but not
    // the head. A missing field and an empty value look alike.
    for (Field f : *this)
        if (f.name() == name) return f.value();
    return {};
}

template <bool isRequest> std::string_view CompactHead<isRequest>::operator[](std::string_view name) const {
    for (Field f : *this)
        if (boost::beast::iequals(f.name_string(), name)) return f.value();
    return {};
}

void HeadBuilder::reset() {
    text_.clear();
    fields_.clear();
    len0_ = len1_ = 0;
    verb_ = boost::beast::http::verb::unknown;
    status_ = 0;
    version_ = 11;
}

void HeadBuilder::startRequest(boost::beast::http::verb method, std::string_view methodString,
                               std::string_view target, unsigned version) {
    // A head given up half-way never reached finish; its remains are cleared here.
    reset();
    verb_ = method;
    version_ = version;
    // No separator is stored, the lengths split the text: "GET" and "/a" become "GET/a" with 3 and
    // 2.
    text_.append(methodString);
    text_.append(target);
    len0_ = static_cast<std::uint32_t>(methodString.size());
    len1_ = static_cast<std::uint32_t>(target.size());
}

void HeadBuilder::startResponse(unsigned status, std::string_view reason, unsigned version) {
    reset();
    status_ = status;
    version_ = version;
    text_.append(reason);
    len0_ = static_cast<std::uint32_t>(reason.size());
}

void HeadBuilder::addField(boost::beast::http::field name, std::string_view nameString,
                           std::string_view value) {
    // The parser bounds a head far below this; a longer one would not fit the
    // offsets.
    if (text_.size() + nameString.size() + value.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("message head too long");
    // The offset must be taken before the text is appended. After "GET/a", a field "Host" with
    // value "x" gets offset 5, and its value begins at 5 + 4 = 9.
    fields_.push_back({static_cast<std::uint32_t>(text_.size()),
                       static_cast<std::uint32_t>(nameString.size()),
                       static_cast<std::uint32_t>(value.size()), name});
    text_.append(nameString);
    text_.append(value);
}

template <bool isRequest> std::shared_ptr<const CompactHead<isRequest>> HeadBuilder::finish() {
    auto h = std::make_shared<CompactHead<isRequest>>();
    const std::size_t recBytes = fields_.size() * sizeof(headDetail::FieldRec);
    // The records go first because they need alignment, which the start of the block provides; the
    // text can begin at any byte.
    h->mem_ = std::make_unique_for_overwrite<unsigned char[]>(recBytes + text_.size());
    // An empty vector may have a null data(), which memcpy must not be given.
    if (recBytes > 0) std::memcpy(h->mem_.get(), fields_.data(), recBytes);
    if (!text_.empty()) std::memcpy(h->mem_.get() + recBytes, text_.data(), text_.size());
    // text() finds the text by skipping this many records, so the count must match what was
    // copied.
    h->nFields_ = static_cast<std::uint32_t>(fields_.size());
    h->len0_ = len0_;
    h->len1_ = len1_;
    h->verb_ = verb_;
    h->status_ = status_;
    h->version_ = version_;
    reset();
    return h;
}

template class CompactHead<true>;
template class CompactHead<false>;
template std::shared_ptr<const CompactHead<true>> HeadBuilder::finish<true>();
template std::shared_ptr<const CompactHead<false>> HeadBuilder::finish<false>();

} // namespace tavro::inspect
