// The effect's control catalogue: every group and control the host shows on
// the page "Controls", with names, labels, hints, defaults, ranges and options.
#ifndef MV_HOST_CONTROLS_H
#define MV_HOST_CONTROLS_H

namespace OFX {
class ImageEffectDescriptor;
class PageParamDescriptor;
}  // namespace OFX

namespace mv {

// The words that name the per-channel controls: the primaries ("liftMaster"), the
// curves ("curveLuma0") and the six vectors ("hueRed"). The instance fetches the
// controls by the same names the catalogue defines.
inline constexpr const char* kChannelKeys[4] = {"Master", "Red", "Green", "Blue"};
inline constexpr const char* kCurveKeys[4] = {"Luma", "Red", "Green", "Blue"};
inline constexpr const char* kVectorKeys[6] = {"Red", "Yellow", "Green", "Cyan", "Blue", "Magenta"};

// Defines the nine groups and all their controls on `desc`, adding each to
// `page` in panel order. Called from describeInContext after the clips and the
// page have been defined.
void describeControls(OFX::ImageEffectDescriptor& desc, OFX::PageParamDescriptor& page);

}  // namespace mv

#endif
