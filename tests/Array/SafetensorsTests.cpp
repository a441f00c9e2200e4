/*
 * Tests reading, merging and writing safetensors files inside a temporary folder that each test
 * gets for itself. Well-formed files mostly come from nd::saveSafetensors, while writeRaw
 * assembles a file from separate header, data and length values so that these can contradict each
 * other. messageOf loads such a file and returns the text of the refusal, which the table of
 * damaged files compares word for word.
 */
#include "Array/Ops.h"
#include "Array/Safetensors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using nd::Array;
using nd::DType;
namespace fs = std::filesystem;

class SafetensorsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so the pattern has to be a writable string, and folder_
    // can take its value only after the call.
    std::string pattern = (fs::temp_directory_path() / "safetensors-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path file(const std::string &name) const { return folder_ / name; }

  // A file with the given header text and data bytes; the length field says `headerLength`
  // (the header's own length when negative).
  fs::path writeRaw(const std::string &name, const std::string &header, const std::string &data,
                    long long headerLength = -1) const {
    // An explicit length may disagree with the header: the short header case claims 1000 bytes for
    // a header of two.
    const auto length = static_cast<std::uint64_t>(
        headerLength < 0 ? static_cast<long long>(header.size()) : headerLength);
    std::string bytes;
    // The length field is eight bytes, lowest byte first: 1000 is written as E8 03 and six zero
    // bytes. Shifting gives this order whatever the byte order of the machine.
    for (int i = 0; i < 8; ++i) {
      bytes.push_back(static_cast<char>(length >> (8 * i)));
    }
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller loads it.
    std::ofstream(file(name), std::ios::binary) << bytes << header << data;
    return file(name);
  }

  // Returns the loader's message without the leading path, after checking that the path is there,
  // so expected texts need not know the temporary folder. A file that loads gives "(no error)",
  // which then fails the caller's comparison. Exceptions of other types pass through and fail the
  // test.
  static std::string messageOf(const fs::path &path) {
    try {
      nd::loadSafetensors(path);
    } catch (const nd::SafetensorsError &error) {
      const std::string prefix = path.string() + ": ";
      const std::string message = error.what();
      EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
      return message.substr(prefix.size());
    }
    return "(no error)";
  }

  fs::path folder_;
};

TEST_F(SafetensorsTest, RoundTripsEveryDType) {
  const Array floats = nd::array<float>({1.5f, -2, 3, 4, 5, 6}, {2, 3});
  // The integers reach the ends of their ranges or need their full width: −(2^40) does not fit 32
  // bits, and 4294967295 does not fit a signed 32-bit integer. The transposed entry is a view
  // whose elements do not lie in row order, the scalar has no axes, and the empty array has a
  // shape but no bytes.
  const nd::ArrayMap arrays = {
      {"f32", floats},
      {"f32 transposed", nd::transpose(floats)},
      {"bf16", nd::astype(floats, DType::bfloat16)},
      {"f16", nd::astype(floats, DType::float16)},
      {"i32", nd::array<std::int32_t>({-7, 2147483647})},
      {"i64", nd::array<std::int64_t>({-(1LL << 40)}, {1, 1})},
      {"u32", nd::array<std::uint32_t>({4294967295u, 0, 1})},
      {"u8", nd::array<std::uint8_t>({0, 255})},
      {"bool", nd::array<bool>({true, false, true})},
      {"scalar", Array(3.25f)},
      {"empty", nd::zeros({0, 4})},
  };
  const fs::path path = file("all.safetensors");
  nd::saveSafetensors(path, arrays);
  const nd::ArrayMap loaded = nd::loadSafetensors(path);
  ASSERT_EQ(loaded.size(), arrays.size());
  for (const auto &[name, expected] : arrays) {
    SCOPED_TRACE(name);
    const Array &actual = loaded.at(name);
    EXPECT_EQ(actual.shape(), expected.shape());
    EXPECT_EQ(actual.dtype(), expected.dtype());
    // An empty array has no bytes to view, so the check of its storage is skipped.
    EXPECT_TRUE(actual.size() == 0 || actual.storage()->readOnly()) << "copied, not viewed";
    // The transposed entry must first be laid out in row order, the order in which its elements
    // are expected back. Comparing bytes instead of values also covers the 16-bit float types
    // without converting them.
    const Array want = expected.contiguous();
    EXPECT_EQ(std::memcmp(actual.rawData(), want.rawData(), want.nbytes()), 0);
  }
  // The mapping lives as long as any array viewing it.
  Array kept;
  {
    const nd::ArrayMap again = nd::loadSafetensors(path);
    // The map of this second load ends with the inner scope, so from there on only kept can hold
    // that mapping while its values are read.
    kept = again.at("f32");
  }
  nd::eval(kept);
  EXPECT_EQ(kept.toVector<float>(), floats.toVector<float>());
}

// A checkpoint-sized file is read whole into memory of the process, in pieces over the pool,
// rather than mapped: every byte arrives, at every offset, and stays read-only.
TEST_F(SafetensorsTest, ReadsALargeFileWhole) {
  // 70 MiB of 4-byte values and three more: 18350083 elements, or 73400332 bytes, so the tensor
  // does not end on a round size.
  const std::int64_t count = (std::int64_t{70} << 20) / 4 + 3;
  std::vector<std::uint32_t> values(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The factor is odd, so its products modulo 2^32 differ for all indices used here. A piece
    // read to the wrong offset therefore shows up in the byte comparison.
    values[i] = static_cast<std::uint32_t>(i * 2654435761u);
  }
  const fs::path path = file("large.safetensors");
  nd::saveSafetensors(path, {{"w", nd::array(values, {count})}, {"b", Array(1.5f)}});
  const nd::ArrayMap loaded = nd::loadSafetensors(path);
  const Array &w = loaded.at("w");
  EXPECT_TRUE(w.storage()->readOnly());
  EXPECT_EQ(std::memcmp(w.rawData(), values.data(), values.size() * 4), 0);
  EXPECT_EQ(loaded.at("b").item<float>(), 1.5f);
}

TEST_F(SafetensorsTest, TheLaterOfTwoMembersCountsAndUnknownFieldsAreIgnored) {
  // The first "w" is a number and would be refused if it counted. Within the second, dtype appears
  // twice, and I32 and F32 both need 8 bytes for shape [2], so a wrong choice would pass the size
  // check and show only in the dtype and values compared below. The first "__metadata__" would be
  // refused in the same way as the first "w".
  const std::string header =
      R"({"w": 3, "w": {"dtype":"I32","extra":{"a":[1,{"b":[2]}]},"shape":[2],)"
      R"("data_offsets":[0,8],"dtype":"F32"}, "__metadata__": 5, "__metadata__": {"k":"v"}})";
  const float values[] = {1.5f, -2.0f};
  const nd::ArrayMap loaded = nd::loadSafetensors(writeRaw(
      "twice.safetensors", header, std::string(reinterpret_cast<const char *>(values), 8)));
  // The metadata member is not returned as an array, which leaves only w.
  ASSERT_EQ(loaded.size(), 1u);
  const Array &w = loaded.at("w");
  EXPECT_EQ(w.dtype(), nd::DType::float32);
  EXPECT_EQ(w.shape(), (nd::Shape{2}));
  EXPECT_EQ(w.toVector<float>(), (std::vector<float>{1.5f, -2.0f}));
}

TEST_F(SafetensorsTest, RefusesDamagedFiles) {
  // Members of a valid tensor entry, completed to tensor 'a' in the overlap case.
  const std::string f32 = R"("dtype":"F32","shape":[2],"data_offsets":[0,8])";
  const std::string eight(8, '\0');
  struct Case {
    const char *name;
    std::string header;
    std::string data;
    // Value for the length field; −1 stands for the header's real length.
    long long headerLength;
    // Expected text as messageOf returns it, without the path.
    std::string message;
  };
  // The short file has 8 + 2 = 10 bytes. The huge length exceeds both the limit and the file, and
  // its message shows that the limit is tested first. Shape [2, 3] of F32 needs 6 · 4 = 24 bytes,
  // not 20. The overflowing shape asks for 2^62 · 4 · 4 bytes, beyond 64 bits. In the overlap case
  // bytes 4 to 8 belong to both tensors. Headers with an embedded NUL are built with an explicit
  // length or by appending, since a plain C string would end at the NUL.
  const Case cases[] = {
      {"empty header", "", "", -1, "header is not valid JSON"},
      {"short header", "{}", "", 1000, "header length 1000 exceeds the file size 10"},
      {"huge header", "{}", "", 1LL << 40,
       "header length 1099511627776 exceeds the limit of 100000000 bytes"},
      {"bad JSON", R"({"w": {)", "", -1, "header is not valid JSON"},
      {"JSON then junk", R"({} x)", "", -1, "header is not valid JSON"},
      {"JSON then a NUL and more", std::string("{}") + '\0' + R"({"w": 3})", "", -1,
       "header is not valid JSON"},
      {"NUL then padding", std::string("{}\0   ", 6), "", -1, "header is not valid JSON"},
      {"deep JSON", std::string(5000, '[') + std::string(5000, ']'), "", -1,
       "header nests too deeply"},
      {"not an object", "[1, 2]", "", -1, "header is not a JSON object"},
      {"entry not an object", R"({"w": 3})", "", -1, "tensor 'w' is not an object"},
      {"no dtype", R"({"w": {"shape":[2],"data_offsets":[0,8]}})", eight, -1,
       "tensor 'w' has no dtype"},
      {"unknown dtype", R"({"w": {"dtype":"F64","shape":[1],"data_offsets":[0,8]}})", eight, -1,
       "tensor 'w' has unknown dtype 'F64'"},
      {"negative extent", R"({"w": {"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", eight, -1,
       "tensor 'w' has a bad shape"},
      {"fractional extent", R"({"w": {"dtype":"F32","shape":[2.5],"data_offsets":[0,8]}})", eight,
       -1, "tensor 'w' has a bad shape"},
      {"offsets reversed", R"({"w": {"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", eight, -1,
       "tensor 'w' has bad data offsets"},
      {"one offset", R"({"w": {"dtype":"F32","shape":[0],"data_offsets":[0]}})", eight, -1,
       "tensor 'w' has bad data offsets"},
      {"size mismatch", R"({"w": {"dtype":"F32","shape":[2,3],"data_offsets":[0,20]}})",
       std::string(20, '\0'), -1,
       "tensor 'w' has 20 bytes of data but shape [2, 3] of F32 needs 24"},
      {"size overflows",
       R"({"w": {"dtype":"F32","shape":[4611686018427387904,4],"data_offsets":[0,8]}})", eight, -1,
       "tensor 'w' has a shape whose size overflows"},
      {"outside the file", R"({"w": {"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", eight, -1,
       "tensor 'w' lies outside the data (bytes 0 to 16 of 8)"},
      {"offset near 2^63",
       R"({"w": {"dtype":"U8","shape":[1],"data_offsets":[9223372036854775806,9223372036854775807]}})",
       eight, -1,
       "tensor 'w' lies outside the data (bytes 9223372036854775806 to 9223372036854775807 of 8)"},
      {"overlapping",
       R"({"a": {)" + f32 + R"(}, "b": {"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
       std::string(12, '\0'), -1, "tensors 'a' and 'b' overlap"},
      {"bad metadata", R"({"__metadata__": {"format": 1}})", "", -1,
       "metadata is not an object of strings"},
      {"metadata not an object", R"({"__metadata__": ["format"]})", "", -1,
       "metadata is not an object of strings"},
      {"nested extent", R"({"w": {"dtype":"F32","shape":[[2]],"data_offsets":[0,8]}})", eight, -1,
       "tensor 'w' has a bad shape"},
      {"nested offset", R"({"w": {"dtype":"F32","shape":[2],"data_offsets":[0,[8]]}})", eight, -1,
       "tensor 'w' has bad data offsets"},
      {"number beyond a double", R"({"w": {"dtype":"F32","shape":[1e400],"data_offsets":[0,8]}})",
       eight, -1, "header is not valid JSON"},
      {"bool not 0 or 1", R"({"m": {"dtype":"BOOL","shape":[2],"data_offsets":[0,2]}})",
       std::string("\x01\x02", 2), -1, "tensor 'm' holds a bool that is neither 0 nor 1"},
  };
  for (const auto &c : cases) {
    // Every case overwrites the same file, so the case name in the failure output tells which one
    // it was.
    EXPECT_EQ(messageOf(writeRaw("bad.safetensors", c.header, c.data, c.headerLength)), c.message)
        << c.name;
  }
  // Three bytes cannot hold even the 8-byte length field.
  std::ofstream(file("tiny.safetensors")) << "abc";
  EXPECT_EQ(messageOf(file("tiny.safetensors")), "file of 3 bytes is too short for a header");
  EXPECT_EQ(messageOf(file("missing.safetensors")), "cannot open (No such file or directory)");
  fs::create_directory(file("folder.safetensors"));
  EXPECT_EQ(messageOf(file("folder.safetensors")), "is not a regular file");
}

TEST_F(SafetensorsTest, ReadsValidFilesOfOtherWriters) {
  // Metadata, an unaligned data section (copied, not viewed), padding spaces, gaps, and
  // tensors listed out of offset order.
  const float values[] = {1.0f, 2.0f};
  // These three bytes belong to no tensor. The two floats follow them, so w covers bytes 3 to 3 +
  // 2 · 4 = 11, while e, listed after w, has the empty range at 0.
  std::string data(3, '\0');
  data.append(reinterpret_cast<const char *>(values), sizeof values);
  const fs::path path = writeRaw(
      "other.safetensors",
      R"({"__metadata__":{"format":"pt"},"w":{"dtype":"F32","shape":[2],"data_offsets":[3,11]},)"
      R"("e":{"dtype":"I64","shape":[0],"data_offsets":[0,0]}}  )",
      data);
  const nd::ArrayMap loaded = nd::loadSafetensors(path);
  EXPECT_EQ(loaded.at("w").toVector<float>(), (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(loaded.at("e").shape(), (nd::Shape{0}));
}

TEST_F(SafetensorsTest, MergesFoldersInByteOrderLaterFileWins) {
  // b is written before a, so the order of writing cannot be what makes b win in the merged
  // folder.
  nd::saveSafetensors(file("b.safetensors"), {{"shared", Array(2.0f)}, {"b", Array(1)}});
  nd::saveSafetensors(file("a.safetensors"), {{"shared", Array(1.0f)}, {"a", Array(1)}});
  nd::saveSafetensors(file(".hidden.safetensors"), {{"shared", Array(0.0f)}, {"h", Array(1)}});
  nd::saveSafetensors(file("upper.SAFETENSORS"), {{"upper", Array(1)}});
  std::ofstream(file("notes.txt")) << "not weights";
  // In byte order '.' comes before 'a' and 'a' before 'b', so "shared" goes from 0 to 1 to 2. The
  // hidden file takes part, but the upper-case extension does not match.
  const nd::ArrayMap merged = nd::loadSafetensorsFolder(folder_);
  EXPECT_EQ(merged.size(), 4u); // shared, a, b, h
  EXPECT_EQ(merged.at("shared").item<float>(), 2.0f);
  EXPECT_TRUE(merged.count("h") && merged.count("a") && merged.count("b"));
  EXPECT_FALSE(merged.count("upper"));

  // An explicit list is merged in the order given, not by name: a comes last here and its 1
  // replaces the 2 of b.
  EXPECT_EQ(nd::mergeSafetensors({file("b.safetensors"), file("a.safetensors")})
                .at("shared")
                .item<float>(),
            1.0f);
  fs::create_directory(file("empty"));
  // A folder without weights gives an empty map, while a folder that does not exist is an error.
  EXPECT_TRUE(nd::loadSafetensorsFolder(file("empty")).empty());
  EXPECT_THROW(nd::loadSafetensorsFolder(file("absent")), nd::SafetensorsError);
}

TEST_F(SafetensorsTest, WriterRefusesAndLeavesNothingBehind) {
  EXPECT_THROW(nd::saveSafetensors(file("absent/x.safetensors"), {{"w", Array(1.0f)}}),
               nd::SafetensorsError);
  // The header uses this name for the file's metadata, so a tensor cannot have it.
  EXPECT_THROW(nd::saveSafetensors(file("x.safetensors"), {{"__metadata__", Array(1.0f)}}),
               nd::SafetensorsError);
  // Replacing a file that is mapped leaves the mapped arrays intact.
  nd::saveSafetensors(file("w.safetensors"), {{"w", Array(1.0f)}});
  const nd::ArrayMap first = nd::loadSafetensors(file("w.safetensors"));
  // The old array is read only after this second save. Had the writer changed the mapped file in
  // place, first would see the new bytes or lose its own.
  nd::saveSafetensors(file("w.safetensors"), {{"w", Array(2.0f)}});
  EXPECT_EQ(first.at("w").item<float>(), 1.0f);
  EXPECT_EQ(nd::loadSafetensors(file("w.safetensors")).at("w").item<float>(), 2.0f);
  // Only w.safetensors may remain: neither refused save nor the replacement may leave a partial or
  // temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

} // namespace
