// One captured round trip as stored, the filter the API and the inspector
// choose them with, and typed access to a store of them.
#pragma once

#include "lib/inspect/http.h"
#include "tavro/storage/storage.h"

#include <chrono>
#include <string>

namespace tavro::storage {

struct InspectEntry final : Entry {
    std::string ID;
    inspect::RequestPtr Request;      // always present
    inspect::ResponsePtr Provisional; // an interim "100" response, or null
    inspect::ResponsePtr Response;    // the final response, null while outstanding
    std::string TunnelName;
    std::string Proto;      // the binding's protocol: "http", "https", ...
    std::string RemoteAddr; // the client's IP, empty when not a TCP address

    // The captured bytes of the request and of the responses present.
    std::int64_t Size() const override;
    bool Pinned() const override { return false; }
    // From the end of the request to the end of the response; zero while the
    // response is outstanding.
    std::chrono::system_clock::duration Duration() const;
};
using InspectEntryPtr = std::shared_ptr<const InspectEntry>;

// Each non-empty field must occur in the entry's field of the same name.
struct InspectFilter final : Filter {
    std::string TunnelName;
    std::string RemoteAddr;
    std::string Proto;

    bool Match(const Entry& e) const override;
};

// Typed Get and Fetch. Anything but InspectEntry in the store is a program
// fault and ends the program.
Result<InspectEntryPtr> getInspectEntry(Storage& s, const std::string& id);
Result<std::vector<InspectEntryPtr>> fetchInspectEntries(Storage& s, const Filter& filter, int limit);

} // namespace tavro::storage
