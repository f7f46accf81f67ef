// The host-action script player: see host_script.h.
#include "host_script.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runner.h"
#include "support/png.h"

namespace mvhost {
namespace {

// A slot byte is taken modulo this, so each slot byte names one of the four slots and no script
// can hold more than four instances in its slots at once.
constexpr int kSlots = 4;
// Bounds the time one input can take: input left over after 256 actions is ignored. The seed
// scripts are split up with this limit in mind.
constexpr int kMaxActions = 256;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// ---- reading a script ------------------------------------------------------------------
class Reader {
 public:
  Reader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  bool done() const { return n_ == 0; }
  // Reading past the end gives 0 instead of failing, so an action cut short by the end of the
  // input is still played, with zeros for its remaining choices. The readers below that are built
  // on byte() inherit this.
  int byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  int u16() { return byte() | (byte() << 8); }
  std::uint32_t u32() { return std::uint32_t(u16()) | (std::uint32_t(u16()) << 16); }
  // How many bytes this takes depends on n: none when there is nothing to choose (n of 0 or 1),
  // one up to 256, two above that. Code that writes scripts has to follow the same rule or the
  // bytes after it shift; Seed::profile() does so for a single profile.
  int below(int n) { return n <= 1 ? 0 : (n <= 256 ? byte() % n : u16() % n); }
  signed char s8() { return static_cast<signed char>(byte()); }
  // A length (two bytes, at most max) and that many bytes.
  std::string text(std::size_t max) {
    // The stated length is cut first to max and then to what is left of the input, so p_ cannot
    // run past the end. A length of 500 with max 300 and 20 bytes left gives 20 bytes.
    std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(u16()), max);
    len = std::min(len, n_);
    std::string s(reinterpret_cast<const char*>(p_), len);
    p_ += len;
    n_ -= len;
    return s;
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

// The source pixels' random numbers.
struct SplitMix {
  std::uint64_t s;
  std::uint64_t next() {
    // The sequence follows from the starting value of s alone, so a replayed script fills its
    // source images with the same pixels.
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Keeps the top 24 of the 64 bits, which a float holds exactly, and divides by 2^24. The largest
  // result is 16777215/16777216, so the value lies in [0, 1) and 1 is not reached by rounding.
  float unit() { return float(next() >> 40) / float(1 << 24); }
};

std::unique_ptr<mvrun::Instance> newInstance();
void endInstance(std::unique_ptr<mvrun::Instance>& fx);

// Ends the process with abort() so that the fuzzer records the input as a crash. It must stay
// noreturn: Seed::controlIndex() and buttonIndex() end in a call to it and return no value after
// it.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "host-script: INVARIANT BROKEN: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// The message is an ordinary argument, so it is built even when the check holds. In the per-pixel
// loops of render() that string work is done for each check.
void require(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat() looks at the name itself and does not follow a link, so a link whose target is missing
  // still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

// Compares the last five characters without regard to case: "LOOK.CUBE" passes, "look.cube.txt"
// and "look" do not. The cast to unsigned char is needed because std::tolower() is undefined for
// negative values, and script names hold bytes above 127.
bool endsWithCube(const std::string& s) {
  if (s.size() < 5) return false;
  std::string tail = s.substr(s.size() - 5);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".cube";
}

// A file that cannot be opened gives an empty string, not an error, so callers that need content
// must check for it, as press() does by looking for LUT_3D_SIZE.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement. The file
  // is complete on return, which press() needs before the chooser script reads the answer. A
  // failed write is not reported.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Makes script text fit for one log line: bytes outside printable ASCII become escapes, so a line
// break shows as \x0a, and text past 120 bytes is replaced by its full length.
std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s.substr(0, 120)) {
    if (c >= 32 && c < 127) {
      out += static_cast<char>(c);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  if (s.size() > 120) out += "...(" + std::to_string(s.size()) + " bytes)";
  return out;
}

// ---- the world every script shares -------------------------------------------------------
struct Control {
  // The name is how the runner addresses the control; the type decides which generator draws its
  // values and which setter takes them.
  std::string name, type;
  int dim = 1;
  // One entry per component, so a colour uses three and a number or integer one. Types without a
  // numeric range leave these at zero, and dim at 1.
  double min[3] = {0, 0, 0}, max[3] = {0, 0, 0};
  int options = 0;  // choices
};

// A file the choosers may answer with, and what the effect must make of it.
enum class Use { Good, Bad };
// Pairs a path with the verdict the effect must reach on it. expectation() looks paths up here by
// exact spelling before it asks the file system.
struct Fixture {
  std::string path;
  Use use;
};

// Built once by setUp() and not deleted, because the exit handler and the statistics still read it
// at the end. After set-up the lists stay unchanged, so scripts may hold references into them
// without a lock.
struct World {
  mvrun::Plugin* plugin = nullptr;  // never unloaded: libFuzzer keeps the bundle's counters
  std::string dir;                  // fixtures, removed at exit
  std::vector<Control> controls;    // every control holding a value
  std::vector<std::string> buttons;
  std::vector<Fixture> luts, stills;
  std::vector<std::string> exportTargets;  // answers to the save chooser
  std::vector<std::string> profiles;       // match profiles fitted at set-up
  std::mutex pressMutex;                   // presses take turns: one answer file
  // Instances are made and destroyed one at a time, as a host does on its main
  // thread (the runner's list of instances is not guarded).
  std::mutex lifeMutex;
  bool verbose = false;
  // Atomic, because scripts count here without taking either mutex.
  std::atomic<unsigned long long> scripts{0}, actions{0}, renders{0}, sameFrames{0}, presses{0};
};
// Null until setUp() has run. statsLine() and removeFixtures() allow for that; the rest of the
// code dereferences it directly.
World* gWorld = nullptr;

std::string fixture(const std::string& name) { return gWorld->dir + "/" + name; }

std::unique_ptr<mvrun::Instance> newInstance() {
  std::lock_guard<std::mutex> one(gWorld->lifeMutex);
  return gWorld->plugin->createInstance();
}

// An empty pointer is allowed and the pointer is empty afterwards, so destroying a slot twice does
// no harm. destroy() must come before reset(), which gives up the runner's object.
void endInstance(std::unique_ptr<mvrun::Instance>& fx) {
  if (!fx) return;
  std::lock_guard<std::mutex> one(gWorld->lifeMutex);
  fx->destroy();
  fx.reset();
}

void removeFixtures() {
  if (!gWorld || gWorld->dir.empty()) return;
  std::error_code ec;
  // The "ro" folder was made read-only, and files in it cannot be unlinked until its owner may
  // write there again. Errors go to ec because this runs as an exit handler, where an escaping
  // exception would terminate the program.
  std::filesystem::permissions(fixture("ro"), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ec);
  std::filesystem::remove_all(gWorld->dir, ec);
}

// Empties the export folder between scripts (presses are held off meanwhile).
void clearExports() {
  // With an error code the iterator of an unreadable or missing folder is simply the end iterator,
  // so the loop does nothing instead of throwing.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fixture("out"), ec))
    std::filesystem::remove_all(e.path(), ec);
}

std::string cubeText(int n, float tint) {
  std::ostringstream s;
  s << "TITLE \"fixture\"\nLUT_3D_SIZE " << n << "\n";
  // Red varies fastest and blue slowest, the order of rows in a .cube file. tint scales red alone:
  // with n = 5 and tint 0.8 the last red step is 4/4 * 0.8 = 0.8 while green and blue still reach
  // 1. n must be at least 2, since n - 1 is the divisor.
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r)
        s << float(r) / float(n - 1) * tint << ' ' << float(g) / float(n - 1) << ' ' << float(b) / float(n - 1) << '\n';
  return s.str();
}

void writeFixtures() {
  World& w = *gWorld;
  // Writes a fixture and returns its full path, so that the file and its entry in a list are made
  // in one expression.
  auto file = [&](const std::string& name, const std::string& bytes) {
    writeFile(fixture(name), bytes);
    return fixture(name);
  };
  // LUTs for Import LUT and the lutFile control.
  w.luts.push_back({file("good2.cube", cubeText(2, 1.0f)), Use::Good});
  w.luts.push_back({file("tint5.cube", "# comment\n" + cubeText(5, 0.8f)), Use::Good});
  // The name holds bytes that cannot occur in UTF-8, but the contents are a proper LUT, so the
  // effect must accept the path as plain bytes.
  w.luts.push_back({file("\xff\xfe latin\xe9.cube", cubeText(3, 0.9f)), Use::Good});
  w.luts.push_back({file("UPPER.CUBE", cubeText(2, 0.5f)), Use::Good});
  w.luts.push_back({file("empty.cube", ""), Use::Bad});
  // A well-formed table of the wrong kind: a one-dimensional LUT is not usable for an import, and
  // the .cube fuzz target holds the reader to the same rule by allowing 1D results for view reads
  // alone.
  w.luts.push_back({file("oned.cube", "LUT_1D_SIZE 2\n0 0 0\n1 1 1\n"), Use::Bad});
  const std::string five = cubeText(5, 1.0f);
  // Half of the text keeps the header, which promises 5 * 5 * 5 = 125 rows, but not enough rows to
  // meet it.
  w.luts.push_back({file("truncated.cube", five.substr(0, five.size() / 2)), Use::Bad});
  w.luts.push_back(
      {file("nan.cube", "LUT_3D_SIZE 2\n0 0 0\nnan 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n"), Use::Bad});
  // Just past the largest accepted size of 65; the next one lies just below the smallest, 2. Both
  // must be refused by their header.
  w.luts.push_back({file("size66.cube", "LUT_3D_SIZE 66\n0 0 0\n"), Use::Bad});
  w.luts.push_back({file("size1.cube", "LUT_3D_SIZE 1\n0 0 0\n"), Use::Bad});
  std::string binary;
  // 131 is odd, so i * 131 runs through all 256 byte values before repeating, and the 4096 bytes
  // hold each value 16 times, NULs and line breaks included.
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 131) & 0xff);
  w.luts.push_back({file("binary.cube", binary), Use::Bad});
  // A valid header followed by a single comment line of 3 MiB and no rows, to exercise a reader on
  // a very long line.
  w.luts.push_back({file("huge.cube", "LUT_3D_SIZE 65\n" + std::string(3 << 20, '#') + "\n"), Use::Bad});
  // A folder whose name ends like a LUT file: the path exists and can pass a test on its name, but
  // there is no file to read.
  mkdir(fixture("folder.cube").c_str(), 0755);
  w.luts.push_back({fixture("folder.cube"), Use::Bad});
  w.luts.push_back({fixture("missing.cube"), Use::Bad});

  // Reference stills.
  std::vector<unsigned char> px(40 * 24 * 4);
  // A gradient that differs in each channel. The factors keep the values within a byte: red
  // reaches 39 * 6 = 234, green 23 * 10 = 230, and blue falls from 200 to 200 - 117 = 83.
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 40; ++x) {
      unsigned char* p = &px[(y * 40 + x) * 4];
      p[0] = static_cast<unsigned char>(x * 6);
      p[1] = static_cast<unsigned char>(y * 10);
      p[2] = static_cast<unsigned char>(200 - x * 3);
      p[3] = 255;
    }
  writeTestPNG(fixture("good.png"), 40, 24, px);
  w.stills.push_back({fixture("good.png"), Use::Good});
  writeSolidPNG(fixture("grey.png"), 3, 2, 90, 90, 90);
  w.stills.push_back({fixture("grey.png"), Use::Good});
  writeSolidPNG(fixture("dot.png"), 1, 1, 250, 10, 10);
  w.stills.push_back({fixture("dot.png"), Use::Good});
  // The damaged stills below are made from the bytes of the good one, so they differ from it in
  // one respect and get past a test of the PNG signature.
  const std::string png = readFile(fixture("good.png"));
  w.stills.push_back({file("truncated.png", png.substr(0, png.size() / 2)), Use::Bad});
  w.stills.push_back({file("empty.png", ""), Use::Bad});
  std::string wide = png;  // IHDR declares 40000 x 40000 pixels
  const unsigned char dims[8] = {0, 0, 0x9c, 0x40, 0, 0, 0x9c, 0x40};
  // Width and height start at byte 16 of a PNG, after the 8-byte signature and the length and type
  // of the first chunk. 0x9c40 is 40000, above kMaxStillSide (32768), so the size cap applies. The
  // test on the length keeps the copy inside the string.
  if (wide.size() > 24) std::memcpy(&wide[16], dims, 8);
  w.stills.push_back({file("huge_dims.png", wide), Use::Bad});
  // Begins with JPEG marker bytes, so a decoder that goes by the first bytes takes it for a JPEG
  // and then meets noise.
  w.stills.push_back({file("garbage.jpg", "\xff\xd8\xff\xe0" + binary), Use::Bad});
  w.stills.push_back({file("text.png", "not a picture\n"), Use::Bad});
  mkdir(fixture("folder.png").c_str(), 0755);
  w.stills.push_back({fixture("folder.png"), Use::Bad});
  w.stills.push_back({fixture("missing.png"), Use::Bad});

  // Export answers: a writable folder, a missing one, a read-only one and file, a
  // folder's name, names without .cube.
  mkdir(fixture("out").c_str(), 0755);
  mkdir(fixture("ro").c_str(), 0755);
  // The file has to be written before it and its folder lose their write permission, so the two
  // chmod calls come last. press() does not insist on an error for these targets; it demands that
  // a reported success left a real LUT behind.
  writeFile(fixture("ro/locked.cube"), "old\n");
  chmod(fixture("ro/locked.cube").c_str(), 0444);
  chmod(fixture("ro").c_str(), 0555);
  // The last name is 305 bytes long, more than the 255 that common file systems allow for one
  // name, so creating it fails although its folder exists.
  w.exportTargets = {fixture("out/look.cube"),      fixture("out/look"),
                     fixture("out/LOOK.CUBE"),      fixture("out/look.cube.txt"),
                     fixture("no_such_dir/x.cube"), fixture("ro/new.cube"),
                     fixture("ro/locked.cube"),     fixture("folder.cube"),
                     fixture("out/\xff\xfe.cube"),  fixture("out/") + std::string(300, 'n') + ".cube"};

  // The chooser: answers with the answer file's first line, or cancels without one.
  const std::string chooser = fixture("chooser.sh");
  writeFile(chooser, "#!/bin/sh\n[ -f '" + fixture("answer") + "' ] || exit 1\ncat '" + fixture("answer") + "'\n");
  chmod(chooser.c_str(), 0755);
  // The chooser's path is fixed for the whole run. A press changes the answer by rewriting or
  // removing the answer file that the script reads, so the environment is not touched again.
  setenv("MV_FILE_CHOOSER", chooser.c_str(), 1);
}

// Fills the lists that scripts index into. A script names a control or button by its position, so
// adding or moving one in the plug-in changes what saved inputs do; seeds are written by name and
// must be generated again.
void describeControls() {
  World& w = *gWorld;
  for (const mvrun::ParamInfo& p : w.plugin->params()) {
    if (p.type == kOfxParamTypePushButton) {
      w.buttons.push_back(p.name);
      continue;
    }
    // Groups and pages only arrange the panel and hold no value to set.
    if (p.type == kOfxParamTypeGroup || p.type == kOfxParamTypePage) continue;
    Control c;
    c.name = p.name;
    c.type = p.type;
    if (p.type == kOfxParamTypeDouble || p.type == kOfxParamTypeRGB || p.type == kOfxParamTypeInteger) {
      c.dim = p.type == kOfxParamTypeRGB ? 3 : 1;
      for (int i = 0; i < c.dim; ++i) {
        // Integer ranges are stored under int properties and the others under double ones, so the
        // type decides which getter is used. Both end up as doubles here and are cast back where
        // an integer is drawn.
        c.min[i] = p.type == kOfxParamTypeInteger ? p.props->getInt(kOfxParamPropMin, i)
                                                  : p.props->getDouble(kOfxParamPropMin, i);
        c.max[i] = p.type == kOfxParamTypeInteger ? p.props->getInt(kOfxParamPropMax, i)
                                                  : p.props->getDouble(kOfxParamPropMax, i);
      }
    }
    if (p.type == kOfxParamTypeChoice) c.options = p.props->dimension(kOfxParamPropChoiceOption);
    w.controls.push_back(c);
  }
}

// Gives null for an unknown name. The pointer leads into the vector of controls, which does not
// grow after set-up.
const Control* control(const std::string& name) {
  for (const Control& c : gWorld->controls)
    if (c.name == name) return &c;
  return nullptr;
}

// ---- value generators ------------------------------------------------------------------------
double specialNumber(Reader& r) {
  // The order matters: Seed::special() names entries by position, 0 being NaN, 1 plus infinity and
  // 3 the value 1e308. The position is also taken modulo the table's size, so adding an entry
  // changes what some saved scripts draw.
  static const double table[] = {
      kNaN, kInf, -kInf, 1e308,        -1e308,        3.5e38, -3.5e38, 1e-310,     65504.0,
      1e6,  -1e6, -0.0,  2147483648.0, -2147483649.0, 1e-30,  -1e-30,  16777217.0, std::numeric_limits<double>::max(),
      -1.0, 1e9};
  return table[r.below(int(sizeof table / sizeof table[0]))];
}

// Mostly values inside [lo, hi]; also its ends, just outside, NaN, infinities and
// huge, tiny and negative numbers.
double number(Reader& r, double lo, double hi) {
  const int k = r.byte() % 16;
  // Half of the selector values land here. The 16-bit draw covers the range with both ends
  // included: 0 gives lo and 65535 gives hi.
  if (k < 8) return lo + (hi - lo) * r.u16() / 65535.0;
  if (k == 8) return lo;
  if (k == 9) return hi;
  // The + 1 keeps the step above zero when lo equals hi. For a range of 0 to 1, a draw of 3000
  // gives 1 + 2 * 3000 / 6553.5, about 1.92, and the largest draw gives 21.
  if (k == 10) return hi + (hi - lo + 1) * r.u16() / 6553.5;
  if (k == 11) return lo - (hi - lo + 1) * r.u16() / 6553.5;
  return specialNumber(r);
}

int integer(Reader& r, int lo, int hi) {
  switch (r.byte() % 8) {
    case 4:
      return INT_MAX;
    case 5:
      return INT_MIN;
    case 6:
      // Steps outside by at least one, so the result cannot be the end of the range itself. A draw
      // of 9 in the case above the range gives hi + 10.
      return lo - 1 - r.u16();
    case 7:
      return hi + 1 + r.u16();
    default:
      return lo + int(r.u32() % std::uint32_t(hi - lo + 1));
  }
}

int choiceIndex(Reader& r, int options) {
  switch (r.byte() % 8) {
    case 5:
      // Runs from -1 down to -256, while the next case starts at options, the first index past the
      // end of the menu.
      return -1 - r.byte();
    case 6:
      return options + r.byte();
    case 7:
      return r.byte() & 1 ? INT_MIN : INT_MAX;
    default:
      return r.below(options);
  }
}

// Match profiles as saved projects hold them: fitted ones, older ones (without the
// keyed blocks later versions add), damaged ones and made-up ones. trusted: a
// profile a real match wrote (or an older save of one), which must render finite.
std::string profileText(Reader& r, bool& trusted) {
  const std::vector<std::string>& good = gWorld->profiles;
  // Before the first profile has been fitted the base is the bare tag. With exactly one profile
  // below() reads no byte, which Seed::profile() allows for.
  const std::string base = good.empty() ? std::string("mvpm1") : good[r.below(int(good.size()))];
  trusted = false;
  switch (r.byte() % 10) {
    case 0:
      trusted = true;
      return base;
    case 1:
      // The + 1 lets the cut fall after the last character too, so the whole profile is among the
      // possible results.
      return base.substr(0, r.u16() % (base.size() + 1));
    case 2: {
      std::string s = base;
      if (!s.empty()) s[r.u16() % s.size()] = static_cast<char>(r.byte());
      return s;
    }
    case 3: {
      static const char* const tokens[] = {"nan",  "inf", "-inf", "1e38",        "-1e38", "3.4e39",
                                           "0x10", "1,5", "",     "99999999999", "-0",    "1e-45"};
      std::vector<std::string> words;
      std::istringstream in(base);
      // Splitting on white space and joining with single spaces lets one number be swapped without
      // knowing the layout of the profile. The empty token in effect takes a number out, so the
      // ones after it move up by one place.
      for (std::string w; in >> w;) words.push_back(w);
      if (!words.empty()) words[r.u16() % words.size()] = tokens[r.below(12)];
      std::string s;
      for (const std::string& w : words) s += (s.empty() ? "" : " ") + w;
      return s;
    }
    case 4:
    case 5: {
      std::ostringstream s;
      s << (r.byte() & 1 ? "mvpm1" : "mvpm2");
      for (int i = 0; i < 27; ++i) s << ' ' << number(r, -2, 2);
      if (r.byte() & 1) s << ' ' << integer(r, 0, 100);
      return s.str();
    }
    case 6: {
      // Imitates an older save by dropping everything from the first keyed block on. It stays
      // trusted because such a project must still render finite; a base without the block is
      // returned as it is.
      trusted = true;
      const std::size_t keyed = base.find(" refL");
      return keyed == std::string::npos ? base : base.substr(0, keyed);
    }
    case 7:
      return base + (r.byte() & 1 ? " refL 1 2" : " junk 1 2 3");
    case 8:
      return r.text(400);
    default:
      // No profile at all is a legitimate state, so the look has to render finite with it.
      trusted = true;
      return "";
  }
}

// A path or text for a file-path control or a chooser answer.
std::string pathText(Reader& r, const std::vector<Fixture>& files) {
  switch (r.byte() % 12) {
    case 0:
      return "";
    case 1:
    case 2:
    case 3:
      return files[r.below(int(files.size()))].path;
    case 4:
      return gWorld->luts[r.below(int(gWorld->luts.size()))].path;
    case 5:
      return gWorld->stills[r.below(int(gWorld->stills.size()))].path;
    case 6:
      return r.text(300);
    case 7:
      // A single name of 1000 to 4999 letters, longer than common file systems accept, so opening
      // it fails because of its length.
      return fixture(std::string(1000 + r.u16() % 4000, 'a') + ".cube");
    case 8:
      return gWorld->dir + "/";
    case 9:
      // Leads to the same file as the good still but is spelled differently, so expectation() does
      // not find it in a list, sees that it exists and answers "not known".
      return fixture("out/../good.png");
    case 10:
      return "relative.cube";
    default:
      // The prefix is not stripped anywhere here. Taken as a path it leads nowhere, so
      // expectation() gives 0 and the effect has to report it.
      return "file://" + files[r.below(int(files.size()))].path;
  }
}

// ---- one script's instances -------------------------------------------------------------------
struct ClipFormat {
  // The defaults describe a new instance's clips, so a fresh Slot and a fresh instance agree
  // without a call to setClipFormat().
  std::string depth = kOfxBitDepthFloat;
  std::string components = kOfxImageComponentRGBA;
  bool floatRGBA() const { return depth == kOfxBitDepthFloat && components == kOfxImageComponentRGBA; }
};

struct Slot {
  // The formats beside the instance are this program's own record of what it last told the clips.
  // render() labels its images with them and works out from them whether the effect must refuse.
  std::unique_ptr<mvrun::Instance> fx;
  ClipFormat output, source;
};

class Session {
 public:
  // Keeps a reference, so the reader has to outlive the session; play() declares it first.
  explicit Session(Reader& r) : r_(r) {}
  ~Session() {
    // Instances a script leaves alive are ended here, so the next script starts with none.
    for (Slot& s : slots_) destroy(s);
  }

  void run() {
    for (int n = 0; n < kMaxActions && !r_.done(); ++n) {
      // check() runs after each single step, so a broken rule is reported at the action that broke
      // it and not at the end of the script.
      step();
      ++gWorld->actions;
      check();
    }
  }

 private:
  void log(const std::string& what) {
    if (gWorld->verbose) std::fprintf(stderr, "host-script: %s\n", what.c_str());
  }

  mvrun::Plugin& plugin() { return *gWorld->plugin; }

  void destroy(Slot& s) { endInstance(s.fx); }

  void create(Slot& s) {
    destroy(s);
    // Puts the recorded formats back to the defaults along with the instance. Without this,
    // renders of the new instance would carry images labelled with the old one's formats.
    s = Slot();
    s.fx = newInstance();
  }

  // The slot's instance, made first when the slot is empty.
  mvrun::Instance& live(Slot& s) {
    // Lets an action work on an empty slot, so scripts need not begin with a create. Because
    // create() resets the slot, code that changes the slot's formats must call live() first.
    if (!s.fx) create(s);
    return *s.fx;
  }

  void step() {
    const int op = r_.byte() % kOpCount;
    // The slot byte is read even for actions that ignore it, such as the thread count, so an
    // action starts with the same two bytes whatever it is.
    Slot& s = slots_[r_.byte() % kSlots];
    switch (op) {
      case kCreate:
        log("create");
        create(s);
        break;
      case kDestroy:
        log("destroy");
        destroy(s);
        break;
      case kClone: {
        Slot& from = slots_[r_.byte() % kSlots];
        log("clone");
        mvrun::Instance& source = live(from);
        auto fx = newInstance();
        copyValues(source, *fx);
        const ClipFormat out = from.output, src = from.source;
        // The copy's clips take the formats the slot records for them.
        fx->setClipFormat("Output", out.depth, out.components);
        fx->setClipFormat("Source", src.depth, src.components);
        // The old instance goes only now because both slots may be the same one, as when the seeds
        // clone slot 2 onto itself: its values had to be read before it was destroyed.
        destroy(s);
        s.fx = std::move(fx);
        s.output = out;
        s.source = src;
        break;
      }
      case kSet:
      case kUserSet:
        setControl(live(s), op == kUserSet);
        break;
      case kSetKey:
        setKey(live(s));
        break;
      case kDeleteKeys: {
        const Control& c = animatedControl();
        log("delete keys " + c.name);
        live(s).deleteKeys(c.name);
        break;
      }
      case kStored:
        stored(live(s));
        break;
      case kRender:
        render(s);
        break;
      case kPress:
        press(s);
        break;
      case kBeginSequence:
      case kEndSequence:
        sequence(live(s), op == kBeginSequence);
        break;
      case kSyncPrivateData:
        log("sync private data");
        live(s).callAction(kOfxActionSyncPrivateData);
        break;
      case kPurgeCaches:
        log("purge caches");
        live(s).callAction(kOfxActionPurgeCaches);
        break;
      case kThreads: {
        const unsigned n = 1 + r_.byte() % 8;
        log("threads " + std::to_string(n));
        // A static call, so the number, 1 to 8, is not tied to the slot the script named. play()
        // calls clearThreadRequests() once the script has ended.
        mvrun::Plugin::setNumCPUs(n);
        break;
      }
      case kChanged:
        changed(live(s));
        break;
      case kClipFormat:
        clipFormat(s);
        break;
      default:
        break;
    }
  }

  // After every action: nothing escaped the plug-in, no image is held.
  void check() {
    require(plugin().escapedExceptions() == 0, "an exception escaped the plug-in");
    for (Slot& s : slots_)
      if (s.fx) require(s.fx->outstandingImages() == 0, "the plug-in kept an image it fetched");
  }

  const Control& anyControl() { return gWorld->controls[r_.below(int(gWorld->controls.size()))]; }
  const Control& animatedControl() {
    const Control& c = anyControl();
    const bool animates = c.type == kOfxParamTypeDouble || c.type == kOfxParamTypeRGB || c.type == kOfxParamTypeInteger;
    // Text, menus and switches are replaced by the exposure control instead of the action being
    // skipped. The plug-in must therefore have a control of that name, since the result is
    // dereferenced without a test.
    return animates ? c : *control("exposure");
  }

  // ---- controls
  void setControl(mvrun::Instance& fx, bool user) {
    const Control& c = anyControl();
    mvrun::EventArgs ev;
    // One selector byte in four draws a time, which may be NaN or infinite; otherwise the edit
    // happens at time 0. Seed::set() writes a 1 here to get time 0.
    ev.time = r_.byte() % 4 == 0 ? number(r_, -10, 100) : 0;
    const std::string how = user ? "user sets " : "sets ";
    if (c.type == kOfxParamTypeDouble) {
      const double v = number(r_, c.min[0], c.max[0]);
      log(how + c.name + " = " + std::to_string(v));
      fx.setTime(ev.time);
      fx.setDouble(c.name, v);
    } else if (c.type == kOfxParamTypeRGB) {
      double v[3];
      for (int i = 0; i < 3; ++i) v[i] = number(r_, c.min[i], c.max[i]);
      log(how + c.name + " = rgb");
      fx.setTime(ev.time);
      fx.setRGB(c.name, v[0], v[1], v[2]);
    } else if (c.type == kOfxParamTypeInteger) {
      const int v = integer(r_, int(c.min[0]), int(c.max[0]));
      log(how + c.name + " = " + std::to_string(v));
      fx.setInt(c.name, v);
    } else if (c.type == kOfxParamTypeBoolean) {
      fx.setBool(c.name, r_.byte() & 1);
      log(how + c.name);
    } else if (c.type == kOfxParamTypeChoice) {
      const int v = choiceIndex(r_, c.options);
      log(how + c.name + " = " + std::to_string(v));
      fx.setChoice(c.name, v);
    } else if (c.type == kOfxParamTypeString) {
      bool trusted = true;
      std::string v;
      if (c.name == "matchProfile")
        v = profileText(r_, trusted);
      else
        v = pathText(r_, c.name == "lutFile" ? gWorld->luts : gWorld->stills);
      log(how + c.name + " = \"" + printable(v) + "\"");
      fx.setString(c.name, v);
      // Remembers the exact text, by which lookAllowsFinite() later recognises the profile. The
      // name is tested as well because trusted starts out true and stays so for the other text
      // controls.
      if (c.name == "matchProfile" && trusted) trusted_.insert(v);
      if (user && c.name == "lutFile") {
        // editLUTFile() sends the user edit itself, so returning here keeps the edit from being
        // sent twice.
        editLUTFile(fx, v, ev);
        return;
      }
    }
    if (user) fx.userEdit(c.name, ev);
  }

  // A user edit of lutFile: an unusable file is reported, a usable one is not.
  void editLUTFile(mvrun::Instance& fx, const std::string& path, const mvrun::EventArgs& ev) {
    // Messages are kept for the whole plug-in, and play() clears them under this same mutex.
    // Holding it keeps the position in before valid until the new messages have been counted.
    std::lock_guard<std::mutex> turn(gWorld->pressMutex);
    const std::size_t before = plugin().messages().size();
    fx.userEdit("lutFile", ev);
    const int errors = errorsSince(fx, before);
    const int expect = lutExpectation(path);
    // An empty path means no LUT, so it must not be reported either. When the expectation is -1,
    // neither this check nor the next one applies.
    if (path.empty() || expect == 1) require(errors == 0, "a usable LUT file was reported: " + printable(path));
    if (!path.empty() && expect == 0) require(errors == 1, "an unusable LUT file was not reported: " + printable(path));
  }

  // A key on a control that animates (a number, a colour or an integer), its values
  // drawn as a set's are.
  void setKey(mvrun::Instance& fx) {
    const Control& c = animatedControl();
    // An odd byte gives a whole time from -128 to 127. An even one draws a number, which can also
    // be infinite: the seeds place a key at plus infinity this way.
    double t = r_.byte() & 1 ? double(r_.s8()) : number(r_, -100, 100);
    if (std::isnan(t)) t = 0;  // keys sit at real times
    std::vector<double> v(static_cast<std::size_t>(c.dim));
    std::string shown;
    for (int i = 0; i < c.dim; ++i) {
      v[i] = c.type == kOfxParamTypeInteger ? double(integer(r_, int(c.min[0]), int(c.max[0])))
                                            : number(r_, c.min[i], c.max[i]);
      shown += " " + std::to_string(v[i]);
    }
    log("key " + c.name + " at " + std::to_string(t) + " =" + shown);
    fx.setValuesAt(c.name, t, v);
  }

  void stored(mvrun::Instance& fx) {
    const int which = r_.byte() % 3;
    bool trusted = true;
    std::string v;
    const char* name = which == 0 ? "matchProfile" : which == 1 ? "referenceFile" : "lutFile";
    if (which == 0)
      v = profileText(r_, trusted);
    else
      v = pathText(r_, which == 1 ? gWorld->stills : gWorld->luts);
    log(std::string("stored ") + name + " = \"" + printable(v) + "\"");
    // Only the value is set and no edit event is sent from here, which is how a text out of a
    // saved project differs from one the user typed. The effect first has to deal with it in a
    // later action.
    fx.setString(name, v);
    if (which == 0 && trusted) trusted_.insert(v);
  }

  void changed(mvrun::Instance& fx) {
    const Control& c = anyControl();
    static const char* const reasons[] = {kOfxChangeUserEdited, kOfxChangePluginEdited, kOfxChangeTime};
    const char* reason = reasons[r_.below(3)];
    mvrun::EventArgs ev;
    ev.time = number(r_, -10, 100);
    log("changed " + c.name + " (" + reason + ")");
    // A user-edit event for the LUT file obliges the effect to report an unusable file even though
    // the value did not change, so it goes through the same check as a real edit.
    if (c.name == "lutFile" && std::strcmp(reason, kOfxChangeUserEdited) == 0) {
      editLUTFile(fx, fx.getString("lutFile"), ev);
      return;
    }
    fx.sendChanged(c.name, reason, ev);
  }

  void clipFormat(Slot& s) {
    static const char* const depths[] = {kOfxBitDepthFloat, kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthHalf,
                                         kOfxBitDepthNone};
    static const char* const comps[] = {kOfxImageComponentRGBA, kOfxImageComponentRGB, kOfxImageComponentAlpha};
    const bool output = r_.byte() & 1;
    ClipFormat f;
    f.depth = depths[r_.below(5)];
    f.components = comps[r_.below(3)];
    log(std::string("clip format ") + (output ? "Output " : "Source ") + f.depth + " " + f.components);
    // live() has to run before the slot's record is written, because making a missing instance
    // resets that record.
    live(s).setClipFormat(output ? "Output" : "Source", f.depth, f.components);
    (output ? s.output : s.source) = f;
  }

  void sequence(mvrun::Instance& fx, bool begin) {
    mvrun::RenderArgs a;
    a.frameRange.min = number(r_, -10, 100);
    // With an odd byte the range is in order and up to 255 frames long; otherwise the end is drawn
    // independently and may come before the start or be NaN.
    a.frameRange.max = r_.byte() & 1 ? a.frameRange.min + r_.byte() : number(r_, -10, 100);
    a.renderScale = scale();
    a.sequentialRenderStatus = r_.byte() & 1;
    a.interactiveRenderStatus = r_.byte() & 1;
    log(begin ? "begin sequence" : "end sequence");
    if (begin)
      fx.beginSequenceRender(a);
    else
      fx.endSequenceRender(a);
  }

  // Copies every control value, keys included, as a host's copy and paste does.
  static void copyValues(mvrun::Instance& from, mvrun::Instance& to) {
    OfxParamSetHandle set = nullptr;
    mvrun::imageEffectSuite()->getParamSet(from.handle(), &set);
    for (const Control& c : gWorld->controls) {
      if (c.type == kOfxParamTypeString) {
        to.setString(c.name, from.getString(c.name));
        continue;
      }
      // Stays 0 when the control is not a double or its handle cannot be had, and the plain copy
      // of its values below is used then.
      unsigned keys = 0;
      OfxParamHandle h = nullptr;
      if (c.type == kOfxParamTypeDouble &&
          mvrun::parameterSuite()->paramGetHandle(set, c.name.c_str(), &h, nullptr) == kOfxStatOK)
        mvrun::parameterSuite()->paramGetNumKeys(h, &keys);
      if (keys == 0) {
        to.setValues(c.name, from.getValues(c.name));
        continue;
      }
      for (unsigned k = 0; k < keys; ++k) {
        OfxTime t = 0;
        // A key is carried over as its time and the value read back at exactly that time, so the
        // copy gets its keys at the same places.
        mvrun::parameterSuite()->paramGetKeyTime(h, k, &t);
        to.setDoubleAt(c.name, t, from.getDoubleAt(c.name, t));
      }
    }
  }

  // ---- looks that must render finite
  // Every number within its control's range at time t, and a match profile a match
  // wrote (or none). Out-of-range choices are allowed: the effect must cope with them.
  bool lookAllowsFinite(mvrun::Instance& fx, double t) {
    for (const Control& c : gWorld->controls) {
      if (c.type == kOfxParamTypeDouble || c.type == kOfxParamTypeRGB) {
        const std::vector<double> v = fx.getValuesAt(c.name, t);
        // Written as a negated "inside the range" so that NaN, for which both comparisons are
        // false, is turned down as well. The values are taken at time t because an animated
        // control may leave its range at one time and not at another.
        for (int i = 0; i < c.dim; ++i)
          if (!(v[i] >= c.min[i] && v[i] <= c.max[i])) return false;
      }
    }
    const std::string profile = fx.getString("matchProfile");
    return profile.empty() || trusted_.count(profile) ||
           std::find(gWorld->profiles.begin(), gWorld->profiles.end(), profile) != gWorld->profiles.end();
  }

  OfxPointD scale() {
    // Scales no host sends, but which the runner can still describe (a zero, NaN or
    // infinite scale has no region of definition in pixels).
    static const double odd[] = {-1, -0.5, 2, 4, 1e9, 1e-9, 3e-5};
    switch (r_.byte() % 8) {
      case 4:
        return {0.5, 0.5};
      case 5:
        return {0.25, 0.25};
      case 6:
        return {1.0 / 3, 0.5};
      case 7:
        // Most of these break the rule that a scale lies above 0 and at most at 1. But 1e-9 and
        // 3e-5 keep it, so when both axes draw one of those, render() counts the scale as legal
        // and demands success.
        return {odd[r_.below(7)], odd[r_.below(7)]};
      default:
        return {1, 1};
    }
  }

  // ---- renders
  struct Plan {
    // Size and origin of the output image. Rectangles in this plan run from x1 and y1 up to but
    // not including x2 and y2.
    int w = 1, h = 1, ox = 0, oy = 0;
    OfxRectI srcBounds{0, 0, 1, 1};
    mvrun::RenderArgs args;
    int abortAfter = -1;
    int rowMode = 0;  // 0 packed, 1 padded, 2 top row first
    int pixelMode = 0;
    std::uint32_t seed = 0;
    bool bindSource = true, bindOutput = true, sameFrame = false;
  };

  Plan plan() {
    Plan p;
    // Flag bits: 1 moves the origin, 2 changes the source's bounds, 4 sets an abort, 8 and 16
    // choose the row layout, 0x60 together ask for the fresh-instance comparison, and 0x80 works
    // with the size byte to take a clip away.
    const int flags = r_.byte();
    // Size bits: the low two both set ask for a large frame, 4 drops the GPU arguments, 8 means
    // interactive, 16 draft, 0x60 selects a missing clip when flag 0x80 is set, and 0x80 asks for
    // a sequence.
    const int size = r_.byte();
    if ((size & 3) != 3) {
      p.w = 1 + r_.byte() % 24;
      p.h = 1 + r_.byte() % 24;
    } else {
      p.w = 1 + r_.u16() % 300;
      p.h = 1 + r_.u16() % 300;
      if (++largeRenders_ > kLargeRenders) {  // past the script's share: a small frame
        // Shrinks after the two size values have been read, so a script uses the same bytes
        // whether or not its share is spent. A width of 300 becomes 1 + 300 % 24 = 13.
        p.w = 1 + p.w % 24;
        p.h = 1 + p.h % 24;
      }
    }
    if (flags & 1) {
      p.ox = r_.s8();
      p.oy = r_.s8();
    }
    p.srcBounds = {p.ox, p.oy, p.ox + p.w, p.oy + p.h};
    if (flags & 2) {  // the source covers part of the output, or more
      // The remainder keeps the sign, so an edge moves by -7 to 7 pixels.
      p.srcBounds.x1 += r_.s8() % 8;
      p.srcBounds.y1 += r_.s8() % 8;
      p.srcBounds.x2 += r_.s8() % 8;
      p.srcBounds.y2 += r_.s8() % 8;
      // Keeps the source at least one pixel wide and high when its edges cross: x1 = 7 with x2 =
      // -4 becomes 7 to 8. The source may then lie wholly beside the output.
      if (p.srcBounds.x2 <= p.srcBounds.x1) p.srcBounds.x2 = p.srcBounds.x1 + 1;
      if (p.srcBounds.y2 <= p.srcBounds.y1) p.srcBounds.y2 = p.srcBounds.y1 + 1;
    }
    const OfxRectI full{p.ox, p.oy, p.ox + p.w, p.oy + p.h};
    OfxRectI win = full;
    switch (r_.byte() % 6) {
      case 3:  // inside
        win.x1 += r_.below(p.w);
        win.y1 += r_.below(p.h);
        // The rest of the width is counted from the new x1, so x2 cannot pass the image's edge.
        // For a width of 20 and bytes 4 and 6, the window runs from 4 to 4 + 1 + 6 = 11.
        win.x2 = win.x1 + 1 + r_.below(full.x2 - win.x1);
        win.y2 = win.y1 + 1 + r_.below(full.y2 - win.y1);
        break;
      case 4:  // partly outside the image
        win.x1 -= r_.byte() % 9;
        win.y1 -= r_.byte() % 9;
        win.x2 += r_.byte() % 9;
        win.y2 += r_.byte() % 9;
        break;
      case 5:  // empty or inverted
        // A width of 0, -1 or -2. inside() is then false for each pixel, so a render that succeeds
        // must leave the whole output untouched.
        win.x2 = win.x1 - r_.byte() % 3;
        break;
      default:
        break;
    }
    p.args.window = win;
    switch (r_.byte() % 8) {
      case 4:
        p.args.time = r_.u16() / 100.0;
        break;
      case 5:
        p.args.time = -double(r_.u16());
        break;
      case 6: {
        static const double huge[] = {1e9, 1e15, -1e15, 2147483648.5, 9.007199254740993e15};
        p.args.time = huge[r_.below(5)];
        break;
      }
      case 7: {
        static const double bad[] = {kNaN, kInf, -kInf};
        p.args.time = bad[r_.below(3)];
        break;
      }
      default:
        p.args.time = r_.byte();
        break;
    }
    p.args.renderScale = scale();
    static const char* const fields[] = {kOfxImageFieldNone,  kOfxImageFieldBoth,   kOfxImageFieldLower,
                                         kOfxImageFieldUpper, kOfxImageFieldSingle, kOfxImageFieldDoubled};
    p.args.field = fields[r_.below(6)];
    p.args.gpuArgs = !(size & 4);
    p.args.interactiveRenderStatus = size & 8;
    p.args.renderQualityDraft = size & 16;
    // The source is missing for 0x60 and the output for 0x40, so at most one of the two is absent
    // in a render. Both need flag 0x80, which also rules out a sequence below.
    p.bindSource = !((size & 0x60) == 0x60 && (flags & 0x80));
    p.bindOutput = !((size & 0x60) == 0x40 && (flags & 0x80));
    p.args.sequence = (size & 0x80) && !(flags & 0x80);
    if (flags & 4) p.abortAfter = r_.byte() % 64;
    p.rowMode = (flags >> 3) & 3;
    if (p.rowMode == 3) p.rowMode = 0;
    // The count goes up only when both flag bits are set, because && stops early, so renders that
    // did not ask for a comparison do not use up the script's share of eight.
    p.sameFrame = (flags & 0x60) == 0x60 && ++sameFrames_ <= kSameFrames;
    p.pixelMode = r_.byte() % 4;
    p.seed = r_.u32();
    return p;
  }

  static int rowBytesFor(const OfxRectI& b, int mode) {
    // 16 bytes are four float channels. A row 10 pixels wide is 160 bytes packed and 208 padded;
    // the negative value -160 puts the top row first in memory. Mode 0 passes 0 and leaves the
    // packing to the image.
    const int packed = (b.x2 - b.x1) * 16;
    return mode == 1 ? packed + 48 : mode == 2 ? -packed : 0;
  }

  // Source pixels: ordinary code values, with NaN, infinities and huge values
  // sprinkled in for pixel mode 2 and a wide range for mode 3.
  static void fillSource(mvrun::Image& img, const Plan& p) {
    SplitMix rng{p.seed};
    const OfxRectI b = img.bounds();
    for (int y = b.y1; y < b.y2; ++y)
      for (int x = b.x1; x < b.x2; ++x) {
        float* px = img.pixel(x, y);
        for (int c = 0; c < 4; ++c) {
          // Alpha lies in [0, 1) and colours run from -0.25 to just under 1.55, so ordinary frames
          // also hold values a little below black and above white.
          float v = c == 3 ? rng.unit() : rng.unit() * 1.8f - 0.25f;
          if (p.pixelMode == 3) v = (rng.unit() - 0.5f) * 200.0f;
          // About one value in 13 is replaced, alpha included. The extra draw is made in mode 2
          // alone, so the other modes' sequences do not depend on it.
          if (p.pixelMode == 2 && rng.next() % 13 == 0) {
            static const float special[] = {std::numeric_limits<float>::quiet_NaN(),
                                            std::numeric_limits<float>::infinity(),
                                            -std::numeric_limits<float>::infinity(),
                                            1e30f,
                                            -1e30f,
                                            3e38f};
            v = special[rng.next() % 6];
          }
          px[c] = v;
        }
      }
  }

  static bool ordinary(const float* px) {
    for (int c = 0; c < 4; ++c)
      if (!(std::fabs(px[c]) <= 16.0f)) return false;
    return true;
  }

  // A value a float holds exactly, so a plain == shows whether a pixel was written, and one the
  // effect is not expected to produce by chance.
  static constexpr float kUntouched = -12345.5f;

  static bool inside(const OfxRectI& r, int x, int y) { return x >= r.x1 && x < r.x2 && y >= r.y1 && y < r.y2; }

  void render(Slot& s) {
    // Comes before the plan and the image labels because it may create the instance and reset the
    // slot's formats.
    mvrun::Instance& fx = live(s);
    Plan p = plan();
    ++gWorld->renders;
    const OfxRectI dstBounds{p.ox, p.oy, p.ox + p.w, p.oy + p.h};
    mvrun::Image src(p.srcBounds, rowBytesFor(p.srcBounds, p.rowMode));
    mvrun::Image dst(dstBounds, rowBytesFor(dstBounds, p.rowMode));
    fillSource(src, p);
    dst.fill(kUntouched, kUntouched, kUntouched, kUntouched);
    src.pixelDepth = s.source.depth;
    src.components = s.source.components;
    dst.pixelDepth = s.output.depth;
    dst.components = s.output.components;
    {
      std::ostringstream m;
      m << "render " << p.w << "x" << p.h << " at " << p.ox << "," << p.oy << " window " << p.args.window.x1 << ","
        << p.args.window.y1 << "-" << p.args.window.x2 << "," << p.args.window.y2 << " time " << p.args.time
        << " scale " << p.args.renderScale.x << "," << p.args.renderScale.y << " abort " << p.abortAfter << " rows "
        << p.rowMode << " pixels " << p.pixelMode << (p.bindSource ? "" : " no source")
        << (p.bindOutput ? "" : " no output") << (p.sameFrame ? " + fresh instance" : "");
      log(m.str());
    }

    // Shared with the callback, which keeps its own reference, and atomic so that render threads
    // may poll at the same time.
    auto polls = std::make_shared<std::atomic<long>>(0);
    if (p.abortAfter >= 0) {
      const long limit = p.abortAfter;
      // fetch_add() returns the count before the increment, so with a limit of 7 the first seven
      // polls say "go on" and the eighth says "abort".
      fx.setAbortCallback([polls, limit] { return polls->fetch_add(1) >= limit; });
    }
    fx.setImage("Source", p.bindSource ? &src : nullptr);
    fx.setImage("Output", p.bindOutput ? &dst : nullptr);
    const OfxStatus st = fx.render(p.args);
    // The images are locals of this method, so the instance must not keep pointers to them after
    // it returns.
    fx.setImage("Source", nullptr);
    fx.setImage("Output", nullptr);
    fx.setAbortCallback(nullptr);
    // The same condition as in the callback: the count passes the limit exactly when some poll was
    // told to abort. A render that finished before that many polls is checked as a complete one.
    const bool aborted = p.abortAfter >= 0 && polls->load() > p.abortAfter;

    const bool setUpRight = s.output.floatRGBA() && s.source.floatRGBA() && p.bindSource && p.bindOutput;
    // The exact opposite of setUpRight, so a render is bound either to fail or, with a legal time
    // and scale, to succeed. With an odd time or scale either status is accepted, but a success
    // still goes through the pixel checks.
    const bool refusable = !s.output.floatRGBA() || s.output.depth != s.source.depth ||
                           s.output.components != s.source.components || !p.bindSource || !p.bindOutput;
    const bool legal = std::isfinite(p.args.time) && p.args.renderScale.x > 0 && p.args.renderScale.x <= 1 &&
                       p.args.renderScale.y > 0 && p.args.renderScale.y <= 1;
    if (refusable) require(!mvrun::succeeded(st), "a render the effect cannot do succeeded");
    if (setUpRight && legal)
      require(mvrun::succeeded(st), "a correctly set up render failed: " + mvrun::statusName(st));
    if (!mvrun::succeeded(st)) return;

    const OfxRectI win = p.args.window;
    const bool finite = legal && !aborted && lookAllowsFinite(fx, p.args.time);
    for (int y = dstBounds.y1; y < dstBounds.y2; ++y)
      for (int x = dstBounds.x1; x < dstBounds.x2; ++x) {
        const float* d = dst.pixel(x, y);
        const std::string at = " at " + std::to_string(x) + "," + std::to_string(y);
        if (!inside(win, x, y)) {
          // Checked even for aborted renders: giving up early does not permit writing outside the
          // window.
          for (int c = 0; c < 4; ++c) require(d[c] == kUntouched, "a pixel outside the render window changed" + at);
          continue;
        }
        // An aborted render may have left this part of the window unfinished, so nothing can be
        // asked of its pixels.
        if (aborted) continue;
        if (!inside(p.srcBounds, x, y)) {
          for (int c = 0; c < 4; ++c)
            require(d[c] == 0.0f, "a pixel the source does not cover is not transparent" + at);
          continue;
        }
        const float* sp = src.pixel(x, y);
        // Compares the bits, because the source may hold NaN in alpha and NaN is not equal to
        // itself.
        require(std::memcmp(&d[3], &sp[3], sizeof(float)) == 0, "alpha was not copied" + at);
        if (finite && ordinary(sp))
          for (int c = 0; c < 3; ++c)
            require(std::isfinite(d[c]), "a finite pixel of a finite look rendered non-finite" + at);
      }

    // Renders the same frame in a new instance with the same values. A difference means that the
    // picture depended on something the older instance kept from earlier actions, and not on its
    // values alone.
    if (p.sameFrame && !aborted) {
      ++gWorld->sameFrames;
      auto fresh = newInstance();
      copyValues(fx, *fresh);
      fresh->setClipFormat("Output", s.output.depth, s.output.components);
      fresh->setClipFormat("Source", s.source.depth, s.source.components);
      mvrun::Image again(dstBounds, rowBytesFor(dstBounds, p.rowMode));
      // Filled with the same marker as the first image, since the comparison also covers pixels
      // outside the window.
      again.fill(kUntouched, kUntouched, kUntouched, kUntouched);
      again.pixelDepth = dst.pixelDepth;
      again.components = dst.components;
      fresh->setImage("Source", &src);
      fresh->setImage("Output", &again);
      mvrun::RenderArgs args = p.args;
      // The second render runs outside a sequence even if the first ran inside one; the frames
      // must be the same regardless.
      args.sequence = false;
      const OfxStatus st2 = fresh->render(args);
      fresh->setImage("Source", nullptr);
      fresh->setImage("Output", nullptr);
      require(mvrun::succeeded(st2), "a fresh instance with the same values failed to render");
      // Goes row by row because rows may be padded or stored top row first, so the image is not
      // one plain block. memcmp() lets equal NaN pixels match.
      for (int y = dstBounds.y1; y < dstBounds.y2; ++y)
        require(std::memcmp(dst.pixel(dstBounds.x1, y), again.pixel(dstBounds.x1, y),
                            std::size_t(p.w) * 4 * sizeof(float)) == 0,
                "a fresh instance with the same values rendered a different frame (row " + std::to_string(y) + ")");
      endInstance(fresh);
    }
  }

  // ---- buttons and their choosers
  // 1: the effect must accept the file, 0: it must refuse it, -1: not known (a file
  // an export wrote, say).
  static int expectation(const std::string& path, const std::vector<Fixture>& files) {
    // The list comes first, since a damaged fixture exists on disk like a good one. For other
    // paths a folder, or a name that cannot be looked up, is enough to expect a refusal.
    for (const Fixture& f : files)
      if (f.path == path) return f.use == Use::Good ? 1 : 0;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
    return -1;
  }
  static int lutExpectation(const std::string& path) { return expectation(path, gWorld->luts); }

  int errorsSince(mvrun::Instance& fx, std::size_t before, std::vector<std::string>* texts = nullptr) {
    const std::vector<mvrun::Message> all = plugin().messages();
    int n = 0;
    for (std::size_t i = before; i < all.size(); ++i) {
      // The list holds messages of the whole plug-in, so those of other instances are passed over.
      // Errors are counted, while texts collects messages of each kind, which is what the Export
      // LUT check counts.
      if (all[i].instance != &fx) continue;
      if (all[i].type == kOfxMessageError) ++n;
      if (texts) texts->push_back(all[i].text);
    }
    return n;
  }

  std::string answer(const std::string& button) {
    const bool save = button == "exportLUT";
    switch (r_.byte() % 8) {
      case 0:
        return "";
      case 1:
      case 2:
        if (save) return gWorld->exportTargets[r_.below(int(gWorld->exportTargets.size()))];
        return pathText(r_, button == "importLUT" ? gWorld->luts : gWorld->stills);
      case 3: {
        std::string name = r_.text(80);
        // Without separators the name stays a single entry of the export folder, and without line
        // breaks or NULs it reaches the effect whole.
        for (char& c : name)
          if (c == '/' || c == '\n' || c == '\0') c = '_';
        return fixture("out/" + name);
      }
      case 4:
        return save ? fixture("out/noext") : pathText(r_, gWorld->luts);
      default: {
        const std::vector<Fixture>& files = button == "importLUT" ? gWorld->luts : gWorld->stills;
        if (save) return gWorld->exportTargets[r_.below(int(gWorld->exportTargets.size()))];
        return files[r_.below(int(files.size()))].path;
      }
    }
  }

  void press(Slot& s) {
    mvrun::Instance& fx = live(s);
    const std::string button = gWorld->buttons[r_.below(int(gWorld->buttons.size()))];
    std::string path = answer(button);
    // A relative save name is placed under the export folder, so exports do not land in the
    // directory the program was started from.
    if (button == "exportLUT" && !path.empty() && path[0] != '/') path = fixture("out/" + path);
    // A chooser answers with a line of text: no path holds a NUL, none a line break.
    path = path.substr(0, path.find_first_of(std::string("\n\0", 2)));
    // Bit 0 says whether a source frame is bound, and the next two bits choose its pixel mode.
    const int frame = r_.byte();
    mvrun::EventArgs ev;
    ev.time = r_.byte() % 8;
    Plan framePlan;
    framePlan.w = 1 + r_.byte() % 40;
    framePlan.h = 1 + r_.byte() % 40;
    framePlan.pixelMode = (frame >> 1) & 3;
    framePlan.seed = r_.u32();
    mvrun::Image source({0, 0, framePlan.w, framePlan.h});
    fillSource(source, framePlan);
    const bool bound = frame & 1;
    log("press " + button + (path.empty() ? " (cancel)" : " answering \"" + printable(path) + "\"") +
        (bound ? " with a frame" : ""));

    // A script's share of presses, matches and exports (each takes a second or so
    // under the sanitizers); the rest are played as no action.
    const bool costly = button == "matchReference" || button == "exportLUT";
    // Tested after the press's bytes have all been read, so the actions that follow mean the same
    // whether or not this one is played. A cancelled match or export counts towards the costly
    // share too.
    if (++presses_ > kPresses || (costly && ++costlyPresses_ > kCostlyPresses)) return;
    std::lock_guard<std::mutex> turn(gWorld->pressMutex);
    ++gWorld->presses;
    if (path.empty())
      std::remove(fixture("answer").c_str());
    else
      writeFile(fixture("answer"), path + "\n");
    const std::string lutBefore = fx.getString("lutFile"), referenceBefore = fx.getString("referenceFile");
    // The save chooser adds .cube to a name without it, unless that name exists.
    std::string written = path;
    // Must be worked out before the press, because the export itself may create the file that this
    // test looks for.
    if (!endsWithCube(path) && !exists(path + ".cube")) written = path + ".cube";
    const std::size_t before = plugin().messages().size();
    if (bound) fx.setImage("Source", &source);
    fx.pressButton(button, ev);
    fx.setImage("Source", nullptr);
    std::vector<std::string> texts;
    const int errors = errorsSince(fx, before, &texts);
    for (const std::string& t : texts) log("  message: " + printable(t));

    if (button == "importLUT") {
      if (path.empty()) {
        require(fx.getString("lutFile") == lutBefore && errors == 0, "a cancelled Import LUT changed something");
        return;
      }
      require(fx.getString("lutFile") == path, "Import LUT did not set the LUT file");
      const int expect = lutExpectation(path);
      if (expect == 1) require(errors == 0, "Import LUT refused a usable LUT");
      if (expect == 0) require(errors == 1, "Import LUT did not report an unusable LUT");
      // Comparing the two truth values ties them together: the status begins with "LUT not used"
      // exactly when an error was posted. rfind() with position 0 tests for a prefix.
      require((fx.getString("lutStatus").rfind("LUT not used", 0) == 0) == (errors == 1),
              "the LUT status disagrees with the import's message");
    } else if (button == "browseReference") {
      require(fx.getString("referenceFile") == (path.empty() ? referenceBefore : path),
              "Browse did not set the reference file");
    } else if (button == "clearLUT") {
      require(fx.getString("lutFile").empty(), "Clear LUT left a LUT file");
    } else if (button == "clearMatch") {
      require(fx.getString("matchProfile").empty(), "Clear Match left a match");
    } else if (button == "matchReference") {
      const bool failed = errors > 0;
      const std::string status = fx.getString("matchStatus");
      if (failed) {
        require(errors == 1 && status.rfind("Match failed", 0) == 0, "a failed match did not say so once");
      } else {
        require(status.rfind("Matched", 0) == 0 && !fx.getString("matchProfile").empty(),
                "a match without an error message stored no match");
        // Only frames of ordinary pixels give a profile that must render finite. Modes 2 and 3
        // hold NaN, infinities or a very wide range, so what was fitted to them is not held to
        // that.
        if (bound && framePlan.pixelMode < 2) trusted_.insert(fx.getString("matchProfile"));
      }
      const std::string reference = fx.getString("referenceFile");
      // Without a bound frame, a reference or a usable still there is nothing to match, so a
      // success here would mean that old or made-up data was used.
      if (!bound || reference.empty() || expectation(reference, gWorld->stills) == 0)
        require(failed, "Match Reference succeeded without a frame or a usable reference still");
    } else if (button == "exportLUT") {
      if (path.empty()) {
        require(texts.empty(), "a cancelled Export LUT posted a message");
        return;
      }
      require(texts.size() == 1, "Export LUT posted " + std::to_string(texts.size()) + " messages");
      if (errors == 0) {
        require(texts[0].find(written) != std::string::npos, "Export LUT named another file: " + printable(texts[0]));
        struct stat st;
        require(stat(written.c_str(), &st) == 0 && S_ISREG(st.st_mode), "Export LUT reported a file it did not write");
        const std::string cube = readFile(written);
        require(cube.find("LUT_3D_SIZE") != std::string::npos, "Export LUT wrote a file without a LUT");
        // The finite check applies only if the look's numbers are in range at the time of the
        // press and its profile is a known one; an export with a NaN control may write what it
        // likes.
        if (lookAllowsFinite(fx, ev.time))
          require(cube.find("nan") == std::string::npos && cube.find("inf") == std::string::npos,
                  "Export LUT wrote non-finite values for a finite look");
      }
      const std::string folder = written.substr(0, written.rfind('/'));
      struct stat st;
      // Two cases in which the export cannot have worked: its folder is missing, or the name
      // belongs to a folder. Here one error is demanded, whereas other targets may succeed or
      // fail.
      if (stat(folder.c_str(), &st) != 0 || (stat(written.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
        require(errors == 1, "Export LUT into a missing folder or onto a folder was not reported");
    }
  }

  // These shares hold for one script, as the counters are members of its session. The seed scripts
  // are cut to fit them.
  static constexpr int kLargeRenders = 2, kSameFrames = 8, kPresses = 12, kCostlyPresses = 2;
  int largeRenders_ = 0, sameFrames_ = 0, presses_ = 0, costlyPresses_ = 0;
  Reader& r_;
  Slot slots_[kSlots];
  std::set<std::string> trusted_;  // match profiles this script's matches fitted
};

// Fits one match per method at set-up, so scripts can store real profiles.
void fitProfiles() {
  World& w = *gWorld;
  auto fx = newInstance();
  mvrun::Image frame({0, 0, 48, 32});
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 48; ++x) {
      float* p = frame.pixel(x, y);
      p[0] = float(x) / 48.0f;
      p[1] = float(y) / 32.0f;
      p[2] = 0.3f + float((x * y) % 7) / 20.0f;
      p[3] = 1;
    }
  fx->setString("referenceFile", fixture("good.png"));
  fx->setImage("Source", &frame);
  // The number of methods is taken from the menu itself, so a method added to the plug-in is
  // fitted without a change here.
  const int methods = int(fx->choiceOptions("matchMethod").size());
  for (int m = 0; m < methods; ++m) {
    fx->setChoice("matchMethod", m);
    fx->pressButton("matchReference");
    const std::string profile = fx->getString("matchProfile");
    // Keeps distinct, non-empty profiles. A method that fails at set-up adds nothing, and setUp()
    // stops only if none of them gave a profile.
    if (!profile.empty() && std::find(w.profiles.begin(), w.profiles.end(), profile) == w.profiles.end())
      w.profiles.push_back(profile);
  }
  fx->setImage("Source", nullptr);
  endInstance(fx);
  w.plugin->clearMessages();
}

}  // namespace

void setUp(bool verbose) {
  // Later calls do nothing, so a different verbose argument has no effect after the first.
  if (gWorld) return;
  gWorld = new World;
  gWorld->verbose = verbose || std::getenv("MV_HOST_SCRIPT_VERBOSE");
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/mv_host_script_XXXXXX";
  // mkdtemp() writes the chosen name over the X characters, so it needs the string's own buffer,
  // and the string holds the real path afterwards.
  if (!mkdtemp(tmpl.data())) fail("cannot make a temporary folder");
  gWorld->dir = tmpl;
  std::atexit(removeFixtures);
  // The order of set-up matters: the fixtures and the chooser variable are in place before the
  // plug-in is loaded, the controls are listed from the loaded plug-in, and fitting needs both the
  // good still and the plug-in.
  writeFixtures();
  mvrun::LoadOptions options;
  const char* bundle = std::getenv("MV_HOST_SCRIPT_BUNDLE");
  if (bundle && *bundle) options.binaryPath = bundle;
  options.unloadLibrary = false;
  gWorld->plugin = new mvrun::Plugin(options);
  describeControls();
  fitProfiles();
  if (gWorld->profiles.empty()) fail("no match could be fitted at set-up");
}

void play(const std::uint8_t* data, std::size_t size) {
  Reader r(data, size);
  {
    // The inner block ends the session, and with it the script's instances, before the export
    // folder and the messages are cleared.
    Session session(r);
    session.run();
  }
  // The increment returns the new count, so each multiple of 500 is reported once even if scripts
  // run side by side.
  if (++gWorld->scripts % 500 == 0) std::fprintf(stderr, "%s\n", statsLine().c_str());
  mvrun::Plugin::clearThreadRequests();
  std::lock_guard<std::mutex> turn(gWorld->pressMutex);
  clearExports();
  gWorld->plugin->clearMessages();  // only presses read them, and they wait for this
}

std::string statsLine() {
  if (!gWorld) return "host-script: not set up";
  const World& w = *gWorld;
  return "host-script: " + std::to_string(w.scripts.load()) + " scripts, " + std::to_string(w.actions.load()) +
         " actions (" + std::to_string(w.renders.load()) + " renders, " + std::to_string(w.sameFrames.load()) +
         " fresh-instance comparisons, " + std::to_string(w.presses.load()) + " button presses)";
}

}  // namespace mvhost

// ---- seed scripts ------------------------------------------------------------------------------
namespace mvhost {
namespace {

// Writes actions in the player's byte layout, naming controls and buttons.
class Seed {
 public:
  // Writes the two bytes that step() reads at the start of an action, the operation and then the
  // slot. The calls after it must supply that action's bytes in the order in which the session
  // reads them.
  Seed& op(Op o, int slot) { return byte(o).byte(slot); }
  Seed& byte(int b) {
    w_.byte(b);
    return *this;
  }
  Seed& u16(int v) {
    w_.u16(v);
    return *this;
  }
  Seed& text(const std::string& t) {
    w_.text(t);
    return *this;
  }
  const std::vector<std::uint8_t>& bytes() const { return w_.bytes(); }

  // Stops with a message when the name is unknown, so a renamed control cannot silently turn a
  // seed into an edit of another one. The index is written as one byte, which matches below() for
  // up to 256 controls.
  int controlIndex(const std::string& name) const {
    for (std::size_t i = 0; i < gWorld->controls.size(); ++i)
      if (gWorld->controls[i].name == name) return int(i);
    fail("no control named " + name);
  }
  int buttonIndex(const std::string& name) const {
    for (std::size_t i = 0; i < gWorld->buttons.size(); ++i)
      if (gWorld->buttons[i] == name) return int(i);
    fail("no button named " + name);
  }

  // Values, as number() and its kin read them.
  Seed& inRange(double fraction) { return byte(0).u16(int(fraction * 65535)); }
  Seed& high() { return byte(9); }
  Seed& above() { return byte(10).u16(3000); }
  Seed& special(int i) { return byte(12).byte(i); }
  // A path of pathText's kind (0..11); index picks the fixture where the kind takes one.
  Seed& path(int kind, int index) {
    byte(kind);
    // These kinds read an index in pathText(); the others must not be given one, or the byte would
    // be taken for the next action.
    if ((kind >= 1 && kind <= 5) || kind == 11) return byte(index);
    if (kind == 6) return text("\xc3\x28 not/utf8 \xff");
    if (kind == 7) return u16(3000);
    return *this;
  }
  // A match profile of profileText's kind (0..9).
  Seed& profile(int kind) {
    // Follows below(), which reads a byte to choose the base profile only when there is more than
    // one to choose from.
    if (gWorld->profiles.size() > 1) byte(kind);
    byte(kind);
    switch (kind) {
      case 1:
        return u16(40);
      case 2:
        return u16(10).byte('x');
      case 3:
        return u16(5).byte(0);
      case 4:
      case 5:
        // Kind 5 writes a 1 and gets the first tag, kind 4 a 0 and the second. The 27 numbers that
        // follow match the loop in profileText(), and the byte 1 after them asks for the closing
        // integer.
        byte(kind & 1);
        for (int i = 0; i < 27; ++i) inRange(double(i) / 27);
        return byte(1).byte(0).u16(75).u16(0);
      case 7:
        return byte(0);
      case 8:
        return text("mvpm1 1 2");
      default:
        return *this;
    }
  }

  // Sets a control (user: as a user edit) at time 0; value() writes the value's bytes.
  template <class F>
  Seed& set(int slot, const std::string& name, bool user, F value) {
    // The 1 after the control's index is the time selector: it is not a multiple of 4, so
    // setControl() leaves the time at 0 and reads no number for it.
    op(user ? kUserSet : kSet, slot).byte(controlIndex(name)).byte(1);
    value(*this);
    return *this;
  }
  Seed& setChoice(int slot, const std::string& name, int index, bool user = false) {
    return set(slot, name, user, [&](Seed& s) { s.byte(0).byte(index); });
  }
  Seed& setNumber(int slot, const std::string& name, double fraction, bool user = false) {
    return set(slot, name, user, [&](Seed& s) { s.inRange(fraction); });
  }

  // A render: flags and size bytes as plan() reads them, a w x h frame, full window
  // unless window says otherwise, time 0, scale 1, no field.
  Seed& render(int slot, int flags = 0, int size = 0, int w = 16, int h = 12, std::vector<int> extra = {},
               std::vector<int> window = {0}, std::vector<int> time = {0, 0}, std::vector<int> scale = {0},
               int field = 0, int pixels = 0) {
    op(kRender, slot).byte(flags).byte(size);
    // The same test as in plan(): the size's low two bits decide whether width and height take one
    // byte or two each. As plan() adds 1 to what it reads, the default 16 x 12 is played as 17 x
    // 13.
    if ((size & 3) != 3)
      byte(w).byte(h);
    else
      u16(w).u16(h);
    // Holds the origin and source-bounds bytes, which plan() reads between the size and the
    // window. The caller must pass two for flag 1 and four for flag 2, and none otherwise.
    for (int b : extra) byte(b);
    for (int b : window) byte(b);
    for (int b : time) byte(b);
    for (int b : scale) byte(b);
    byte(field);
    if (flags & 4) byte(7);  // abort after 7 polls
    return byte(pixels).u16(0x1234).u16(0x5678);
  }

  Seed& press(int slot, const std::string& button, std::vector<int> answerBytes, bool frame, int pixels = 0) {
    op(kPress, slot).byte(buttonIndex(button));
    for (int b : answerBytes) byte(b);
    // The frame byte, time 0, then a width of 1 + 24 = 25 and a height of 1 + 16 = 17, and the
    // four bytes of the pixel seed, in the order press() reads them after the answer.
    return byte((frame ? 1 : 0) | (pixels << 1)).byte(0).byte(24).byte(16).u16(99).u16(7);
  }

 private:
  ScriptWriter w_;
};

}  // namespace

// Needs setUp() first: the scripts are built from the loaded plug-in's controls and buttons, the
// number of fitted profiles and the fixture lists.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> seedScripts() {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
  auto add = [&](const std::string& name, const Seed& s) { out.emplace_back(name, s.bytes()); };
  const World& w = *gWorld;

  {  // Every kind of render plan.
    Seed s;
    s.op(kCreate, 0);
    s.render(0);
    s.render(0, 0x60);                                                     // and a fresh instance's frame
    s.render(0, 0, 3, 200, 150);                                           // large
    // 0xfb is read as a signed byte, so the origin is at -5, 5.
    s.render(0, 1, 0, 9, 7, {0xfb, 5});                                    // origin off zero
    // As signed bytes these move the source's edges by 3, -2, -3 and 2, so it is narrower than the
    // output on the left and right and taller at the top and bottom.
    s.render(0, 2, 0, 9, 7, {3, 0xfe, 0xfd, 2});                           // source covers part of it
    s.render(0, 0x62, 0, 9, 7, {3, 0xfe, 0xfd, 2});                        // ... compared with a fresh instance
    s.render(0, 0, 0, 20, 20, {}, {3, 4, 5, 6, 7});                        // window inside
    s.render(0, 0, 0, 20, 20, {}, {4, 3, 2, 8, 1});                        // window partly outside
    s.render(0, 0, 0, 20, 20, {}, {5, 1});                                 // inverted window
    s.render(0, 0, 0, 8, 8, {}, {0}, {4, 0x34, 0x12});                     // fractional time
    s.render(0, 0, 0, 8, 8, {}, {0}, {5, 0x10, 0});                        // negative time
    for (int i = 0; i < 5; ++i) s.render(0, 0, 0, 8, 8, {}, {0}, {6, i});  // huge times
    for (int i = 0; i < 3; ++i) s.render(0, 0, 0, 8, 8, {}, {0}, {7, i});  // NaN and infinite times
    for (int sc : {4, 5, 6}) s.render(0, 0x60, 0, 12, 10, {}, {0}, {0, 0}, {sc});
    for (int i = 0; i < 7; ++i) s.render(0, 0, 0, 8, 8, {}, {0}, {0, 0}, {7, i, (i + 3) % 7});
    for (int f = 0; f < 6; ++f) s.render(0, 0, 0, 8, 8, {}, {0}, {0, 0}, {0}, f);
    s.render(0, 4, 0, 30, 30);     // aborted
    s.render(0, 8, 0, 10, 10);     // padded rows
    s.render(0, 16, 0, 10, 10);    // top row first
    s.render(0, 0x70, 0, 10, 10);  // top row first, fresh instance
    for (int p = 2; p < 4; ++p) s.render(0, 0x60, 0, 12, 12, {}, {0}, {0, 0}, {0}, 0, p);  // odd pixels
    s.render(0, 0x80, 0x60);                                                               // no source
    s.render(0, 0x80, 0x40);                                                               // no output
    s.render(0, 0, 0x80);        // inside begin / end sequence
    s.render(0, 0, 4 | 8 | 16);  // no GPU arguments, interactive, draft
    add("render_plans", s);
  }
  // Every control at the ends of its range, outside it and at special numbers, in
  // scripts of 40 controls (a script plays at most kMaxActions actions).
  for (std::size_t first = 0; first < w.controls.size(); first += 40) {
    // A control takes four sets and one render, so 40 of them and the create come to 201 actions,
    // within the limit of 256.
    Seed s;
    s.op(kCreate, 0);
    for (std::size_t i = first; i < std::min(first + 40, w.controls.size()); ++i) {
      const Control& c = w.controls[i];
      if (c.type == kOfxParamTypeString) continue;
      for (int v = 0; v < 4; ++v) {
        // The odd rounds are user edits and the even ones plain sets, so both ways into the effect
        // meet extreme values.
        s.set(0, c.name, v & 1, [&](Seed& q) {
          for (int i = 0; i < (c.type == kOfxParamTypeRGB ? 3 : 1); ++i) {
            // For a menu the four rounds give the last option, -4, the option count plus 3 and
            // INT_MIN. For an integer they give INT_MAX, INT_MIN, a value below its range and one
            // above it.
            if (c.type == kOfxParamTypeChoice)
              q.byte(4 + v).byte(v == 0 ? c.options - 1 : 3);
            else if (c.type == kOfxParamTypeInteger)
              v < 2 ? q.byte(4 + v) : q.byte(4 + v).u16(5);
            else if (c.type == kOfxParamTypeBoolean)
              q.byte(v);
            else if (v == 0)
              q.high();
            else if (v == 1)
              q.above();
            else
              q.special(v == 2 ? 0 : 3);
          }
        });
      }
      s.render(0, 0, 0, 6, 5);
    }
    add("control_edges_" + std::to_string(first / 40), s);
  }
  // Each option of every menu as a user edit (presets fill other controls), rendered:
  // a script for each menu.
  for (const Control& c : w.controls) {
    if (c.type != kOfxParamTypeChoice) continue;
    Seed s;
    s.op(kCreate, 1);
    // An option takes two actions, an edit and a render, so with the create a menu of up to 127
    // options fits into one script.
    for (int i = 0; i < c.options; ++i) {
      s.setChoice(1, c.name, i, true);
      s.render(1, i % 3 == 0 ? 0x60 : 0, 0, 10, 6);
    }
    add("menu_" + c.name, s);
  }
  {  // Keys: animated values rendered between and beyond their keys, then deleted.
    Seed s;
    s.op(kCreate, 0);
    for (const char* name : {"exposure", "grainAmount", "matchStrength", "gateAspect"}) {
      s.op(kSetKey, 0).byte(s.controlIndex(name)).byte(1).byte(0).inRange(0.1);
      s.op(kSetKey, 0).byte(s.controlIndex(name)).byte(1).byte(10).inRange(0.9);
      // The third key sits at plus infinity and holds NaN, so the renders below also meet a curve
      // with an unusable key.
      s.op(kSetKey, 0).byte(s.controlIndex(name)).byte(0).byte(12).byte(1).special(0);
    }
    // A colour and an integer animate too: keys at 0 and 10 with a value beyond range.
    for (int t : {0, 10}) {
      s.op(kSetKey, 0).byte(s.controlIndex("midTint")).byte(1).byte(t).inRange(0.2).inRange(0.5).above();
      s.op(kSetKey, 0).byte(s.controlIndex("grainSeed")).byte(1).byte(t);
      if (t == 0)
        s.byte(0).u16(4242).u16(0);  // in range
      else
        s.byte(7).u16(9);  // above its maximum
    }
    s.setChoice(0, "filmGate", 5);
    s.render(0, 0x60, 0, 12, 8, {}, {0}, {0, 5});
    s.render(0, 0x60, 0, 12, 8, {}, {0}, {4, 0x10, 0x01});
    s.op(kDeleteKeys, 0).byte(s.controlIndex("exposure"));
    // Renders once the keys of exposure are gone and compares with a fresh instance, which would
    // show a value kept from the deleted curve.
    s.render(0, 0x60, 0, 12, 8, {}, {0}, {0, 50});
    add("keys", s);
  }
  {  // Saved project texts: every kind of match profile, reference and LUT file.
    Seed s;
    s.op(kCreate, 0);
    for (int kind = 0; kind < 10; ++kind) {
      s.op(kStored, 0).byte(0).profile(kind);
      s.render(0, 0x60, 0, 10, 8);
    }
    s.setChoice(0, "referenceView", 1);
    for (int kind = 0; kind < 12; ++kind) {
      s.op(kStored, 0).byte(1).path(kind, kind);
      s.render(0, kind % 2 ? 0x60 : 0, 0, 10, 8);
    }
    for (std::size_t i = 0; i < w.luts.size(); ++i) {
      // The bytes are 2 for the LUT file, then pathText's kind 1 and the index, so each LUT
      // fixture is stored once, the damaged ones included.
      s.op(kStored, 0).byte(2).byte(1).byte(int(i));
      s.render(0, 0x60, 0, 10, 8);
    }
    for (int kind = 0; kind < 12; ++kind) s.set(0, "lutFile", true, [&](Seed& q) { q.path(kind, kind + 1); });
    add("stored_texts", s);
  }
  // Every button with each kind of chooser answer, in scripts within a script's share
  // of presses.
  {
    Seed s;
    s.op(kCreate, 0);
    // The answer bytes are a kind for answer(), a kind for pathText() and the fixture's index. The
    // ten stills and the cancel after them make 11 presses, within the share of 12.
    for (std::size_t i = 0; i < w.stills.size(); ++i) s.press(0, "browseReference", {1, 1, int(i)}, true);
    s.press(0, "browseReference", {0}, true);
    add("browse", s);
  }
  const int methods = w.controls[Seed().controlIndex("matchMethod")].options;
  for (int m = 0; m < methods; ++m) {
    Seed s;
    s.op(kCreate, 0);
    s.op(kStored, 0).byte(1).path(1, 0);  // the good still
    s.setChoice(0, "matchMethod", m);
    // The pixel mode follows the method's number, so some methods are tried on frames with NaN or
    // very wide values. The answer byte is still needed, because press() reads one for each
    // button.
    s.press(0, "matchReference", {0}, true, m % 4);
    s.render(0, 0x60, 0, 16, 9);
    s.render(0, 0x60, 3, 120, 80);
    s.press(0, "clearMatch", {0}, false);
    s.render(0, 0x60, 0, 16, 9);
    add("match_" + std::to_string(m), s);
  }
  {  // Matches that must fail: no frame, an unusable still, no still.
    Seed s, t;
    s.op(kCreate, 0);
    s.op(kStored, 0).byte(1).path(1, 0);
    s.press(0, "matchReference", {0}, false);
    s.op(kStored, 0).byte(1).path(1, 3);  // truncated
    s.press(0, "matchReference", {0}, true);
    add("match_refused", s);
    t.op(kCreate, 0);
    t.press(0, "matchReference", {0}, true);
    add("match_without_still", t);
  }
  for (std::size_t first = 0; first < w.luts.size(); first += 8) {
    Seed s;
    s.op(kCreate, 0);
    // Eight imports, a cancel and a clear make ten presses, which stays below the share of 12 a
    // script may play.
    for (std::size_t i = first; i < std::min(first + 8, w.luts.size()); ++i) {
      s.press(0, "importLUT", {1, 1, int(i)}, false);
      s.render(0, 0x60, 0, 8, 8);
    }
    s.press(0, "importLUT", {0}, false);
    s.press(0, "clearLUT", {0}, false);
    add("import_" + std::to_string(first / 8), s);
  }
  for (std::size_t first = 0; first < w.exportTargets.size(); first += 2) {
    Seed s;
    s.op(kCreate, 0);
    // Two targets a script, because an export is a costly press and a third one would not be
    // played.
    for (std::size_t i = first; i < std::min(first + 2, w.exportTargets.size()); ++i)
      s.press(0, "exportLUT", {1, int(i)}, false);
    add("export_" + std::to_string(first / 2), s);
  }
  {  // A 65-point look-only export to a name without .cube, a cancel, an empty name
     // and one with a line break.
    Seed s, t;
    s.op(kCreate, 0);
    s.setChoice(0, "exportSize", 1);
    s.setChoice(0, "exportType", 1);
    s.press(0, "exportLUT", {4}, false);
    s.press(0, "exportLUT", {0}, false);
    add("export_kinds", s);
    // A second script, because the first has used up its two costly presses, the cancel among
    // them.
    t.op(kCreate, 0);
    t.press(0, "exportLUT", {3, 0, 0}, false);
    t.press(0, "exportLUT", {3, 3, 0, 'a', 'b', '\n'}, false);
    add("export_names", t);
  }
  {  // An export of a look with a NaN control.
    Seed s;
    s.op(kCreate, 0);
    // The control is NaN, so lookAllowsFinite() is false and the file may hold non-finite numbers.
    // What is tested is that the export still ends with one message and, if it reports success, a
    // file.
    s.set(0, "exposure", false, [](Seed& q) { q.special(0); });
    s.press(0, "exportLUT", {1, 0}, false);
    add("export_nan", s);
  }
  {  // Instances: several alive, copied, destroyed; sequences, private data, caches,
     // threads, change events and clip formats.
    Seed s;
    for (int i = 0; i < 4; ++i) s.op(kCreate, i);
    s.setNumber(0, "exposure", 0.7, true);
    s.setChoice(0, "grainStock", 3, true);
    s.op(kClone, 1).byte(0);
    // A slot cloned onto itself, the case in which the source is replaced by its own copy.
    s.op(kClone, 2).byte(2);
    s.render(1, 0x60, 0, 14, 9);
    s.op(kDestroy, 3);
    // An orderly sequence: it starts at the low end, -10, runs for five more frames to -5, at full
    // scale and with both status flags set.
    s.op(kBeginSequence, 2).byte(0).u16(0).byte(1).byte(5).byte(0).byte(1).byte(1);
    s.render(2, 0, 0, 8, 8);
    s.op(kEndSequence, 2).byte(0).u16(0).byte(1).byte(5).byte(0).byte(1).byte(1);
    // A second end without a begin, with odd arguments: a range from NaN to infinity and a scale
    // of 2 by 2.
    s.op(kEndSequence, 2).byte(12).byte(0).byte(0).byte(12).byte(1).byte(7).byte(2).byte(2).byte(0).byte(0);
    s.op(kSyncPrivateData, 0);
    s.op(kPurgeCaches, 0);
    s.render(0, 0x60, 0, 8, 8);
    // Goes through 1 to 8 threads over the four slots. Slot 3 was destroyed above, so its first
    // render here also has to make a new instance.
    for (int t = 0; t < 8; ++t) {
      s.op(kThreads, 0).byte(t);
      s.render(t % 4, t % 2 ? 0x60 : 0, 0, 20, 16);
    }
    for (int reason = 0; reason < 3; ++reason)
      for (const char* name : {"inputEncoding", "palette", "grainStock", "lutFile", "filmGate"})
        s.op(kChanged, 0).byte(s.controlIndex(name)).byte(reason).byte(0).u16(100);
    // Tries each pair of depth and components on the source and then on the output. render() holds
    // the effect to refusing those that are not float RGBA on both clips.
    for (int clip = 0; clip < 2; ++clip)
      for (int depth = 0; depth < 5; ++depth)
        for (int comps = 0; comps < 3; ++comps) {
          s.op(kClipFormat, 1).byte(clip).byte(depth).byte(comps);
          s.render(1, 0, 0, 6, 6);
        }
    // Puts both clips back to float RGBA, after which the same instance must render again and
    // match a fresh one.
    s.op(kClipFormat, 1).byte(0).byte(0).byte(0);
    s.op(kClipFormat, 1).byte(1).byte(0).byte(0);
    s.render(1, 0x60, 0, 6, 6);
    s.op(kDestroy, 0).op(kDestroy, 1);
    add("instances", s);
  }
  return out;
}

void writeSeeds(const std::string& dir) {
  // Makes the folder and its parents where needed. Files are named after their scripts, so writing
  // the seeds again replaces those of the same name and leaves other files in the folder alone.
  std::filesystem::create_directories(dir);
  for (const auto& [name, bytes] : seedScripts())
    std::ofstream(dir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace mvhost
