// Reader for .cube LUT files: camera makers' view LUTs (3D or 1D) and imported
// creative LUTs (3D only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mv {

// A LUT read from a .cube file. `data` holds RGB triples in file order: a
// size x size x size lattice with the red index fastest, or a 1D table of
// `size` entries. A size of 0 means there is no usable LUT.
struct ViewLUT {
  bool threeD = true;
  int32_t size = 0;
  std::vector<float> data;
  std::string name;  // the file name for view LUTs; empty for imported LUTs
};

// Reads the .cube file at `path` into `lut`, which must be empty (the reader
// appends to its data). forView: a manufacturer view LUT (1D tables allowed,
// 3D lattices must be 33-point); otherwise an imported creative LUT (3D only,
// 2 to 65 points). On failure returns false with one message in `error`; lut
// may then hold a partial result, which the caller must discard. `error` is
// left unchanged on success. Numbers are read in the classic "C" locale. A file
// whose size or modification time changes while it is read, or that ends before
// or after its size, fails with kChangedWhileRead and the path: it was being
// written, and may be read whole on another try. lineEnd, when given, receives
// whether the text read ends in a line end (an empty one counts).
inline constexpr const char* kChangedWhileRead = "changed while it was read: ";
bool parseCube(const std::string& path, ViewLUT& lut, std::string& error, bool forView, bool* lineEnd = nullptr);

// The same reader for .cube text already in memory; `path` only names the file
// in messages.
bool parseCubeText(std::string_view text, const std::string& path, ViewLUT& lut, std::string& error, bool forView);

namespace detail {
// parseCubeText with the text handed to the reader in pieces of at most
// `piece` bytes (0 or more than the text: one piece), as reading a file in
// blocks does. The result never depends on where the pieces end.
bool parseCubePieces(std::string_view text, std::size_t piece, const std::string& path, ViewLUT& lut,
                     std::string& error, bool forView);

// Longest stretch of a line, before any "#", that the reader holds while the
// line is incomplete. A longer line is decided by its first four words (the
// most any line needs): if they do not all end within this many characters the
// line counts as malformed, unless its first word is TITLE.
constexpr std::size_t kCubeLineLimit = 16384;
}  // namespace detail

}  // namespace mv
