// The SHA-256 of the source, made by the system's own library: OpenSSL's libcrypto on POSIX
// systems, CNG (bcrypt) on Windows.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// The bytes of a digest as lower-case hexadecimal digits, two a byte, as sha256sum prints them.
inline std::string hex_digits(const unsigned char* bytes, std::size_t size)
{
    constexpr std::string_view digits = "0123456789abcdef";
    std::string text;
    text.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4U];
        text += digits[bytes[i] & 0xfU];
    }
    return text;
}

// A SHA-256 being made, by the system's own library: OpenSSL's libcrypto on POSIX systems, CNG
// (bcrypt) on Windows. `state` holds the library's handle; none when the hash could not start, or
// the library failed in the middle, and such a hash finishes as "".
struct sha256_state;
void free_sha256_state(sha256_state* state);
struct sha256_hash {
    std::unique_ptr<sha256_state, void (*)(sha256_state*)> state{nullptr, free_sha256_state};
};

// Starts a hash of nothing yet.
sha256_hash start_sha256();

// Hashes the bytes after those given before: any number of pieces of any length, an empty one
// too, hash as their concatenation does.
void add_to_sha256(sha256_hash& hash, std::string_view bytes);

// The digest of every byte given, as 64 lower-case hexadecimal digits (as sha256sum prints it),
// or "" when the library failed. The hash is then done with: its handle is given back.
std::string finish_sha256(sha256_hash& hash);
