// Export LUT through the real bundle: the file's layout and numbers against our own
// render, the dialog's arguments and the messages, what the export leaves out, and
// every way the destination can fail without harming an existing file. Also
// mv-run --export-lut.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "export_host.h"
#include "support/shot_match.h"

namespace mvtest {
namespace {

using Export = ExportHost;

// Runs body in a forked child and returns its exit status (0 when body returns
// true), so limits and a changed user stay in the child.
int inChild(const std::function<bool()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string line(float r, float g, float b) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.7f %.7f %.7f", r, g, b);
  return buf;
}

// ---- layout and numbers -------------------------------------------------------------------

TEST_F(Export, LayoutAndLinesMatchOurRender) {
  struct Case {
    const char* input;
    const char* output;
    int type, size;  // exportType, exportSize choices
    const char* title;
    const char* scope;
    int n;
  } cases[] = {
      {"ARRI ALEXA - LogC3 EI 800 / AWG3", "Rec.709 - gamma 2.4", 0, 0,
       "TITLE \"Morvane Workspace - ARRI ALEXA - LogC3 EI 800 / AWG3 to Rec.709 gamma 2.4\"",
       "# Full pipeline: camera input, match, refine, grade, looks and view transform.", 33},
      {"Sony VENICE - S-Log3 / S-Gamut3", "sRGB", 0, 1, "TITLE \"Morvane Workspace - Sony VENICE - S-Log3 to sRGB\"",
       "# Full pipeline: camera input, match, refine, grade, looks and view transform.", 65},
      {"ARRI ALEXA - LogC4 / AWG4", "sRGB", 1, 1, "TITLE \"Morvane Workspace - sRGB to sRGB\"",
       "# Look only (no camera input transform).", 65},
      {"Photo / sRGB", "Rec.709 - gamma 2.4", 1, 0,
       "TITLE \"Morvane Workspace - Rec.709 gamma 2.4 to Rec.709 gamma 2.4\"",
       "# Look only (no camera input transform).", 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " -> " + c.output + (c.type ? ", look only" : ""));
    auto fx = plugin_->createInstance();
    setBusyGrade(*fx);
    fx->setChoiceLabel("inputEncoding", c.input);
    fx->setChoiceLabel("outputEncoding", c.output);
    fx->setChoice("exportType", c.type);
    fx->setChoice("exportSize", c.size);
    const std::string path = dir_.file("layout.cube");
    const auto messages = exportTo(*fx, path);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, kOfxMessageMessage);
    EXPECT_EQ(messages[0].text, okText(path));
    EXPECT_EQ(messages[0].id, "");

    const std::vector<std::string> ls = lines(readFile(path));
    ASSERT_EQ(ls.size(), 8u + size_t(c.n) * c.n * c.n);
    const std::vector<std::string> header = {
        c.title,
        "# Exported by the Morvane Workspace OFX plugin for DaVinci Resolve.",
        c.scope,
        "# Grain, halation, bloom and film gates are spatial and are not included.",
        "# Full-range RGB 0..1 input, red varies fastest.",
        "LUT_3D_SIZE " + std::to_string(c.n),
        "DOMAIN_MIN 0 0 0",
        "DOMAIN_MAX 1 1 1"};
    EXPECT_EQ(std::vector<std::string>(ls.begin(), ls.begin() + 8), header);
    EXPECT_EQ(readFile(path).back(), '\n');

    // Our render of (0,0,0), (1/(n-1),0,0) and (1,1,1), with the input the export
    // reads: the clip's, or for the look only the output's encoding.
    if (c.type == 1)
      fx->setChoiceLabel("inputEncoding", c.output == std::string("sRGB") ? "Photo / sRGB" : "Rec.709 - gamma 2.4");
    const std::vector<float> ours = render(*fx, {0, 0, 0, 1.0f / float(c.n - 1), 0, 0, 1, 1, 1});
    EXPECT_EQ(ls[8], line(ours[0], ours[1], ours[2]));
    EXPECT_EQ(ls[9], line(ours[3], ours[4], ours[5]));
    EXPECT_EQ(ls.back(), line(ours[6], ours[7], ours[8]));
  }
  EXPECT_EQ(entries(dir_.path()), std::set<std::string>{"layout.cube"});
}

// Every data line equals our render of its lattice point, formatted.
TEST_F(Export, EveryLineIsOurRenderOfItsPoint) {
  const ScopedCpuPath kernel("scalar");  // the export evaluates the scalar kernel
  setBusyGrade(*fx_);
  // The busy grade's match, then one shaped as Shot Match fits them.
  for (const bool shot : {false, true}) {
    if (shot) fx_->setString("matchProfile", mvtest::shotShapedMatch().serialize());
    const std::string path = dir_.file("busy.cube");
    ASSERT_EQ(exportTo(path).size(), 1u);
    const std::vector<float> ours = render(*fx_, latticeInputs(33));
    const std::vector<std::string> ls = lines(readFile(path));
    ASSERT_EQ(ls.size(), 8 + ours.size() / 3);
    for (size_t i = 0; i < ours.size() / 3; ++i)
      ASSERT_EQ(ls[8 + i], line(ours[3 * i], ours[3 * i + 1], ours[3 * i + 2])) << "point " << i << ", shot " << shot;
    std::remove(path.c_str());
  }
}

// The button evaluates the lattice on the CPU path renders use; every path gives the
// scalar kernel's values, so the file is the same byte for byte whichever runs (a
// name this processor lacks runs the fastest path it has).
TEST_F(Export, EveryCpuPathWritesTheSameFile) {
  setBusyGrade(*fx_);
  for (const bool shot : {false, true}) {
    if (shot) fx_->setString("matchProfile", mvtest::shotShapedMatch().serialize());
    for (const int size : {0, 1}) {
      fx_->setChoice("exportSize", size);
      std::string scalar;
      for (const char* path : {"scalar", "avx2", "avx512"}) {
        const ScopedCpuPath use(path);
        const std::string file = dir_.file(std::string(path) + ".cube");
        ASSERT_EQ(exportTo(file).size(), 1u);
        if (scalar.empty())
          scalar = readFile(file);
        else
          EXPECT_TRUE(readFile(file) == scalar) << path << ", shot " << shot << ", size " << size;
        std::remove(file.c_str());
      }
    }
  }
}

// With every grading, look and match control at its default, the look-only LUT is
// the identity up to float rounding. The largest differences, as measured: for sRGB
// 1.9e-5, at colours on the gamut's edge (1, 1, 0.047), where a rounding past 1 in
// the matrices is compressed toward neutral; for Rec.709 2.8e-3, at a 0 channel next
// to full ones, (0.86, 1, 0), where the 1/2.4 power's endless slope at black turns
// a rounding of 1e-8 into a visible code value.
TEST_F(Export, LookOnlyAtDefaultsIsNearlyTheIdentity) {
  struct Case {
    const char* output;
    double bound;
  } cases[] = {{"sRGB", 4e-5}, {"Rec.709 - gamma 2.4", 4e-3}};
  for (const Case& c : cases) {
    auto fx = plugin_->createInstance();
    fx->setChoiceLabel("outputEncoding", c.output);
    fx->setChoice("exportType", 1);
    fx->setChoice("exportSize", 1);
    const std::string path = dir_.file("identity.cube");
    ASSERT_EQ(exportTo(*fx, path).size(), 1u);
    const std::vector<float> got = cubeValues(readFile(path));
    const std::vector<float> in = latticeInputs(65);
    ASSERT_EQ(got.size(), in.size());
    double worst = 0;
    size_t at = 0;
    for (size_t i = 0; i < in.size(); ++i) {
      const double d = std::fabs(double(got[i]) - double(in[i]));
      if (d > worst) worst = d, at = i;
    }
    const size_t p = at / 3;
    size_t above = 0;  // values further than 1e-6 from their input
    for (size_t i = 0; i < in.size(); ++i) above += std::fabs(double(got[i]) - double(in[i])) > 1e-6;
    std::printf(
        "[ identity ] %s: largest difference %.3g at point (%zu, %zu, %zu) channel %zu (%.7f for %.7f); "
        "%zu of %zu values differ by more than 1e-6\n",
        c.output, worst, p % 65, p / 65 % 65, p / 4225, at % 3, got[at], in[at], above, in.size());
    EXPECT_LT(worst, c.bound) << c.output;
  }
}

// Grain, halation, bloom, film gates and the reference view cannot be held by a
// LUT: whatever they are set to, the file is the same.
TEST_F(Export, SpatialSettingsLeaveTheFileUnchanged) {
  setBusyGrade(*fx_);
  const std::string plain = dir_.file("plain.cube"), spatial = dir_.file("spatial.cube");
  ASSERT_EQ(exportTo(plain).size(), 1u);
  fx_->userSetChoiceLabel("grainStock", "CineStill 800T");
  fx_->setDouble("grainAmount", 0.8);
  fx_->setDouble("halation", 0.6);
  fx_->setDouble("bloom", 0.5);
  fx_->setChoiceLabel("filmGate", "4-Perf 35mm - Scope 2.35");
  fx_->setDouble("gateRadius", 0.3);
  fx_->setChoice("referenceView", 1);
  // The stock also chose its print look, which a LUT does hold: back to the busy one.
  fx_->setChoiceLabel("stockLook", "2383-inspired");
  fx_->setDouble("stockLookAmount", 0.7);
  ASSERT_EQ(exportTo(spatial).size(), 1u);
  EXPECT_EQ(readFile(spatial), readFile(plain));
}

// ---- the dialog, the messages and the instance --------------------------------------------

TEST_F(Export, DialogArgumentsAndProposedNames) {
  struct Case {
    const char* input;
    const char* output;
    int type;
    const char* name;
  } cases[] = {
      {"ARRI ALEXA - LogC3 EI 800 / AWG3", "Rec.709 - gamma 2.4", 0,
       "Morvane_ARRI_ALEXA_-_LogC3_EI_800___AWG3_to_Rec709.cube"},
      {"Sony FX3 / FX30 / FX6 - S-Log3 / S-Gamut3", "sRGB", 0, "Morvane_Sony_FX3_-_S-Log3_to_sRGB.cube"},
      {"Blackmagic - Film Gen 5 / WG Gen 4/5", "sRGB", 0, "Morvane_Blackmagic_-_Film_Gen_5___WG_Gen_4_5_to_sRGB.cube"},
      {"ARRI ALEXA - LogC3 EI 800 / AWG3", "sRGB", 1, "Morvane_Look_to_sRGB.cube"},
      {"Photo / sRGB", "Rec.709 - gamma 2.4", 1, "Morvane_Look_to_Rec709.cube"},
  };
  for (const Case& c : cases) {
    fx_->setChoiceLabel("inputEncoding", c.input);
    fx_->setChoiceLabel("outputEncoding", c.output);
    fx_->setChoice("exportType", c.type);
    EXPECT_TRUE(exportTo("").empty());
    const std::vector<std::string> expected = {"--file-selection",
                                               "--save",
                                               "--confirm-overwrite",
                                               "--title=Export the current look as a LUT",
                                               std::string("--filename=") + c.name,
                                               "--file-filter=Cube LUT | *.cube *.CUBE"};
    EXPECT_EQ(dialogArgs(), expected) << c.input;
  }
}

// A cancelled dialog writes nothing, posts nothing and changes no control.
TEST_F(Export, CancelDoesNothing) {
  setBusyGrade(*fx_);
  fx_->clearChanges();
  EXPECT_TRUE(exportTo("").empty());
  EXPECT_TRUE(fx_->pluginSets().empty());
  EXPECT_TRUE(entries(dir_.path()).empty());
}

// The export sets no control and leaves the instance's render as it was.
TEST_F(Export, TheInstanceIsUntouched) {
  setBusyGrade(*fx_);
  const std::vector<float> colours = {0.1f, 0.5f, 0.9f, 0.3f, 0.3f, 0.3f, 1, 0.2f, 0};
  const std::vector<float> before = render(*fx_, colours);
  fx_->clearChanges();
  fx_->setChoice("exportType", 1);  // look only: a block with another input
  ASSERT_EQ(exportTo(dir_.file("a.cube")).size(), 1u);
  EXPECT_TRUE(fx_->pluginSets().empty());
  ASSERT_EQ(fx_->changes().size(), 1u);
  EXPECT_EQ(fx_->changes()[0].name, "exportLUT");
  EXPECT_EQ(render(*fx_, colours), before);
}

// ---- destinations -------------------------------------------------------------------------

// Names with spaces, quotes, letters outside ASCII and a leading dash.
TEST_F(Export, AwkwardPathsWork) {
  const std::string names[] = {"my look.cube", "it's \"graded\".cube", "Farbkorrektur Ä ø 色.cube", "-look.cube",
                               "--save.cube"};
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  for (const std::string& name : names) {
    for (const std::string& path : {dir_.file(name), name}) {  // absolute, and relative to the folder
      const auto messages = exportTo(path);
      ASSERT_EQ(messages.size(), 1u) << path;
      EXPECT_EQ(messages[0].text, okText(path));
      EXPECT_EQ(lines(readFile(dir_.file(name))).size(), 8u + 33 * 33 * 33) << path;
    }
  }
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(entries(dir_.path()).size(), std::size(names));
}

// A destination that cannot be written is refused with its path, and nothing is
// created anywhere. (Names end in .cube, which the dialog would otherwise add.)
TEST_F(Export, UnwritableDestinationsCreateNothing) {
  dir_.write("plain.txt", "x");
  mkdir(dir_.file("folder.cube").c_str(), 0755);
  ASSERT_EQ(symlink("/dev/null", dir_.file("device.cube").c_str()), 0);
  const std::set<std::string> before = entries(dir_.path()), devBefore = entries("/dev");
  const std::string paths[] = {dir_.file("plain.txt/look.cube"), dir_.file("folder.cube"),
                               dir_.file("missing/look.cube"), dir_.file("device.cube")};
  for (const std::string& path : paths) {
    const auto messages = exportTo(path);
    ASSERT_EQ(messages.size(), 1u) << path;
    EXPECT_EQ(messages[0].type, kOfxMessageError);
    EXPECT_EQ(messages[0].text, "Morvane: LUT export failed: cannot write " + path);
  }
  EXPECT_EQ(entries(dir_.path()), before);
  EXPECT_TRUE(entries(dir_.file("folder.cube")).empty());
  EXPECT_EQ(entries("/dev"), devBefore);
}

// A folder the user may not write to, and a read-only file in a folder the user may
// write to (where a rename over it would succeed: the export refuses it as a write in
// place would be refused). Tests run as root here, for whom permissions do not hold:
// the export then runs in a child that has become an ordinary user.
TEST_F(Export, DestinationsWithoutWritePermission) {
  chmod(dir_.path().c_str(), 0755);
  const std::string locked = dir_.file("locked"), open = dir_.file("open");
  mkdir(locked.c_str(), 0555);
  mkdir(open.c_str(), 0777);
  chmod(open.c_str(), 0777);  // whatever the umask
  const std::string readOnly = open + "/kept.cube";
  { std::ofstream(readOnly) << "the user's read-only LUT\n"; }
  chmod(readOnly.c_str(), 0444);
  for (const std::string& path : {locked + "/look.cube", readOnly}) {
    SCOPED_TRACE(path);
    answer(path);
    const int status = inChild([&] {
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return false;
      const auto messages = press(*fx_);
      return messages.size() == 1 && messages[0].type == std::string(kOfxMessageError) &&
             messages[0].text == "Morvane: LUT export failed: cannot write " + path;
    });
    EXPECT_EQ(status, 0);
  }
  EXPECT_TRUE(entries(locked).empty());
  EXPECT_EQ(entries(open), std::set<std::string>{"kept.cube"});
  EXPECT_EQ(readFile(readOnly), "the user's read-only LUT\n");
}

// A second export to the same path replaces the first whole: a 33-point file over a
// 65-point one keeps nothing of the longer file.
TEST_F(Export, ASecondExportReplacesTheFirst) {
  setBusyGrade(*fx_);
  const std::string path = dir_.file("look.cube"), fresh = dir_.file("fresh.cube");
  fx_->setChoice("exportSize", 1);
  ASSERT_EQ(exportTo(path).size(), 1u);
  fx_->setChoice("exportSize", 0);
  fx_->setDouble("exposure", -0.5);
  ASSERT_EQ(exportTo(path).size(), 1u);
  ASSERT_EQ(exportTo(fresh).size(), 1u);
  EXPECT_EQ(readFile(path), readFile(fresh));
  EXPECT_EQ(entries(dir_.path()), (std::set<std::string>{"look.cube", "fresh.cube"}));
}

// A write that fails part way (a file size limit in a child, as a full disk would)
// reports it and keeps the user's old LUT whole, with no temporary file left.
TEST_F(Export, AFailedWriteKeepsTheOldFile) {
  const std::string path = dir_.write("look.cube", "the user's good LUT\n");
  const int status = inChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{100000, 100000};
    setrlimit(RLIMIT_FSIZE, &limit);
    const auto messages = exportTo(path);
    return messages.size() == 1 && messages[0].type == std::string(kOfxMessageError) &&
           messages[0].text == "Morvane: LUT export failed: write failed: " + path;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile(path), "the user's good LUT\n");
  EXPECT_EQ(entries(dir_.path()), std::set<std::string>{"look.cube"});
}

// ---- mv-run --export-lut --------------------------------------------------------------------

// Runs mv-run with args in a child; returns what it printed (stdout and stderr) and
// its exit status.
std::pair<std::string, int> mvRun(const std::vector<std::string>& args, const std::string& cwd = "") {
  int fds[2];
  if (pipe(fds) != 0) return {"pipe failed", -1};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    unsetenv("MV_FILE_CHOOSER");  // mv-run answers the dialog itself
    std::vector<char*> argv{const_cast<char*>(MV_RUN_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(MV_RUN_PATH, argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The command line writes the file the button writes for the same controls.
TEST_F(Export, CommandLineWritesWhatTheButtonWrites) {
  const std::string ref = dir_.file("button.cube"), cli = dir_.file("command line.cube");
  fx_->userSetChoiceLabel("palette", "WARM");
  fx_->setDouble("exposure", 0.4);
  fx_->setChoiceLabel("inputEncoding", "Blackmagic - Film Gen 5 / WG Gen 4/5");
  fx_->setChoice("exportType", 1);
  fx_->setChoice("exportSize", 1);
  ASSERT_EQ(exportTo(ref).size(), 1u);
  const auto [out, status] = mvRun({"--set", "palette=WARM", "--set", "exposure=0.4", "--set",
                                    "inputEncoding=Blackmagic - Film Gen 5 / WG Gen 4/5", "--export-lut", cli,
                                    "--lut-size", "65", "--look-only"});
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "message: " + okText(cli) + "\n");
  EXPECT_EQ(readFile(cli), readFile(ref));

  // A leading dash and a relative name, in the folder it runs in.
  const auto [out2, status2] = mvRun({"--export-lut", "-x.cube"}, dir_.path());
  EXPECT_EQ(status2, 0) << out2;
  EXPECT_EQ(lines(readFile(dir_.file("-x.cube"))).size(), 8u + 33 * 33 * 33);
}

TEST_F(Export, CommandLineFailures) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string printed;  // the start of what is printed
  } cases[] = {
      {{"--export-lut", dir_.file("missing/x.cube")},
       1,
       "error: Morvane: LUT export failed: cannot write " + dir_.file("missing/x.cube") +
           "\nmv-run: error: the LUT export failed\n"},
      {{"--export-lut", dir_.file("x.txt")}, 2, "mv-run: the LUT must be a .cube file: " + dir_.file("x.txt")},
      {{"--export-lut", dir_.file("x.cube"), "in.png", "out.png"}, 2, "mv-run: --export-lut takes no images"},
      {{"--export-lut", dir_.file("x.cube"), "--lut-size", "17"}, 2, "mv-run: --lut-size must be 33 or 65"},
      {{"--look-only", "in.png", "out.png"}, 2, "mv-run: --lut-size and --look-only need --export-lut"},
      {{"--export-lut", dir_.file("x.cube"), "--set", "noSuchControl=1"},
       1,
       "mv-run: error: the effect has no control named noSuchControl"},
  };
  for (const Case& c : cases) {
    const auto [out, status] = mvRun(c.args);
    EXPECT_EQ(status, c.status) << out;
    EXPECT_EQ(out.substr(0, c.printed.size()), c.printed);
  }
  EXPECT_TRUE(entries(dir_.path()).empty());

  // An existing file is replaced only with --force, as an image output is.
  const std::string kept = dir_.write("kept.cube", "mine\n");
  const auto [out, status] = mvRun({"--export-lut", kept});
  EXPECT_EQ(status, 1) << out;
  EXPECT_EQ(out, "mv-run: error: " + kept + " exists; nothing was written: give --force to replace existing files\n");
  EXPECT_EQ(readFile(kept), "mine\n");
  EXPECT_EQ(mvRun({"--export-lut", kept, "--force"}).second, 0);
  EXPECT_EQ(readFile(kept).substr(0, 5), "TITLE");
  std::remove(kept.c_str());
}

}  // namespace
}  // namespace mvtest
