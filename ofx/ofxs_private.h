// Helpers shared by the sources of the OFX:: layer; not for plug-in code.
#ifndef MV_OFXS_PRIVATE_H
#define MV_OFXS_PRIVATE_H

#include "ofxs_support.h"

#include <string>

namespace OFX {
namespace detail {

// Throws OFX::Exception::Suite unless the status is kOfxStatOK.
void check(OfxStatus status);

// The host's suites; a missing one throws kOfxStatErrMissingHostFeature.
const OfxPropertySuiteV1& propertySuite();
const OfxImageEffectSuiteV1& imageEffectSuite();
const OfxParameterSuiteV1& parameterSuite();

ContextEnum contextFromString(const std::string& s);
const char* contextToString(ContextEnum c);
BitDepthEnum bitDepthFromString(const std::string& s);
PixelComponentEnum componentsFromString(const std::string& s);
FieldEnum fieldFromString(const std::string& s);
InstanceChangeReason reasonFromString(const std::string& s);

}  // namespace detail
}  // namespace OFX

#endif
