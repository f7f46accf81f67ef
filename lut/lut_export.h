// LUT export: the current look evaluated on a regular 3D lattice and written as a
// .cube file that other colour tools apply as we render it.
#ifndef MV_LUT_EXPORT_H
#define MV_LUT_EXPORT_H

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_replace.h"
#include "pipeline/batch_render.h"
#include "pipeline/builder.h"
#include "core/settings.h"

namespace mv {

// What the exported LUT takes in: the clip's camera encoding (full pipeline) or
// display code values in the output encoding (look only). Follows exportType.
enum class LUTExport : int { FullPipeline = 0, LookOnly = 1 };

// The file name the save dialog proposes: "Morvane_Look" or "Morvane_" + the input's
// title, every character other than an ASCII letter, digit, "-" or "_" replaced by
// "_", then "_to_Rec709.cube" or "_to_sRGB.cube".
std::string exportFileName(const Settings& settings, LUTExport kind);

// Evaluates the look on a lattice of size points per axis (65 for 65, 33 for any
// other value) and writes it as a .cube file at path. Grain, halation, bloom, film
// gates and the reference view are off for the export, since a LUT cannot hold
// them; settings itself is not changed. True on success; false with a message in
// error otherwise ("the look produced invalid values; nothing was written",
// "cannot write <path>" or "write failed: <path>"). Whatever fails, an existing file
// at path is either replaced whole or left as it was (see writeFileReplacing).
// cubes are sampled cubes to start from, such as a copy of an instance's: the export
// samples afresh, in its own copy, only those whose key does not match.
// render is the CPU path that evaluates the lattice (see mv::cpuPaths; every path
// gives the scalar kernel's values, so the file is the same whichever runs): the
// lattice then renders on every core while the calling thread writes the file. Null
// evaluates it with the scalar kernel in place, before the file is opened. An
// exception (std::bad_alloc) leaves no file behind and reaches the caller.
bool exportCube(const Settings& settings, LUTExport kind, const std::string& path, std::string& error, int size = 33,
                CubeCache cubes = CubeCache(), RowRenderer render = nullptr);

// ---- the steps of exportCube, for tests and benchmarks -------------------------------

// 65 for 65, else 33.
inline int exportLatticeSize(int size) { return size == 65 ? 65 : 33; }

// The eight header lines, each ending with a line feed.
std::string cubeHeader(const Settings& settings, LUTExport kind, int size);

// The pipeline's output at every lattice point in file order (blue outermost, red
// fastest), three floats per point; values is replaced. The input of point
// (r, g, b) is (r / (n - 1), g / (n - 1), b / (n - 1)) in single precision.
void evaluateLattice(const Settings& settings, LUTExport kind, int size, std::vector<float>& values,
                     CubeCache cubes = CubeCache(), RowRenderer render = nullptr);

// Writes header followed by one "R G B" line per point of values, replacing the file
// at path. A value that is not finite writes nothing: false with "the look produced
// invalid values; nothing was written".
bool writeCube(const std::string& header, const std::vector<float>& values, const std::string& path,
               std::string& error);

// Appends one line per three values: each value in fixed notation with 7 decimals,
// separated by single spaces, ending with a line feed.
void appendCubeLines(const float* values, std::size_t count, std::string& text);

// Writes v as printf("%.7f") does in the "C" locale, whatever the process locale, to
// out (room for 64 characters) and returns the end. v must be finite.
char* formatFixed7(float v, char* out);

}  // namespace mv

#endif
