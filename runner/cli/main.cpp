// mv-run: renders a still or a sequence of frames through the plug-in bundle, as a
// host would.
//
//   mv-run [--bundle PATH] [--context filter|general] [--time T] [--threads N]
//          [--set name=value]... [--reference STILL [--save-profile FILE]]
//          [--profile FILE] [--depth D] [--force] [--opencl] input output
//   mv-run [options as above, without --time] [--strict] [--quiet]
//          in.%04d.exr out.%04d.exr --frames FIRST-LAST
//   mv-run [--bundle PATH] [--time T] [--set name=value]... [--profile FILE]
//          --export-lut OUT.cube [--lut-size 33|65] [--look-only]
//
// Images are read and written through OpenImageIO (image_io.h): OpenEXR, DPX, TIFF,
// PNG and JPEG, float values kept as they are, the output's depth from its type or
// --depth. The output has the input's size (render window = full frame, render scale
// 1). An existing output is replaced only with --force, and then in one step (written
// beside it and renamed over it). Each --set is applied as a user edit, in order, so
// the effect reacts as it does to a change in the host's panel. Every message the
// effect posts is printed as "type: text". With --reference, Match Reference is
// pressed on the input (a sequence's first frame) before the render and the match
// status is printed as "match: text"; a failed match ends the program with a
// non-zero status. Any failure ends the program with a non-zero status and a message.
//
// With --frames the input and output names hold a frame field (%04d) and each frame
// renders at its own number as the frame time, through one instance, reading the
// next frame and writing the last one while this one renders (sequence.h). A missing
// input frame is reported by number and skipped (--strict stops there instead, with a
// failing status); a frame that cannot be read, rendered or written is reported and
// the run goes on (or stops, with --strict), ending with a failing status. A progress
// bar runs on standard error when it is a terminal, and a summary line ends the run
// (--quiet leaves out both). With --opencl the host renders in its OpenCL mode, on
// the first OpenCL platform, handing the effect a command queue and cl_mem image
// buffers.
//
// With --export-lut no image is read or written: the controls are set as above, then
// the effect's own Export LUT button is pressed, so the file holds exactly the look
// those controls render. The effect asks for the file name through its save chooser,
// which on Linux runs the program named by MV_FILE_CHOOSER; mv-run names itself there
// and, started that way (its first argument is the chooser's --file-selection),
// answers with the path from MV_RUN_CHOSEN_FILE. The effect's messages are printed;
// an error message ends the program with a non-zero status.
#include "runner/cli/arguments.h"
#include "runner/cli/export_lut.h"
#include "runner/cli/image_io.h"
#include "runner/cli/run.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  using namespace mvrun::cli;
  if (answerAsChooser(argc, argv)) return 0;
  mvrun::useAllCoresForFiles();
  Options o;
  try {
    o = parseArguments(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "mv-run: %s\n\n", e.what.c_str());
    printUsage(stderr);
    return kExitUsage;
  }
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "mv-run: error: %s\n", e.what());
    return kExitFailure;
  } catch (...) {
    std::fprintf(stderr, "mv-run: error: unexpected failure\n");
    return kExitFailure;
  }
}
