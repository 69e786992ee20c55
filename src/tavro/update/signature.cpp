/*
 * Computes SHA-256 digests and checks ECDSA P-384 signatures over them through OpenSSL. Sha256
 * takes data in pieces and yields the Digest that PublicKey::Verify checks, using a key that
 * FromPEM has parsed and confirmed to be on that curve. OpenSSL queues errors per thread, so the
 * queue is emptied around key parsing and after verifying, which keeps old errors out of later
 * messages.
 */
#include "tavro/update/signature.h"

#include <cstdio>
#include <cstdlib>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace tavro::update {

namespace {

// Reports the earliest queued error and discards the others.
std::string opensslError() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

} // namespace

Result<PublicKey> PublicKey::FromPEM(std::string_view pem) {
    ERR_clear_error();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    if (!bio) return fail(opensslError());
    EVP_PKEY* raw = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    if (!raw) return fail("no PEM public key found: " + opensslError());
    std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);
    char group[64] = {};
    std::size_t len = 0;
    // OpenSSL names the P-384 curve secp384r1.
    if (EVP_PKEY_get_base_id(raw) != EVP_PKEY_EC ||
        !EVP_PKEY_get_utf8_string_param(raw, "group", group, sizeof group, &len) ||
        std::string_view(group) != "secp384r1")
        return fail("the key is not an ECDSA key on the P-384 curve");
    PublicKey k;
    k.key_ = std::move(key);
    return k;
}

bool PublicKey::Verify(const Digest& digest, std::string_view sig) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    // EVP_sha256 only tells which hash made the digest; nothing is hashed here. EVP_PKEY_verify
    // gives 0 for a mismatch and may give a negative value for malformed input, so only 1 counts.
    bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
              EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                              digest.data(), digest.size()) == 1;
    ERR_clear_error();
    return ok;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
        std::fprintf(stderr, "fatal: cannot set up SHA-256\n");
        std::abort();
    }
}

void Sha256::Update(std::string_view data) {
    EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
}

// Call once, after the last Update; the context is not set up again.
Digest Sha256::Final() {
    Digest d{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), d.data(), &n);
    return d;
}

} // namespace tavro::update
