// The Linux file choosers, driven through stand-in chooser programs: small shell
// scripts that record the arguments they receive and print an answer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/file_chooser.h"
#include "support/temp_dir.h"

namespace {

// The variables the tests set to steer the choice of program; they are cleared first so that the
// desktop running the tests cannot influence it.
const char* kVars[] = {"MV_FILE_CHOOSER", "DISPLAY", "WAYLAND_DISPLAY", "PATH"};

class Chooser : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) {
      // A variable that was not set gets no entry, which later tells TearDown to unset it instead
      // of leaving it empty.
      if (const char* s = getenv(v)) saved_[v] = s;
      unsetenv(v);
    }
    std::string tmpl = tempTemplate("mv_chooser_");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    setenv("PATH", dir_.c_str(), 1);  // only the stand-ins are found by name
  }
  void TearDown() override {
    for (const char* v : kVars) {
      auto it = saved_.find(v);
      if (it == saved_.end())
        unsetenv(v);
      else
        setenv(v, it->second.c_str(), 1);
    }
    // rm is started by its full path and without a shell, so neither PATH nor characters in the
    // directory name matter.
    pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/rm", "rm", "-rf", dir_.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit ends the child without flushing the output buffers it
      // copied from the test program.
      _exit(127);
    }
    // Without this wait the finished child would linger, and the test that expects no children at
    // all would find it.
    waitpid(pid, nullptr, 0);
  }

  // Writes an executable script named name that records its arguments (NUL
  // separated) in <name>.args, then runs body.
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/" + name;
    // The shell's printf repeats its format for each argument, so two arguments give two NUL-ended
    // records, with spaces and newlines intact. Each run overwrites the record. The temporary
    // stream closes at the end of the statement, which matters because Linux refuses to execute a
    // file still open for writing.
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" << path << ".args'\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }
  std::string answering(const std::string& name, const std::string& answer) {
    // The answer sits inside single quotes in the script, so it must not contain one. The second
    // line is there to show that just the first is returned.
    return script(name, "printf '%s\\n' '" + answer + "'\nprintf 'second line\\n'\nexit 0");
  }
  // The arguments the script called name received, without argv[0].
  std::vector<std::string> argsOf(const std::string& name) {
    // A script that never ran has no record, which gives an empty list.
    std::ifstream in(dir_ + "/" + name + ".args", std::ios::binary);
    std::vector<std::string> out;
    std::string a;
    while (std::getline(in, a, '\0')) out.push_back(a);
    return out;
  }
  bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

  std::map<std::string, std::string> saved_;
  std::string dir_;
};

const std::vector<std::string> kImages{"jpg", "jpeg", "png", "tga", "bmp", "psd"};

TEST_F(Chooser, OpenPassesTheZenityArgumentsAndReturnsTheFirstLine) {
  // The space in the name checks that the answer is taken as a whole line, not as a word.
  setenv("MV_FILE_CHOOSER", answering("pick", dir_ + "/still one.png").c_str(), 1);
  EXPECT_EQ(mv::chooseFileToOpen("Choose a reference still", "Images", kImages), dir_ + "/still one.png");
  EXPECT_EQ(argsOf("pick"),
            (std::vector<std::string>{"--file-selection", "--title=Choose a reference still",
                                      "--file-filter=Images | *.jpg *.JPG *.jpeg *.JPEG *.png *.PNG *.tga *.TGA *.bmp "
                                      "*.BMP *.psd *.PSD"}));

  // No types: no filter at all.
  EXPECT_EQ(mv::chooseFileToOpen("t", "Cube LUT", {}), dir_ + "/still one.png");
  EXPECT_EQ(argsOf("pick"), (std::vector<std::string>{"--file-selection", "--title=t"}));
}

TEST_F(Chooser, HostileTextsArriveVerbatimAsSingleArguments) {
  const std::string evil =
      "it's \"quoted\" $(/usr/bin/touch " + dir_ + "/pwned); /usr/bin/touch " + dir_ + "/pwned2 `id` & | *";
  setenv("MV_FILE_CHOOSER", answering("pick", dir_ + "/out.cube").c_str(), 1);
  EXPECT_EQ(mv::chooseFileToSave(evil, "Cube LUT", "cube", "name " + evil + ".cube"), dir_ + "/out.cube");
  EXPECT_EQ(argsOf("pick"),
            (std::vector<std::string>{"--file-selection", "--save", "--confirm-overwrite", "--title=" + evil,
                                      "--filename=name " + evil + ".cube", "--file-filter=Cube LUT | *.cube *.CUBE"}));
  EXPECT_FALSE(exists(dir_ + "/pwned"));
  EXPECT_FALSE(exists(dir_ + "/pwned2"));
}

TEST_F(Chooser, CancelEmptyAnswerFailureOrMissingProgramGiveTheEmptyText) {
  // Prints a path and still exits with 1, so the exit status must outweigh the output.
  const std::string cancel = script("cancel", "printf '/some/file.cube\\n'\nexit 1");
  const std::string silent = script("silent", "exit 0");
  // $$ is the script's own process, which dies by a signal after printing; a check of the exit
  // code alone could miss that.
  const std::string killed = script("killed", "printf '/some/file.cube\\n'\nkill -9 $$");
  const std::string notExecutable = dir_ + "/plain";
  // Written without chmod, so it exists but cannot be executed.
  std::ofstream(notExecutable) << "#!/bin/sh\necho /x\n";
  for (const std::string& program :
       {cancel, silent, killed, notExecutable, dir_ + "/missing", std::string("no-such-chooser")}) {
    SCOPED_TRACE(program);
    setenv("MV_FILE_CHOOSER", program.c_str(), 1);
    EXPECT_EQ(mv::chooseFileToOpen("t", "Cube LUT", {"cube"}), "");
    EXPECT_EQ(mv::chooseFileToSave("t", "Cube LUT", "cube", "a.cube"), "");
  }
}

TEST_F(Chooser, SaveAddsTheMissingExtensionUnlessThatFileExists) {
  std::ofstream(dir_ + "/taken.cube") << "x";
  // The extension is compared without regard to case, and another extension is kept and added to:
  // look.txt becomes look.txt.cube. For taken, the completed name already exists, so the answer
  // comes back unchanged.
  const struct {
    std::string answer, expected;
  } cases[] = {
      {dir_ + "/look", dir_ + "/look.cube"},      {dir_ + "/look.CUBE", dir_ + "/look.CUBE"},
      {dir_ + "/look.cube", dir_ + "/look.cube"}, {dir_ + "/look.txt", dir_ + "/look.txt.cube"},
      {dir_ + "/taken", dir_ + "/taken"},  // never replace a file the user was not asked about
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    setenv("MV_FILE_CHOOSER", answering("pick", c.answer).c_str(), 1);
    EXPECT_EQ(mv::chooseFileToSave("t", "Cube LUT", "cube", "x.cube"), c.expected);
  }
}

TEST_F(Chooser, ChildGetsNoStrayDescriptorsAndIsReaped) {
  const int stray = open("/dev/null", O_RDONLY);  // no close-on-exec
  // Numbers 0 to 2 are the standard streams, which a child has anyway, so they would prove
  // nothing.
  ASSERT_GE(stray, 3);
  // The script looks for the descriptor under its own process, then tries to read a line, which
  // fails at once on an empty stdin. Its answer names the check that went wrong.
  const std::string check = "[ -e /proc/$$/fd/" + std::to_string(stray) +
                            " ] && { echo leaked; exit 0; }\n"
                            "read line && { echo stdin-not-null; exit 0; }\necho clean";
  setenv("MV_FILE_CHOOSER", script("fds", check).c_str(), 1);
  EXPECT_EQ(mv::chooseFileToOpen("t", "d", {"cube"}), "clean");
  close(stray);
  errno = 0;
  // Asks about any child without blocking. A finished but unreaped child would return its pid and
  // a running one 0; -1 with ECHILD means there is none.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(Chooser, WorksFromABackgroundThread) {
  // Set before the thread starts, so the environment does not change while the thread reads it.
  setenv("MV_FILE_CHOOSER", answering("pick", dir_ + "/ref.jpg").c_str(), 1);
  std::string open, save;
  std::thread t([&] {
    open = mv::chooseFileToOpen("Choose a reference still", "Images", kImages);
    save = mv::chooseFileToSave("Export the current look as a LUT", "Cube LUT", "cube", "Morvane_Look_to_sRGB.cube");
  });
  t.join();
  EXPECT_EQ(open, dir_ + "/ref.jpg");
  // Both calls get the same answer, but the save adds its extension: ref.jpg becomes ref.jpg.cube.
  EXPECT_EQ(save, dir_ + "/ref.jpg.cube");
}

TEST_F(Chooser, DesktopChooserNeedsADisplayAndPrefersZenityOverKdialog) {
  answering("zenity", dir_ + "/z.cube");
  answering("kdialog", dir_ + "/k.cube");

  // No display: nothing is started.
  EXPECT_EQ(mv::chooseFileToOpen("t", "Cube LUT", {"cube"}), "");
  // No record file means the program was not run.
  EXPECT_FALSE(exists(dir_ + "/zenity.args"));
  EXPECT_FALSE(exists(dir_ + "/kdialog.args"));

  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_EQ(mv::chooseFileToOpen("t", "Cube LUT", {"cube"}), dir_ + "/z.cube");
  EXPECT_FALSE(exists(dir_ + "/kdialog.args"));

  // kdialog only when zenity is absent, with its own argument conventions.
  unlink((dir_ + "/zenity").c_str());
  // Leaves DISPLAY as the one display variable, to show that either of the two is enough.
  unsetenv("WAYLAND_DISPLAY");
  setenv("DISPLAY", ":0", 1);
  EXPECT_EQ(mv::chooseFileToOpen("Import a 3D LUT", "Cube LUT", {"cube"}), dir_ + "/k.cube");
  // kdialog wants the patterns before the label, the reverse of zenity, and takes a start folder
  // here where the save call passes the suggested name.
  EXPECT_EQ(argsOf("kdialog"), (std::vector<std::string>{"--title", "Import a 3D LUT", "--getopenfilename", ".",
                                                         "*.cube *.CUBE|Cube LUT"}));
  EXPECT_EQ(mv::chooseFileToSave("Export", "Cube LUT", "cube", "My Look.cube"), dir_ + "/k.cube");
  EXPECT_EQ(argsOf("kdialog"), (std::vector<std::string>{"--title", "Export", "--getsavefilename", "My Look.cube",
                                                         "*.cube *.CUBE|Cube LUT"}));

  // Neither program: empty.
  unlink((dir_ + "/kdialog").c_str());
  // DISPLAY is still set, so the empty result comes from the absent programs.
  EXPECT_EQ(mv::chooseFileToOpen("t", "Cube LUT", {"cube"}), "");
}

}  // namespace
