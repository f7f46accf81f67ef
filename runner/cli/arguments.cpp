// mv-run's options: the usage text, reading the flags, and the checks of what they
// ask for together.
#include "runner/cli/arguments.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace mvrun {
namespace cli {

namespace {

// Turns the command line into one Options value in two stages. readFlags walks the arguments once,
// in order, and judges each value by itself; parseArguments then hands the result to checkExport
// or checkImages, which judge the options together. checkImages moves the two positional arguments
// into input and output before calling checkSequence or checkStill, since both read the names from
// there. Bad arguments surface as UsageError, and an Error from the depth, compression and frame
// helpers is rethrown as one with its text kept, except in checkStill, where it means the name is
// no pattern.
bool endsWithNoCase(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  // Sizes are unsigned, so without this test s.size() - n would wrap for a short name and index
  // far outside the string.
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char a = s[s.size() - n + i], b = suffix[i];
    // Only the character from s is lowered, so suffix has to be given in lower case. "Look.CUBE"
    // matches ".cube".
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// A folder NAME.ofx.bundle names the binary Contents/Linux-x86-64/NAME.ofx inside it,
// as OFX hosts find a plug-in; any other path is taken as the binary itself.
std::string bundleBinary(std::string path) {
  struct stat st;
  // A path that does not exist comes back unchanged, just as a plain file does. stat follows
  // symbolic links, so a link to a bundle folder counts as the folder.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string suffix = ".ofx.bundle";
  // Works on the path without its trailing slashes, otherwise base would be empty for
  // "Mv.ofx.bundle/". When there is no slash, npos + 1 wraps to 0 and the whole path is the base.
  const std::string base = path.substr(path.find_last_of('/') + 1);
  // The <= also leaves alone a folder named just ".ofx.bundle", which has no NAME to build the
  // binary's name from.
  if (base.size() <= suffix.size() || base.compare(base.size() - suffix.size(), suffix.size(), suffix) != 0)
    return path;
  // Adding 4 keeps the ".ofx" part of the suffix: "Mv.ofx.bundle" has 13 characters, 13 - 11 + 4 =
  // 6, which gives "Mv.ofx".
  return path + "/Contents/Linux-x86-64/" + base.substr(0, base.size() - suffix.size() + 4);
}

// Reads every flag into the options, and the other arguments into positional, in order.
Options readFlags(int argc, char** argv, std::vector<std::string>& positional) {
  Options o;
  // Takes i by reference and advances it, so the loop does not see the value as an argument of its
  // own. The next argument is taken whatever it looks like, which lets "--time -5" through.
  auto value = [&](int& i, const char* flag) -> std::string {
    if (i + 1 >= argc) throw UsageError{std::string(flag) + " needs a value"};
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Acts as soon as it is reached: a bad flag before it still throws, and arguments after it are
    // not looked at.
    if (a == "--help" || a == "-h") {
      printUsage(stdout);
      std::exit(0);
    } else if (a == "--bundle") {
      o.load.binaryPath = bundleBinary(value(i, "--bundle"));
    } else if (a == "--context") {
      const std::string c = value(i, "--context");
      if (c == "filter")
        o.load.context = kOfxImageEffectContextFilter;
      else if (c == "general")
        o.load.context = kOfxImageEffectContextGeneral;
      else
        throw UsageError{"--context must be filter or general, not \"" + c + "\""};
    } else if (a == "--time") {
      const std::string t = value(i, "--time");
      auto r = std::from_chars(t.data(), t.data() + t.size(), o.time);
      // from_chars stops at the first character that does not fit, so "12x" parses as 12 without
      // an error code; comparing r.ptr with the end is what refuses it. An empty value fails
      // through r.ec.
      if (r.ec != std::errc() || r.ptr != t.data() + t.size())
        throw UsageError{"--time needs a number, not \"" + t + "\""};
      // Tells an explicit "--time 0" from the default 0, which checkSequence needs.
      o.timeSet = true;
    } else if (a == "--threads") {
      const std::string t = value(i, "--threads");
      auto r = std::from_chars(t.data(), t.data() + t.size(), o.threads);
      // The target is unsigned, so from_chars refuses a minus sign. Zero is the field's value when
      // the flag is absent, so it is not accepted as a request.
      if (r.ec != std::errc() || r.ptr != t.data() + t.size() || o.threads == 0)
        throw UsageError{"--threads needs a positive whole number, not \"" + t + "\""};
    } else if (a == "--set") {
      const std::string s = value(i, "--set");
      const size_t eq = s.find('=');
      // The first '=' splits, so "a=b=c" sets a to "b=c". An empty value is allowed, an empty name
      // is not.
      if (eq == std::string::npos || eq == 0) throw UsageError{"--set needs name=value, not \"" + s + "\""};
      // Repeated names are all kept, in the order given.
      o.sets.emplace_back(s.substr(0, eq), s.substr(eq + 1));
    } else if (a == "--reference") {
      o.reference = value(i, "--reference");
    } else if (a == "--save-profile") {
      o.saveProfile = value(i, "--save-profile");
    } else if (a == "--profile") {
      o.profile = value(i, "--profile");
    } else if (a == "--export-lut") {
      o.exportLUT = value(i, "--export-lut");
      // An empty exportLUT means that no export was asked for, so an empty name let through here
      // would send parseArguments down the image path.
      if (o.exportLUT.empty()) throw UsageError{"--export-lut needs a file name"};
    } else if (a == "--lut-size") {
      const std::string n = value(i, "--lut-size");
      if (n != "33" && n != "65") throw UsageError{"--lut-size must be 33 or 65, not \"" + n + "\""};
      // Any value other than 0 also records that the flag was given, which checkImages relies on.
      o.lutSize = n == "65" ? 65 : 33;
    } else if (a == "--look-only") {
      o.lookOnly = true;
    } else if (a == "--opencl") {
      o.openCL = true;
      // Set beside o.openCL because the load options travel separately: checkExport looks at the
      // one, the plug-in's loading gets the other.
      o.load.openCLRenderSupported = true;
    } else if (a == "--depth") {
      const std::string d = value(i, "--depth");
      if (!parseDepth(d, o.depth)) throw UsageError{"--depth must be 8, 10, 12, 16, half or float, not \"" + d + "\""};
    } else if (a == "--compression") {
      // Can only be checked once the output name is known, so that waits for checkImages.
      o.compression = value(i, "--compression");
    } else if (a == "--frames") {
      try {
        o.frames = parseFrameRange(value(i, "--frames"));
      } catch (const Error& e) {
        // A missing value is not caught here: UsageError does not derive from Error and passes
        // through with its own text.
        throw UsageError{e.what()};
      }
      o.sequence = true;
    } else if (a == "--force") {
      o.force = true;
    } else if (a == "--strict") {
      o.strict = true;
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a.size() > 1 && a[0] == '-') {
      // The size test lets a lone "-" through as a positional argument.
      throw UsageError{"unknown option " + a};
    } else {
      positional.push_back(a);
    }
  }
  return o;
}

// An export reads and writes no image.
void checkExport(const Options& o, const std::vector<std::string>& positional) {
  if (!positional.empty()) throw UsageError{"--export-lut takes no images"};
  if (!o.reference.empty()) throw UsageError{"--export-lut and --reference exclude each other"};
  if (o.openCL) throw UsageError{"--export-lut renders no image; --opencl does not apply"};
  if (!o.compression.empty()) throw UsageError{"--export-lut writes no image; --compression does not apply"};
  // The chooser answers with one line, and the effect's chooser adds ".cube" to a
  // name without it; asking for the extension keeps the file where it was named.
  if (o.exportLUT.find('\n') != std::string::npos) throw UsageError{"the LUT's file name holds a line break"};
  if (!endsWithNoCase(o.exportLUT, ".cube")) throw UsageError{"the LUT must be a .cube file: " + o.exportLUT};
}

// Frames A-B of a sequence: names with a frame field, an output apart from the input.
void checkSequence(Options& o) {
  if (o.timeSet) throw UsageError{"--time and --frames exclude each other: each frame renders at its number"};
  try {
    // The parsed patterns stay in the options for the caller, which is why o is not const here.
    o.inputPattern = FramePattern(o.input);
    o.outputPattern = FramePattern(o.output);
  } catch (const Error& e) {
    throw UsageError{e.what()};
  }
  for (const FramePattern* p : {&o.inputPattern, &o.outputPattern})
    if (!p->hasField())
      throw UsageError{"\"" + p->text() + "\" has no frame field: with --frames, name the frames as in.%04d.exr"};
  // Compares expanded names because different patterns can name one file: at frame 1000,
  // "a.%d.exr" and "a.%04d.exr" both give "a.1000.exr".
  if (o.inputPattern.path(o.frames.first) == o.outputPattern.path(o.frames.first))
    throw UsageError{"the output names the input's files: " + o.output};
}

// One still: a name that is not a sequence's, an output apart from the input.
void checkStill(const Options& o) {
  if (o.strict) throw UsageError{"--strict needs --frames"};
  // A name with a frame field that names no file is a sequence given without --frames.
  struct stat st;
  try {
    // The stat call keeps a real file whose name happens to contain a frame field usable as a
    // still. The UsageError thrown here is not an Error, so the handler below does not swallow it.
    if (FramePattern(o.input).hasField() && ::stat(o.input.c_str(), &st) != 0)
      throw UsageError{"\"" + o.input + "\" names a sequence: give its frames with --frames FIRST-LAST"};
  } catch (const Error&) {
    // not a pattern: the name is taken as it is
  }
  if (o.input == o.output) throw UsageError{"the output names the input: " + o.output};
}

// A render of images: an input and an output, options that fit together, an output
// that can be written as asked.
void checkImages(Options& o, const std::vector<std::string>& positional) {
  // Both fields still hold their defaults, 0 and false, unless their flags were given.
  if (o.lutSize != 0 || o.lookOnly) throw UsageError{"--lut-size and --look-only need --export-lut"};
  // Has to come before the two elements are read below.
  if (positional.size() != 2) throw UsageError{"expected an input image and an output image"};
  o.input = positional[0];
  o.output = positional[1];
  if (!o.saveProfile.empty() && o.reference.empty()) throw UsageError{"--save-profile needs --reference"};
  if (!o.profile.empty() && !o.reference.empty()) throw UsageError{"--profile and --reference exclude each other"};
  try {
    // Auto is resolved from the extension, so a bare .png passes as 8-bit while .png with half is
    // refused, before anything is rendered. An empty compression means the flag was not given and
    // is not checked.
    checkWritable(o.output, o.depth);
    if (!o.compression.empty()) checkCompression(o.output, o.compression);
  } catch (const Error& e) {
    throw UsageError{e.what()};
  }
  if (o.sequence)
    checkSequence(o);
  else
    checkStill(o);
}

}  // namespace

void printUsage(FILE* out) {
  // The text is itself the format string, so a literal percent sign has to be doubled: "%%04d"
  // prints as "%04d".
  std::fprintf(out,
               "usage: mv-run [--bundle PATH] [--context filter|general] [--time T] [--threads N]\n"
               "              [--set name=value]... [--reference STILL [--save-profile FILE]]\n"
               "              [--profile FILE] [--depth D] [--force] [--opencl] input output\n"
               "       mv-run [the same, without --time] [--strict] [--quiet]\n"
               "              in.%%04d.exr out.%%04d.exr --frames FIRST-LAST\n"
               "       mv-run [--bundle PATH] [--time T] [--set name=value]... [--profile FILE]\n"
               "              --export-lut OUT.cube [--lut-size 33|65] [--look-only]\n"
               "\n"
               "  images: OpenEXR, DPX, TIFF, PNG or JPEG (and, to read, what OpenImageIO reads)\n"
               "  --bundle PATH     the plug-in bundle folder (NAME.ofx.bundle) or the binary in it\n"
               "                    (default: the built bundle)\n"
               "  --context C       filter (default) or general\n"
               "  --time T          the frame time to render a still at (default 0)\n"
               "  --threads N       the CPU count the host reports (default: this machine's)\n"
               "  --set name=value  set a control before rendering, as a user edit; the value is\n"
               "                    read by the control's type: a number, an integer, 0/1/true/false,\n"
               "                    a choice's option label or index, text, or \"r,g,b\"\n"
               "  --reference STILL match the input to this still (JPEG, PNG, TGA, BMP or PSD)\n"
               "                    with Match Reference before rendering; the method is the\n"
               "                    matchMethod control (--set matchMethod=1 for Classic)\n"
               "  --save-profile F  write the fitted match profile text to F\n"
               "  --profile F       render with the match profile saved in F\n"
               "  --opencl          render through OpenCL on the first OpenCL platform\n"
               "  --depth D         the output's samples: 8, 10, 12, 16, half or float (default:\n"
               "                    float for .exr, 10 for .dpx, 16 for .tif, 8 for .png and .jpg)\n"
               "  --compression C   an EXR output's compression: none, rle, zips, zip, piz, pxr24,\n"
               "                    b44, b44a, dwaa or dwab (default: zip)\n"
               "  --force           replace existing output files (never done without it)\n"
               "  --frames A-B      render frames A to B, each at its own frame time; the input\n"
               "                    and output names hold the frame number as %%04d (or %%d)\n"
               "  --strict          stop at the first missing or failed frame\n"
               "  --quiet           no progress bar and no summary line\n"
               "  --export-lut F    write the look as a .cube LUT to F (Export LUT), no images\n"
               "  --lut-size N      the LUT's points per axis, 33 or 65 (default: exportSize)\n"
               "  --look-only       display code values in and out (default: exportType)\n");
}

// The options are completed by the checks as well as by the flags: an image render comes back with
// input and output filled in, an export with both empty.
Options parseArguments(int argc, char** argv) {
  std::vector<std::string> positional;
  Options o = readFlags(argc, argv, positional);
  if (!o.exportLUT.empty())
    checkExport(o, positional);
  else
    checkImages(o, positional);
  return o;
}

}  // namespace cli
}  // namespace mvrun
