// The property sets a host creates, with the defaults the OFX standard gives them:
// the host descriptor, the effect descriptor, clip descriptors and every parameter
// type; an instance's and its clips' own properties, and the render and sequence
// actions' arguments.
#include "runner/host/internal.h"

#include <cfloat>
#include <climits>

namespace mvrun {
namespace detail {

namespace {
// The GPU and OpenGL capability properties take the strings "true" and "false", where flags such
// as kOfxImageEffectPropSupportsTiles take the ints 1 and 0.
const char* tf(bool v) { return v ? "true" : "false"; }
}  // namespace

// Plug-ins read these to decide what they may ask of the host, so a value changed here has to
// match what the suites and actions really do. All of them are constants except the GPU strings at
// the end, which follow the load options.
void defineHostProps(PropertySet& p, const LoadOptions& o) {
  // The trailing false goes with properties to which OFX gives no fixed number of values. The
  // empty lists in the descriptors below are defined the same way, because a plug-in fills in as
  // many entries as it needs.
  p.defineInt(kOfxPropAPIVersion, {1, 4}, false);
  p.defineString(kOfxPropType, {kOfxTypeImageEffectHost});
  p.defineString(kOfxPropName, {"org.morvane.runner"});
  p.defineString(kOfxPropLabel, {"Morvane Runner"});
  p.defineInt(kOfxPropVersion, {1, 0, 0}, false);
  p.defineString(kOfxPropVersionLabel, {"1.0"});
  p.defineInt(kOfxImageEffectHostPropIsBackground, {0});
  p.defineInt(kOfxImageEffectPropSupportsOverlays, {0});
  p.defineInt(kOfxImageEffectPropSupportsMultiResolution, {1});
  p.defineInt(kOfxImageEffectPropSupportsTiles, {1});
  p.defineInt(kOfxImageEffectPropTemporalClipAccess, {1});
  // Float RGBA is the only layout Image allocates (four floats, 16 bytes a pixel), so the
  // component and depth lists name nothing else. Adding an entry here would need an image type to
  // back it.
  p.defineString(kOfxImageEffectPropSupportedComponents, {kOfxImageComponentRGBA}, false);
  p.defineString(kOfxImageEffectPropSupportedContexts, {kOfxImageEffectContextFilter, kOfxImageEffectContextGeneral},
                 false);
  p.defineString(kOfxImageEffectPropSupportedPixelDepths, {kOfxBitDepthFloat}, false);
  // With a single depth on offer there is nothing to mix, so clips of different depths are ruled
  // out as well.
  p.defineInt(kOfxImageEffectPropSupportsMultipleClipDepths, {0});
  p.defineInt(kOfxImageEffectPropSupportsMultipleClipPARs, {0});
  p.defineInt(kOfxImageEffectPropSetableFrameRate, {0});
  p.defineInt(kOfxImageEffectPropSetableFielding, {0});
  p.defineInt(kOfxParamHostPropSupportsCustomInteract, {0});
  // OFX has host flags only for the types whose animation is optional. Integer and double
  // parameters have no such flag, so a plug-in takes it that they can be keyed.
  p.defineInt(kOfxParamHostPropSupportsStringAnimation, {0});
  p.defineInt(kOfxParamHostPropSupportsChoiceAnimation, {0});
  p.defineInt(kOfxParamHostPropSupportsBooleanAnimation, {0});
  p.defineInt(kOfxParamHostPropSupportsCustomAnimation, {0});
  p.defineInt(kOfxParamHostPropSupportsParametricAnimation, {0});
  // For this property -1 means no limit, whereas 0 would read as a real maximum.
  p.defineInt(kOfxParamHostPropMaxParameters, {-1});
  p.defineInt(kOfxParamHostPropMaxPages, {-1});
  p.defineInt(kOfxParamHostPropPageRowColumnCount, {0, 0});
  p.definePointer(kOfxPropHostOSHandle, {nullptr});
  p.defineInt(kOfxImageEffectInstancePropSequentialRender, {0});
  p.defineString(kOfxImageEffectPropOpenGLRenderSupported, {"false"});
  p.defineInt(kOfxImageEffectPropRenderQualityDraft, {0});
  // This agrees with Image, where y1 is the bottom row and y grows upwards.
  p.defineString(kOfxImageEffectHostPropNativeOrigin, {kOfxImageEffectHostPropNativeOriginBottomLeft});
  p.defineString(kOfxImageEffectPropOpenCLRenderSupported, {tf(o.openCLRenderSupported)});
  p.defineString(kOfxImageEffectPropCudaRenderSupported, {tf(o.cudaRenderSupported)});
  // There is no option of its own for streams: a host loaded with CUDA support offers both, and
  // one without offers neither.
  p.defineString(kOfxImageEffectPropCudaStreamSupported, {tf(o.cudaRenderSupported)});
  p.defineString(kOfxImageEffectPropMetalRenderSupported, {tf(o.metalRenderSupported)});
}

// Sets what an effect has before its describe action runs. The plug-in then overwrites what it
// cares about, so each value here is what the host sees when the plug-in stays silent. The three
// labels start as the identifier so that there is always something to show.
void defineEffectDescriptorProps(PropertySet& p, const std::string& identifier, unsigned major, unsigned minor,
                                 const std::string& bundlePath) {
  p.defineString(kOfxPropType, {kOfxTypeImageEffect});
  p.defineString(kOfxPropLabel, {identifier});
  p.defineString(kOfxPropShortLabel, {identifier});
  p.defineString(kOfxPropLongLabel, {identifier});
  // The casts are needed because a braced list of ints refuses the narrowing from unsigned.
  p.defineInt(kOfxPropVersion, {static_cast<int>(major), static_cast<int>(minor)}, false);
  p.defineString(kOfxPropVersionLabel, {""});
  p.defineString(kOfxPropPluginDescription, {""});
  // Contexts and pixel depths start empty because they have no sensible default: a plug-in that
  // lists none has declared support for none.
  p.defineString(kOfxImageEffectPropSupportedContexts, {}, false);
  p.defineString(kOfxImageEffectPluginPropGrouping, {""});
  p.defineInt(kOfxImageEffectPluginPropSingleInstance, {0});
  // Instance safe means that separate instances may render at the same time, but one instance runs
  // one render at a time. A plug-in has to ask for anything looser or stricter.
  p.defineString(kOfxImageEffectPluginRenderThreadSafety, {kOfxImageEffectRenderInstanceSafe});
  // This only matters once the plug-in raises its thread safety to fully safe, since splitting a
  // frame means several renders in one instance.
  p.defineInt(kOfxImageEffectPluginPropHostFrameThreading, {1});
  p.definePointer(kOfxImageEffectPluginPropOverlayInteractV1, {nullptr});
  p.defineInt(kOfxImageEffectPropSupportsMultiResolution, {1});
  p.defineInt(kOfxImageEffectPropSupportsTiles, {1});
  // The host descriptor says 1 here and the effect says 0: the host is able to serve other frames,
  // but a plug-in must ask for them, both here and on the clip.
  p.defineInt(kOfxImageEffectPropTemporalClipAccess, {0});
  p.defineString(kOfxImageEffectPropSupportedPixelDepths, {}, false);
  p.defineInt(kOfxImageEffectPluginPropFieldRenderTwiceAlways, {1});
  p.defineInt(kOfxImageEffectPropSupportsMultipleClipDepths, {0});
  p.defineInt(kOfxImageEffectPropSupportsMultipleClipPARs, {0});
  p.defineString(kOfxImageEffectPropClipPreferencesSlaveParam, {}, false);
  p.defineString(kOfxImageEffectPropOpenGLRenderSupported, {"false"});
  // Filled in by the host, so that the plug-in can find the resources in its own bundle.
  p.defineString(kOfxPluginPropFilePath, {bundlePath});
  // GPU rendering needs both sides to agree. These stay "false" until the plug-in opts in,
  // whatever the host descriptor offers.
  p.defineString(kOfxImageEffectPropOpenCLRenderSupported, {"false"});
  p.defineString(kOfxImageEffectPropCudaRenderSupported, {"false"});
  p.defineString(kOfxImageEffectPropCudaStreamSupported, {"false"});
  p.defineString(kOfxImageEffectPropMetalRenderSupported, {"false"});
}

// Called by ieClipDefine for each new clip. The labels repeat the name until the plug-in sets
// better ones.
void defineClipDescriptorProps(PropertySet& p, const std::string& name) {
  p.defineString(kOfxPropType, {kOfxTypeClip});
  p.defineString(kOfxPropName, {name});
  p.defineString(kOfxPropLabel, {name});
  p.defineString(kOfxPropShortLabel, {name});
  p.defineString(kOfxPropLongLabel, {name});
  // Empty until the plug-in adds the components it accepts, as with the effect's contexts.
  p.defineString(kOfxImageEffectPropSupportedComponents, {}, false);
  p.defineInt(kOfxImageEffectPropTemporalClipAccess, {0});
  // A clip is required unless the plug-in says otherwise.
  p.defineInt(kOfxImageClipPropOptional, {0});
  p.defineString(kOfxImageClipPropFieldExtraction, {kOfxImageFieldDoubled});
  p.defineInt(kOfxImageClipPropIsMask, {0});
  p.defineInt(kOfxImageEffectPropSupportsTiles, {1});
}

// Maps an OFX type name to its storage kind and number of values, for example RGB to three
// doubles. Three outcomes must be kept apart: supported, known but not supported, and not an OFX
// type at all. Test supported before using kind or dim, as the last two leave both unset here.
ParamTypeInfo paramTypeInfo(const std::string& t) {
  ParamTypeInfo i;
  i.known = i.supported = true;
  // A boolean is stored as 0 or 1 and a choice as the index of its option, so both share the
  // integer's storage.
  if (t == kOfxParamTypeInteger || t == kOfxParamTypeBoolean || t == kOfxParamTypeChoice) {
    i.kind = ValueKind::Int;
    i.dim = 1;
  } else if (t == kOfxParamTypeInteger2D) {
    i.kind = ValueKind::Int;
    i.dim = 2;
  } else if (t == kOfxParamTypeInteger3D) {
    i.kind = ValueKind::Int;
    i.dim = 3;
  } else if (t == kOfxParamTypeDouble) {
    i.kind = ValueKind::Double;
    i.dim = 1;
  } else if (t == kOfxParamTypeDouble2D) {
    i.kind = ValueKind::Double;
    i.dim = 2;
  } else if (t == kOfxParamTypeDouble3D || t == kOfxParamTypeRGB) {
    i.kind = ValueKind::Double;
    i.dim = 3;
  } else if (t == kOfxParamTypeRGBA) {
    i.kind = ValueKind::Double;
    i.dim = 4;
  } else if (t == kOfxParamTypeString || t == kOfxParamTypeCustom) {
    i.kind = ValueKind::String;
    i.dim = 1;
  } else if (t == kOfxParamTypeGroup || t == kOfxParamTypePage || t == kOfxParamTypePushButton) {
    // These types hold no value, so they get no default and dim is not set.
    i.kind = ValueKind::None;
  } else if (t == kOfxParamTypeParametric || t == kOfxParamTypeBytes) {
    // Still known, so a caller can tell a real OFX type that this host lacks from a misspelt name.
    i.supported = false;
  } else {
    i.known = i.supported = false;
  }
  return i;
}

// Builds the set in layers: what all parameters share, then interacts, then values, then ranges,
// then what belongs to single types. A property that does not fit the type is left undefined
// rather than given a dummy value. An unsupported type returns false before anything is defined,
// so p is left as it was.
bool defineParamDescriptorProps(PropertySet& p, const std::string& type, const std::string& name) {
  ParamTypeInfo info = paramTypeInfo(type);
  if (!info.supported) return false;
  const bool isGroupOrPage = type == kOfxParamTypeGroup || type == kOfxParamTypePage;

  // Every parameter.
  p.defineString(kOfxPropType, {kOfxTypeParameter});
  p.defineString(kOfxPropName, {name});
  p.defineString(kOfxPropLabel, {name});
  p.defineString(kOfxPropShortLabel, {name});
  p.defineString(kOfxPropLongLabel, {name});
  p.defineString(kOfxParamPropType, {type});
  p.defineInt(kOfxParamPropSecret, {0});
  p.defineInt(kOfxParamPropCanUndo, {1});
  p.defineString(kOfxParamPropHint, {""});
  p.defineString(kOfxParamPropScriptName, {name});
  // An empty parent puts the parameter at the top level, outside any group.
  p.defineString(kOfxParamPropParent, {""});
  p.defineInt(kOfxParamPropEnabled, {1});
  p.definePointer(kOfxParamPropDataPtr, {nullptr});
  // Two entries, the first for an SVG file and the second for a PNG.
  p.defineString(kOfxPropIcon, {"", ""});

  // Push buttons have no value but do have a control to draw, so they are included here and left
  // out of the value block below.
  if (!isGroupOrPage) {
    p.definePointer(kOfxParamPropInteractV1, {nullptr});
    p.defineDouble(kOfxParamPropInteractSizeAspect, {1.0});
    p.defineInt(kOfxParamPropInteractMinimumSize, {10, 10});
    p.defineInt(kOfxParamPropInteractPreferedSize, {10, 10});
  }

  if (info.kind != ValueKind::None) {
    const int n = info.dim;
    // One zero for each dimension: an RGBA parameter gets four, so its alpha starts at 0 too. The
    // length matters, because it fixes how many default values the plug-in can set.
    if (info.kind == ValueKind::Int) p.defineInt(kOfxParamPropDefault, std::vector<int>(n, 0));
    if (info.kind == ValueKind::Double) p.defineDouble(kOfxParamPropDefault, std::vector<double>(n, 0.0));
    if (info.kind == ValueKind::String) p.defineString(kOfxParamPropDefault, {""});
    // Set for each type that holds a value, including those the host descriptor says it cannot
    // animate, so this flag alone does not show that keys will work.
    p.defineInt(kOfxParamPropAnimates, {1});
    p.defineInt(kOfxParamPropIsAnimating, {0});
    p.defineInt(kOfxParamPropIsAutoKeying, {0});
    p.defineInt(kOfxParamPropPersistant, {1});
    p.defineInt(kOfxParamPropEvaluateOnChange, {1});
    p.defineInt(kOfxParamPropPluginMayWrite, {0});
    p.defineString(kOfxParamPropCacheInvalidation, {kOfxParamInvalidateValueChange});
  }

  // Tested by type name and not by kind: booleans and choices are stored as ints too, but must not
  // get a minimum and maximum.
  const bool numericInt =
      type == kOfxParamTypeInteger || type == kOfxParamTypeInteger2D || type == kOfxParamTypeInteger3D;
  const bool numericDouble = type == kOfxParamTypeDouble || type == kOfxParamTypeDouble2D ||
                             type == kOfxParamTypeDouble3D || type == kOfxParamTypeRGB || type == kOfxParamTypeRGBA;
  if (numericInt) {
    // The full range of the type stands for no limit, once per dimension.
    p.defineInt(kOfxParamPropMin, std::vector<int>(info.dim, INT_MIN));
    p.defineInt(kOfxParamPropMax, std::vector<int>(info.dim, INT_MAX));
    p.defineInt(kOfxParamPropDisplayMin, std::vector<int>(info.dim, INT_MIN));
    p.defineInt(kOfxParamPropDisplayMax, std::vector<int>(info.dim, INT_MAX));
  }
  if (numericDouble) {
    // The lower limit is -DBL_MAX because DBL_MIN is the smallest positive normal double, which
    // would shut out zero and all negative values.
    p.defineDouble(kOfxParamPropMin, std::vector<double>(info.dim, -DBL_MAX));
    p.defineDouble(kOfxParamPropMax, std::vector<double>(info.dim, DBL_MAX));
    p.defineDouble(kOfxParamPropDisplayMin, std::vector<double>(info.dim, -DBL_MAX));
    p.defineDouble(kOfxParamPropDisplayMax, std::vector<double>(info.dim, DBL_MAX));
  }
  // Colours stop at the ranges above; step size, digits and double type are for plain numbers
  // only.
  if (type == kOfxParamTypeDouble || type == kOfxParamTypeDouble2D || type == kOfxParamTypeDouble3D) {
    p.defineDouble(kOfxParamPropIncrement, {1.0});
    p.defineInt(kOfxParamPropDigits, {2});
    p.defineString(kOfxParamPropDoubleType, {kOfxParamDoubleTypePlain});
  }
  if (type == kOfxParamTypeDouble) p.defineInt(kOfxParamPropShowTimeMarker, {0});
  if (type == kOfxParamTypeDouble2D || type == kOfxParamTypeInteger2D)
    p.defineString(kOfxParamPropDimensionLabel, {"x", "y"});
  if (type == kOfxParamTypeDouble3D || type == kOfxParamTypeInteger3D)
    p.defineString(kOfxParamPropDimensionLabel, {"x", "y", "z"});
  if (type == kOfxParamTypeChoice) {
    // Options start empty and the plug-in appends them one by one. The default of 0 set above then
    // points at the first.
    p.defineString(kOfxParamPropChoiceOption, {}, false);
    p.defineInt(kOfxParamPropChoiceOrder, {}, false);
  }
  if (type == kOfxParamTypeString) {
    p.defineString(kOfxParamPropStringMode, {kOfxParamStringIsSingleLine});
    // Has a meaning only if the plug-in changes the mode from a single line to a file path.
    p.defineInt(kOfxParamPropStringFilePathExists, {1});
  }
  if (type == kOfxParamTypeCustom) p.definePointer(kOfxParamPropCustomInterpCallbackV1, {nullptr});
  if (type == kOfxParamTypePage) p.defineString(kOfxParamPropPageChild, {}, false);
  if (type == kOfxParamTypeGroup) p.defineInt(kOfxParamPropGroupOpen, {1});
  return true;
}

// These belong to one instance and are filled from the options it was created with, unlike the
// descriptor's, which describe the effect as a whole.
void defineInstanceProps(PropertySet& p, const std::string& context, const InstanceOptions& o) {
  p.defineString(kOfxPropType, {kOfxTypeImageEffectInstance});
  p.defineString(kOfxImageEffectPropContext, {context});
  // The slot where the plug-in keeps a pointer to its own data; the host only provides it.
  p.definePointer(kOfxPropInstanceData, {nullptr});
  p.defineDouble(kOfxImageEffectPropProjectSize, {o.projectSize.x, o.projectSize.y});
  p.defineDouble(kOfxImageEffectPropProjectOffset, {0, 0});
  // With the offset at 0, 0 the extent equals the size: a 1920 x 1080 project gets 1920, 1080 for
  // both.
  p.defineDouble(kOfxImageEffectPropProjectExtent, {o.projectSize.x, o.projectSize.y});
  p.defineDouble(kOfxImageEffectPropProjectPixelAspectRatio, {1.0});
  p.defineDouble(kOfxImageEffectInstancePropEffectDuration, {o.duration});
  p.defineInt(kOfxImageEffectInstancePropSequentialRender, {0});
  p.defineDouble(kOfxImageEffectPropFrameRate, {o.frameRate});
  p.defineInt(kOfxPropIsInteractive, {o.interactive ? 1 : 0});
}

// The mapped and unmapped values are the same throughout, because depth, components and frame rate
// pass from source to plug-in without conversion.
void defineClipInstanceProps(PropertySet& cp, const InstanceOptions& o) {
  cp.defineString(kOfxImageEffectPropPixelDepth, {kOfxBitDepthFloat});
  cp.defineString(kOfxImageEffectPropComponents, {kOfxImageComponentRGBA});
  cp.defineString(kOfxImageClipPropUnmappedPixelDepth, {kOfxBitDepthFloat});
  cp.defineString(kOfxImageClipPropUnmappedComponents, {kOfxImageComponentRGBA});
  cp.defineString(kOfxImageEffectPropPreMultiplication, {kOfxImagePreMultiplied});
  cp.defineDouble(kOfxImagePropPixelAspectRatio, {1.0});
  cp.defineDouble(kOfxImageEffectPropFrameRate, {o.frameRate});
  cp.defineDouble(kOfxImageEffectPropFrameRange, {0, o.duration});
  cp.defineString(kOfxImageClipPropFieldOrder, {kOfxImageFieldNone});
  cp.defineInt(kOfxImageClipPropConnected, {1});
  cp.defineDouble(kOfxImageEffectPropUnmappedFrameRange, {0, o.duration});
  cp.defineDouble(kOfxImageEffectPropUnmappedFrameRate, {o.frameRate});
  cp.defineInt(kOfxImageClipPropContinuousSamples, {0});
}

// Gives each render argument its type and length, so that the caller only has to overwrite values.
// The window of four zeros is empty, so it has to be set before the action can produce any pixels.
void defineRenderArgs(PropertySet& r) {
  r.defineDouble(kOfxPropTime, {0});
  r.defineString(kOfxImageEffectPropFieldToRender, {kOfxImageFieldNone});
  r.defineInt(kOfxImageEffectPropRenderWindow, {0, 0, 0, 0});
  r.defineDouble(kOfxImageEffectPropRenderScale, {1, 1});
  r.defineInt(kOfxImageEffectPropSequentialRenderStatus, {0});
  r.defineInt(kOfxImageEffectPropInteractiveRenderStatus, {0});
  r.defineInt(kOfxImageEffectPropRenderQualityDraft, {0});
}

// These cover a run of frames, so there is a range and a step in place of the single time, and no
// render window. The defaults describe one frame at time 0.
void defineSequenceArgs(PropertySet& s) {
  s.defineDouble(kOfxImageEffectPropFrameRange, {0, 0});
  s.defineDouble(kOfxImageEffectPropFrameStep, {1});
  s.defineInt(kOfxPropIsInteractive, {0});
  s.defineDouble(kOfxImageEffectPropRenderScale, {1, 1});
  s.defineInt(kOfxImageEffectPropSequentialRenderStatus, {0});
  s.defineInt(kOfxImageEffectPropInteractiveRenderStatus, {0});
}

}  // namespace detail
}  // namespace mvrun
