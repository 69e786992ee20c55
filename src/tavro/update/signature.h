// Release signatures: an ECDSA signature on the P-384 curve over the SHA-256
// digest of the executable, checked with the release public key.
#pragma once

#include "lib/base/error.h"

#include <array>
#include <memory>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace tavro::update {

using Digest = std::array<unsigned char, 32>;

class PublicKey {
public:
    // Parses a PEM public key; it must be an EC key on P-384.
    static Result<PublicKey> FromPEM(std::string_view pem);
    // Whether sig (DER) is a valid signature of digest.
    bool Verify(const Digest& digest, std::string_view sig) const;

private:
    std::shared_ptr<EVP_PKEY> key_;
};

// Incremental SHA-256.
class Sha256 {
public:
    Sha256();
    void Update(std::string_view data);
    Digest Final();

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

} // namespace tavro::update
