// A parsed HTTP/1.x message head as the capture keeps it: the start line's
// parts and the fields in wire order, in one block of memory. A stored round
// trip keeps its heads for as long as it stays in the inspection store, so
// they are kept compact (a typical response head takes about half the memory
// of a header map with a node per field) and cost one free when they go.
// Immutable once built.
#pragma once

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::inspect {

namespace headDetail {

// One field: where its name and value lie in the head's text.
struct FieldRec {
    std::uint32_t off;
    std::uint32_t nameLen;
    std::uint32_t valueLen;
    boost::beast::http::field name;
};

} // namespace headDetail

class HeadBuilder;

template <bool isRequest> class CompactHead {
public:
    // One field as iterated: its known name (field::unknown for others), the
    // name as written, and its value.
    class Field {
    public:
        boost::beast::http::field name() const { return rec_->name; }
        std::string_view name_string() const { return {text_ + rec_->off, rec_->nameLen}; }
        std::string_view value() const { return {text_ + rec_->off + rec_->nameLen, rec_->valueLen}; }

    private:
        friend class CompactHead;
        Field(const headDetail::FieldRec* r, const char* text) : rec_(r), text_(text) {}
        const headDetail::FieldRec* rec_;
        const char* text_;
    };

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Field;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Field;

        const_iterator() = default;
        Field operator*() const { return Field(rec_, text_); }
        const_iterator& operator++() {
            ++rec_;
            return *this;
        }
        const_iterator operator++(int) {
            auto old = *this;
            ++rec_;
            return old;
        }
        bool operator==(const const_iterator& o) const { return rec_ == o.rec_; }

    private:
        friend class CompactHead;
        const_iterator(const headDetail::FieldRec* r, const char* text) : rec_(r), text_(text) {}
        const headDetail::FieldRec* rec_ = nullptr;
        const char* text_ = nullptr;
    };

    // The request line (requests only).
    boost::beast::http::verb method() const requires isRequest { return verb_; }
    std::string_view method_string() const requires isRequest { return part(0); }
    std::string_view target() const requires isRequest { return part(1); }

    // The status line (responses only).
    unsigned result_int() const requires(!isRequest) { return status_; }
    std::string_view reason() const requires(!isRequest) { return part(0); }

    // 10 for HTTP/1.0, 11 for HTTP/1.1.
    unsigned version() const { return version_; }

    const_iterator begin() const { return {recs(), text()}; }
    const_iterator end() const { return {recs() + nFields_, text()}; }
    std::size_t size() const { return nFields_; }

    // The value of the first field of that name; empty when there is none.
    std::string_view operator[](boost::beast::http::field name) const;
    // The same by name, compared without regard to case.
    std::string_view operator[](std::string_view name) const;

    // An empty head: no start line, no fields (HeadBuilder makes real ones).
    CompactHead() = default;
    CompactHead(const CompactHead&) = delete;
    CompactHead& operator=(const CompactHead&) = delete;

private:
    friend class HeadBuilder;

    const headDetail::FieldRec* recs() const {
        return reinterpret_cast<const headDetail::FieldRec*>(mem_.get());
    }
    const char* text() const {
        return reinterpret_cast<const char*>(mem_.get()) + nFields_ * sizeof(headDetail::FieldRec);
    }
    std::string_view part(int i) const { return {text() + (i == 0 ? 0 : len0_), i == 0 ? len0_ : len1_}; }

    // FieldRec[nFields_], then the text: the start line's parts, then each
    // field's name and value.
    std::unique_ptr<unsigned char[]> mem_;
    std::uint32_t nFields_ = 0;
    std::uint32_t len0_ = 0, len1_ = 0;
    boost::beast::http::verb verb_ = boost::beast::http::verb::unknown;
    unsigned status_ = 0;
    unsigned version_ = 11;
};

// Collects one head while it is parsed and makes its compact copy. Its own
// buffers are kept from message to message.
class HeadBuilder {
public:
    void startRequest(boost::beast::http::verb method, std::string_view methodString, std::string_view target,
                      unsigned version);
    void startResponse(unsigned status, std::string_view reason, unsigned version);
    void addField(boost::beast::http::field name, std::string_view nameString, std::string_view value);

    // The head collected since the last start; the builder is then empty.
    template <bool isRequest> std::shared_ptr<const CompactHead<isRequest>> finish();

private:
    void reset();

    std::string text_;
    std::vector<headDetail::FieldRec> fields_;
    std::uint32_t len0_ = 0, len1_ = 0;
    boost::beast::http::verb verb_ = boost::beast::http::verb::unknown;
    unsigned status_ = 0;
    unsigned version_ = 11;
};

extern template class CompactHead<true>;
extern template class CompactHead<false>;
extern template std::shared_ptr<const CompactHead<true>> HeadBuilder::finish<true>();
extern template std::shared_ptr<const CompactHead<false>> HeadBuilder::finish<false>();

} // namespace tavro::inspect
