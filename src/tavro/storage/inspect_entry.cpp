#include "tavro/storage/inspect_entry.h"

#include <cstdio>
#include <cstdlib>

namespace tavro::storage {

namespace {

// What the allocator adds to each block it hands out (its header and the
// rounding to its size classes), on average for blocks of this size.
constexpr std::size_t perBlock = 16;
// A block made by make_shared: the object and its reference counts.
template <class T> constexpr std::size_t sharedBlock = sizeof(T) + 16 + perBlock;

// The heap bytes of a string beyond its object (none while it is short
// enough to live inside it).
std::size_t heapOf(const std::string& s) {
    static const std::size_t inlineCapacity = std::string().capacity();
    return s.capacity() > inlineCapacity ? s.capacity() + 1 + perBlock : 0;
}

template <class Head> std::size_t headOf(const std::shared_ptr<const Head>& h) {
    if (!h) return 0;
    const std::size_t held = h->heldBytes();
    return sharedBlock<Head> + (held > 0 ? held + perBlock : 0);
}

// A captured message with its parsed head; the request head a response
// shares with its request is counted with the request.
std::size_t messageOf(const inspect::Request& r) {
    return sharedBlock<inspect::Request> + heapOf(r.Captured) + headOf(r.Request);
}

std::size_t messageOf(const inspect::Response& r, const inspect::Request* req) {
    std::size_t n = sharedBlock<inspect::Response> + heapOf(r.Captured) + headOf(r.Response);
    if (r.Request && (!req || r.Request != req->Request)) n += headOf(r.Request);
    return n;
}

} // namespace

std::int64_t InspectEntry::Size() const {
    std::size_t n =
        sharedBlock<InspectEntry> + heapOf(ID) + heapOf(TunnelName) + heapOf(Proto) + heapOf(RemoteAddr);
    if (Request) n += messageOf(*Request);
    if (Provisional) n += messageOf(*Provisional, Request.get());
    if (Response) n += messageOf(*Response, Request.get());
    return static_cast<std::int64_t>(n);
}

std::chrono::system_clock::duration InspectEntry::Duration() const {
    if (!Response || !Request) return {};
    return Response->BodyDone - Request->BodyDone;
}

bool InspectFilter::Match(const Entry& e) const {
    auto* ie = dynamic_cast<const InspectEntry*>(&e);
    if (!ie) return false;
    auto has = [](const std::string& field, const std::string& want) {
        return want.empty() || field.find(want) != std::string::npos;
    };
    return has(ie->TunnelName, TunnelName) && has(ie->RemoteAddr, RemoteAddr) && has(ie->Proto, Proto);
}

namespace {

InspectEntryPtr asInspectEntry(const EntryPtr& e) {
    auto ie = std::dynamic_pointer_cast<const InspectEntry>(e);
    if (!ie) {
        std::fprintf(stderr, "fatal: the inspection store holds an entry that is not an InspectEntry\n");
        std::abort();
    }
    return ie;
}

} // namespace

Result<InspectEntryPtr> getInspectEntry(Storage& s, const std::string& id) {
    auto e = s.Get(id);
    if (!e) return fail(e.error());
    return asInspectEntry(*e);
}

Result<std::vector<InspectEntryPtr>> fetchInspectEntries(Storage& s, const Filter& filter, int limit) {
    auto es = s.Fetch(filter, limit);
    if (!es) return fail(es.error());
    std::vector<InspectEntryPtr> out;
    out.reserve(es->size());
    for (const auto& e : *es)
        out.push_back(asInspectEntry(e));
    return out;
}

} // namespace tavro::storage
