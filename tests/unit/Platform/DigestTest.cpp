/*
 * Checks digests against known hex values, then against each other. One test runs fixed inputs
 * through the one-call functions; the other takes the digest of a large content in memory as the
 * reference for the same bytes read from a file and fed in pieces.
 */
#include "Platform/AtomicFile.h"
#include "Platform/Digest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>

using namespace quorvia;

TEST(Digest, KnownVectors)
{
    struct Row {
        DigestAlgorithm algorithm;
        std::string input;
        std::string hex;
    };
    const Row rows[] = {
        {DigestAlgorithm::MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {DigestAlgorithm::MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {DigestAlgorithm::SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {DigestAlgorithm::SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {DigestAlgorithm::SHA512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(digestHex(row.algorithm, row.input), row.hex) << row.input;
    // Row 4 is the SHA512 one; a row inserted before it would make this compare against the wrong
    // digest.
    EXPECT_EQ(sha512Hex("abc"), rows[4].hex);
}

TEST(Digest, FilesAndPiecesGiveTheDigestOfTheWhole)
{
    char pattern[] = "/tmp/quorvia-digest-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    std::string content(3 * 1024 * 1024 + 17, '\0');  // spans several read buffers
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (auto& byte : content)
        byte = static_cast<char>(random());
    ASSERT_TRUE(writeFileAtomically(folder + "/document.bin", content));

    for (auto algorithm : {DigestAlgorithm::MD5, DigestAlgorithm::SHA1, DigestAlgorithm::SHA256, DigestAlgorithm::SHA512}) {
        const auto whole = digestHex(algorithm, content);
        EXPECT_EQ(fileDigestHex(algorithm, folder + "/document.bin"), whole);
        Digest pieces(algorithm);
        // The content has 3145745 bytes: 31 full pieces and a last one of 45652, which substr cuts
        // short at the end.
        for (std::size_t offset = 0; offset < content.size(); offset += 100'003)
            pieces.update(std::string_view(content).substr(offset, 100'003));
        EXPECT_EQ(pieces.finishHex(), whole);
    }

    Error error;
    EXPECT_FALSE(fileDigestHex(DigestAlgorithm::SHA512, folder + "/missing", &error));
    EXPECT_TRUE(error.is(kPOSIXErrorDomain, ENOENT));
    std::filesystem::remove_all(folder);
}
