// A small in-process OFX host for testing the OFX:: layer: a property store
// behind the property suite, effects with clips and parameters, and a
// multi-thread suite whose behaviour each test sets.
#ifndef MV_TESTS_OFX_FAKE_HOST_H
#define MV_TESTS_OFX_FAKE_HOST_H

#include "ofxs_support.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace fake {

using Value = std::variant<std::string, int, double, void*>;

struct PropSet {
  std::map<std::string, std::vector<Value>> values;
  OfxPropertySetHandle handle() { return reinterpret_cast<OfxPropertySetHandle>(this); }
  // Test-side access.
  void set(const std::string& name, std::vector<Value> v) { values[name] = std::move(v); }
  std::vector<Value> get(const std::string& name) const;
  std::vector<std::string> strings(const std::string& name) const;
};

struct Clip {
  PropSet props;
  PropSet* image = nullptr;  // what clipGetImage hands out; null: no image
  OfxRectD rod{0, 0, 0, 0};
};

struct Param {
  PropSet props;  // holds kOfxParamPropType
  double d[3] = {0, 0, 0};
  int i = 0;
  std::string s;
  double lastTime = -1;
};

struct Effect {
  PropSet props;
  std::map<std::string, Clip> clips;
  std::map<std::string, Param> params;
  OfxImageEffectHandle handle() { return reinterpret_cast<OfxImageEffectHandle>(this); }
};

struct Message {
  std::string type, id, text;
};

struct Host {
  // Which suites fetchSuite hands out.
  bool withMultiThread = true;
  bool withMessage = true;
  // Multi-thread suite behaviour.
  unsigned int numCPUs = 4;
  OfxStatus numCPUsStatus = kOfxStatOK;
  OfxStatus multiThreadStatus = kOfxStatOK;
  bool realThreads = false;  // run tasks on std::threads instead of one after another
  int multiThreadCalls = 0;
  unsigned int lastThreadRequest = 0;
  // Image effect suite behaviour and records.
  bool abortFlag = false;
  int releasedImages = 0;
  OfxStatus messageStatus = kOfxStatOK;
  std::vector<Message> messages;

  PropSet hostProps;
  OfxHost ofxHost{};
};

// Makes this host the one behind the suites and hands it to the layer.
void install(Host& host);
void uninstall();

// Fixture: a fresh host per test.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { install(host); }
  void TearDown() override { uninstall(); }
  Host host;
};

// An effect instance handle with the properties the layer reads on construction.
void makeInstance(Effect& e, const char* context = kOfxImageEffectContextFilter);

// An image property set: float RGBA with the given bounds and data.
void makeImage(PropSet& img, void* data, OfxRectI bounds, int rowBytes);

}  // namespace fake

#endif
