// Linux file choosers: zenity or kdialog run as a child process, or the program
// named by MV_FILE_CHOOSER. See file_chooser.h for the argument vectors.
#include "host/file_chooser.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace mv {
namespace {

enum class Style { Zenity, KDialog };

struct Chooser {
  std::string program;  // full path; empty when there is none
  Style style = Style::Zenity;
};

bool isSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The full path of an executable named name: name itself when it holds a slash,
// else the first match in PATH's folders. Empty PATH entries (the current folder)
// are skipped on purpose: a chooser must not be picked up from wherever the host
// happens to run.
std::string findProgram(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : std::string();
  const char* env = std::getenv("PATH");
  const std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      std::string candidate = path.substr(start, end - start) + "/" + name;
      if (isExecutableFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

Chooser findChooser() {
  Chooser c;
  if (const char* named = std::getenv("MV_FILE_CHOOSER"); named && *named) {
    c.program = findProgram(named);  // a missing override means no chooser, not zenity
    return c;
  }
  if (!isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY")) return c;
  c.program = findProgram("zenity");
  if (c.program.empty()) {
    c.program = findProgram("kdialog");
    c.style = Style::KDialog;
  }
  return c;
}

// "*.jpg *.JPG *.png *.PNG": each type, and its upper-case form when that differs,
// so files named by cameras and older systems are offered too.
std::string patterns(const std::vector<std::string>& types) {
  std::string out;
  for (const std::string& t : types) {
    if (t.empty()) continue;
    std::string upper = t;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    out += (out.empty() ? "*." : " *.") + t;
    if (upper != t) out += " *." + upper;
  }
  return out;
}

// Runs argv[0] with argv, its standard input and error on /dev/null and its
// standard output on a pipe, and returns the output's first line. Empty when the
// program cannot be started, is killed, or exits with a non-zero status.
std::string runChooser(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors the host opened without close-on-exec stay with the host.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  // The caller's thread may block signals or the host may ignore some; the chooser
  // starts with an empty mask and default handling so it can be closed normally.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return {};
  }

  // Read to the end so the child never blocks on a full pipe; keep the first line.
  std::string line;
  bool lineDone = false;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !lineDone; ++i) {
      if (buf[i] == '\n')
        lineDone = true;
      else
        line += buf[i];
    }
  }
  close(fds[0]);

  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  // ECHILD: the host reaps children itself (or ignores SIGCHLD), so the status is
  // lost; the output alone decides, and a cancelled chooser prints nothing.
  if (r < 0) return errno == ECHILD ? line : std::string();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return line;
}

bool endsWithIgnoringCase(const std::string& s, const std::string& suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) !=
        std::tolower(static_cast<unsigned char>(suffix[i])))
      return false;
  }
  return true;
}

}  // namespace

std::string chooseFileToOpen(const std::string& title, const std::string& typeDescription,
                             const std::vector<std::string>& types) {
  const Chooser c = findChooser();
  if (c.program.empty()) return {};
  const std::string pats = patterns(types);
  std::vector<std::string> args{c.program};
  if (c.style == Style::Zenity) {
    args.insert(args.end(), {"--file-selection", "--title=" + title});
    if (!pats.empty()) args.push_back("--file-filter=" + typeDescription + " | " + pats);
  } else {
    args.insert(args.end(), {"--title", title, "--getopenfilename", "."});
    if (!pats.empty()) args.push_back(pats + "|" + typeDescription);
  }
  return runChooser(args);
}

std::string chooseFileToSave(const std::string& title, const std::string& typeDescription, const std::string& type,
                             const std::string& proposedName) {
  const Chooser c = findChooser();
  if (c.program.empty()) return {};
  const std::string pats = patterns({type});
  std::vector<std::string> args{c.program};
  if (c.style == Style::Zenity) {
    args.insert(args.end(), {"--file-selection", "--save", "--confirm-overwrite", "--title=" + title,
                             "--filename=" + proposedName});
    if (!pats.empty()) args.push_back("--file-filter=" + typeDescription + " | " + pats);
  } else {
    args.insert(args.end(), {"--title", title, "--getsavefilename", proposedName.empty() ? "." : proposedName});
    if (!pats.empty()) args.push_back(pats + "|" + typeDescription);
  }
  std::string path = runChooser(args);
  if (path.empty() || type.empty() || endsWithIgnoringCase(path, "." + type)) return path;
  // The user typed a name without the extension. Add it, unless that would replace
  // a file the user was never asked about.
  const std::string extended = path + "." + type;
  struct stat st;
  if (lstat(extended.c_str(), &st) != 0 && errno == ENOENT) return extended;
  return path;
}

}  // namespace mv
