/*
 * Checks scanClientHello against hellos that OpenSSL itself produces. clientHello runs a client
 * handshake over memory buffers with no peer and returns what was written; the tests scan those
 * bytes whole, cut short, split over two records or altered.
 */
#include "tavrod/sni.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <string>

namespace tavro::tavrod {
namespace {

// The first flight of a real TLS client: one handshake record.
std::string clientHello(const char* serverName) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    BIO* rb = BIO_new(BIO_s_mem());
    BIO* wb = BIO_new(BIO_s_mem());
    // ssl owns both BIOs from here, so SSL_free releases them and the bytes must be copied out
    // first.
    SSL_set_bio(ssl, rb, wb);
    SSL_set_connect_state(ssl);
    if (serverName) SSL_set_tlsext_host_name(ssl, serverName);
    // Cannot complete, since rb is empty; the hello is in wb by the time it returns.
    SSL_do_handshake(ssl);
    char* data = nullptr;
    long n = BIO_get_mem_data(wb, &data);
    std::string out(data, static_cast<std::size_t>(n));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return out;
}

TEST(Sni, ReadsTheNameOfARealClientHello) {
    std::string hello = clientHello("Vault.Example.COM");
    auto scan = scanClientHello(hello);
    EXPECT_EQ(scan.state, HelloScan::State::Done);
    EXPECT_EQ(scan.serverName, "vault.example.com");

    auto none = scanClientHello(clientHello(nullptr));
    EXPECT_EQ(none.state, HelloScan::State::Done);
    EXPECT_EQ(none.serverName, "");
}

TEST(Sni, WaitsForTheWholeMessage) {
    std::string hello = clientHello("a.localhost");
    // Cuts 0 and 3 end before the 5-byte record header is complete, 5 ends right after it, and 9
    // includes the handshake header but not the whole record.
    for (std::size_t cut : {std::size_t(0), std::size_t(3), std::size_t(5), std::size_t(9), hello.size() - 1})
        EXPECT_EQ(scanClientHello(hello.substr(0, cut)).state, HelloScan::State::NeedMore) << cut;
}

TEST(Sni, GathersAMessageSplitOverRecords) {
    std::string hello = clientHello("split.localhost");
    std::string body = hello.substr(5);
    auto record = [&](std::string_view part) {
        std::string r = hello.substr(0, 3);
        r += static_cast<char>(part.size() >> 8);
        r += static_cast<char>(part.size() & 0xFF);
        r += part;
        return r;
    };
    std::string two = record(std::string_view(body).substr(0, 7)) + record(std::string_view(body).substr(7));
    // The first record takes 5 + 7 = 12 bytes, so 20 bytes end 3 bytes into the second record's
    // payload.
    EXPECT_EQ(scanClientHello(two.substr(0, 20)).state, HelloScan::State::NeedMore);
    auto scan = scanClientHello(two);
    EXPECT_EQ(scan.state, HelloScan::State::Done);
    EXPECT_EQ(scan.serverName, "split.localhost");
}

TEST(Sni, RefusesWhatIsNotAClientHello) {
    std::string hello = clientHello("x.localhost");
    std::string wrongType = hello;
    wrongType[5] = 2; // ServerHello
    std::string badName = clientHello("x.localhost");
    // One character replaces one, so every length field stays right and only the character check
    // can fail.
    badName.replace(badName.find("x.localhost"), 1, "/");
    for (const std::string& bytes :
         {std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), wrongType, badName, std::string(70000, '\x16')})
        EXPECT_EQ(scanClientHello(bytes).state, HelloScan::State::Bad) << bytes.substr(0, 16);
}

} // namespace
} // namespace tavro::tavrod
