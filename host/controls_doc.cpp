#include "host/controls_doc.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/control_table.h"

namespace mv {
namespace {

// The shortest decimal text that reads back as v.
std::string num(double v) {
  char text[32];
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, v);
    if (std::strtod(text, nullptr) == v) break;
  }
  return text;
}

// Text for a table cell: a '|' would end the cell.
std::string cell(const char* text) {
  std::string out;
  for (const char* p = text; p && *p; ++p) {
    if (*p == '|') out += '\\';
    out += *p;
  }
  return out;
}

std::string kind(const Control& c) {
  switch (c.kind) {
    case ControlKind::Number:
      return "number";
    case ControlKind::Integer:
      return "integer";
    case ControlKind::Choice:
      return "choice";
    case ControlKind::Toggle:
      return "toggle";
    case ControlKind::Color:
      return "RGB colour";
    case ControlKind::Button:
      return "button";
    case ControlKind::Group:
      return "group";
    case ControlKind::Text:
      if (c.textMode == TextMode::FilePath) return "text (file path)";
      if (c.textMode == TextMode::Label) return "text (status line, read only)";
      return c.secret ? "text (hidden)" : "text";
  }
  return "";
}

std::string range(const Control& c) {
  switch (c.kind) {
    case ControlKind::Number:
      return num(c.min) + " to " + num(c.max);
    case ControlKind::Integer: {
      std::string out = num(c.min) + " to " + num(c.max);
      if (c.displayMin != c.min || c.displayMax != c.max)
        out += " (slider " + num(c.displayMin) + " to " + num(c.displayMax) + ")";
      return out;
    }
    case ControlKind::Color:
      return num(c.min) + " to " + num(c.max) + " per channel";
    case ControlKind::Choice: {
      const std::vector<std::string> options = c.options();
      std::string out;
      for (std::size_t i = 0; i < options.size(); ++i)
        out += (i ? "<br>" : "") + std::to_string(i) + ": " + cell(options[i].c_str());
      return out;
    }
    case ControlKind::Toggle:
      return "on, off";
    case ControlKind::Text:
    case ControlKind::Button:
    case ControlKind::Group:
      break;
  }
  return "";
}

std::string defaultValue(const Control& c) {
  switch (c.kind) {
    case ControlKind::Number:
    case ControlKind::Integer:
      return num(c.defaults[0]);
    case ControlKind::Choice: {
      const std::vector<std::string> options = c.options();
      const auto i = static_cast<std::size_t>(c.defaults[0]);
      return std::to_string(i) + ": " + (i < options.size() ? cell(options[i].c_str()) : std::string("?"));
    }
    case ControlKind::Toggle:
      return c.defaults[0] != 0 ? "on" : "off";
    case ControlKind::Color:
      return num(c.defaults[0]) + ", " + num(c.defaults[1]) + ", " + num(c.defaults[2]);
    case ControlKind::Text:
      return *c.defaultText ? "\"" + cell(c.defaultText) + "\"" : "empty";
    case ControlKind::Button:
    case ControlKind::Group:
      break;
  }
  return "";
}

}  // namespace

std::string controlsMarkdown() {
  const ControlTable table = controlTable();
  int groups = 0;
  for (const Control& c : table) groups += c.kind == ControlKind::Group;

  std::string out;
  out += "# Controls\n\n";
  out += "<!-- Written by mv-controls-doc from host/control_table.cpp; do not edit. Refresh with\n";
  out += "     " + std::string(kControlsDocRefresh) + " -->\n\n";
  out += "The effect's page \"Controls\" holds " + std::to_string(groups) + " groups and " +
         std::to_string(table.size() - groups) +
         " controls, listed here in the host's order. Names are what a project file and `mv-run --set` use; "
         "choices take an option's index or its text. Numbers, integers and colours animate; choices, "
         "toggles and texts do not.\n";
  for (const Control& c : table) {
    if (c.kind == ControlKind::Group) {
      out += "\n## " + std::string(c.label) + "\n\n";
      out += "Group `" + std::string(c.name) + "`, " + (c.open ? "open" : "closed") + " at first.\n\n";
      out += "| Control | Name | Kind | Range or options | Default | Hint |\n";
      out += "|---|---|---|---|---|---|\n";
      continue;
    }
    out += "| " + cell(c.label) + " | `" + c.name + "` | " + kind(c) + " | " + range(c) + " | " + defaultValue(c) +
           " | " + cell(c.hint) + " |\n";
  }
  return out;
}

}  // namespace mv
