/* A tiny OFX image effect written straight against the C ABI, used only to test the
 * runner. It defines the clips "Source" and "Output" and one control of each type, and:
 *  - render: checks the output clip is float RGBA, fetches Output then Source, checks
 *    they agree, then writes out = src * gain, alpha copied, holes transparent black,
 *    row bands on the host's threads (one per reported CPU), polling abort once per row.
 *    Each task checks multiThreadIndex and multiThreadIsSpawnedThread. With Metal
 *    enabled it posts "metal <queue pointer>" and writes nothing.
 *  - create instance: disables "count" and hides "note".
 *  - instance changed: "press" sets gain to 2 and posts a message; a user edit of "mode"
 *    sets "flag" to 1; every event is counted into "note" as "<name>:<reason>;".
 */
#include "ofx_abi.h"

#include <stdio.h>
#include <string.h>

/* Keeps the two entry points at the end visible in the built binary even when the default symbol
   visibility is hidden, so the host can look them up by name. */
#define EXPORT __attribute__((visibility("default")))

/* Set by setHost before the load action, because onLoad reads through it at once. The suite
   pointers below are filled in by onLoad and used by every later action. */
static OfxHost* gHost;
static const OfxPropertySuiteV1* gProp;
static const OfxImageEffectSuiteV1* gFx;
static const OfxParameterSuiteV1* gParam;
static const OfxMultiThreadSuiteV1* gThreads;
static const OfxMessageSuiteV1* gMsg;

static void setHost(OfxHost* host) { gHost = host; }

/* A refused suite comes back null. Four of the five are required, so the load fails without them;
   gThreads may stay null, and render then runs its single band on the calling thread. */
static OfxStatus onLoad(void) {
  gProp = (const OfxPropertySuiteV1*)gHost->fetchSuite(gHost->host, kOfxPropertySuite, 1);
  gFx = (const OfxImageEffectSuiteV1*)gHost->fetchSuite(gHost->host, kOfxImageEffectSuite, 1);
  gParam = (const OfxParameterSuiteV1*)gHost->fetchSuite(gHost->host, kOfxParameterSuite, 1);
  gThreads = (const OfxMultiThreadSuiteV1*)gHost->fetchSuite(gHost->host, kOfxMultiThreadSuite, 1);
  gMsg = (const OfxMessageSuiteV1*)gHost->fetchSuite(gHost->host, kOfxMessageSuite, 1);
  return gProp && gFx && gParam && gMsg ? kOfxStatOK : kOfxStatErrMissingHostFeature;
}

static OfxStatus describe(OfxImageEffectHandle effect) {
  OfxPropertySetHandle p;
  gFx->getPropertySet(effect, &p);
  gProp->propSetString(p, kOfxPropLabel, 0, "Runner Test");
  gProp->propSetString(p, kOfxImageEffectPluginPropGrouping, 0, "Tests");
  gProp->propSetString(p, kOfxImageEffectPropSupportedContexts, 0, kOfxImageEffectContextFilter);
  gProp->propSetString(p, kOfxImageEffectPropSupportedContexts, 1, kOfxImageEffectContextGeneral);
  gProp->propSetString(p, kOfxImageEffectPropSupportedPixelDepths, 0, kOfxBitDepthFloat);
  /* Zero tells the host not to split a frame across threads itself, since render already divides
     the window into bands. */
  gProp->propSetInt(p, kOfxImageEffectPluginPropHostFrameThreading, 0, 0);
  /* This lets the host pass a Metal queue to render, which tests the enabled flag before it
     touches any pixel pointer. */
  gProp->propSetString(p, kOfxImageEffectPropMetalRenderSupported, 0, "true");
  return kOfxStatOK;
}

/* Returns the new parameter's property set so the caller can fill in defaults and limits. Callers
   with nothing to set, such as the push button, drop the result. */
static OfxPropertySetHandle define(OfxParamSetHandle ps, const char* type, const char* name) {
  OfxPropertySetHandle p = NULL;
  gParam->paramDefine(ps, type, name, &p);
  return p;
}

static OfxStatus describeInContext(OfxImageEffectHandle effect) {
  OfxPropertySetHandle p;
  if (gFx->clipDefine(effect, "Source", &p) != kOfxStatOK) return kOfxStatFailed;
  gProp->propSetString(p, kOfxImageEffectPropSupportedComponents, 0, kOfxImageComponentRGBA);
  /* With tiles off, the host is asked to supply whole Source images. Even so, band does not assume
     that Source covers the window. */
  gProp->propSetInt(p, kOfxImageEffectPropSupportsTiles, 0, 0);
  if (gFx->clipDefine(effect, "Output", &p) != kOfxStatOK) return kOfxStatFailed;
  gProp->propSetString(p, kOfxImageEffectPropSupportedComponents, 0, kOfxImageComponentRGBA);

  OfxParamSetHandle ps;
  gFx->getParamSet(effect, &ps);
  /* The page is defined first, but its children are listed only at the end, once the parameters
     they name exist. */
  OfxPropertySetHandle page = define(ps, kOfxParamTypePage, "Controls");
  p = define(ps, kOfxParamTypeDouble, "gain");
  gProp->propSetDouble(p, kOfxParamPropDefault, 0, 1.0);
  gProp->propSetDouble(p, kOfxParamPropMin, 0, 0.0);
  gProp->propSetDouble(p, kOfxParamPropMax, 0, 10.0);
  gProp->propSetString(p, kOfxPropLabel, 0, "Gain");
  p = define(ps, kOfxParamTypeInteger, "count");
  gProp->propSetInt(p, kOfxParamPropDefault, 0, 3);
  p = define(ps, kOfxParamTypeChoice, "mode");
  gProp->propSetString(p, kOfxParamPropChoiceOption, 0, "Multiply");
  gProp->propSetString(p, kOfxParamPropChoiceOption, 1, "Add");
  gProp->propSetString(p, kOfxParamPropChoiceOption, 2, "B&W");
  /* The default is an index into the options above, so 1 selects "Add". */
  gProp->propSetInt(p, kOfxParamPropDefault, 0, 1);
  p = define(ps, kOfxParamTypeBoolean, "flag");
  p = define(ps, kOfxParamTypeString, "note");
  gProp->propSetString(p, kOfxParamPropDefault, 0, "hello");
  p = define(ps, kOfxParamTypeRGB, "tint");
  gProp->propSetDouble(p, kOfxParamPropDefault, 0, 0.25);
  gProp->propSetDouble(p, kOfxParamPropDefault, 1, 0.5);
  gProp->propSetDouble(p, kOfxParamPropDefault, 2, 0.75);
  define(ps, kOfxParamTypePushButton, "press");
  define(ps, kOfxParamTypeGroup, "groupMain");
  const char* children[] = {"gain", "count", "mode", "flag", "note", "tint", "press"};
  /* The bound must match the length of children. Each name goes to its own index of the same
     property, which sets the page order; "groupMain" is not listed. */
  for (int i = 0; i < 7; ++i) gProp->propSetString(page, kOfxParamPropPageChild, i, children[i]);
  return kOfxStatOK;
}

/* Looks a parameter up by name on this effect. Pass NULL for props when only the value handle is
   needed; createInstance does the reverse and ignores the returned handle. */
static OfxParamHandle param(OfxImageEffectHandle effect, const char* name, OfxPropertySetHandle* props) {
  OfxParamSetHandle ps;
  OfxParamHandle h = NULL;
  gFx->getParamSet(effect, &ps);
  gParam->paramGetHandle(ps, name, &h, props);
  return h;
}

static OfxStatus createInstance(OfxImageEffectHandle effect) {
  OfxPropertySetHandle p;
  param(effect, "count", &p);
  gProp->propSetInt(p, kOfxParamPropEnabled, 0, 0);
  param(effect, "note", &p);
  gProp->propSetInt(p, kOfxParamPropSecret, 0, 1);
  return kOfxStatOK;
}

static OfxStatus instanceChanged(OfxImageEffectHandle effect, OfxPropertySetHandle in) {
  char *name = NULL, *reason = NULL, *type = NULL;
  double time = 0;
  gProp->propGetString(in, kOfxPropType, 0, &type);
  gProp->propGetString(in, kOfxPropName, 0, &name);
  gProp->propGetString(in, kOfxPropChangeReason, 0, &reason);
  gProp->propGetDouble(in, kOfxPropTime, 0, &time);
  /* Changes to anything but a parameter, such as a clip, are left to the host's default handling. */
  if (strcmp(type, kOfxTypeParameter) != 0) return kOfxStatReplyDefault;

  /* The event log in "note" (its own change events are not logged). */
  if (strcmp(name, "note") != 0) {
    char* old = NULL;
    char buf[2048];
    OfxParamHandle note = param(effect, "note", NULL);
    gParam->paramGetValue(note, &old);
    /* Appends by rebuilding the whole string, so with the default "hello" a first change to gain
       gives "hellogain:<reason>;". The text is built in buf before the parameter is set, so old is
       no longer needed when its storage may change. snprintf cuts the log at 2047 characters, and
       later events then leave no trace. */
    snprintf(buf, sizeof buf, "%s%s:%s;", old, name, reason);
    gParam->paramSetValue(note, buf);
  }
  if (strcmp(name, "press") == 0) {
    /* paramSetValue is variadic, so the argument type must match the parameter: a double here, an
       int for the boolean below. */
    gParam->paramSetValue(param(effect, "gain", NULL), 2.0);
    gMsg->message(effect, kOfxMessageMessage, "", "pressed at %g", time);
  } else if (strcmp(name, "mode") == 0 && strcmp(reason, kOfxChangeUserEdited) == 0) {
    gParam->paramSetValue(param(effect, "flag", NULL), 1);
  }
  return kOfxStatOK;
}

/* ---- render ---- */
typedef struct {
  /* One Job is shared by all bands. render fills it before any band starts, and the bands only
     read it, apart from badThread. */
  OfxImageEffectHandle effect;
  char* dst;
  /* Strides are in bytes, which is why the image pointers are char pointers and are cast to float
     only after the row offset is added. */
  int dstRowBytes;
  OfxRectI dstBounds;
  const char* src;
  int srcRowBytes;
  OfxRectI srcBounds;
  OfxRectI window;
  double gain;
  int badThread;
} Job;

static void band(unsigned int index, unsigned int count, void* arg) {
  Job* j = (Job*)arg;
  if (gThreads) {
    /* Starts at a value no ordinary band index has, so a call that leaves it unwritten also shows
       up as a mismatch. */
    unsigned int reported = 999;
    gThreads->multiThreadIndex(&reported);
    if (reported != index || !gThreads->multiThreadIsSpawnedThread()) j->badThread = 1;
  }
  const int h = j->window.y2 - j->window.y1;
  /* Rounds up so that the bands cover every row. With h = 10 and count = 4, rows is 3 and the
     bands hold 3, 3, 3 and 1 rows. With h = 5, rows is 2 and the last band starts past the window,
     so after the clamp its loop never runs. */
  const int rows = (h + (int)count - 1) / (int)count;
  const int y0 = j->window.y1 + rows * (int)index;
  int y1 = y0 + rows;
  if (y1 > j->window.y2) y1 = j->window.y2;
  for (int y = y0; y < y1; ++y) {
    if (gFx->abort(j->effect)) return;
    /* Offsets are relative to the image bounds, not to zero. If the window starts at x = 12 and
       the bounds at x = 10, out begins 8 floats into the row. */
    float* out = (float*)(j->dst + (long)(y - j->dstBounds.y1) * j->dstRowBytes) + 4 * (j->window.x1 - j->dstBounds.x1);
    for (int x = j->window.x1; x < j->window.x2; ++x, out += 4) {
      /* Bounds are half-open, so x2 and y2 are already outside. The continue still advances out,
         because that step sits in the loop header. */
      if (x < j->srcBounds.x1 || x >= j->srcBounds.x2 || y < j->srcBounds.y1 || y >= j->srcBounds.y2) {
        out[0] = out[1] = out[2] = out[3] = 0.0f;
        continue;
      }
      const float* in =
          (const float*)(j->src + (long)(y - j->srcBounds.y1) * j->srcRowBytes) + 4 * (x - j->srcBounds.x1);
      out[0] = (float)(in[0] * j->gain);
      out[1] = (float)(in[1] * j->gain);
      out[2] = (float)(in[2] * j->gain);
      out[3] = in[3];
    }
  }
}

static OfxStatus render(OfxImageEffectHandle effect, OfxPropertySetHandle in) {
  double time = 0;
  Job job;
  memset(&job, 0, sizeof job);
  job.effect = effect;
  gProp->propGetDouble(in, kOfxPropTime, 0, &time);
  /* Writes four ints starting at x1, relying on OfxRectI holding x1, y1, x2, y2 in that order. The
     bounds are read the same way below. */
  gProp->propGetIntN(in, kOfxImageEffectPropRenderWindow, 4, &job.window.x1);

  OfxImageClipHandle outClip, srcClip;
  OfxPropertySetHandle outClipProps;
  gFx->clipGetHandle(effect, "Output", &outClip, &outClipProps);
  gFx->clipGetHandle(effect, "Source", &srcClip, NULL);
  char *depth = NULL, *comps = NULL;
  gProp->propGetString(outClipProps, kOfxImageEffectPropPixelDepth, 0, &depth);
  gProp->propGetString(outClipProps, kOfxImageEffectPropComponents, 0, &comps);
  /* Tested on the clip before any image is fetched, so this early return has nothing to release. */
  if (strcmp(depth, kOfxBitDepthFloat) != 0 || strcmp(comps, kOfxImageComponentRGBA) != 0)
    return kOfxStatErrUnsupported;

  OfxPropertySetHandle dst = NULL, src = NULL;
  if (gFx->clipGetImage(outClip, time, NULL, &dst) != kOfxStatOK) return kOfxStatFailed;
  if (gFx->clipGetImage(srcClip, time, NULL, &src) != kOfxStatOK) {
    gFx->clipReleaseImage(dst);
    return kOfxStatFailed;
  }
  char *d1, *c1, *d2, *c2;
  gProp->propGetString(dst, kOfxImageEffectPropPixelDepth, 0, &d1);
  gProp->propGetString(dst, kOfxImageEffectPropComponents, 0, &c1);
  gProp->propGetString(src, kOfxImageEffectPropPixelDepth, 0, &d2);
  gProp->propGetString(src, kOfxImageEffectPropComponents, 0, &c2);
  OfxStatus status = kOfxStatOK;
  /* Both images are held from here on, so every later exit goes through done. */
  if (strcmp(d1, d2) != 0 || strcmp(c1, c2) != 0) {
    status = kOfxStatErrValue;
    goto done;
  }

  int metal = 0;
  if (gProp->propGetInt(in, kOfxImageEffectPropMetalEnabled, 0, &metal) == kOfxStatOK && metal) {
    void* queue = NULL;
    gProp->propGetPointer(in, kOfxImageEffectPropMetalCommandQueue, 0, &queue);
    gMsg->message(effect, kOfxMessageMessage, "", "metal %p", queue);
    goto done;
  }

  gProp->propGetPointer(dst, kOfxImagePropData, 0, (void**)&job.dst);
  gProp->propGetInt(dst, kOfxImagePropRowBytes, 0, &job.dstRowBytes);
  gProp->propGetIntN(dst, kOfxImagePropBounds, 4, &job.dstBounds.x1);
  gProp->propGetPointer(src, kOfxImagePropData, 0, (void**)&job.src);
  gProp->propGetInt(src, kOfxImagePropRowBytes, 0, &job.srcRowBytes);
  gProp->propGetIntN(src, kOfxImagePropBounds, 4, &job.srcBounds.x1);
  gParam->paramGetValueAtTime(param(effect, "gain", NULL), time, &job.gain);

  /* An empty window, or one reaching outside the output image, ends with kOfxStatOK and no pixels
     written. band relies on this check, since it tests x and y only against the source bounds. */
  if (job.window.x1 < job.dstBounds.x1 || job.window.y1 < job.dstBounds.y1 || job.window.x2 > job.dstBounds.x2 ||
      job.window.y2 > job.dstBounds.y2 || job.window.x1 >= job.window.x2 || job.window.y1 >= job.window.y2)
    goto done;

  unsigned int n = 1;
  if (gThreads) gThreads->multiThreadNumCPUs(&n);
  if (gThreads) {
    /* multiThread returns once all bands have finished, so job can live on this stack frame and
       badThread can be read on the next line. A thread mismatch replaces any earlier status. */
    if (gThreads->multiThread(band, n, &job) != kOfxStatOK) status = kOfxStatFailed;
    if (job.badThread) status = kOfxStatErrFatal;
  } else {
    /* One band of one gives rows = h, so it covers the whole window. */
    band(0, 1, &job);
  }

done:
  gFx->clipReleaseImage(src);
  gFx->clipReleaseImage(dst);
  return status;
}

/* The handle is cast up front but used only by the actions that concern an effect; load ignores
   it. Actions not listed, including unload, get the default reply. */
static OfxStatus mainEntry(const char* action, const void* handle, OfxPropertySetHandle in, OfxPropertySetHandle out) {
  (void)out;
  OfxImageEffectHandle effect = (OfxImageEffectHandle)handle;
  if (strcmp(action, kOfxActionLoad) == 0) return onLoad();
  if (strcmp(action, kOfxActionDescribe) == 0) return describe(effect);
  if (strcmp(action, kOfxImageEffectActionDescribeInContext) == 0) return describeInContext(effect);
  if (strcmp(action, kOfxActionCreateInstance) == 0) return createInstance(effect);
  if (strcmp(action, kOfxActionInstanceChanged) == 0) return instanceChanged(effect, in);
  if (strcmp(action, kOfxImageEffectActionRender) == 0) return render(effect, in);
  return kOfxStatReplyDefault;
}

static OfxPlugin gPlugin = {kOfxImageEffectPluginApi, 1, "org.morvane.runner.test", 1, 2, setHost, mainEntry};

EXPORT int OfxGetNumberOfPlugins(void) { return 1; }
/* Index 0 is the only valid one, matching the count of 1 above; any other gets NULL. */
EXPORT OfxPlugin* OfxGetPlugin(int nth) { return nth == 0 ? &gPlugin : NULL; }
