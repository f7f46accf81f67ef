// The message suite, versions 1 and 2: messages are recorded with the plug-in that
// posted them (the last host's for a message with no effect handle), a question gets
// the reply the load options name, and an instance keeps its persistent message.
#include "runner/host/suite_entry.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace mvrun {
namespace detail {

namespace {

// Version 2 extends version 1 with persistent messages; one table serves both.
struct MessageSuiteV2 {
  OfxStatus (*message)(void* handle, const char* messageType, const char* messageId, const char* format, ...);
  OfxStatus (*setPersistentMessage)(void* handle, const char* messageType, const char* messageId, const char* format,
                                    ...);
  OfxStatus (*clearPersistentMessage)(void* handle);
};

std::string vformat(const char* fmt, va_list ap) {
  if (!fmt) return std::string();
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0) return fmt;
  std::string s(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(s.data(), s.size(), fmt, ap);
  s.resize(static_cast<size_t>(n));
  return s;
}

OfxStatus post(void* handle, const char* type, const char* id, const char* fmt, va_list ap, bool persistent) {
  MV_GUARD_BEGIN
  EffectObj* e = effectFrom(handle);
  if (persistent && (!e || !e->instance)) return kOfxStatErrBadHandle;
  Plugin::Impl* pl = e ? e->plugin : nullptr;
  if (!pl) pl = lastHostPlugin();
  if (!pl) return kOfxStatFailed;
  Message m;
  m.handle = handle;
  m.instance = e && e->instance ? e->instance->owner : nullptr;
  m.type = type ? type : "";
  m.id = id ? id : "";
  m.text = vformat(fmt, ap);
  m.persistent = persistent;
  if (persistent) {
    std::lock_guard<std::mutex> g(e->instance->persistentMutex);
    e->instance->hasPersistent = true;
    e->instance->persistent = m;
  }
  pl->recordMessage(std::move(m));
  if (!persistent && type && std::strcmp(type, kOfxMessageQuestion) == 0) return pl->options.questionReply;
  return kOfxStatOK;
  MV_GUARD_END
}

OfxStatus msgMessage(void* handle, const char* type, const char* id, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  OfxStatus st = post(handle, type, id, fmt, ap, false);
  va_end(ap);
  return st;
}
OfxStatus msgSetPersistent(void* handle, const char* type, const char* id, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  OfxStatus st = post(handle, type, id, fmt, ap, true);
  va_end(ap);
  return st;
}
OfxStatus msgClearPersistent(void* handle) {
  EffectObj* e = effectFrom(handle);
  if (!e || !e->instance) return kOfxStatErrBadHandle;
  std::lock_guard<std::mutex> g(e->instance->persistentMutex);
  e->instance->hasPersistent = false;
  return kOfxStatOK;
}

const MessageSuiteV2 kMessageSuite = {msgMessage, msgSetPersistent, msgClearPersistent};

}  // namespace

const void* messageSuite() { return &kMessageSuite; }

}  // namespace detail
}  // namespace mvrun
