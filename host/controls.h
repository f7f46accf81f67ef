// Describes the effect's controls to the host from the control table
// (host/control_table.h): every group and control on the page "Controls".
#ifndef MV_HOST_CONTROLS_H
#define MV_HOST_CONTROLS_H

namespace OFX {
class ImageEffectDescriptor;
class PageParamDescriptor;
}  // namespace OFX

namespace mv {

// Defines every group and control of the table on `desc`, adding each to `page`
// in table order. Called from describeInContext after the clips and the page have
// been defined.
void describeControls(OFX::ImageEffectDescriptor& desc, OFX::PageParamDescriptor& page);

}  // namespace mv

#endif
