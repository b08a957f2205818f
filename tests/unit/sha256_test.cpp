// The SHA-256 of the system's library: the published vectors, bytes of every value, and any split
// of the bytes into pieces giving the digest of the whole.
#include "system/sha256.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace
{

std::string sha256_of_pieces(const std::vector<std::string_view>& pieces)
{
    sha256_hash hash = start_sha256();
    for (const std::string_view piece : pieces)
        add_to_sha256(hash, piece);
    return finish_sha256(hash);
}

std::string sha256_of(std::string_view bytes)
{
    return sha256_of_pieces({bytes});
}

// The bytes cut into pieces of the sizes given, taken in turn until the bytes run out.
std::vector<std::string_view> cut(std::string_view bytes, const std::vector<std::size_t>& sizes)
{
    std::vector<std::string_view> pieces;
    for (std::size_t i = 0; !bytes.empty(); ++i) {
        const std::size_t size = std::min(sizes[i % sizes.size()], bytes.size());
        pieces.push_back(bytes.substr(0, size));
        bytes.remove_prefix(size);
    }
    return pieces;
}

std::string every_byte_value()
{
    std::string bytes(256, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i);
    return bytes;
}

struct vector_case {
    const char* name;
    std::string bytes;
    const char* digest;
};

// FIPS 180-2's vectors (the two-block ones cross a block's end in their padding), and the bytes 0
// to 255 in order (as sha256sum gives them): a NUL or a byte above 127 is a byte like any other.
TEST(sha256, gives_the_digests_of_the_known_vectors)
{
    const vector_case cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"56 bytes", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"112 bytes",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
         "mnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"bytes 0 to 255", every_byte_value(),
         "40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf944880"},
    };
    for (const vector_case& c : cases)
        EXPECT_EQ(sha256_of(c.bytes), c.digest) << c.name;
}

// A million 'a', as the run gives a source: in blocks, here of uneven sizes around the 64 bytes
// SHA-256 works on, one of them far larger.
TEST(sha256, gives_a_million_a_fed_in_uneven_pieces)
{
    const std::string bytes(1000000, 'a');
    const char* const digest = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
    EXPECT_EQ(sha256_of(bytes), digest);
    EXPECT_EQ(sha256_of_pieces(cut(bytes, {1, 63, 64, 65, 0, 127, 262144, 3})), digest);
}

// Cut anywhere into two pieces, one of them maybe empty, or fed a byte at a time, the bytes hash as
// they do whole.
TEST(sha256, gives_the_same_digest_however_the_bytes_are_cut)
{
    std::string bytes;
    for (int i = 0; i < 3; ++i)
        bytes += every_byte_value();
    const std::string_view all = bytes;
    const std::string whole = sha256_of(all);
    for (std::size_t at = 0; at <= all.size(); ++at)
        EXPECT_EQ(sha256_of_pieces({all.substr(0, at), all.substr(at)}), whole) << "cut at " << at;
    EXPECT_EQ(sha256_of_pieces(cut(all, {1})), whole);
}

// Two hashes made at the same time keep apart: neither has a state shared with the other.
TEST(sha256, keeps_hashes_made_at_once_apart)
{
    sha256_hash first = start_sha256();
    sha256_hash second = start_sha256();
    add_to_sha256(first, "ab");
    add_to_sha256(second, "abcdbcdecdefdefgefghfghighijhijk");
    add_to_sha256(first, "c");
    add_to_sha256(second, "ijkljklmklmnlmnomnopnopq");
    EXPECT_EQ(finish_sha256(first),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(finish_sha256(second),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

} // namespace
