// The exposure runtime as a match sees it through the bundle: each way the runtime or
// the model can be missing or wrong gives its reason in the status, and the match
// still succeeds on the statistical estimate. The runtime is loaded once per process,
// so each case runs in a process of its own: mv-run, or a forked child.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "image_io.h"
#include "runner.h"
#include "support/temp_dir.h"

namespace {

const std::string kCoffee = std::string(MV_SOURCE_DIR) + "/examples/coffee.jpg";
const std::string kChelsea = std::string(MV_SOURCE_DIR) + "/examples/chelsea.jpg";
const std::string kClassic = "Matched (classic) - Statistical fallback - ";

// Runs body in a forked child process whose standard output is captured, and returns
// that output; a child that does not exit with 0 adds "[exit N]".
std::string inChild(const std::function<void()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    body();
    std::fflush(stdout);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += "[exit " + std::to_string(status) + "]";
  return text;
}

// Runs mv-run with the given environment changes and match method, and returns what it
// printed.
std::string runMatch(const std::vector<std::pair<std::string, std::string>>& env, const std::string& out,
                     int method = 1) {
  const std::string setMethod = "matchMethod=" + std::to_string(method);
  return inChild([&] {
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    execl(MV_RUN_PATH, MV_RUN_PATH, "--force", "--set", setMethod.c_str(), "--reference", kChelsea.c_str(),
          kCoffee.c_str(), out.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  });
}

// The status line mv-run printed, without "match: " and the line break.
std::string statusOf(const std::string& printed) {
  const size_t at = printed.find("match: ");
  if (at == std::string::npos) return printed;
  const size_t end = printed.find('\n', at);
  return printed.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
}

TEST(MatchRuntime, EveryFailureFallsBackWithItsReason) {
  TempDir dir;
  const std::string models = MV_TEST_MODEL_DIR;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    std::string status;  // exact, or a prefix when prefix is set
    bool prefix;
  } cases[] = {
      {"bundled runtime and model", {}, "Matched (classic, AI exposure prior)", false},
      {"empty paths count as unset",
       {{"MV_ONNXRUNTIME_PATH", ""}, {"MV_ONNX_MODEL_PATH", ""}},
       "Matched (classic, AI exposure prior)",
       false},
      {"no runtime",
       {{"MV_ONNXRUNTIME_PATH", dir.file("none.so")}},
       kClassic + "ONNX Runtime not found in the plugin bundle",
       false},
      {"a library that is not the runtime",
       {{"MV_ONNXRUNTIME_PATH", "libm.so.6"}},
       kClassic + "ONNX Runtime entry point missing",
       false},
      {"no model", {{"MV_ONNX_MODEL_PATH", dir.file("none.onnx")}}, kClassic + "Model: ", true},
      {"random bytes", {{"MV_ONNX_MODEL_PATH", models + "/garbage.onnx"}}, kClassic + "Model: ", true},
      {"one input",
       {{"MV_ONNX_MODEL_PATH", models + "/one_input.onnx"}},
       kClassic + "Unexpected original model inputs",
       false},
      {"three inputs",
       {{"MV_ONNX_MODEL_PATH", models + "/three_inputs.onnx"}},
       kClassic + "Unexpected original model inputs",
       false},
      {"NaN", {{"MV_ONNX_MODEL_PATH", models + "/nan_output.onnx"}}, kClassic + "Model exposure was not finite", false},
      {"no predicted_ev", {{"MV_ONNX_MODEL_PATH", models + "/renamed_output.onnx"}}, kClassic + "Output: ", true},
      {"integer predicted_ev", {{"MV_ONNX_MODEL_PATH", models + "/int_output.onnx"}}, kClassic + "Output: ", true},
      {"empty predicted_ev", {{"MV_ONNX_MODEL_PATH", models + "/empty_output.onnx"}}, kClassic + "Output: ", true},
  };
  for (const Case& c : cases) {
    const std::string status = statusOf(runMatch(c.env, dir.file("out.png")));
    if (c.prefix)
      EXPECT_EQ(status.substr(0, c.status.size()), c.status) << c.what << ": " << status;
    else
      EXPECT_EQ(status, c.status) << c.what;
  }
}

// Without the learned estimate the status tells how the fit was made, Scene Match's
// note included.
TEST(MatchRuntime, FallbackStatusCarriesTheSceneNote) {
  TempDir dir;
  const std::string status = statusOf(runMatch({{"MV_ONNXRUNTIME_PATH", dir.file("none.so")}}, dir.file("out.png"), 3));
  const std::string head =
      "Matched (scene match) - Statistical fallback - ONNX Runtime not found in the plugin bundle; statistical ";
  EXPECT_EQ(status.substr(0, head.size()), head) << status;
  EXPECT_NE(status.find("% / covariance "), std::string::npos) << status;
  EXPECT_NE(status.find("%, regional "), std::string::npos) << status;
}

// The runtime is looked for once per process: a library that appears after the first
// match is not picked up by the second.
TEST(MatchRuntime, LookedForOncePerProcess) {
  TempDir dir;
  const std::string library = dir.file("runtime.so");
  const std::string text = inChild([&] {
    try {
      setenv("MV_ONNXRUNTIME_PATH", library.c_str(), 1);
      mvrun::Plugin plugin;
      auto fx = plugin.createInstance();
      mvrun::Image frame = mvrun::loadImage(kCoffee);
      fx->setImage("Source", &frame);
      fx->setString("referenceFile", kChelsea);
      fx->setChoice("matchMethod", 1);
      fx->pressButton("matchReference");
      std::printf("%s\n", fx->getString("matchStatus").c_str());
      std::filesystem::copy_file(MV_BUNDLED_RUNTIME, library);
      fx->pressButton("matchReference");
      std::printf("%s\n", fx->getString("matchStatus").c_str());
    } catch (const std::exception& e) {
      std::printf("%s\n", e.what());
    }
  });
  const std::string notFound = kClassic + "ONNX Runtime not found in the plugin bundle\n";
  EXPECT_EQ(text, notFound + notFound);
}

}  // namespace
