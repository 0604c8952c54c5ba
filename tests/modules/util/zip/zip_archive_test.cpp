/*
 * Tests ZipArchive on archives that writeZip builds in a fresh TestDir. It checks that entries are
 * listed in the order written and extracted byte for byte, and that names are matched with case.
 * Errors must be runtime_errors naming the archive path, and the entry when there is one. Entries
 * over 64 MiB must be refused, and so must damaged archives. Each test writes an archive, opens a
 * ZipArchive on it, then calls entryNames, contains or extract.
 */
#include <cstddef>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_dir.h"
#include "util/zip/zip_archive.h"
#include "zip_fixture.h"

namespace Pellucor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Extracted bytes become a string so they can be compared with what writeZip was given.
std::string text(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(ZipArchive, ListsAndExtractsWholeEntries) {
  TestDir dir;
  const std::string big(300000, 'q');  // compressed: exercises more than one read
  writeZip(dir.file("a.zip"), {{"model.qz", "7767517\n1 1\n"}, {"data.qz", big}, {"empty", ""}});
  ZipArchive archive(dir.file("a.zip"));
  EXPECT_THAT(archive.entryNames(), ElementsAre("model.qz", "data.qz", "empty"));
  EXPECT_EQ(text(archive.extract("model.qz")), "7767517\n1 1\n");
  EXPECT_EQ(text(archive.extract("data.qz")), big);
  EXPECT_TRUE(archive.extract("empty").empty());
  EXPECT_TRUE(archive.contains("data.qz"));
  // contains matches names exactly: "data.qz" is present but "DATA.QZ" is not.
  EXPECT_FALSE(archive.contains("DATA.QZ"));
}

TEST(ZipArchive, FailuresNameTheFileAndTheEntry) {
  TestDir dir;
  writeZip(dir.file("a.zip"), {{"model.qz", "x"}});
  ZipArchive archive(dir.file("a.zip"));
  try {
    archive.extract("data.qz");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("data.qz"));
    EXPECT_THAT(e.what(), HasSubstr(dir.file("a.zip")));
  }

  writeBytes(dir.file("plain.txt"), "not an archive at all, just text");
  writeBytes(dir.file("empty.zip"), "");
  // plain.txt has no zip structure and absent.zip was never written; both must fail in the
  // constructor, naming their path.
  for (const std::string& name : {std::string("plain.txt"), std::string("absent.zip")}) {
    try {
      ZipArchive bad(dir.file(name));
      FAIL() << name << " opened";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(dir.file(name)));
    }
  }
  // An empty file is an archive without entries (or none at all); never one with entries.
  try {
    ZipArchive empty(dir.file("empty.zip"));
    EXPECT_TRUE(empty.entryNames().empty());
    EXPECT_THROW(empty.extract("model.qz"), std::runtime_error);
  } catch (const std::runtime_error&) {
  }
}

TEST(ZipArchive, EntriesBeyondTheBoundAreRefusedAsOversized) {
  // A few hundred kilobytes of archive each: zeros compress well, as in a hostile file.
  // The real networks are 17 KB and 2.2 MB; 64 MiB leaves room for far larger ones.
  TestDir dir;
  // 64 << 20 is 67108864 bytes: an entry of exactly that size must extract, and one byte more must
  // be refused.
  const std::size_t bound = std::size_t{64} << 20;
  const struct {
    std::size_t bytes;
    bool refused;
  } cases[] = {{bound, false}, {bound + 1, true}};
  for (const auto& c : cases) {
    writeZip(dir.file("a.zip"), {{"data.qz", std::string(c.bytes, '\0')}});
    ZipArchive archive(dir.file("a.zip"));
    // Either outcome can happen here; the refused flag decides which one passes.
    try {
      EXPECT_EQ(archive.extract("data.qz").size(), c.bytes);
      EXPECT_FALSE(c.refused) << c.bytes << " bytes extracted";
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(c.refused) << e.what();
      EXPECT_THAT(e.what(), HasSubstr("Oversized entry 'data.qz'"));
    }
  }
}

TEST(ZipArchive, DamagedContentsAreRefused) {
  TestDir dir;
  std::string payload;
  for (int i = 0; i < 20000; ++i) payload += std::to_string(i * 7919 % 10007) + ",";
  writeZip(dir.file("a.zip"), {{"data.qz", payload}});
  const std::string good = readBytes(dir.file("a.zip"));

  std::string flipped = good;
  // XOR with 0x5a changes the middle byte whatever its value was.
  flipped[good.size() / 2] = static_cast<char>(flipped[good.size() / 2] ^ 0x5a);
  writeBytes(dir.file("flipped.zip"), flipped);
  writeBytes(dir.file("truncated.zip"), good.substr(0, good.size() / 2));
  // Removing the last 10 bytes cuts into the end-of-central-directory record, which zip readers
  // look for at the end of the file.
  writeBytes(dir.file("tail_cut.zip"), good.substr(0, good.size() - 10));
  for (const char* name : {"flipped.zip", "truncated.zip", "tail_cut.zip"}) {
    // Any of the three may fail when the archive opens or when the entry is extracted; the test
    // only needs one of the two to throw.
    EXPECT_THROW(
        {
          ZipArchive archive(dir.file(name));
          archive.extract("data.qz");
        },
        std::runtime_error)
        << name;
  }
}

}  // namespace
}  // namespace Pellucor
