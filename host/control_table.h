// The effect's controls as one table: every group and control of the page
// "Controls" in page order, with what the host is told about it (kind, name,
// label, hint, default, range or options, flags) and, for a plain control, where
// its value goes in the settings snapshot. The description (host/controls.cpp),
// the instance's fetch and gather (host/workspace_plugin.cpp) and the generated
// docs/controls.md all walk this table.
//
// A group row opens a group: the rows after it, up to the next group row, are its
// controls. A control whose value reaches the snapshot through a conversion (a
// menu mapped through a table, a gate, the seed, file paths, the match profile, a
// button, the reference preview) names kByCode as its slot and is read by the
// explicit code in WorkspacePlugin.
#ifndef MV_HOST_CONTROL_TABLE_H
#define MV_HOST_CONTROL_TABLE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/settings.h"

namespace mv {

enum class ControlKind : std::uint8_t {
  Group,    // a group of the page (no value)
  Number,   // double, plain, 3 digits, step (max - min) / 200, animated
  Integer,  // integer, animated
  Choice,   // menu, not animated
  Toggle,   // boolean, not animated
  Color,    // RGB, each channel 0..1, animated
  Text,     // string, not animated
  Button,   // push button (no value)
};

// How a text control shows its string.
enum class TextMode : std::uint8_t { SingleLine, FilePath, Label };

// Where a plain control's value goes in the snapshot: accessors to the member
// (or array element) a number, a colour's three channels, a choice index or
// integer, or a switch is written to. field<&Settings::exposure> and
// element<&Settings::lift, 0> make them; the row's kind decides which one is set.
using NumberSlot = float* (*)(Settings&);
using ColorSlot = float (*(*)(Settings&))[3];
using IndexSlot = int* (*)(Settings&);
using ToggleSlot = bool* (*)(Settings&);

template <auto Member>
auto* field(Settings& s) {
  return &(s.*Member);
}
template <auto Member, int I>
auto* element(Settings& s) {
  return &(s.*Member)[I];
}
template <auto Member, int I, int J>
auto* element(Settings& s) {
  return &(s.*Member)[I][J];
}

struct Slot {
  NumberSlot number = nullptr;
  ColorSlot color = nullptr;
  IndexSlot index = nullptr;
  ToggleSlot toggle = nullptr;
  constexpr bool empty() const { return !number && !color && !index && !toggle; }
};

// The slot of a control WorkspacePlugin reads with code of its own.
constexpr std::nullptr_t kByCode = nullptr;

// A choice's options, in menu order.
using Options = std::vector<std::string> (*)();

struct Control {
  ControlKind kind = ControlKind::Group;
  const char* name = "";
  const char* label = "";
  const char* hint = nullptr;  // null: no hint
  // Number, integer, choice index, toggle 0 or 1, or a colour's three channels.
  double defaults[3] = {0, 0, 0};
  const char* defaultText = "";  // texts
  // Numbers, integers and colours (each channel); numbers show their whole range.
  double min = 0, max = 0, displayMin = 0, displayMax = 0;
  Options options = nullptr;
  TextMode textMode = TextMode::SingleLine;
  bool open = false;             // groups: initially open
  bool evaluateOnChange = true;  // false: writing it does not render (status lines)
  bool secret = false;           // kept with the project, never shown
  Slot slot;

  // Writing the control does not trigger a render.
  constexpr Control quiet() const {
    Control c = *this;
    c.evaluateOnChange = false;
    return c;
  }
  // The host keeps the control but never shows it.
  constexpr Control hidden() const {
    Control c = *this;
    c.secret = true;
    return c;
  }
  // Whether gather copies the value as it is (the row names a slot).
  constexpr bool plain() const { return !slot.empty(); }
  // Whether the instance fetches a handle for it (everything but groups and buttons).
  constexpr bool hasValue() const { return kind != ControlKind::Group && kind != ControlKind::Button; }
};

// ---- row builders ----------------------------------------------------------------------

constexpr Control group(const char* name, const char* label, bool open) {
  Control c;
  c.kind = ControlKind::Group;
  c.name = name;
  c.label = label;
  c.open = open;
  return c;
}

constexpr Control number(const char* name, const char* label, double def, double min, double max, const char* hint,
                         NumberSlot slot) {
  Control c;
  c.kind = ControlKind::Number;
  c.name = name;
  c.label = label;
  c.hint = hint;
  c.defaults[0] = def;
  c.min = c.displayMin = min;
  c.max = c.displayMax = max;
  c.slot.number = slot;
  return c;
}

constexpr Control integer(const char* name, const char* label, int def, int min, int max, int displayMin,
                          int displayMax, const char* hint, IndexSlot slot) {
  Control c;
  c.kind = ControlKind::Integer;
  c.name = name;
  c.label = label;
  c.hint = hint;
  c.defaults[0] = def;
  c.min = min;
  c.max = max;
  c.displayMin = displayMin;
  c.displayMax = displayMax;
  c.slot.index = slot;
  return c;
}

constexpr Control choice(const char* name, const char* label, Options options, int def, const char* hint,
                         IndexSlot slot) {
  Control c;
  c.kind = ControlKind::Choice;
  c.name = name;
  c.label = label;
  c.hint = hint;
  c.options = options;
  c.defaults[0] = def;
  c.slot.index = slot;
  return c;
}

constexpr Control toggle(const char* name, const char* label, bool def, const char* hint, ToggleSlot slot) {
  Control c;
  c.kind = ControlKind::Toggle;
  c.name = name;
  c.label = label;
  c.hint = hint;
  c.defaults[0] = def ? 1 : 0;
  c.slot.toggle = slot;
  return c;
}

constexpr Control color(const char* name, const char* label, double r, double g, double b, const char* hint,
                        ColorSlot slot) {
  Control c;
  c.kind = ControlKind::Color;
  c.name = name;
  c.label = label;
  c.hint = hint;
  c.defaults[0] = r;
  c.defaults[1] = g;
  c.defaults[2] = b;
  c.min = c.displayMin = 0;
  c.max = c.displayMax = 1;
  c.slot.color = slot;
  return c;
}

// Texts are always read by code (paths, the profile) or written by it (status lines).
constexpr Control text(const char* name, const char* label, TextMode mode, const char* def, const char* hint) {
  Control c;
  c.kind = ControlKind::Text;
  c.name = name;
  c.label = label;
  c.hint = hint;
  c.textMode = mode;
  c.defaultText = def;
  return c;
}

constexpr Control button(const char* name, const char* label, const char* hint) {
  Control c;
  c.kind = ControlKind::Button;
  c.name = name;
  c.label = label;
  c.hint = hint;
  return c;
}

// ---- the table ---------------------------------------------------------------------------

// The rows in page order, as a range.
struct ControlTable {
  const Control* first;
  std::size_t count;
  const Control* begin() const { return first; }
  const Control* end() const { return first + count; }
  std::size_t size() const { return count; }
  const Control& operator[](std::size_t i) const { return first[i]; }
};

// Every group and control of the page, in page order.
ControlTable controlTable();

// The row named `name`, or null.
const Control* findControl(const std::string& name);

}  // namespace mv

#endif
