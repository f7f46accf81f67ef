// The effect's control catalogue: every group and control the host shows on
// the page "Controls", with names, labels, hints, defaults, ranges and options.
#ifndef MV_HOST_CONTROLS_H
#define MV_HOST_CONTROLS_H

namespace OFX {
class ImageEffectDescriptor;
class PageParamDescriptor;
}  // namespace OFX

namespace mv {

// Defines the nine groups and all their controls on `desc`, adding each to
// `page` in panel order. Called from describeInContext after the clips and the
// page have been defined.
void describeControls(OFX::ImageEffectDescriptor& desc, OFX::PageParamDescriptor& page);

}  // namespace mv

#endif
