// Still decoding: the guards around stb_image (JPEG Huffman tables, PSD extra channels,
// PNG chunk lengths, files too short for their declared size, empty PNG data chunks),
// and reading a file the same as its bytes in memory.
#include "core/still_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/png.h"
#include "support/temp_dir.h"

namespace {

struct Result {
  bool ok = false;
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;
  std::string reason;
};

Result fromMemory(const std::string& bytes) {
  Result r;
  const mv::DecodedStill s =
      mv::decodeStillMemory(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), r.reason);
  r.ok = s.pixels != nullptr;
  r.width = s.width;
  r.height = s.height;
  if (r.ok) r.rgba.assign(s.pixels.get(), s.pixels.get() + static_cast<size_t>(s.width) * s.height * 4);
  return r;
}

// Decodes the bytes from memory and from a file, which must agree, and gives the result.
Result decode(const std::string& bytes) {
  TempDir dir;
  const std::string path = dir.write("still", bytes);
  Result f;
  const mv::DecodedStill s = mv::decodeStillFile(path, f.reason);
  f.ok = s.pixels != nullptr;
  if (f.ok) f.rgba.assign(s.pixels.get(), s.pixels.get() + static_cast<size_t>(s.width) * s.height * 4);
  const Result m = fromMemory(bytes);
  EXPECT_EQ(f.ok, m.ok);
  EXPECT_EQ(f.reason, m.reason);
  EXPECT_EQ(f.rgba, m.rgba);
  return m;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 255)}; }
std::string be32(unsigned v) { return be16(v >> 16) + be16(v & 0xffff); }
std::string le32(unsigned v) {
  return {static_cast<char>(v & 255), static_cast<char>(v >> 8 & 255), static_cast<char>(v >> 16 & 255),
          static_cast<char>(v >> 24)};
}

TEST(StillDecoder, SeedsAndExamplesDecodeTheSameFromFileAndMemory) {
  // The fuzzer's seeds hold one small file of each layout of each format, two bombs and
  // the inputs it found faults with, which decode or not but never differently.
  int decoded = 0;
  for (const auto& entry : std::filesystem::directory_iterator(MV_SOURCE_DIR "/fuzz/seeds/still")) {
    const std::string name = entry.path().filename().string();
    const Result r = decode(readFile(entry.path().string()));
    if (name.rfind("bomb_", 0) == 0) {
      EXPECT_FALSE(r.ok) << name;
    } else if (name.rfind("found_", 0) != 0) {
      EXPECT_TRUE(r.ok) << name << ": " << r.reason;
      ++decoded;
    }
  }
  EXPECT_GE(decoded, 16);
  for (const char* name : {"coffee.jpg", "chelsea.jpg"}) {
    const Result r = decode(readFile(std::string(MV_SOURCE_DIR "/examples/") + name));
    EXPECT_TRUE(r.ok) << name << ": " << r.reason;
  }
}

TEST(StillDecoder, PsdColoursAreTheStoredOnesWhateverTheExtraChannels) {
  // 2 x 1 pixels, 8-bit RGB with a fourth channel, raw. stb_image would divide the
  // colours by the fourth channel; 0 red under a 200 "alpha" would go out of range.
  std::string psd = "8BPS" + be16(1) + std::string(6, '\0') + be16(4) + be32(1) + be32(2) + be16(8) + be16(3) +
                    be32(0) + be32(0) + be32(0) + be16(0);
  psd +=
      std::string("\x00\x80", 2) + std::string("\x10\x20", 2) + std::string("\x30\xff", 2) + std::string("\xc8\x7f", 2);
  const Result r = decode(psd);
  ASSERT_TRUE(r.ok) << r.reason;
  const std::vector<unsigned char> expected = {0x00, 0x10, 0x30, 255, 0x80, 0x20, 0xff, 255};
  EXPECT_EQ(r.rgba, expected);

  // The same with run-length coded rows: the fourth channel's row lengths are left out.
  std::string rle = psd.substr(0, psd.size() - 10) + be16(1) + be16(3) + be16(3) + be16(3) + be16(3);
  for (const char* row : {"\x01\x00\x80", "\x01\x10\x20", "\x01\x30\xff", "\x01\xc8\x7f"}) rle += std::string(row, 3);
  const Result coded = decode(rle);
  ASSERT_TRUE(coded.ok) << coded.reason;
  EXPECT_EQ(coded.rgba, expected);
}

TEST(StillDecoder, RefusesAJpegHuffmanTableOfMoreThan256Codes) {
  // A DHT segment whose one table declares 255 + 2 codes, before any frame header.
  std::string jpeg = "\xff\xd8\xff\xc4" + be16(2 + 17 + 257) + '\0' + std::string(7, '\0') + "\xff\x02" +
                     std::string(7, '\0') + std::string(257, '\x01') + "\xff\xd9";
  const Result r = decode(jpeg);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason, "corrupt JPEG: a Huffman table of more than 256 codes");
}

TEST(StillDecoder, RefusesAPngChunkRunningPastTheEnd) {
  // stb_image would allocate the declared 2 GB before finding the data missing.
  TempDir dir;
  ASSERT_TRUE(writeSolidPNG(dir.file("a.png"), 4, 4, 1, 2, 3));
  std::string png = readFile(dir.file("a.png"));
  const size_t idat = png.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  ASSERT_TRUE(decode(png).ok);
  png.replace(idat - 4, 4, be32(0x7ffffff0));
  const Result r = decode(png);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason, "corrupt PNG: a chunk runs past the end of the file");
}

TEST(StillDecoder, RefusesAFileTooShortForItsDeclaredSize) {
  // Headers of 4000 x 3000 pictures with a few bytes of data, which stb_image would
  // decode as 12 million pixels padded with zeros.
  const std::string bmp = "BM" + le32(0) + le32(0) + le32(54) + le32(40) + le32(4000) + le32(3000) +
                          std::string("\x01\0\x18\0", 4) + std::string(24, '\0') + std::string(64, '\x7f');
  const std::string tga = std::string("\0\0\x02\0\0\0\0\0\0\0\0\0\xa0\x0f\xb8\x0b\x18\x20", 18) + std::string(64, 'x');
  const std::string psd = "8BPS" + be16(1) + std::string(6, '\0') + be16(3) + be32(3000) + be32(4000) + be16(8) +
                          be16(3) + be32(0) + be32(0) + be32(0) + be16(0) + std::string(64, 'x');
  for (const std::string& bytes : {bmp, tga, psd}) {
    const Result r = decode(bytes);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reason, "the file is too short for its 4000 x 3000 pixels");
  }
}

TEST(StillDecoder, EmptyFirstPngDataChunkIsAllowed) {
  TempDir dir;
  const std::vector<unsigned char> rgba = {10, 20, 30, 255, 40, 50, 60, 128};
  ASSERT_TRUE(writeTestPNG(dir.file("a.png"), 2, 1, rgba));
  const std::string png = readFile(dir.file("a.png"));
  const size_t idat = png.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  // length 0, "IDAT", and the CRC of "IDAT"
  const std::string withEmpty = png.substr(0, idat - 4) + be32(0) + "IDAT" + be32(0x35af061e) + png.substr(idat - 4);
  const Result r = decode(withEmpty);
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(r.rgba, rgba);
}

}  // namespace
