// Our client of the release service. The service publishes, per application,
// channel and platform, one JSON document over HTTPS:
//
//   GET <service>/<application id>/<channel>/<os>-<arch>.json
//   {"version": "2.3.0", "url": "https://.../tavro", "size": 8123456,
//    "signature": "<base64 of the DER ECDSA P-384 signature over the
//                  SHA-256 digest of the executable>"}
//
// "url" may be relative to the document. check reads the document and says
// whether it names a newer version; apply downloads the executable beside the
// running one, checks its size and signature and renames it into place.
#pragma once

#include "lib/base/asio.h"
#include "lib/base/error.h"
#include "lib/fetch/fetch.h"
#include "lib/tls/context.h"
#include "tavro/update/signature.h"

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tavro::update {

inline constexpr ErrorKind ErrNoUpdateAvailable{"no update available"};

struct ReleaseOptions {
    std::string serviceURL;
    std::string appId;
    std::string channel = "stable";
    std::string currentVersion;
    std::string os;
    std::string arch;
    // The release signing key: publicKeyFile (PEM) when set, else publicKeyPEM.
    std::string publicKeyPEM;
    std::string publicKeyFile;
    // Extra trusted certificates (PEM) for the service, beside the system's.
    std::string caFile;
    // The file to replace; empty means the running executable.
    std::string executable;
    fetch::Limits documentLimits{std::chrono::seconds(30), std::chrono::seconds(60), 64 << 10, 5};
    // maxBody of downloads is the size the document gives.
    fetch::Limits downloadLimits{std::chrono::seconds(60), std::chrono::minutes(30), 0, 5};
    // Largest executable accepted at all.
    std::uint64_t maxSize = 512ull << 20;
};

struct Release {
    std::string version;
    std::string url; // absolute
    std::uint64_t size = 0;
    std::string signature; // DER
};

class ReleaseClient {
public:
    explicit ReleaseClient(ReleaseOptions opts);
    ~ReleaseClient();

    const ReleaseOptions& options() const { return opts_; }
    // The newest release of the channel, ErrNoUpdateAvailable when it is not
    // newer than ours, or the error that kept us from knowing.
    Task<Result<Release>> Check();
    // Downloads, verifies and installs rel. On any error the executable is
    // left as it was and the temporary file is gone.
    Task<Result<void>> Apply(Release rel);

    std::string documentURL() const;

private:
    Task<Result<std::shared_ptr<asio::ssl::context>>> tls();
    Task<Result<PublicKey>> key();

    ReleaseOptions opts_;
    asio::thread_pool pool_{1};
};

// Parses the release document (without judging the version).
Result<Release> parseReleaseDocument(std::string_view body, const std::string& documentURL,
                                     std::uint64_t maxSize);

} // namespace tavro::update
