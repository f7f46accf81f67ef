#include "runner/cli/image_io.h"

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "core/file_replace.h"
#include "core/still_decoder.h"

namespace mvrun {

namespace OIIO = OIIO_NAMESPACE;

namespace {

constexpr std::ptrdiff_t kPixelBytes = 4 * sizeof(float);

// The lower-case extension of path's file name, without the dot ("" when none).
std::string extensionOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// A file type mv-run writes: its default depth and the depths it holds.
struct OutputType {
  const char* extensions[2];
  Depth automatic;
  std::vector<Depth> depths;
  bool alpha;
};

const std::vector<OutputType>& outputTypes() {
  static const std::vector<OutputType> types = {
      {{"exr", nullptr}, Depth::Float, {Depth::Half, Depth::Float}, true},
      {{"dpx", nullptr}, Depth::UInt10, {Depth::UInt8, Depth::UInt10, Depth::UInt12, Depth::UInt16}, true},
      {{"tif", "tiff"}, Depth::UInt16, {Depth::UInt8, Depth::UInt16, Depth::Half, Depth::Float}, true},
      {{"png", nullptr}, Depth::UInt8, {Depth::UInt8, Depth::UInt16}, true},
      {{"jpg", "jpeg"}, Depth::UInt8, {Depth::UInt8}, false},
  };
  return types;
}

const OutputType* outputType(const std::string& path) {
  const std::string ext = extensionOf(path);
  for (const OutputType& t : outputTypes())
    for (const char* e : t.extensions)
      if (e && ext == e) return &t;
  return nullptr;
}

// The depth a file of type t is written with.
Depth resolve(const OutputType& t, Depth depth) { return depth == Depth::Auto ? t.automatic : depth; }

int integerBits(Depth d) {
  switch (d) {
    case Depth::UInt8:
      return 8;
    case Depth::UInt10:
      return 10;
    case Depth::UInt12:
      return 12;
    case Depth::UInt16:
      return 16;
    default:
      return 0;
  }
}

// OpenImageIO's reason, without a trailing line break, or a stand-in when it gives none.
std::string reasonOf(std::string why) {
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  return why.empty() ? "unknown reason" : why;
}

// Opens path for reading with alpha left as stored, and checks its size against the
// frame limits; throws Error naming the file.
std::unique_ptr<OIIO::ImageInput> openInput(const std::string& path) {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path, &config);
  if (!in) throw Error("cannot read the image " + path + " (" + reasonOf(OIIO::geterror()) + ")", kOfxStatErrFormat);
  const OIIO::ImageSpec& spec = in->spec();
  const long long w = spec.width, h = spec.height;
  if (w <= 0 || h <= 0 || spec.nchannels <= 0)
    throw Error(
        "cannot read the image " + path + " (it has no pixels: " + std::to_string(w) + " x " + std::to_string(h) + ")",
        kOfxStatErrFormat);
  if (spec.depth > 1) throw Error("cannot read the image " + path + " (a volume image)", kOfxStatErrFormat);
  if (w > mv::kMaxStillSide || h > mv::kMaxStillSide || w * h > mv::kMaxStillPixels)
    throw Error("cannot read the image " + path + " (the image is too large: " + std::to_string(w) + " x " +
                    std::to_string(h) + " pixels; at most " + std::to_string(mv::kMaxStillSide) + " on a side and " +
                    std::to_string(mv::kMaxStillPixels / 1000000) + " million in all)",
                kOfxStatErrFormat);
  // OpenImageIO's DPX reader reads a file cut short without a word; its header says
  // how long the file is.
  if (std::strcmp(in->format_name(), "dpx") == 0) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    const long long length = file ? static_cast<long long>(file.tellg()) : -1;
    unsigned char head[20] = {};
    file.seekg(0);
    file.read(reinterpret_cast<char*>(head), sizeof head);
    const bool big = std::memcmp(head, "SDPX", 4) == 0;
    unsigned long long declared = 0;
    for (int i = 0; i < 4; ++i)
      declared |= static_cast<unsigned long long>(head[16 + (big ? i : 3 - i)]) << (24 - 8 * i);
    if (!file || static_cast<long long>(declared) > length)
      throw Error("cannot read the image " + path + " (the file is cut short: " + std::to_string(length) +
                      " bytes of the " + std::to_string(declared) + " its header declares)",
                  kOfxStatErrFormat);
  }
  return in;
}

}  // namespace

bool parseDepth(const std::string& text, Depth& depth) {
  static const std::pair<const char*, Depth> names[] = {{"8", Depth::UInt8},   {"10", Depth::UInt10},
                                                        {"12", Depth::UInt12}, {"16", Depth::UInt16},
                                                        {"half", Depth::Half}, {"float", Depth::Float}};
  for (const auto& [name, d] : names)
    if (text == name) {
      depth = d;
      return true;
    }
  return false;
}

const char* depthName(Depth depth) {
  switch (depth) {
    case Depth::UInt8:
      return "8-bit";
    case Depth::UInt10:
      return "10-bit";
    case Depth::UInt12:
      return "12-bit";
    case Depth::UInt16:
      return "16-bit";
    case Depth::Half:
      return "half float";
    case Depth::Float:
      return "float";
    default:
      return "the file type's own depth";
  }
}

OfxRectI readImageBounds(const std::string& path) {
  const auto in = openInput(path);
  return OfxRectI{0, 0, in->spec().width, in->spec().height};
}

void readImage(const std::string& path, Image& image) {
  auto in = openInput(path);
  const OIIO::ImageSpec& spec = in->spec();
  const int w = spec.width, h = spec.height, n = spec.nchannels;
  const OfxRectI bounds{0, 0, w, h};
  const OfxRectI had = image.bounds();
  if (!image.data() || had.x1 != 0 || had.y1 != 0 || had.x2 != w || had.y2 != h) image = Image(bounds);

  // Red, green and blue (or grey) and the alpha channel when it follows them; any
  // other channels are left out.
  const int colours = n >= 3 ? 3 : 1;
  const bool alpha = n > colours && (spec.alpha_channel == colours || spec.alpha_channel < 0);
  const int read = colours + (alpha ? 1 : 0);
  // Straight into the image, the file's top row first: rows step down through memory
  // by the image's row bytes.
  char* top = reinterpret_cast<char*>(image.pixel(0, h - 1));
  const std::ptrdiff_t down = -std::ptrdiff_t(image.rowBytes());
  // 10- and 12-bit samples come from the reader widened to 16 bits; their own codes
  // over 1023 or 4095 are the values they stand for.
  const int bits = spec.get_int_attribute("oiio:BitsPerSample", 0);
  const bool narrowCodes = spec.format == OIIO::TypeDesc::UINT16 && bits > 8 && bits < 16;
  bool ok;
  if (narrowCodes) {
    thread_local std::vector<std::uint16_t> codes;
    codes.resize(size_t(w) * size_t(h) * size_t(read));
    ok = in->read_image(0, 0, 0, read, OIIO::TypeDesc::UINT16, codes.data());
    const float steps = float((1 << bits) - 1);
    for (int row = 0; row < h && ok; ++row) {
      float* p = reinterpret_cast<float*>(top + row * down);
      const std::uint16_t* c = codes.data() + size_t(row) * size_t(w) * size_t(read);
      for (int x = 0; x < w; ++x, p += 4, c += read)
        for (int k = 0; k < read; ++k) p[k] = std::round(float(c[k]) * steps / 65535.0f) / steps;
    }
  } else {
    ok = in->read_image(0, 0, 0, read, OIIO::TypeDesc::FLOAT, top, kPixelBytes, down);
  }
  if (!ok) throw Error("cannot read the image " + path + " (" + reasonOf(in->geterror()) + ")", kOfxStatErrFormat);
  if (read == 4) return;
  for (int y = 0; y < h; ++y) {
    float* p = image.pixel(0, y);
    for (int x = 0; x < w; ++x, p += 4) {
      if (colours == 1) {
        p[3] = alpha ? p[1] : 1.0f;
        p[1] = p[2] = p[0];
      } else {
        p[3] = 1.0f;
      }
    }
  }
}

Image loadImage(const std::string& path) {
  Image image;
  readImage(path, image);
  return image;
}

void checkWritable(const std::string& path, Depth depth) {
  const OutputType* t = outputType(path);
  if (!t) throw Error("cannot write " + path + ": the name must end in .exr, .dpx, .tif, .tiff, .png, .jpg or .jpeg");
  const Depth d = resolve(*t, depth);
  if (std::find(t->depths.begin(), t->depths.end(), d) == t->depths.end())
    throw Error("cannot write " + path + ": a ." + extensionOf(path) + " file cannot hold " + depthName(d) +
                " samples");
}

namespace {
const char* const kExrCompressions[] = {"none", "rle", "zips", "zip", "piz", "pxr24", "b44", "b44a", "dwaa", "dwab"};
}  // namespace

void checkCompression(const std::string& path, const std::string& compression) {
  if (std::find(std::begin(kExrCompressions), std::end(kExrCompressions), compression) == std::end(kExrCompressions))
    throw Error("unknown EXR compression \"" + compression +
                    "\": use none, rle, zips, zip, piz, pxr24, b44, b44a, dwaa or dwab",
                kOfxStatErrValue);
  if (extensionOf(path) != "exr")
    throw Error("cannot write " + path + " with " + compression + " compression: only OpenEXR files take one",
                kOfxStatErrValue);
}

void useAllCoresForFiles() {
  const int cores = static_cast<int>(std::max(std::thread::hardware_concurrency(), 1u));
  OIIO::attribute("threads", cores);
  OIIO::attribute("exr_threads", cores);
}

void writeImage(const std::string& path, const Image& image, Depth depth, const std::string& compression) {
  checkWritable(path, depth);
  const OutputType& t = *outputType(path);
  const Depth d = resolve(t, depth);
  const int w = image.width(), h = image.height();
  if (w <= 0 || h <= 0) throw Error("cannot write an empty image to " + path, kOfxStatErrValue);
  const int channels = t.alpha ? 4 : 3;
  const int bits = integerBits(d);

  // Integer files get their samples here: clamped to 0..1 (NaN as 0) and rounded to
  // the file's own steps. 10- and 12-bit codes are handed over as 16-bit ones with
  // their top bits repeated below, which the writer narrows back to the same code.
  // These buffers belong to the thread and keep their memory from frame to frame.
  thread_local std::vector<std::uint16_t> wide;
  thread_local std::vector<std::uint8_t> narrow;
  thread_local std::vector<float> flat;
  OIIO::TypeDesc format = OIIO::TypeDesc::FLOAT;
  const void* top = image.pixel(image.bounds().x1, image.bounds().y2 - 1);
  OIIO::stride_t xstride = kPixelBytes, ystride = -OIIO::stride_t(image.rowBytes());
  if (bits != 0) {
    const size_t count = size_t(w) * size_t(h) * size_t(channels);
    const float top_code = float((1 << bits) - 1);
    if (bits == 8)
      narrow.resize(count);
    else
      wide.resize(count);
    size_t i = 0;
    for (int row = 0; row < h; ++row) {
      const float* p = image.pixel(image.bounds().x1, image.bounds().y2 - 1 - row);
      for (int x = 0; x < w; ++x, p += 4)
        for (int c = 0; c < channels; ++c, ++i) {
          const float v = p[c] > 0.0f ? std::min(p[c], 1.0f) : 0.0f;  // NaN and negatives: 0
          const unsigned code = unsigned(std::lround(v * top_code));
          if (bits == 8)
            narrow[i] = std::uint8_t(code);
          else
            wide[i] = std::uint16_t(code << (16 - bits) | (bits < 16 ? code >> (2 * bits - 16) : 0));
        }
    }
    format = bits == 8 ? OIIO::TypeDesc::UINT8 : OIIO::TypeDesc::UINT16;
    top = bits == 8 ? static_cast<const void*>(narrow.data()) : static_cast<const void*>(wide.data());
    xstride = OIIO::stride_t(channels) * (bits == 8 ? 1 : 2);
    ystride = xstride * w;
  } else {
    // Float samples are copied top row first as well: OpenImageIO writes rows that
    // step down through memory (our images' layout) about three times slower.
    flat.resize(size_t(w) * size_t(h) * size_t(channels));
    for (int row = 0; row < h; ++row) {
      const float* p = image.pixel(image.bounds().x1, image.bounds().y2 - 1 - row);
      float* o = flat.data() + size_t(row) * size_t(w) * size_t(channels);
      if (channels == 4) {
        std::memcpy(o, p, size_t(w) * kPixelBytes);
      } else {
        for (int x = 0; x < w; ++x, p += 4, o += channels) std::memcpy(o, p, sizeof(float) * size_t(channels));
      }
    }
    top = flat.data();
    xstride = OIIO::stride_t(channels) * OIIO::stride_t(sizeof(float));
    ystride = xstride * w;
  }

  OIIO::ImageSpec spec(w, h, channels, format);
  if (d == Depth::Half) spec.set_format(OIIO::TypeDesc::HALF);
  if (bits == 10 || bits == 12) spec.attribute("oiio:BitsPerSample", bits);
  if (channels == 4) {
    spec.alpha_channel = 3;
    spec.attribute("oiio:UnassociatedAlpha", 1);  // alpha as it is, not divided out
  }
  if (extensionOf(path) == "exr")
    spec.attribute("compression", compression.empty() ? kDefaultExrCompression : compression);
  const mv::FileWriter write = [&](const std::string& temporary, std::string& reason) {
    // The file type comes from the final name; the pixels go to the temporary file.
    auto out = OIIO::ImageOutput::create(path);
    if (!out) {
      reason = reasonOf(OIIO::geterror());
      return false;
    }
    const bool written = out->open(temporary, spec) && out->write_image(format, top, xstride, ystride);
    const bool closed = out->close();
    if (!written || !closed) reason = reasonOf(out->geterror());
    return written && closed;
  };
  std::string error;
  if (!mv::writeFileReplacingByName(path, write, error)) throw Error(error, kOfxStatErrFormat);
}

}  // namespace mvrun
