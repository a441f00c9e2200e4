/*
 * Compares the FNV-1a and SHA-256 code with well-known digests. The SHA-256 test hashes the same
 * text whole and in pieces, and the file test then takes the in-memory digest as its reference for
 * what is read from disk. The file test works in a fresh folder that it removes at its end.
 */
#include "TalvoroCore/Foundation/Fnv1a.h"
#include "TalvoroCore/Foundation/Sha256.h"
#include "TalvoroCore/ModelStorage/QwenModelIntegrity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

TEST(Digests, Fnv1aMatchesKnownVectors) {
  struct Case {
    std::string text;
    const char *expected;
  };
  // The zero byte needs the explicit length; built from the bare literal, the string would be
  // empty and repeat the first case.
  const Case cases[] = {
      {"", "cbf29ce484222325"},
      {"a", "af63dc4c8601ec8c"},
      {"foobar", "85944171f73967e8"},
      {std::string("\0", 1), "af63bd4c8601b7df"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(fnv1aHex(c.text), c.expected) << c.text;
    EXPECT_EQ(QwenModelIntegrity::stableIdentifier(c.text), c.expected) << c.text;
  }
  // Unpadded: a hash below 2^60 has fewer than 16 digits.
  EXPECT_EQ(fnv1aHex("aa"), "89c4307b54596b7"); // the hash 0x089c4307b54596b7
}

TEST(Digests, Sha256MatchesKnownVectorsWhetherFedAtOnceOrInPieces) {
  struct Case {
    std::string text;
    const char *expected;
  };
  // The 56-byte text leaves no room in its 64-byte block for padding and length, and 1000000 bytes
  // fill exactly 15625 blocks, so both need one more block for the ending.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Sha256::hexDigest(c.text), c.expected) << c.text.substr(0, 8);
    Sha256 pieces;
    // Seven does not divide 64, so pieces straddle block borders. The million bytes end in a piece
    // of one byte, and the empty text gets no update at all.
    for (std::size_t at = 0; at < c.text.size(); at += 7) {
      pieces.update(std::string_view(c.text).substr(at, 7));
    }
    EXPECT_EQ(pieces.hexDigest(), c.expected) << c.text.substr(0, 8);
  }
}

TEST(Digests, FileDigestReadsEveryPieceAndReportsUnreadableFiles) {
  std::string pattern = (fs::temp_directory_path() / "talvoro-digest-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path folder = pattern;
  // Across the 8 MiB read size: a lost last piece or a repeated one changes the digest.
  for (std::size_t size : {std::size_t(0), std::size_t(8 << 20), std::size_t((8 << 20) + 3)}) {
    std::string content(size, '\0');
    // The cast keeps the low eight bits: i = 300 gives 39300 >> 7 = 307, stored as 51.
    for (std::size_t i = 0; i < size; ++i) {
      content[i] = char((i * 131) >> 7);
    }
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next line reads it.
    std::ofstream(folder / "file", std::ios::binary | std::ios::trunc) << content;
    EXPECT_EQ(QwenModelIntegrity::sha256(folder / "file"), Sha256::hexDigest(content)) << size;
  }
  EXPECT_THROW(QwenModelIntegrity::sha256(folder / "absent"), fs::filesystem_error);
  EXPECT_THROW(QwenModelIntegrity::sha256(folder), fs::filesystem_error); // a directory
  fs::remove_all(folder);
}

} // namespace
