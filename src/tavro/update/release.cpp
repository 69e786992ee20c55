/*
 * Reads a JSON release document and replaces an executable with the one it names. Check and Apply
 * each load the key and the TLS settings anew, then fetch into a sink: the document into a string,
 * the executable into a temporary file that is hashed as it grows. Apply installs only after size
 * and signature agree with the Release it was given. Blocking file steps go through offload to the
 * client's single worker thread while the coroutines stay on the caller's executor.
 */
#include "tavro/update/release.h"

#include "lib/base/base64.h"
#include "lib/pxy/dialer.h"
#include "tavro/update/files.h"
#include "tavro/update/offload.h"
#include "tavro/update/version.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/json.hpp>
#include <boost/url.hpp>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

namespace tavro::update {

namespace bj = boost::json;
namespace urls = boost::urls;

namespace {

// The release service's fetches: https only, nothing but 200 accepted.
fetch::Options fetchOptions(tls::SslContextPtr ctx, fetch::Limits limits) {
    return {.tls = std::move(ctx),
            .limits = limits,
            .userAgent = "tavro/2",
            .httpsOnly = true,
            .requireOK = true};
}

// TLS client settings: the system's roots, plus the certificates of caFile
// when it is not empty.
Result<tls::SslContextPtr> newTlsContext(std::string caFile) {
    auto ctx = pxy::newSystemRootsContext();
    // A failed context goes back with its own error; an empty caFile leaves the system's roots
    // alone.
    if (!ctx || caFile.empty()) return ctx;
    error_code ec;
    (*ctx)->load_verify_file(caFile, ec);
    if (ec) return fail(fmt::format("tls: loading certificates from {}: {}", caFile, ec.message()));
    return ctx;
}

class StringSink final : public fetch::BodySink {
public:
    Task<Result<void>> Begin(std::optional<std::uint64_t>) override { co_return Result<void>{}; }
    Task<Result<void>> Write(std::string_view chunk) override {
        body.append(chunk);
        co_return Result<void>{};
    }
    std::string body;
};

// Writes the download to the temporary file on the worker thread and hashes
// it on the way; refuses a body whose announced or actual length is not the
// release's size.
class FileSink final : public fetch::BodySink {
public:
    FileSink(asio::thread_pool* pool, TempFile* file, std::uint64_t size)
        : pool_(pool), file_(file), size_(size) {}

    Task<Result<void>> Begin(std::optional<std::uint64_t> contentLength) override {
        // A missing length passes here; Write and the final comparison in Apply then settle the
        // size.
        if (contentLength && *contentLength != size_)
            co_return fail(fmt::format("download is {} bytes, the release has {}", *contentLength, size_));
        co_return Result<void>{};
    }
    Task<Result<void>> Write(std::string_view chunk) override {
        // Counted before writing, so the chunk that crosses the limit is refused whole: with size
        // 100 and 90 written, a chunk of 20 makes 110 and none of it reaches the file.
        written_ += chunk.size();
        if (written_ > size_)
            co_return fail(fmt::format("download is larger than the release's {} bytes", size_));
        // The job borrows this and the chunk's bytes, which holds because Write stays suspended
        // until the worker is done.
        auto job = [this, chunk]() -> Result<void> {
            hash_.Update(chunk);
            return file_->Write(chunk);
        };
        auto r = co_await offload(pool_, std::move(job));
        co_return r;
    }
    std::uint64_t written() const { return written_; }
    Digest digest() { return hash_.Final(); }

private:
    asio::thread_pool* pool_;
    TempFile* file_;
    std::uint64_t size_;
    std::uint64_t written_ = 0;
    Sha256 hash_;
};

Result<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(fmt::format("cannot read {}", path));
    std::ostringstream s;
    // Inserting an empty file sets failbit on s alone, so an empty file yields an empty string,
    // not an error.
    s << in.rdbuf();
    if (in.bad()) return fail(fmt::format("cannot read {}", path));
    return s.str();
}

// Null means the key is absent; otherwise the pointer leads into o and lasts only while o is
// unchanged.
const bj::value* member(const bj::object& o, std::string_view key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->value();
}

} // namespace

Result<Release> parseReleaseDocument(std::string_view body, const std::string& documentURL,
                                     std::uint64_t maxSize) {
    bj::error_code ec;
    auto v = bj::parse(body, ec);
    if (ec) return fail("release document: " + ec.message());
    if (!v.is_object()) return fail("release document: not a JSON object");
    const auto& o = v.get_object();
    auto text = [&](std::string_view key) -> Result<std::string> {
        auto m = member(o, key);
        if (!m || !m->is_string() || m->get_string().empty())
            return fail(fmt::format("release document: \"{}\" missing or not a text", key));
        return std::string(m->get_string());
    };
    Release rel;
    auto version = text("version");
    if (!version) return fail(version.error());
    rel.version = *version;
    auto url = text("url");
    if (!url) return fail(url.error());
    // Resolved against the document's own URL: beside /app/stable/linux-arm.json, "dl/tavro"
    // becomes /app/stable/dl/tavro, while "/dl/tavro" starts at the host's root. An absolute url
    // replaces the base, scheme included; the https rule is applied later, by the fetch.
    auto base = urls::parse_uri(documentURL);
    auto ref = urls::parse_uri_reference(*url);
    urls::url abs;
    if (!base || !ref || !urls::resolve(*base, *ref, abs))
        return fail(fmt::format("release document: invalid url \"{}\"", *url));
    rel.url = std::string(abs.buffer());
    auto size = member(o, "size");
    if (!size || !size->is_number()) return fail("release document: \"size\" missing or not a number");
    // A value without an exact int64 form, such as 1.5, sets ec. Reading it as signed lets n <= 0
    // catch a negative size before the cast would turn it into a huge one.
    auto n = size->to_number<std::int64_t>(ec);
    if (ec || n <= 0 || static_cast<std::uint64_t>(n) > maxSize)
        return fail("release document: \"size\" out of range");
    rel.size = static_cast<std::uint64_t>(n);
    auto sig = text("signature");
    if (!sig) return fail(sig.error());
    auto der = decodeBase64(*sig, 1 << 20);
    if (!der) return fail("release document: \"signature\" is not base64");
    rel.signature = std::move(*der);
    return rel;
}

ReleaseClient::ReleaseClient(ReleaseOptions opts) : opts_(std::move(opts)) {}

ReleaseClient::~ReleaseClient() {
    // Lets queued jobs run to their end, blocking the caller meanwhile; the pool's own destructor
    // would stop it and drop jobs not yet started.
    pool_.join();
}

std::string ReleaseClient::documentURL() const {
    std::string base = opts_.serviceURL;
    // A service URL ending in one or more slashes still gives a single separator before the
    // application id.
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return fmt::format("{}/{}/{}/{}-{}.json", base, opts_.appId, opts_.channel, opts_.os, opts_.arch);
}

Task<Result<std::shared_ptr<asio::ssl::context>>> ReleaseClient::tls() {
    std::string caFile = opts_.caFile;
    auto job = [caFile] { return newTlsContext(caFile); };
    auto r = co_await offload(&pool_, std::move(job));
    co_return r;
}

// A publicKeyFile that cannot be read is an error; there is no falling back to publicKeyPEM.
// Nothing is cached, so a changed file counts from the next call.
Task<Result<PublicKey>> ReleaseClient::key() {
    std::string pem = opts_.publicKeyPEM;
    std::string file = opts_.publicKeyFile;
    auto job = [pem, file]() -> Result<PublicKey> {
        std::string text = pem;
        if (!file.empty()) {
            auto f = readFile(file);
            if (!f) return fail(f.error());
            text = std::move(*f);
        }
        auto k = PublicKey::FromPEM(text);
        if (!k) return fail(k.error().wrap("invalid public key"));
        return k;
    };
    auto r = co_await offload(&pool_, std::move(job));
    co_return r;
}

Task<Result<Release>> ReleaseClient::Check() {
    // The key is checked first so that a broken key shows before any download.
    auto k = co_await key();
    if (!k) co_return fail(k.error());
    auto ctx = co_await tls();
    if (!ctx) co_return fail(ctx.error());
    std::string url = documentURL();
    StringSink sink;
    auto get = fetch::Get(url, fetchOptions(*ctx, opts_.documentLimits), &sink);
    auto got = co_await std::move(get);
    if (!got) co_return fail(got.error().wrap("fetching " + url));
    auto rel = parseReleaseDocument(sink.body, url, opts_.maxSize);
    if (!rel) co_return fail(rel.error());
    // Above zero only when the document's version is newer, so 2.2.8 and 2.2.7 against 2.2.8 both
    // end as ErrNoUpdateAvailable. Apply does not compare versions again.
    auto newer = compareVersions(rel->version, opts_.currentVersion);
    if (!newer) co_return fail(newer.error().wrap("release document"));
    if (*newer <= 0) co_return fail(ErrNoUpdateAvailable);
    co_return std::move(*rel);
}

Task<Result<void>> ReleaseClient::Apply(Release rel) {
    auto k = co_await key();
    if (!k) co_return fail(k.error());
    auto ctx = co_await tls();
    if (!ctx) co_return fail(ctx.error());
    std::string exePath = opts_.executable;
    auto locate = [exePath] { return locateExecutable(exePath); };
    auto exe = co_await offload(&pool_, std::move(locate));
    if (!exe) co_return fail(exe.error());
    ExecutableFile target = *exe;
    // One directory for both files keeps them on one file system, which a rename into place needs.
    auto create = [target] { return TempFile::CreateBeside(target); };
    auto tmp = co_await offload(&pool_, std::move(create));
    if (!tmp) co_return fail(tmp.error());
    // From here on the temporary file is removed on every way out, unless it
    // was installed.
    TempFile file = std::move(*tmp);

    fetch::Limits lim = opts_.downloadLimits;
    lim.maxBody = rel.size;
    // The sink keeps a pointer to file, so file must neither move nor end before the fetch does.
    FileSink sink(&pool_, &file, rel.size);
    auto get = fetch::Get(rel.url, fetchOptions(*ctx, lim), &sink);
    auto got = co_await std::move(get);
    if (!got) co_return fail(got.error().wrap("downloading " + rel.url));
    // Catches a short body that ended cleanly: without an announced length, 5000 of 200026 bytes
    // arrive with no fetch error.
    if (sink.written() != rel.size)
        co_return fail(fmt::format("download is {} bytes, the release has {}", sink.written(), rel.size));
    Digest digest = sink.digest();
    if (!k->Verify(digest, rel.signature))
        co_return fail("the download's signature does not match the release key");
    // The last look at a stop before the install: offload does not react to cancellation, so a
    // posted job runs to its end.
    auto stop = co_await fetch::cancelled();
    if (stop) co_return fail("update cancelled");
    TempFile* f = &file;
    auto install = [f, target] { return f->InstallOver(target); };
    auto installed = co_await offload(&pool_, std::move(install));
    co_return installed;
}

} // namespace tavro::update
