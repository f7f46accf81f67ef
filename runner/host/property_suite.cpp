// The property suite: the C entry points over PropertySet's suite operations. Every
// entry point checks the handle and never lets an exception out.
#include "runner/host/suite_entry.h"

namespace mvrun {

namespace {

// Body shared by the entry points below; it expects the handle parameter to be named h and pastes
// expr after ps->, so expr must be a call on the set. The lookup also sits inside the guard. A
// null or unrecognised handle returns kOfxStatErrBadHandle before the name, index or value is
// looked at.
#define MV_PROP_ENTRY(expr)                     \
  MV_GUARD_BEGIN                                \
  PropertySet* ps = PropertySet::fromHandle(h); \
  if (!ps) return kOfxStatErrBadHandle;         \
  return ps->expr;                              \
  MV_GUARD_END

// In these signatures i is a zero-based index of one value, while c is a count of values starting
// at index 0. Arguments pass through unchanged, so null names, ranges and types are judged by the
// PropertySet operation and its status goes straight back to the plug-in.
OfxStatus propSetPointer(OfxPropertySetHandle h, const char* n, int i,
                         void* v){MV_PROP_ENTRY(suiteSetPointer(n, i, v))} OfxStatus
    propSetString(OfxPropertySetHandle h, const char* n, int i,
                  const char* v){MV_PROP_ENTRY(suiteSetString(n, i, v))} OfxStatus
    propSetDouble(OfxPropertySetHandle h, const char* n, int i,
                  double v){MV_PROP_ENTRY(suiteSetDouble(n, i, v))} OfxStatus
    propSetInt(OfxPropertySetHandle h, const char* n, int i, int v){MV_PROP_ENTRY(suiteSetInt(n, i, v))} OfxStatus
    propSetPointerN(OfxPropertySetHandle h, const char* n, int c,
                    void* const* v){MV_PROP_ENTRY(suiteSetPointerN(n, c, v))} OfxStatus
    propSetStringN(OfxPropertySetHandle h, const char* n, int c,
                   const char* const* v){MV_PROP_ENTRY(suiteSetStringN(n, c, v))} OfxStatus
    propSetDoubleN(OfxPropertySetHandle h, const char* n, int c,
                   const double* v){MV_PROP_ENTRY(suiteSetDoubleN(n, c, v))} OfxStatus
    propSetIntN(OfxPropertySetHandle h, const char* n, int c,
                const int* v){MV_PROP_ENTRY(suiteSetIntN(n, c, v))} OfxStatus
    propGetPointer(OfxPropertySetHandle h, const char* n, int i,
                   void** v){MV_PROP_ENTRY(suiteGetPointer(n, i, v))} OfxStatus
    propGetString(OfxPropertySetHandle h, const char* n, int i,
                  char** v){MV_PROP_ENTRY(suiteGetString(n, i, v))} OfxStatus
    propGetDouble(OfxPropertySetHandle h, const char* n, int i,
                  double* v){MV_PROP_ENTRY(suiteGetDouble(n, i, v))} OfxStatus
    propGetInt(OfxPropertySetHandle h, const char* n, int i, int* v){MV_PROP_ENTRY(suiteGetInt(n, i, v))} OfxStatus
    propGetPointerN(OfxPropertySetHandle h, const char* n, int c,
                    void** v){MV_PROP_ENTRY(suiteGetPointerN(n, c, v))} OfxStatus
    propGetStringN(OfxPropertySetHandle h, const char* n, int c,
                   char** v){MV_PROP_ENTRY(suiteGetStringN(n, c, v))} OfxStatus
    propGetDoubleN(OfxPropertySetHandle h, const char* n, int c,
                   double* v){MV_PROP_ENTRY(suiteGetDoubleN(n, c, v))} OfxStatus
    propGetIntN(OfxPropertySetHandle h, const char* n, int c, int* v){MV_PROP_ENTRY(suiteGetIntN(n, c, v))} OfxStatus
    propReset(OfxPropertySetHandle h, const char* n){MV_PROP_ENTRY(suiteReset(n))} OfxStatus
    propGetDimension(OfxPropertySetHandle h, const char* n, int* c) {
  MV_PROP_ENTRY(suiteGetDimension(n, c))
}
#undef MV_PROP_ENTRY

// The entries are matched to the struct's fields by position, so their order must follow
// OfxPropertySuiteV1. The compiler does not catch every mix-up: propGetInt and propGetIntN have
// identical signatures, and swapping them would compile but turn an index into a count.
const OfxPropertySuiteV1 kPropertySuite = {
    propSetPointer,  propSetString,  propSetDouble,  propSetInt,    propSetPointerN, propSetStringN,
    propSetDoubleN,  propSetIntN,    propGetPointer, propGetString, propGetDouble,   propGetInt,
    propGetPointerN, propGetStringN, propGetDoubleN, propGetIntN,   propReset,       propGetDimension,
};

}  // namespace

// The table is constant with static storage, so every call returns the same address and the caller
// must not free it.
const OfxPropertySuiteV1* propertySuite() { return &kPropertySuite; }

}  // namespace mvrun
