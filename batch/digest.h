// SHA-256, as lower-case hex: what the record keeps of scripts, data files,
// rows and the bytes written to a card.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cardrw::batch {

class sha256 {
public:
    sha256();
    ~sha256();
    sha256(const sha256&) = delete;
    sha256& operator=(const sha256&) = delete;
    void add(const void* data, size_t n);
    void add(std::string_view s) { add(s.data(), s.size()); }
    // A length-prefixed piece, so that ("ab","c") and ("a","bc") differ.
    void add_piece(std::string_view s);
    std::string hex();  // ends the digest

private:
    void* ctx_;
};

std::string sha256_hex(std::string_view data);

// n random bytes as hex, from the system's generator.
std::string random_hex(size_t n);

}  // namespace cardrw::batch
