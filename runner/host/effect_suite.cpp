// The image effect suite: the effect's property and parameter sets, clips and the
// images they hand out, abort, and image memory. Fetched images are kept in a registry
// until released, so a handle can be checked and an instance's leftovers counted.
#include "runner/host/suite_entry.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace mvrun {
namespace detail {

namespace {

// The images clipGetImage handed out and not yet released, by their property sets.
struct FetchedImage {
  // Used only to compare addresses when counting or dropping an instance's images.
  const InstanceImpl* owner;
  std::unique_ptr<PropertySet> props;
};
// Guards gImages, which rendering threads may change at the same time.
std::mutex gImagesMutex;
std::map<const PropertySet*, FetchedImage> gImages;
std::atomic<unsigned long long> gImageCounter{0};

OfxStatus ieGetPropertySet(OfxImageEffectHandle h, OfxPropertySetHandle* props) {
  EffectObj* e = effectFrom(h);
  if (!e || !props) return kOfxStatErrBadHandle;
  *props = e->props.handle();
  return kOfxStatOK;
}

// The handle is made from the Object base, not from the parameter set's own address, since the two
// can differ. Code that turns the handle back must start from Object as well.
OfxStatus ieGetParamSet(OfxImageEffectHandle h, OfxParamSetHandle* ps) {
  EffectObj* e = effectFrom(h);
  if (!e || !ps) return kOfxStatErrBadHandle;
  *ps = reinterpret_cast<OfxParamSetHandle>(static_cast<Object*>(&e->params));
  return kOfxStatOK;
}

OfxStatus ieClipDefine(OfxImageEffectHandle h, const char* name, OfxPropertySetHandle* props) {
  MV_GUARD_BEGIN
  EffectObj* e = effectFrom(h);
  if (!e) return kOfxStatErrBadHandle;
  if (!name) return kOfxStatErrValue;
  if (e->instance) return kOfxStatErrUnsupported;  // clips are defined in describe in context only
  // A second definition changes nothing, but the caller still gets the existing clip's properties
  // along with the error.
  if (ClipObj* existing = e->findClip(name)) {
    if (props) *props = existing->props.handle();
    return kOfxStatErrExists;
  }
  auto c = std::make_unique<ClipObj>();
  c->name = name;
  c->effect = e;
  defineClipDescriptorProps(c->props, name);
  // Done after the defaults are defined, so the clip starts in the same open or closed state as
  // its effect.
  c->props.setOpen(e->props.isOpen());
  if (props) *props = c->props.handle();
  // The property handle given out above stays valid as more clips are added: the vector moves the
  // owning pointers, not the clips.
  e->clips.push_back(std::move(c));
  return kOfxStatOK;
  MV_GUARD_END
}

OfxStatus ieClipGetHandle(OfxImageEffectHandle h, const char* name, OfxImageClipHandle* clip,
                          OfxPropertySetHandle* props) {
  EffectObj* e = effectFrom(h);
  if (!e || !clip) return kOfxStatErrBadHandle;
  if (!name) return kOfxStatErrUnknown;
  ClipObj* c = e->findClip(name);
  if (!c) return kOfxStatErrUnknown;
  *clip = reinterpret_cast<OfxImageClipHandle>(static_cast<Object*>(c));
  if (props) *props = c->props.handle();
  return kOfxStatOK;
}

OfxStatus ieClipGetPropertySet(OfxImageClipHandle h, OfxPropertySetHandle* props) {
  ClipObj* c = clipFrom(h);
  if (!c || !props) return kOfxStatErrBadHandle;
  *props = c->props.handle();
  return kOfxStatOK;
}

// The clip's region in canonical coordinates, from the first source that has one: an explicit
// region, the current image, then the project size. Image bounds are in pixels, so they are
// divided by the render scale: 960 pixels at scale 0.5 give 1920. The clip must belong to an
// instance, which both callers check first.
OfxRectD regionOf(const ClipObj& c) {
  if (c.hasRod) return c.rod;
  const InstanceImpl* inst = c.effect->instance;
  if (const Image* image = inst->imageOf(c)) {
    const OfxRectI b = image->bounds();
    const OfxPointD scale = inst->scaleNow();
    // A scale of zero or less is taken as 1, which avoids dividing by zero.
    const double sx = scale.x > 0 ? scale.x : 1;
    const double sy = scale.y > 0 ? scale.y : 1;
    return OfxRectD{b.x1 / sx, b.y1 / sy, b.x2 / sx, b.y2 / sy};
  }
  return OfxRectD{0, 0, inst->projectSize.x, inst->projectSize.y};
}

OfxStatus ieClipGetImage(OfxImageClipHandle h, OfxTime time, const OfxRectD* region, OfxPropertySetHandle* image) {
  (void)time;
  (void)region;  // the whole buffer is handed out whatever the region asked for
  MV_GUARD_BEGIN
  ClipObj* c = clipFrom(h);
  if (!c || !image) return kOfxStatErrBadHandle;
  *image = nullptr;
  InstanceImpl* inst = c->effect->instance;
  // A descriptor's clip has no instance and therefore no images.
  if (!inst) return kOfxStatErrBadHandle;
  Image* img = inst->imageOf(*c);
  if (!img) return kOfxStatFailed;

  auto p = std::make_unique<PropertySet>();
  const OfxRectI b = img->bounds();
  const OfxRectD rod = regionOf(*c);
  const OfxPointD scale = inst->scaleNow();
  const double sx = scale.x, sy = scale.y;
  p->defineString(kOfxPropType, {kOfxTypeImage});
  p->defineString(kOfxImageEffectPropPixelDepth, {img->pixelDepth});
  p->defineString(kOfxImageEffectPropComponents, {img->components});
  p->defineString(kOfxImageEffectPropPreMultiplication, {img->premultiplication});
  p->defineDouble(kOfxImageEffectPropRenderScale, {sx, sy});
  p->defineDouble(kOfxImagePropPixelAspectRatio, {img->pixelAspectRatio});
  // Device memory wins over the host buffer when the image has both.
  p->definePointer(kOfxImagePropData, {img->deviceData ? img->deviceData : img->data()});
  // The plug-in must find pixels by these bounds and the row bytes, because they describe the
  // whole buffer and not the region it asked for.
  p->defineInt(kOfxImagePropBounds, {b.x1, b.y1, b.x2, b.y2});
  // Back from canonical to pixels, rounded outwards so that partly covered pixels count: at scale
  // 0.5 an edge pair of 1 and 101 becomes 0.5 and 50.5, then 0 and 51.
  p->defineInt(kOfxImagePropRegionOfDefinition,
               {static_cast<int>(std::floor(rod.x1 * sx)), static_cast<int>(std::floor(rod.y1 * sy)),
                static_cast<int>(std::ceil(rod.x2 * sx)), static_cast<int>(std::ceil(rod.y2 * sy))});
  p->defineInt(kOfxImagePropRowBytes, {img->rowBytes()});
  p->defineString(kOfxImagePropField, {kOfxImageFieldNone});
  char id[48];
  // A new number for each fetch, starting at 1, so fetching the same image twice gives two
  // identifiers.
  std::snprintf(id, sizeof id, "mvrun-image-%llu", ++gImageCounter);
  p->defineString(kOfxImagePropUniqueIdentifier, {id});

  std::lock_guard<std::mutex> g(gImagesMutex);
  // The address is taken before the move, which leaves p null. It is both the registry key and the
  // source of the handle.
  const PropertySet* key = p.get();
  gImages[key] = FetchedImage{inst, std::move(p)};
  ++c->fetches;
  *image = key->handle();
  return kOfxStatOK;
  MV_GUARD_END
}

OfxStatus ieClipReleaseImage(OfxPropertySetHandle h) {
  // Declared outside the locked block so that the property set is destroyed after the mutex is
  // released. A handle released twice is no longer in the map and gets a bad handle status.
  std::unique_ptr<PropertySet> doomed;
  {
    std::lock_guard<std::mutex> g(gImagesMutex);
    auto it = gImages.find(PropertySet::fromHandle(h));
    if (it == gImages.end()) return kOfxStatErrBadHandle;
    doomed = std::move(it->second.props);
    gImages.erase(it);
  }
  return kOfxStatOK;
}

OfxStatus ieClipGetRegionOfDefinition(OfxImageClipHandle h, OfxTime time, OfxRectD* bounds) {
  (void)time;
  ClipObj* c = clipFrom(h);
  if (!c || !bounds || !c->effect->instance) return kOfxStatErrBadHandle;
  *bounds = regionOf(*c);
  return kOfxStatOK;
}

int ieAbort(OfxImageEffectHandle h) {
  EffectObj* e = effectFrom(h);
  if (!e || !e->instance) return 0;
  InstanceImpl* inst = e->instance;
  // Polls are counted even without a callback. Relaxed order is enough, since no other data
  // depends on the counter.
  inst->abortPolls.fetch_add(1, std::memory_order_relaxed);
  if (!inst->abortCallback) return 0;
  try {
    return inst->abortCallback() ? 1 : 0;
  } catch (...) {
    // An exception must not pass through the plug-in's C call, so a callback that throws counts as
    // no abort.
    return 0;
  }
}

OfxStatus ieImageMemoryAlloc(OfxImageEffectHandle h, size_t nBytes, OfxImageMemoryHandle* mem) {
  if (!mem) return kOfxStatErrBadHandle;
  // A null effect is accepted, as memory need not belong to one; a handle that is given must be
  // valid.
  if (h && !effectFrom(h)) return kOfxStatErrBadHandle;
  *mem = nullptr;
  // malloc(0) may return null, which would look like running out of memory, so one byte is
  // requested instead.
  void* data = std::malloc(nBytes ? nBytes : 1);
  if (!data) return kOfxStatErrMemory;
  try {
    auto* m = new ImageMemoryObj;
    m->data = data;
    *mem = reinterpret_cast<OfxImageMemoryHandle>(static_cast<Object*>(m));
    return kOfxStatOK;
  } catch (...) {
    // Creating the record failed, so nothing owns the block yet and it has to be freed here.
    std::free(data);
    return kOfxStatErrMemory;
  }
}
OfxStatus ieImageMemoryFree(OfxImageMemoryHandle h) {
  ImageMemoryObj* m = memoryFrom(h);
  if (!m) return kOfxStatErrBadHandle;
  std::free(m->data);
  delete m;
  return kOfxStatOK;
}
OfxStatus ieImageMemoryLock(OfxImageMemoryHandle h, void** ptr) {
  ImageMemoryObj* m = memoryFrom(h);
  if (!m || !ptr) return kOfxStatErrBadHandle;
  ++m->locks;
  *ptr = m->data;
  return kOfxStatOK;
}
OfxStatus ieImageMemoryUnlock(OfxImageMemoryHandle h) {
  ImageMemoryObj* m = memoryFrom(h);
  if (!m) return kOfxStatErrBadHandle;
  // An extra unlock is ignored, so the count never drops below zero.
  if (m->locks > 0) --m->locks;
  return kOfxStatOK;
}

// Filled by position, so the order must match OfxImageEffectSuiteV1. The compiler cannot catch
// every mix-up: the free and unlock entries have the same signature.
const OfxImageEffectSuiteV1 kEffectSuite = {
    ieGetPropertySet,
    ieGetParamSet,
    ieClipDefine,
    ieClipGetHandle,
    ieClipGetPropertySet,
    ieClipGetImage,
    ieClipReleaseImage,
    ieClipGetRegionOfDefinition,
    ieAbort,
    ieImageMemoryAlloc,
    ieImageMemoryFree,
    ieImageMemoryLock,
    ieImageMemoryUnlock,
};

}  // namespace

int outstandingImagesOf(const InstanceImpl* instance) {
  std::lock_guard<std::mutex> g(gImagesMutex);
  int n = 0;
  for (auto& kv : gImages) n += kv.second.owner == instance;
  return n;
}

// Afterwards ieClipReleaseImage answers a bad handle for these images. erase returns the next
// entry, which keeps the loop valid while it removes.
void releaseImagesOf(const InstanceImpl* instance) {
  std::lock_guard<std::mutex> g(gImagesMutex);
  for (auto it = gImages.begin(); it != gImages.end();)
    it = it->second.owner == instance ? gImages.erase(it) : std::next(it);
}

const OfxImageEffectSuiteV1* effectSuite() { return &kEffectSuite; }

}  // namespace detail

const OfxImageEffectSuiteV1* imageEffectSuite() { return detail::effectSuite(); }

}  // namespace mvrun
