// Reading and writing image files for the command line, through OpenImageIO: OpenEXR,
// DPX, TIFF, PNG and JPEG (and, to read, anything else OpenImageIO reads). Pixels stay
// float as they are: no clamping on the way in, and on the way out only what the
// file's integer depth needs. This is a library of its own, kept out of the runner
// library the integration tests link and out of the plug-in bundle.
#ifndef MV_RUNNER_IMAGE_IO_H
#define MV_RUNNER_IMAGE_IO_H

#include <string>

#include "runner/host/runner.h"

namespace mvrun {

// The sample type an image file is written with. Auto takes the file type's own:
// float for OpenEXR, 10-bit for DPX, 16-bit for TIFF, 8-bit for PNG and JPEG.
enum class Depth { Auto, UInt8, UInt10, UInt12, UInt16, Half, Float };

// "8", "10", "12", "16", "half" or "float"; false for anything else.
bool parseDepth(const std::string& text, Depth& depth);
const char* depthName(Depth depth);

// Width and height from a file's header, checked against the frame limits below;
// throws Error naming the file when it cannot be opened or is refused.
OfxRectI readImageBounds(const std::string& path);

// Reads an image file into image with bounds (0, 0, width, height), the file's top row
// at y = height - 1, as float RGBA: integer files scaled to 0..1, float files as they
// are, grey repeated into red, green and blue, alpha 1 when the file has none, and
// alpha as stored (never premultiplied or divided on the way). An image that already
// has those bounds is filled in place (its layout kept), so a sequence reuses its
// buffers; otherwise it is replaced by a new packed one. A file may declare at most
// mv::kMaxStillSide pixels on a side and mv::kMaxStillPixels in all, the limits of
// reference stills, checked from the header before any pixel memory is taken.
// Throws Error naming the file (and OpenImageIO's reason) on failure.
void readImage(const std::string& path, Image& image);
// The same into a new image.
Image loadImage(const std::string& path);

// Checks that path names a file type mv-run writes (.exr, .dpx, .tif/.tiff, .png,
// .jpg/.jpeg) and that the type holds depth; throws Error naming the path otherwise.
void checkWritable(const std::string& path, Depth depth);

// The compression mv-run writes OpenEXR files with unless told otherwise.
constexpr const char* kDefaultExrCompression = "zip";
// Checks that compression is one OpenEXR knows ("none", "rle", "zips", "zip", "piz",
// "pxr24", "b44", "b44a", "dwaa", "dwab") and that path is an OpenEXR file; throws
// Error saying which otherwise.
void checkCompression(const std::string& path, const std::string& compression);
// Writes the image to path, the type from its extension (see checkWritable), with
// depth's samples (integer depths clamp to 0..1 and round; NaN is written as 0), alpha
// included where the type holds it, OpenEXR files with compression (empty:
// kDefaultExrCompression). The file is written beside path, flushed to the disk and
// renamed over it when complete, so a failure leaves an existing file as it was and
// nothing else behind. Throws Error naming the path on failure.
void writeImage(const std::string& path, const Image& image, Depth depth = Depth::Auto,
                const std::string& compression = {});
// Lets OpenImageIO and OpenEXR decode and encode on every core of the processor.
void useAllCoresForFiles();

}  // namespace mvrun

#endif
