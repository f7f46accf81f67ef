// The typed property store: definitions, reads and writes with the property suite's rules.
#include "runner/host/internal.h"

#include <algorithm>
#include <cstring>

namespace mvrun {

namespace {
// Tag stored in each constructed set and compared by fromHandle before a handle is used as a
// PropertySet.
constexpr std::uint32_t kPropMagic = 0x4d565053u;  // live PropertySet

// Maps an element type to its vector inside Values. The primary template has no body on purpose:
// only the four specialisations below are usable, and another type fails to build instead of
// picking a wrong vector.
template <class T>
std::vector<T>& slot(PropertySet::Values& v);
template <>
std::vector<std::string>& slot<std::string>(PropertySet::Values& v) {
  return v.s;
}
template <>
std::vector<int>& slot<int>(PropertySet::Values& v) {
  return v.i;
}
template <>
std::vector<double>& slot<double>(PropertySet::Values& v) {
  return v.d;
}
template <>
std::vector<void*>& slot<void*>(PropertySet::Values& v) {
  return v.p;
}

// A value of the C suite's argument type, converted to the stored type.
inline std::string stored(const char* v) { return v ? std::string(v) : std::string(); }
// These overloads let setOne and setMany convert uniformly. Only the string overload changes
// anything: it copies the characters, so the store never keeps the plug-in's pointer, and turns
// null into an empty string. Pointers are kept as given, with no ownership taken.
inline int stored(int v) { return v; }
inline double stored(double v) { return v; }
inline void* stored(void* v) { return v; }

// Gives the element type for slot when the suite's argument type differs from the stored one. By
// default they are the same.
template <class T>
struct StoredOf {
  using type = T;
};
// Strings arrive as const char* but live in a std::string vector; without this, slot would be
// asked for a const char* vector that does not exist.
template <>
struct StoredOf<const char*> {
  using type = std::string;
};
}  // namespace

std::string statusName(OfxStatus s) {
  switch (s) {
    case kOfxStatOK:
      return "kOfxStatOK";
    case kOfxStatFailed:
      return "kOfxStatFailed";
    case kOfxStatErrFatal:
      return "kOfxStatErrFatal";
    case kOfxStatErrUnknown:
      return "kOfxStatErrUnknown";
    case kOfxStatErrMissingHostFeature:
      return "kOfxStatErrMissingHostFeature";
    case kOfxStatErrUnsupported:
      return "kOfxStatErrUnsupported";
    case kOfxStatErrExists:
      return "kOfxStatErrExists";
    case kOfxStatErrFormat:
      return "kOfxStatErrFormat";
    case kOfxStatErrMemory:
      return "kOfxStatErrMemory";
    case kOfxStatErrBadHandle:
      return "kOfxStatErrBadHandle";
    case kOfxStatErrBadIndex:
      return "kOfxStatErrBadIndex";
    case kOfxStatErrValue:
      return "kOfxStatErrValue";
    case kOfxStatReplyYes:
      return "kOfxStatReplyYes";
    case kOfxStatReplyNo:
      return "kOfxStatReplyNo";
    case kOfxStatReplyDefault:
      return "kOfxStatReplyDefault";
    case kOfxStatErrImageFormat:
      return "kOfxStatErrImageFormat";
    default:
      // An unlisted code keeps its number in the text, so 9999 would read "status 9999".
      return "status " + std::to_string(s);
  }
}

const char* propTypeName(PropType t) {
  switch (t) {
    case PropType::String:
      return "string";
    case PropType::Int:
      return "int";
    case PropType::Double:
      return "double";
    case PropType::Pointer:
      return "pointer";
  }
  // Reached only for a value outside the enumerators, which keeps error messages printable.
  return "?";
}

// Counts only the vector that type selects; the other three stay empty. The range checks in this
// file depend on it, so type and the filled vector must agree.
int PropertySet::Property::size() const {
  switch (type) {
    case PropType::String:
      return static_cast<int>(values.s.size());
    case PropType::Int:
      return static_cast<int>(values.i.size());
    case PropType::Double:
      return static_cast<int>(values.d.size());
    case PropType::Pointer:
      return static_cast<int>(values.p.size());
  }
  return 0;
}

PropertySet::PropertySet() : magic_(kPropMagic) {}
// The copy is a set of its own with its own handle. Values and defaults are both copied, so
// resetting a property in the copy does not touch the source; pointer properties still hold the
// same addresses.
PropertySet::PropertySet(const PropertySet& o) : magic_(kPropMagic), open_(o.open_), props_(o.props_) {}
// Replaces the contents but leaves the tag and the object's address alone, so handles already
// given out for this set stay usable and now show the new properties.
PropertySet& PropertySet::operator=(const PropertySet& o) {
  open_ = o.open_;
  props_ = o.props_;
  return *this;
}
PropertySet::~PropertySet() { magic_ = 0; }

// Inverse of handle(): the handle is the object's own address. Null is turned away first because
// the tag is read through the pointer.
PropertySet* PropertySet::fromHandle(OfxPropertySetHandle h) {
  if (!h) return nullptr;
  auto* p = reinterpret_cast<PropertySet*>(h);
  return p->magic_ == kPropMagic ? p : nullptr;
}

// Returns a pointer into the map. Map nodes do not move, so it survives the insertion of other
// properties, but not the removal of this one.
PropertySet::Property* PropertySet::find(std::string_view name) {
  auto it = props_.find(name);
  return it == props_.end() ? nullptr : &it->second;
}
const PropertySet::Property* PropertySet::find(std::string_view name) const {
  auto it = props_.find(name);
  return it == props_.end() ? nullptr : &it->second;
}

// ---- definition ---------------------------------------------------------------------------
template <class T>
void PropertySet::define(const char* name, PropType t, std::vector<T> d, bool fixed) {
  Property p;
  p.type = t;
  p.fixed = fixed;
  // Only the vector for T is filled, so the wrappers below must pass the PropType that belongs to
  // their vector type.
  slot<T>(p.defaults) = std::move(d);
  // Values start as a copy of the defaults, and suiteReset later copies them back. For a fixed
  // property the number of defaults therefore also sets its dimension for good.
  p.values = p.defaults;
  // Assigning through the map replaces an existing definition completely, including its type,
  // current values and defaults.
  props_[name] = std::move(p);
}
void PropertySet::defineString(const char* name, std::vector<std::string> d, bool fixed) {
  define(name, PropType::String, std::move(d), fixed);
}
void PropertySet::defineInt(const char* name, std::vector<int> d, bool fixed) {
  define(name, PropType::Int, std::move(d), fixed);
}
void PropertySet::defineDouble(const char* name, std::vector<double> d, bool fixed) {
  define(name, PropType::Double, std::move(d), fixed);
}
void PropertySet::definePointer(const char* name, std::vector<void*> d, bool fixed) {
  define(name, PropType::Pointer, std::move(d), fixed);
}
void PropertySet::remove(std::string_view name) {
  // The lookup accepts a string_view directly, and erasing by iterator avoids building a
  // std::string key. A missing name is ignored.
  auto it = props_.find(name);
  if (it != props_.end()) props_.erase(it);
}

void PropertySet::merge(const PropertySet& o) {
  // On a name present in both sets, the other set's property wins whole: type, fixed flag, values
  // and defaults. Properties found only in this set stay, and the open flag is not taken over.
  for (auto& [k, v] : o.props_) props_[k] = v;
}

// ---- reading from the host side ---------------------------------------------------------------
bool PropertySet::has(std::string_view name) const { return find(name) != nullptr; }

static Error propError(std::string_view name, const std::string& what, OfxStatus st) {
  return Error("property " + std::string(name) + ": " + what, st);
}

// Throwing counterpart of find for host-side reads; the reference it returns points into the map.
const PropertySet::Property& PropertySet::existing(std::string_view name) const {
  const Property* p = find(name);
  if (!p) throw propError(name, "not in the set", kOfxStatErrUnknown);
  return *p;
}
PropType PropertySet::type(std::string_view name) const { return existing(name).type; }
int PropertySet::dimension(std::string_view name) const { return existing(name).size(); }
bool PropertySet::isFixedDimension(std::string_view name) const { return existing(name).fixed; }

// Common check of the typed getters: existence, then type, then index, so the error names the
// first thing that is wrong. There is no conversion, so reading an int property as double throws.
// A negative index skips the range check, which the whole-vector getters use by passing -1.
const PropertySet::Property& PropertySet::need(std::string_view name, PropType t, int index) const {
  const Property* p = &existing(name);
  if (p->type != t)
    throw propError(name, std::string("is a ") + propTypeName(p->type) + " property, not " + propTypeName(t),
                    kOfxStatErrValue);
  if (index >= 0 && index >= p->size())
    throw propError(name, "index " + std::to_string(index) + " outside its " + std::to_string(p->size()) + " values",
                    kOfxStatErrBadIndex);
  return *p;
}

// Stops a caller's negative index before need can take it for "no index". It runs while need's
// arguments are evaluated, so a negative index is reported even when the property is missing.
static int index0(std::string_view n, int i) {
  if (i < 0) throw propError(n, "negative index", kOfxStatErrBadIndex);
  return i;
}
// By the time the vector is indexed, need has confirmed the type and range, so the unchecked
// access stays in bounds. The result is a copy, unaffected by later writes.
std::string PropertySet::getString(std::string_view n, int i) const {
  return need(n, PropType::String, index0(n, i)).values.s[static_cast<size_t>(i)];
}
int PropertySet::getInt(std::string_view n, int i) const {
  return need(n, PropType::Int, index0(n, i)).values.i[static_cast<size_t>(i)];
}
double PropertySet::getDouble(std::string_view n, int i) const {
  return need(n, PropType::Double, index0(n, i)).values.d[static_cast<size_t>(i)];
}
void* PropertySet::getPointer(std::string_view n, int i) const {
  return need(n, PropType::Pointer, index0(n, i)).values.p[static_cast<size_t>(i)];
}
// Returns a copy of all the values; an empty property gives an empty vector, not an error.
std::vector<std::string> PropertySet::getStrings(std::string_view n) const {
  return need(n, PropType::String, -1).values.s;
}
std::vector<int> PropertySet::getInts(std::string_view n) const { return need(n, PropType::Int, -1).values.i; }
std::vector<double> PropertySet::getDoubles(std::string_view n) const { return need(n, PropType::Double, -1).values.d; }

std::vector<std::string> PropertySet::names() const {
  std::vector<std::string> out;
  out.reserve(props_.size());
  // The map iterates in key order, which is what makes the result sorted.
  for (auto& kv : props_) out.push_back(kv.first);
  return out;
}

// ---- the suite's operations ---------------------------------------------------------------------
// The property a write goes to; an open set creates a missing one (variable
// dimension, the written type). Null when there is none.
PropertySet::Property* PropertySet::findForWrite(const char* name, PropType t) {
  if (!name) return nullptr;
  // An existing property is returned whatever its type; comparing it with t is left to the caller,
  // so a mismatch is reported as kOfxStatErrValue and not as unknown.
  if (Property* p = find(name)) return p;
  if (!open_) return nullptr;
  Property np;
  np.type = t;
  np.fixed = false;
  // The new property has no values and no defaults yet. The caller sizes it, and a later reset
  // brings it back to empty.
  return &(props_[name] = std::move(np));
}

template <class T>
OfxStatus PropertySet::setOne(const char* name, int index, PropType t, const T& v) {
  using S = typename StoredOf<T>::type;
  // The checks run in the order property, type, index, and the first failure decides the status.
  Property* p = findForWrite(name, t);
  if (!p) return kOfxStatErrUnknown;
  if (p->type != t) return kOfxStatErrValue;
  if (index < 0) return kOfxStatErrBadIndex;
  std::vector<S>& vals = slot<S>(p->values);
  if (index >= static_cast<int>(vals.size())) {
    if (p->fixed) return kOfxStatErrBadIndex;
    // Growth fills any gap with empty strings, zeros or nulls. With one value present, a write at
    // index 3 gives four values: index 0 is kept, 1 and 2 are blank, and 3 receives v.
    vals.resize(static_cast<size_t>(index) + 1);
  }
  vals[static_cast<size_t>(index)] = stored(v);
  return kOfxStatOK;
}

template <class T>
OfxStatus PropertySet::setMany(const char* name, int count, PropType t, const T* v) {
  using S = typename StoredOf<T>::type;
  Property* p = findForWrite(name, t);
  if (!p) return kOfxStatErrUnknown;
  if (p->type != t) return kOfxStatErrValue;
  // A null array is accepted only with a count of 0, where it is never read.
  if (count < 0 || (count > 0 && !v)) return kOfxStatErrBadIndex;
  std::vector<S>& vals = slot<S>(p->values);
  if (p->fixed) {
    // A shorter write to a fixed property is allowed and leaves the tail alone: two values written
    // to a property of four replace indexes 0 and 1 and keep 2 and 3.
    if (count > static_cast<int>(vals.size())) return kOfxStatErrBadIndex;
  } else {
    // A variable property takes exactly the written count, so it can shrink as well as grow:
    // writing two values over four leaves two, and a count of 0 empties it.
    vals.resize(static_cast<size_t>(count));
  }
  for (int k = 0; k < count; ++k) vals[static_cast<size_t>(k)] = stored(v[k]);
  return kOfxStatOK;
}

// The type of v selects the template instance and so the vector written, while the PropType
// argument is what the property is checked against; in each of these wrappers the two must match.
OfxStatus PropertySet::suiteSetString(const char* n, int i, const char* v) { return setOne(n, i, PropType::String, v); }
OfxStatus PropertySet::suiteSetInt(const char* n, int i, int v) { return setOne(n, i, PropType::Int, v); }
OfxStatus PropertySet::suiteSetDouble(const char* n, int i, double v) { return setOne(n, i, PropType::Double, v); }
OfxStatus PropertySet::suiteSetPointer(const char* n, int i, void* v) { return setOne(n, i, PropType::Pointer, v); }
OfxStatus PropertySet::suiteSetStringN(const char* n, int c, const char* const* v) {
  return setMany(n, c, PropType::String, v);
}
OfxStatus PropertySet::suiteSetIntN(const char* n, int c, const int* v) { return setMany(n, c, PropType::Int, v); }
OfxStatus PropertySet::suiteSetDoubleN(const char* n, int c, const double* v) {
  return setMany(n, c, PropType::Double, v);
}
OfxStatus PropertySet::suiteSetPointerN(const char* n, int c, void* const* v) {
  return setMany(n, c, PropType::Pointer, v);
}

// Opening checks of the getters, which also declare p for the code that follows. A null name is
// reported ahead of a null output pointer, and both are tested before the lookup. Each failure
// returns before v is written, so the caller's variable keeps its old content.
#define MV_GET_CHECK(T)                                                  \
  if (!name || !v) return !name ? kOfxStatErrUnknown : kOfxStatErrValue; \
  const Property* p = find(name);                                        \
  if (!p) return kOfxStatErrUnknown;                                     \
  if (p->type != (T)) return kOfxStatErrValue;

// Hands out the stored string's own buffer, not a copy. The cast only fits the C signature: the
// caller must neither write through the pointer nor free it.
OfxStatus PropertySet::suiteGetString(const char* name, int index, char** v) {
  MV_GET_CHECK(PropType::String)
  if (index < 0 || index >= p->size()) return kOfxStatErrBadIndex;
  *v = const_cast<char*>(p->values.s[static_cast<size_t>(index)].c_str());
  return kOfxStatOK;
}
OfxStatus PropertySet::suiteGetInt(const char* name, int index, int* v) const {
  MV_GET_CHECK(PropType::Int)
  if (index < 0 || index >= p->size()) return kOfxStatErrBadIndex;
  *v = p->values.i[static_cast<size_t>(index)];
  return kOfxStatOK;
}
OfxStatus PropertySet::suiteGetDouble(const char* name, int index, double* v) const {
  MV_GET_CHECK(PropType::Double)
  if (index < 0 || index >= p->size()) return kOfxStatErrBadIndex;
  *v = p->values.d[static_cast<size_t>(index)];
  return kOfxStatOK;
}
OfxStatus PropertySet::suiteGetPointer(const char* name, int index, void** v) const {
  MV_GET_CHECK(PropType::Pointer)
  if (index < 0 || index >= p->size()) return kOfxStatErrBadIndex;
  *v = p->values.p[static_cast<size_t>(index)];
  return kOfxStatOK;
}
OfxStatus PropertySet::suiteGetStringN(const char* name, int count, char** v) {
  MV_GET_CHECK(PropType::String)
  if (count < 0 || count > p->size()) return kOfxStatErrBadIndex;
  // The caller's array needs room for count pointers, each into the store. A count below the
  // dimension reads just the leading values.
  for (int k = 0; k < count; ++k) v[k] = const_cast<char*>(p->values.s[static_cast<size_t>(k)].c_str());
  return kOfxStatOK;
}
OfxStatus PropertySet::suiteGetIntN(const char* name, int count, int* v) const {
  MV_GET_CHECK(PropType::Int)
  if (count < 0 || count > p->size()) return kOfxStatErrBadIndex;
  // The range check above must come first, since copy_n does not know where the vector ends. A
  // count of 0 copies nothing but still needs a non-null v.
  std::copy_n(p->values.i.begin(), count, v);
  return kOfxStatOK;
}
OfxStatus PropertySet::suiteGetDoubleN(const char* name, int count, double* v) const {
  MV_GET_CHECK(PropType::Double)
  if (count < 0 || count > p->size()) return kOfxStatErrBadIndex;
  std::copy_n(p->values.d.begin(), count, v);
  return kOfxStatOK;
}
OfxStatus PropertySet::suiteGetPointerN(const char* name, int count, void** v) const {
  MV_GET_CHECK(PropType::Pointer)
  if (count < 0 || count > p->size()) return kOfxStatErrBadIndex;
  std::copy_n(p->values.p.begin(), count, v);
  return kOfxStatOK;
}
#undef MV_GET_CHECK

OfxStatus PropertySet::suiteReset(const char* name) {
  if (!name) return kOfxStatErrUnknown;
  Property* p = find(name);
  if (!p) return kOfxStatErrUnknown;
  // Restores the dimension along with the values, so a variable property that has grown returns to
  // its defined length.
  p->values = p->defaults;
  return kOfxStatOK;
}

OfxStatus PropertySet::suiteGetDimension(const char* name, int* count) const {
  if (!name) return kOfxStatErrUnknown;
  const Property* p = find(name);
  if (!p) return kOfxStatErrUnknown;
  // Tested after the lookup, so a missing property with a null count reports kOfxStatErrUnknown;
  // the value getters test their output pointer first.
  if (!count) return kOfxStatErrValue;
  *count = p->size();
  return kOfxStatOK;
}

// ---- host-side writes ---------------------------------------------------------------------------
static void check(OfxStatus st, const char* name, const char* what) {
  // Turns a suite status into an exception that carries the same status, so host code can still
  // tell a bad index from a type mismatch.
  if (st != kOfxStatOK) throw propError(name, std::string("cannot set ") + what + ": " + statusName(st), st);
}
// The value passes through as a C string, so anything after an embedded null character is not
// stored.
void PropertySet::setString(const char* n, const std::string& v, int i) {
  check(suiteSetString(n, i, v.c_str()), n, "string");
}
void PropertySet::setInt(const char* n, int v, int i) { check(suiteSetInt(n, i, v), n, "int"); }
void PropertySet::setDouble(const char* n, double v, int i) { check(suiteSetDouble(n, i, v), n, "double"); }
void PropertySet::setPointer(const char* n, void* v, int i) { check(suiteSetPointer(n, i, v), n, "pointer"); }
void PropertySet::setStrings(const char* n, const std::vector<std::string>& v) {
  // Array of borrowed pointers in the form the suite call expects. They point into v, which
  // outlives the call, and setMany copies the characters before returning.
  std::vector<const char*> c;
  c.reserve(v.size());
  for (auto& s : v) c.push_back(s.c_str());
  check(suiteSetStringN(n, static_cast<int>(c.size()), c.data()), n, "strings");
}
// Follows setMany's rules: a fixed property rejects more values than it holds, while a variable
// one is resized to v's length. An empty vector is valid, even if data() is null.
void PropertySet::setInts(const char* n, const std::vector<int>& v) {
  check(suiteSetIntN(n, static_cast<int>(v.size()), v.data()), n, "ints");
}
void PropertySet::setDoubles(const char* n, const std::vector<double>& v) {
  check(suiteSetDoubleN(n, static_cast<int>(v.size()), v.data()), n, "doubles");
}

}  // namespace mvrun
