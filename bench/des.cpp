// Throughput of DES_Encrypt on 8000-byte buffers against OpenSSL's DES-ECB
// (EVP interface) on the same machine, runs of 0.3 s each.
//
// OpenSSL is timed twice: with the key set once for all buffers, and with the
// key set again for every buffer, as DES_Encrypt does on every call. Both
// ciphers must give the same ciphertext for the benchmark input before
// anything is timed, and any OpenSSL failure stops the program.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench.h"
#include "cardrw.h"

namespace cardrw::bench {

namespace {

constexpr size_t buffer_size = 8000;
constexpr double seconds = 0.3;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "cardrw-bench: OpenSSL failed: %s\n", what);
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

void check(int ok, const char* what) {
    if (ok != 1) {
        fail(what);
    }
}

class openssl_des {
public:
    openssl_des() {
        legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
        if (legacy_ == nullptr) {
            fail("loading the legacy provider");
        }
        default_ = OSSL_PROVIDER_load(nullptr, "default");
        if (default_ == nullptr) {
            fail("loading the default provider");
        }
        cipher_ = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
        if (cipher_ == nullptr) {
            fail("fetching DES-ECB");
        }
        ctx_ = EVP_CIPHER_CTX_new();
        if (ctx_ == nullptr) {
            fail("EVP_CIPHER_CTX_new");
        }
    }
    ~openssl_des() {
        EVP_CIPHER_CTX_free(ctx_);
        EVP_CIPHER_free(cipher_);
        OSSL_PROVIDER_unload(default_);
        OSSL_PROVIDER_unload(legacy_);
    }
    openssl_des(const openssl_des&) = delete;
    openssl_des& operator=(const openssl_des&) = delete;

    void set_key(const uint8_t* key) {
        check(EVP_EncryptInit_ex2(ctx_, cipher_, key, nullptr, nullptr), "EVP_EncryptInit_ex2");
        check(EVP_CIPHER_CTX_set_padding(ctx_, 0), "EVP_CIPHER_CTX_set_padding");
    }

    // Starts a new message with the key last set: after EVP_EncryptFinal_ex
    // the context takes no more data until it is initialised again.
    void restart() { check(EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, nullptr, nullptr), "EVP_EncryptInit_ex2"); }

    // Enciphers whole blocks as one message, after set_key or restart.
    void encrypt(const uint8_t* in, size_t length, uint8_t* out) {
        int written = 0;
        check(EVP_EncryptUpdate(ctx_, out, &written, in, static_cast<int>(length)), "EVP_EncryptUpdate");
        int final_written = 0;
        check(EVP_EncryptFinal_ex(ctx_, out + written, &final_written), "EVP_EncryptFinal_ex");
        if (static_cast<size_t>(written + final_written) != length) {
            fail("DES-ECB wrote an unexpected length");
        }
    }

private:
    OSSL_PROVIDER* legacy_ = nullptr;
    OSSL_PROVIDER* default_ = nullptr;
    EVP_CIPHER* cipher_ = nullptr;
    EVP_CIPHER_CTX* ctx_ = nullptr;
};

// Throughput in MB/s of runs of at least `seconds` each.
template <typename F>
samples mb_per_s(int runs, F&& one_buffer) {
    // Calibrate the number of buffers per run.
    size_t per_run = 1;
    for (;;) {
        const double start = now_s();
        for (size_t i = 0; i < per_run; ++i) {
            one_buffer();
        }
        const double took = now_s() - start;
        if (took >= seconds / 4) {
            per_run = static_cast<size_t>(static_cast<double>(per_run) * seconds / took) + 1;
            break;
        }
        per_run *= 2;
    }
    samples s;
    for (int run = 0; run < runs; ++run) {
        const double start = now_s();
        for (size_t i = 0; i < per_run; ++i) {
            one_buffer();
        }
        s.add(static_cast<double>(per_run * buffer_size) / (now_s() - start) / 1e6);
    }
    return s;
}

}  // namespace

bool des_section(const options& o) {
    print_header("DES-ECB encryption of 8000-byte buffers: MB/s against OpenSSL (higher is better)");
    const uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
    std::vector<uint8_t> input(buffer_size);
    uint32_t x = 12345;
    for (auto& b : input) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    std::vector<uint8_t> ours(buffer_size);
    std::vector<uint8_t> theirs(buffer_size);

    openssl_des openssl;
    openssl.set_key(key);
    openssl.encrypt(input.data(), buffer_size, theirs.data());
    if (DES_Encrypt(key, 8, input.data(), buffer_size, ours.data()) != static_cast<int32_t>(buffer_size)) {
        note("cannot run: DES_Encrypt returned the wrong length");
        return false;
    }
    if (ours != theirs) {
        note("cannot run: DES_Encrypt and OpenSSL DES-ECB differ");
        return false;
    }

    // Written after every buffer so that no run can be optimised away.
    volatile uint8_t sink = 0;
    bool lengths_ok = true;
    const samples ours_rate = mb_per_s(o.runs, [&] {
        lengths_ok = lengths_ok &&
                     DES_Encrypt(key, 8, input.data(), buffer_size, ours.data()) == static_cast<int32_t>(buffer_size);
        sink = ours[0];
    });
    const samples keyed_once = mb_per_s(o.runs, [&] {
        openssl.restart();
        openssl.encrypt(input.data(), buffer_size, theirs.data());
        sink = theirs[0];
    });
    const samples keyed_each = mb_per_s(o.runs, [&] {
        openssl.set_key(key);
        openssl.encrypt(input.data(), buffer_size, theirs.data());
        sink = theirs[0];
    });
    (void)sink;
    if (!lengths_ok) {
        note("cannot run: DES_Encrypt returned the wrong length");
        return false;
    }
    report("OpenSSL EVP DES-ECB, key set once", keyed_once, keyed_once.median(), "MB/s", 1);
    report("OpenSSL EVP DES-ECB, key set per buffer", keyed_each, keyed_each.median(), "MB/s", 1);
    report("DES_Encrypt / OpenSSL, key set once", ours_rate, keyed_once.median(), "MB/s", 1);
    report("DES_Encrypt / OpenSSL, key set per buffer", ours_rate, keyed_each.median(), "MB/s", 1);
    note("DES_Encrypt sets its key schedule on every call; the bound is OpenSSL's median");
    return true;
}

}  // namespace cardrw::bench
