#include "core/still_decoder.h"

#include <sys/types.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// stb_image is compiled here only, with internal linkage, and only with the decoders
// of the formats a reference may be in.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_TGA
#define STBI_ONLY_BMP
#define STBI_ONLY_PSD
#define STBI_MAX_DIMENSIONS (1 << 15)
// A corrupt JPEG can make stb_image decode with a Huffman table the file never defined
// (a scan before its table), which it then reads as left in memory, out of bounds.
// Zeroed, such a table decodes every code as an empty symbol, within bounds.
#define STBI_MALLOC(size) std::calloc(1, size)
#define STBI_REALLOC(p, size) std::realloc(p, size)
#define STBI_FREE(p) std::free(p)
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
namespace {
// stb_image copies zero bytes to a null pointer when a PNG's first IDAT chunk is empty;
// memcpy must not be given a null pointer even then.
inline void* stbCopy(void* to, const void* from, std::size_t n) { return n ? std::memcpy(to, from, n) : to; }
}  // namespace
#define memcpy(to, from, n) stbCopy(to, from, n)
#include <stb_image.h>
#undef memcpy
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

static_assert(STBI_MAX_DIMENSIONS == mv::kMaxStillSide, "stb_image's own limit is the decoder's");

namespace mv {
namespace {

// The bytes of a still file, read at any offset.
class StillBytes {
 public:
  virtual ~StillBytes() = default;
  virtual std::uint64_t size() const = 0;
  // Copies up to n bytes from offset to out; returns how many there were.
  virtual std::size_t read(std::uint64_t offset, unsigned char* out, std::size_t n) = 0;
};

class MemoryBytes final : public StillBytes {
 public:
  MemoryBytes(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  std::uint64_t size() const override { return size_; }
  std::size_t read(std::uint64_t offset, unsigned char* out, std::size_t n) override {
    if (offset >= size_) return 0;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    std::memcpy(out, data_ + offset, n);
    return n;
  }

 private:
  const unsigned char* data_;
  std::size_t size_;
};

class FileBytes final : public StillBytes {
 public:
  // Opens path; ok() tells whether it is open and its size known.
  explicit FileBytes(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {
    if (file_ && fseeko(file_, 0, SEEK_END) == 0) {
      const off_t end = ftello(file_);
      if (end >= 0) size_ = static_cast<std::uint64_t>(end);
    }
  }
  ~FileBytes() override {
    if (file_) std::fclose(file_);
  }
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  bool opened() const { return file_ != nullptr; }
  bool ok() const { return file_ && size_ != kUnknown; }
  std::uint64_t size() const override { return size_; }
  std::size_t read(std::uint64_t offset, unsigned char* out, std::size_t n) override {
    if (offset >= size_) return 0;
    if (offset != at_ && fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) {
      at_ = kUnknown;
      return 0;
    }
    const std::size_t got = std::fread(out, 1, n, file_);
    at_ = offset + got;
    return got;
  }

 private:
  static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};
  std::FILE* file_;
  std::uint64_t size_ = kUnknown;
  std::uint64_t at_ = kUnknown;  // the file's position
};

// Reads single bytes at increasing offsets through a small window; bytes past the end
// read as 0, as stb_image reads them.
class ByteReader {
 public:
  explicit ByteReader(StillBytes& bytes) : bytes_(bytes) {}
  unsigned char at(std::uint64_t offset) {
    if (offset < start_ || offset >= start_ + count_) {
      start_ = offset;
      count_ = bytes_.read(offset, window_, sizeof window_);
      if (count_ == 0) return 0;
    }
    return window_[offset - start_];
  }
  unsigned be16(std::uint64_t offset) { return at(offset) << 8 | at(offset + 1); }
  std::uint32_t be32(std::uint64_t offset) { return std::uint32_t{be16(offset)} << 16 | be16(offset + 2); }
  std::uint32_t le32(std::uint64_t offset) {
    return at(offset) | at(offset + 1) << 8 | at(offset + 2) << 16 | std::uint32_t{at(offset + 3)} << 24;
  }

 private:
  StillBytes& bytes_;
  unsigned char window_[4096];
  std::uint64_t start_ = 0;
  std::size_t count_ = 0;
};

std::string failureReason() {
  const char* why = stbi_failure_reason();
  return why ? why : "";
}

// The decoder stb_image takes a file to, told by its first bytes as stb_image tells it.
enum class Format { Jpeg, Png, Bmp, Psd, Tga };

// stb_image skips any number of 0xFF bytes before a JPEG's start marker while telling
// the format, but goes back only to the start of its first 128-byte read, so past that
// it would go on from elsewhere than it had read. More than a few are refused.
constexpr int kMaxJpegFill = 16;

Format formatOf(ByteReader& in, int& jpegFill) {
  jpegFill = 0;
  while (jpegFill <= kMaxJpegFill && in.at(jpegFill) == 0xFF) ++jpegFill;
  if (jpegFill > 0 && in.at(jpegFill) == 0xD8) return Format::Jpeg;
  static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  bool isPng = true;
  for (int i = 0; i < 8; ++i) isPng = isPng && in.at(i) == png[i];
  if (isPng) return Format::Png;
  if (in.at(0) == 'B' && in.at(1) == 'M') {
    const std::uint32_t header = in.le32(14);
    if (header == 12 || header == 40 || header == 56 || header == 108 || header == 124) return Format::Bmp;
  }
  if (in.be32(0) == 0x38425053) return Format::Psd;  // "8BPS"
  return Format::Tga;
}

// The most pixels a complete file of the format can hold per byte: a JPEG needs at
// least one bit per 8 x 8 block, a PNG's deflate stream at most 1032 bytes out per byte
// in at one bit a pixel, a BMP at least one bit a pixel, and a TGA or PSD run at least
// two bytes per 128 pixels. A file short of that is cut off or corrupt, and stb_image
// would read the rest as zeros.
std::uint64_t pixelsPerByte(Format format) {
  switch (format) {
    case Format::Jpeg:
      return 512;
    case Format::Png:
      return 8 * 1032;
    case Format::Bmp:
      return 8;
    case Format::Psd:
    case Format::Tga:
      return 64;
  }
  return 1;
}

// stb_image 2.27 does not check that a JPEG Huffman table (in a DHT segment) has at
// most 256 codes, and writes past the table when it has more. Every DHT segment it
// reads starts at an FF C4 pair, so every such pair in the file is read as a DHT
// segment, the way stb_image reads one, and the file is refused at the first table of
// more than 256 codes.
bool huffmanTablesFit(StillBytes& bytes, std::string& reason) {
  ByteReader in(bytes);
  const std::uint64_t size = bytes.size();
  // A bound on the work for a file made of little else than such pairs.
  long long tablesLeft = 1 << 22;
  std::vector<unsigned char> chunk(1 << 16);
  std::size_t got = 0;
  for (std::uint64_t start = 0; start < size; start += got) {
    got = bytes.read(start, chunk.data(), chunk.size());
    if (got == 0) break;
    const unsigned char* const end = chunk.data() + got;
    for (const unsigned char* p = chunk.data(); p < end; ++p) {
      p = static_cast<const unsigned char*>(std::memchr(p, 0xFF, static_cast<std::size_t>(end - p)));
      if (!p) break;
      const std::uint64_t at = start + static_cast<std::uint64_t>(p - chunk.data());
      if (in.at(at + 1) != 0xC4) continue;
      long long left = static_cast<long long>(in.be16(at + 2)) - 2;
      std::uint64_t table = at + 4;
      while (left > 0 && table < size) {
        if (--tablesLeft < 0) {
          reason = "corrupt JPEG: too many Huffman tables";
          return false;
        }
        const unsigned kind = in.at(table);
        if ((kind >> 4) > 1 || (kind & 15) > 3) break;  // stb_image stops here
        unsigned codes = 0;
        for (int i = 1; i <= 16; ++i) codes += in.at(table + i);
        if (codes > 256) {
          reason = "corrupt JPEG: a Huffman table of more than 256 codes";
          return false;
        }
        table += 17 + codes;
        left -= 17 + codes;
      }
    }
  }
  return true;
}

// stb_image makes room for a PNG chunk's data before reading it, so a small file
// declaring a chunk of 2 GB has it allocate 2 GB. A chunk that runs past the end of
// the file is refused first. stb_image reads the chunks one after another by their
// lengths, as here, up to IEND.
bool pngChunksFit(StillBytes& bytes, std::string& reason) {
  ByteReader in(bytes);
  const std::uint64_t size = bytes.size();
  for (std::uint64_t at = 8; at + 8 <= size;) {
    const std::uint64_t length = in.be32(at);
    if (length > size - (at + 8) || length > 0x7FFFFFFF) {
      reason = "corrupt PNG: a chunk runs past the end of the file";
      return false;
    }
    if (in.be32(at + 4) == 0x49454E44) break;  // "IEND"
    at += 12 + length;
  }
  return true;
}

// What stb_image reads: the file's bytes, but a PSD with more than three channels shows
// three. stb_image takes a PSD's fourth channel for alpha and undoes a white matte with
// it, which is wrong for a channel that is a saved selection and converts out of range
// where a colour is darker than the matte allows. An analysis image has no alpha: its
// colours are the file's composite as stored.
class StbStream {
 public:
  explicit StbStream(StillBytes& bytes) : bytes_(bytes) {}

  // Shows the channel count at offset 12 as 3 and, for run-length coded data, leaves
  // out the row lengths of the other channels, which come after those of the first
  // three.
  void showThreeChannels(ByteReader& in, unsigned channels) {
    threeChannels_ = true;
    std::uint64_t at = 26;
    for (int section = 0; section < 3; ++section) {  // colour mode data, resources, layers
      const std::uint32_t length = in.be32(at);
      if (length > 0x7FFFFFFFu) return;  // stb_image does not skip those
      at += 4 + std::uint64_t{length};
    }
    if (in.be16(at) != 1) return;
    const std::uint64_t rows = in.be32(14);
    cutAt_ = at + 2 + rows * 3 * 2;
    cutLength_ = rows * (channels - 3) * 2;
  }

  static int read(void* user, char* data, int size) {
    StbStream& s = *static_cast<StbStream*>(user);
    unsigned char* out = reinterpret_cast<unsigned char*>(data);
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(size)) {
      const std::uint64_t shown = s.pos_ + done;
      std::size_t n = static_cast<std::size_t>(size) - done;
      std::uint64_t from = shown;
      if (shown < s.cutAt_) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, s.cutAt_ - shown));
      } else {
        from = shown + s.cutLength_;
      }
      const std::size_t got = s.bytes_.read(from, out + done, n);
      done += got;
      if (got < n) break;
    }
    if (s.threeChannels_) {
      for (std::uint64_t i = std::max<std::uint64_t>(s.pos_, 12); i < 14 && i < s.pos_ + done; ++i)
        out[i - s.pos_] = i == 12 ? 0 : 3;
    }
    s.pos_ += done;
    return static_cast<int>(done);
  }
  static void skip(void* user, int n) {
    StbStream& s = *static_cast<StbStream*>(user);
    if (n > 0) s.pos_ += static_cast<std::uint64_t>(n);
  }
  static int eof(void* user) {
    const StbStream& s = *static_cast<const StbStream*>(user);
    const std::uint64_t size = s.bytes_.size();
    const std::uint64_t shownSize = s.cutAt_ < size ? size - std::min(s.cutLength_, size - s.cutAt_) : size;
    return s.pos_ >= shownSize;
  }
  static constexpr stbi_io_callbacks kCallbacks = {&StbStream::read, &StbStream::skip, &StbStream::eof};

  void rewind() { pos_ = 0; }

 private:
  StillBytes& bytes_;
  std::uint64_t pos_ = 0;
  std::uint64_t cutAt_ = ~std::uint64_t{0};
  std::uint64_t cutLength_ = 0;
  bool threeChannels_ = false;
};

// Refuses a declared size above the caps or more than the file can hold; the header
// has been read, no pixels yet.
bool sizeAllowed(int w, int h, std::uint64_t fileSize, Format format, std::string& reason) {
  if (w < 1 || h < 1) {
    reason = "the image is empty";
    return false;
  }
  const std::string size = std::to_string(w) + " x " + std::to_string(h) + " pixels";
  const long long pixels = static_cast<long long>(w) * h;
  if (w > kMaxStillSide || h > kMaxStillSide || pixels > kMaxStillPixels) {
    reason = "the image is too large: " + size;
    return false;
  }
  if (fileSize < static_cast<std::uint64_t>(pixels) / pixelsPerByte(format)) {
    reason = "the file is too short for its " + size;
    return false;
  }
  return true;
}

DecodedStill decodeStill(StillBytes& bytes, std::string& reason) {
  ByteReader in(bytes);
  int jpegFill = 0;
  const Format format = formatOf(in, jpegFill);
  if (jpegFill > kMaxJpegFill) {
    reason = "unknown image type";
    return {};
  }
  // Checked before stb_image reads even the header, which for a JPEG includes its tables.
  if (format == Format::Jpeg && !huffmanTablesFit(bytes, reason)) return {};
  if (format == Format::Png && !pngChunksFit(bytes, reason)) return {};
  // stb_image refuses a PNG far beyond the caps itself, but then names no reason
  // ("unknown image type"): its size, from the header, is checked here first.
  if (format == Format::Png) {
    const std::uint64_t w = in.be32(16), h = in.be32(20);
    if (w > kMaxStillSide || h > kMaxStillSide || w * h > static_cast<std::uint64_t>(kMaxStillPixels)) {
      reason = "the image is too large: " + std::to_string(w) + " x " + std::to_string(h) + " pixels";
      return {};
    }
  }

  StbStream stream(bytes);
  if (format == Format::Psd) {
    const unsigned channels = in.be16(12);
    if (channels > 3 && channels <= 16) stream.showThreeChannels(in, channels);
  }
  int w = 0, h = 0, n = 0;
  if (!stbi_info_from_callbacks(&StbStream::kCallbacks, &stream, &w, &h, &n)) {
    reason = failureReason();
    return {};
  }
  // stb_image's header read gives a top-down BMP's height as stored: negative.
  if (format == Format::Bmp && h < 0 && h != INT_MIN) h = -h;
  if (!sizeAllowed(w, h, bytes.size(), format, reason)) return {};

  stream.rewind();
  int loadedW = 0, loadedH = 0;
  DecodedStill still;
  still.pixels.reset(stbi_load_from_callbacks(&StbStream::kCallbacks, &stream, &loadedW, &loadedH, &n, 4));
  if (!still.pixels) {
    reason = failureReason();
    return {};
  }
  if (loadedW != w || loadedH != h) {  // the header read twice must say the same
    reason = "the image size is inconsistent";
    return {};
  }
  still.width = w;
  still.height = h;
  return still;
}

}  // namespace

void StillFree::operator()(unsigned char* p) const { stbi_image_free(p); }

DecodedStill decodeStillFile(const std::string& path, std::string& reason) {
  FileBytes bytes(path);
  if (!bytes.opened()) {
    reason = "can't fopen";
    return {};
  }
  if (!bytes.ok()) {
    reason = "can't read the file";
    return {};
  }
  return decodeStill(bytes, reason);
}

DecodedStill decodeStillMemory(const unsigned char* data, std::size_t size, std::string& reason) {
  if (!data || size == 0) {
    reason = "the file is empty";
    return {};
  }
  MemoryBytes bytes(data, size);
  return decodeStill(bytes, reason);
}

}  // namespace mv
