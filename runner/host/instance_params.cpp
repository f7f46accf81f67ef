// An instance's parameters as tests and mv-run set and read them: by name, with type
// checks, keys at a time, and values given as text the way the command line takes them.
#include "runner/host/internal.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace mvrun {

using namespace detail;

namespace {

// Gates storeNumeric and readNumeric. Choice and boolean parameters pass through the same numeric
// path, told apart by their type and not by a kind of their own.
bool isNumericKind(ValueKind k) { return k == ValueKind::Int || k == ValueKind::Double; }

// A whole text as one number: leading spaces and one '+' allowed, nothing after it.
template <class T>
bool parseNumber(const std::string& text, T& v) {
  // from_chars accepts neither leading spaces nor a '+', so both are skipped by hand first. " +5"
  // reads as 5, while "5 " fails because the trailing space is left over.
  const char* b = text.data();
  const char* e = b + text.size();
  while (b < e && *b == ' ') ++b;
  if (b < e && *b == '+') ++b;
  auto r = std::from_chars(b, e, v);
  // All of the text must be consumed and the number must fit T: "12x" stops before the x, and an
  // int beyond its range sets an error code. Empty text fails as well.
  return r.ec == std::errc() && r.ptr == e && b != e;
}

bool parseDouble(const std::string& text, double& v) { return parseNumber(text, v); }
bool parseInt(const std::string& text, int& v) { return parseNumber(text, v); }

// Empty pieces are kept, so the caller's count stays exact: "1,,2" gives "1", "", "2", and ""
// gives one empty piece. An empty piece then fails to parse as a number instead of vanishing
// silently.
std::vector<std::string> splitCommas(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t c = s.find(',', start);
    out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) return out;
    start = c + 1;
  }
}

}  // namespace

namespace detail {

void wrongType(const ParamObj& p, const char* wanted) {
  throw Error("parameter " + p.name + " is " + p.type + ", not " + wanted, kOfxStatErrValue);
}

void requireType(const ParamObj& p, std::initializer_list<const char*> types, const char* wanted) {
  // Types are compared as whole strings; the first match returns, and only a full miss reaches
  // wrongType, which throws.
  for (const char* t : types)
    if (p.type == t) return;
  wrongType(p, wanted);
}

}  // namespace detail

// ---- parameters
// ------------------------------------------------------------------------------------------------------
bool Instance::hasParam(const std::string& name) const { return impl_->effect.params.find(name) != nullptr; }
// Names come out in the order of the parameter list, not in the alphabetical order of the byName
// map.
std::vector<std::string> Instance::paramNames() const {
  std::vector<std::string> out;
  for (auto& p : impl_->effect.params.list) out.push_back(p->name);
  return out;
}
std::string Instance::paramType(const std::string& name) const { return impl_->param(name).type; }
// Returns the live property set, so a write through the reference changes the parameter itself and
// does not pass through storeNumeric.
PropertySet& Instance::paramProperties(const std::string& name) { return impl_->param(name).props; }
bool Instance::isEnabled(const std::string& name) const {
  return impl_->param(name).props.getInt(kOfxParamPropEnabled) != 0;
}
bool Instance::isSecret(const std::string& name) const {
  return impl_->param(name).props.getInt(kOfxParamPropSecret) != 0;
}

namespace {

// Sets a numeric value as the host's own edit: a key at `keyTime` when given (the
// parameter must animate), else a key at the current time when the parameter already
// has keys, else the constant value.
void storeNumeric(InstanceImpl& I, ParamObj& p, Vec4 v, const double* keyTime) {
  if (!isNumericKind(p.info.kind)) wrongType(p, "a numeric parameter");
  // Any nonzero value becomes 1. This must come before the rounding: 0.3 gives 1 here, but would
  // round to 0 first.
  if (p.type == kOfxParamTypeBoolean) v[0] = v[0] != 0 ? 1 : 0;
  // Whole numbers are stored for integer kinds, since the getters cast to int and would drop a
  // fraction. Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3.
  if (p.info.kind == ValueKind::Int)
    for (auto& x : v) x = std::round(x);
  // Held from here to the end, so that the keys, the constant value and the animating flag change
  // together for other holders of the mutex.
  std::lock_guard<std::mutex> g(I.valuesMutex);
  if (keyTime) {
    // Checked before anything is written, so a refused key leaves the parameter as it was.
    if (!p.keyable()) throw Error("parameter " + p.name + " does not animate", kOfxStatErrValue);
    // The map is ordered by time and holds one key per time, so a second set at exactly the same
    // time replaces the first.
    p.keys[*keyTime] = v;
  } else if (!p.keys.empty()) {
    // Writing the constant instead would leave the existing keys untouched, so an animated
    // parameter gets a key at the time timeNow gives this thread.
    p.keys[I.timeNow()] = v;
  } else {
    p.value = v;
  }
  // Derived from the keys after each store, so the property follows the map whichever branch ran.
  p.props.suiteSetInt(kOfxParamPropIsAnimating, 0, p.keys.empty() ? 0 : 1);
}

Vec4 readNumeric(const InstanceImpl& I, const ParamObj& p, const double* time) {
  if (!isNumericKind(p.info.kind)) wrongType(p, "a numeric parameter");
  std::lock_guard<std::mutex> g(I.valuesMutex);
  // A null time means now: the time of the render running on this thread, else the instance's
  // current time.
  return p.valueAt(time ? *time : I.timeNow());
}

}  // namespace

void Instance::setDouble(const std::string& name, double v) {
  ParamObj& p = impl_->param(name);
  requireType(p, {kOfxParamTypeDouble}, "a double");
  storeNumeric(*impl_, p, Vec4{v, 0, 0, 0}, nullptr);
}
void Instance::setDoubleAt(const std::string& name, double time, double v) {
  ParamObj& p = impl_->param(name);
  requireType(p, {kOfxParamTypeDouble}, "a double");
  // The address of the time is what asks storeNumeric for a key; setDouble passes null instead.
  storeNumeric(*impl_, p, Vec4{v, 0, 0, 0}, &time);
}
void Instance::setInt(const std::string& name, int v) {
  ParamObj& p = impl_->param(name);
  // Choices and booleans are accepted too. A boolean ends up as 0 or 1 in storeNumeric, but a
  // choice index is not compared with the options.
  requireType(p, {kOfxParamTypeInteger, kOfxParamTypeChoice, kOfxParamTypeBoolean}, "an integer");
  storeNumeric(*impl_, p, Vec4{static_cast<double>(v), 0, 0, 0}, nullptr);
}
void Instance::setBool(const std::string& name, bool v) {
  ParamObj& p = impl_->param(name);
  requireType(p, {kOfxParamTypeBoolean}, "a boolean");
  storeNumeric(*impl_, p, Vec4{v ? 1.0 : 0.0, 0, 0, 0}, nullptr);
}
void Instance::setChoice(const std::string& name, int index) {
  ParamObj& p = impl_->param(name);
  requireType(p, {kOfxParamTypeChoice}, "a choice");
  storeNumeric(*impl_, p, Vec4{static_cast<double>(index), 0, 0, 0}, nullptr);
}
void Instance::setChoiceLabel(const std::string& name, const std::string& label) {
  ParamObj& p = impl_->param(name);
  requireType(p, {kOfxParamTypeChoice}, "a choice");
  const std::vector<std::string> options = choiceOptions(name);
  // The match is exact and the first of any duplicate labels wins. The position in the list is the
  // value stored.
  auto it = std::find(options.begin(), options.end(), label);
  if (it == options.end()) {
    std::string all;
    for (auto& o : options) all += (all.empty() ? "\"" : ", \"") + o + "\"";
    throw Error("parameter " + name + " has no option \"" + label + "\" (options: " + all + ")", kOfxStatErrValue);
  }
  storeNumeric(*impl_, p, Vec4{static_cast<double>(it - options.begin()), 0, 0, 0}, nullptr);
}
void Instance::setString(const std::string& name, const std::string& v) {
  ParamObj& p = impl_->param(name);
  if (p.info.kind != ValueKind::String) wrongType(p, "a string");
  // Strings bypass storeNumeric: they have one text and no keys, but share the same mutex.
  std::lock_guard<std::mutex> g(impl_->valuesMutex);
  p.text = v;
}
void Instance::setRGB(const std::string& name, double r, double g, double b) {
  ParamObj& p = impl_->param(name);
  requireType(p, {kOfxParamTypeRGB}, "an RGB colour");
  storeNumeric(*impl_, p, Vec4{r, g, b, 0}, nullptr);
}
void Instance::setValues(const std::string& name, const std::vector<double>& v) { storeValues(name, nullptr, v); }
void Instance::setValuesAt(const std::string& name, double time, const std::vector<double>& v) {
  storeValues(name, &time, v);
}
void Instance::storeValues(const std::string& name, const double* time, const std::vector<double>& v) {
  ParamObj& p = impl_->param(name);
  // Checked before the count, so that a string parameter is reported as the wrong type and not as
  // taking another number of values.
  if (!isNumericKind(p.info.kind)) wrongType(p, "a numeric parameter");
  // The count must equal the dimension exactly, which also keeps the copy below within the
  // vector's bounds. With dimension 2, {1, 2} is stored as {1, 2, 0, 0}, and three values throw.
  if (static_cast<int>(v.size()) != p.info.dim)
    throw Error(
        "parameter " + name + " takes " + std::to_string(p.info.dim) + " values, not " + std::to_string(v.size()),
        kOfxStatErrValue);
  Vec4 x{0, 0, 0, 0};
  std::copy(v.begin(), v.end(), x.begin());
  storeNumeric(*impl_, p, x, time);
}

// Picks a reading of the text from the parameter's kind and type, then stores through the typed
// setter, so rounding, keys and locking behave as they do for those setters. An unusable text
// throws with the parameter, its type and the text in the message.
void Instance::setText(const std::string& name, const std::string& text) {
  ParamObj& p = impl_->param(name);
  // Builds the error without throwing it; each caller writes the throw, so the exit is visible
  // where it happens.
  auto bad = [&](const std::string& what) {
    return Error("parameter " + name + " (" + p.type + "): cannot use \"" + text + "\": " + what, kOfxStatErrValue);
  };
  if (p.info.kind == ValueKind::None) throw bad("it holds no value");
  if (p.info.kind == ValueKind::String) {
    // The text is taken whole, commas and spaces included, before any number parsing.
    setString(name, text);
    return;
  }
  if (p.type == kOfxParamTypeBoolean) {
    if (text == "1" || text == "true") return setBool(name, true);
    if (text == "0" || text == "false") return setBool(name, false);
    throw bad("expected 0, 1, true or false");
  }
  if (p.type == kOfxParamTypeChoice) {
    const std::vector<std::string> options = choiceOptions(name);
    // Labels are tried before indices, which matters when labels are numbers: with options "2",
    // "4" and "8", the text "2" picks index 0, not index 2.
    auto it = std::find(options.begin(), options.end(), text);
    if (it != options.end()) return setChoice(name, static_cast<int>(it - options.begin()));
    int index = 0;
    // Unlike setChoice, text must name an existing option: with three options, "2" is accepted
    // while "3" and "-1" go on to the error.
    if (parseInt(text, index) && index >= 0 && index < static_cast<int>(options.size())) return setChoice(name, index);
    std::string all;
    for (size_t i = 0; i < options.size(); ++i) all += (i ? ", " : "") + std::to_string(i) + " \"" + options[i] + "\"";
    throw bad("expected an option label or index (" + all + ")");
  }
  const std::vector<std::string> parts = splitCommas(text);
  if (static_cast<int>(parts.size()) != p.info.dim)
    throw bad("expected " + std::to_string(p.info.dim) + " comma-separated numbers");
  // Parts are collected first and stored in one call, so a bad third number leaves the first two
  // unstored.
  std::vector<double> values;
  for (auto& part : parts) {
    if (p.info.kind == ValueKind::Int) {
      int i = 0;
      // A fraction is refused here, not rounded: "2.0" fails because parsing stops at the point.
      if (!parseInt(part, i)) throw bad("\"" + part + "\" is not an integer");
      values.push_back(i);
    } else {
      double d = 0;
      if (!parseDouble(part, d)) throw bad("\"" + part + "\" is not a number");
      values.push_back(d);
    }
  }
  setValues(name, values);
}

void Instance::deleteKeys(const std::string& name) {
  ParamObj& p = impl_->param(name);
  std::lock_guard<std::mutex> g(impl_->valuesMutex);
  // Freezes the value seen now as the constant, so the parameter does not jump when its keys go.
  // It must run before the clear, since valueAt needs the keys.
  if (!p.keys.empty()) p.value = p.valueAt(impl_->timeNow());
  p.keys.clear();
  // This method checks no type, so the flag is reset only where the property is defined.
  if (p.props.has(kOfxParamPropIsAnimating)) p.props.suiteSetInt(kOfxParamPropIsAnimating, 0, 0);
}
int Instance::numKeys(const std::string& name) const {
  const ParamObj& p = impl_->param(name);
  std::lock_guard<std::mutex> g(impl_->valuesMutex);
  // Zero means the parameter holds a constant value.
  return static_cast<int>(p.keys.size());
}

double Instance::getDouble(const std::string& name) const {
  const ParamObj& p = impl_->param(name);
  requireType(p, {kOfxParamTypeDouble}, "a double");
  return readNumeric(*impl_, p, nullptr)[0];
}
double Instance::getDoubleAt(const std::string& name, double time) const {
  const ParamObj& p = impl_->param(name);
  requireType(p, {kOfxParamTypeDouble}, "a double");
  return readNumeric(*impl_, p, &time)[0];
}
int Instance::getInt(const std::string& name) const {
  const ParamObj& p = impl_->param(name);
  requireType(p, {kOfxParamTypeInteger, kOfxParamTypeChoice, kOfxParamTypeBoolean}, "an integer");
  // The cast cuts toward zero, so a value of 2.9 would read as 2.
  return static_cast<int>(readNumeric(*impl_, p, nullptr)[0]);
}
bool Instance::getBool(const std::string& name) const {
  const ParamObj& p = impl_->param(name);
  requireType(p, {kOfxParamTypeBoolean}, "a boolean");
  return readNumeric(*impl_, p, nullptr)[0] != 0;
}
int Instance::getChoice(const std::string& name) const {
  const ParamObj& p = impl_->param(name);
  requireType(p, {kOfxParamTypeChoice}, "a choice");
  return static_cast<int>(readNumeric(*impl_, p, nullptr)[0]);
}
std::vector<std::string> Instance::choiceOptions(const std::string& name) const {
  const ParamObj& p = impl_->param(name);
  requireType(p, {kOfxParamTypeChoice}, "a choice");
  // The order matters: a choice's stored value is a position in this list.
  return p.props.getStrings(kOfxParamPropChoiceOption);
}
std::string Instance::getChoiceLabel(const std::string& name) const {
  const int i = getChoice(name);
  const std::vector<std::string> options = choiceOptions(name);
  // setChoice and setInt store an index without a range check, so it is checked here. Index 5 with
  // three options throws kOfxStatErrBadIndex.
  if (i < 0 || i >= static_cast<int>(options.size()))
    throw Error("parameter " + name + " holds index " + std::to_string(i) + ", which has no option",
                kOfxStatErrBadIndex);
  return options[static_cast<size_t>(i)];
}
std::string Instance::getString(const std::string& name) const {
  const ParamObj& p = impl_->param(name);
  if (p.info.kind != ValueKind::String) wrongType(p, "a string");
  // The lock lasts until the returned copy has been made.
  std::lock_guard<std::mutex> g(impl_->valuesMutex);
  return p.text;
}
OfxRGBColourD Instance::getRGB(const std::string& name) const {
  const ParamObj& p = impl_->param(name);
  requireType(p, {kOfxParamTypeRGB}, "an RGB colour");
  // The fourth component is padding for a colour and is dropped.
  const Vec4 v = readNumeric(*impl_, p, nullptr);
  return OfxRGBColourD{v[0], v[1], v[2]};
}
OfxRGBColourD Instance::getRGBAt(const std::string& name, double time) const {
  const ParamObj& p = impl_->param(name);
  requireType(p, {kOfxParamTypeRGB}, "an RGB colour");
  const Vec4 v = readNumeric(*impl_, p, &time);
  return OfxRGBColourD{v[0], v[1], v[2]};
}
std::vector<double> Instance::getValues(const std::string& name) const {
  const ParamObj& p = impl_->param(name);
  const Vec4 v = readNumeric(*impl_, p, nullptr);
  // Only the first dim components are returned, the reverse of the padding in storeValues. The
  // numeric check has already been made by readNumeric.
  return std::vector<double>(v.begin(), v.begin() + p.info.dim);
}
std::vector<double> Instance::getValuesAt(const std::string& name, double time) const {
  const ParamObj& p = impl_->param(name);
  const Vec4 v = readNumeric(*impl_, p, &time);
  return std::vector<double>(v.begin(), v.begin() + p.info.dim);
}

}  // namespace mvrun
