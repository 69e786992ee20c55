#include "tavro/storage/inspect_entry.h"

#include <cstdio>
#include <cstdlib>

namespace tavro::storage {

std::int64_t InspectEntry::Size() const {
    std::int64_t n = 0;
    if (Request) n += static_cast<std::int64_t>(Request->Captured.size());
    if (Provisional) n += static_cast<std::int64_t>(Provisional->Captured.size());
    if (Response) n += static_cast<std::int64_t>(Response->Captured.size());
    return n;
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
