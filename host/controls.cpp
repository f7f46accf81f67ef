/*
 * Walks the control table once and turns each row into host parameter descriptors.
 * describeControls handles group rows itself and passes the others to define, which sets what
 * depends on the kind: default, range, options, animation. Label, hint, parent group and page
 * entry are then set in one place for all kinds. The current group carries over from row to row,
 * so the order of the table decides which group a control lands in.
 */
#include "host/controls.h"

#include <string>

#include "host/control_table.h"
#include "ofx/ofxs_support.h"

namespace mv {
namespace {

OFX::StringTypeEnum stringType(TextMode mode) {
  switch (mode) {
    case TextMode::FilePath:
      return OFX::eStringTypeFilePath;
    case TextMode::Label:
      return OFX::eStringTypeLabel;
    case TextMode::SingleLine:
      // Shares the return after the switch, which also covers a value outside the enum.
      break;
  }
  return OFX::eStringTypeSingleLine;
}

// Defines one control of its kind with the settings every control of that kind
// shares; groups are defined by the caller.
OFX::ParamDescriptor* define(OFX::ImageEffectDescriptor& desc, const Control& c) {
  switch (c.kind) {
    case ControlKind::Number: {
      OFX::DoubleParamDescriptor* p = desc.defineDoubleParam(c.name);
      p->setDefault(c.defaults[0]);
      p->setRange(c.min, c.max);
      p->setDisplayRange(c.displayMin, c.displayMax);
      // One step is a 200th of the range: a control from 0 to 1 moves by 0.005, one from -2 to 2
      // by 0.02.
      p->setIncrement((c.max - c.min) / 200.0);
      p->setDigits(3);
      p->setDoubleType(OFX::eDoubleTypePlain);
      return p;
    }
    case ControlKind::Integer: {
      // Animatable like the doubles (the host's default).
      OFX::IntParamDescriptor* p = desc.defineIntParam(c.name);
      // The table keeps numbers as doubles; integer() fills them from ints, so these casts lose
      // nothing.
      p->setDefault(static_cast<int>(c.defaults[0]));
      p->setRange(static_cast<int>(c.min), static_cast<int>(c.max));
      p->setDisplayRange(static_cast<int>(c.displayMin), static_cast<int>(c.displayMax));
      return p;
    }
    case ControlKind::Choice: {
      OFX::ChoiceParamDescriptor* p = desc.defineChoiceParam(c.name);
      // Append order fixes each option's index, and the default below is such an index: 0 selects
      // the first option appended.
      for (const std::string& o : c.options()) p->appendOption(o);
      p->setDefault(static_cast<int>(c.defaults[0]));
      p->setAnimates(false);
      return p;
    }
    case ControlKind::Toggle: {
      OFX::BooleanParamDescriptor* p = desc.defineBooleanParam(c.name);
      p->setDefault(c.defaults[0] != 0);
      p->setAnimates(false);
      return p;
    }
    case ControlKind::Color: {
      OFX::RGBParamDescriptor* p = desc.defineRGBParam(c.name);
      p->setDefault(c.defaults[0], c.defaults[1], c.defaults[2]);
      // The three channel minimums come first, then the three maximums.
      p->setRange(c.min, c.min, c.min, c.max, c.max, c.max);
      p->setDisplayRange(c.displayMin, c.displayMin, c.displayMin, c.displayMax, c.displayMax, c.displayMax);
      return p;
    }
    case ControlKind::Text: {
      OFX::StringParamDescriptor* p = desc.defineStringParam(c.name);
      p->setStringType(stringType(c.textMode));
      p->setDefault(c.defaultText);
      p->setAnimates(false);
      // Text rows are the one kind for which quiet() and hidden() take effect here.
      if (!c.evaluateOnChange) p->setEvaluateOnChange(false);
      if (c.secret) p->setIsSecret(true);
      return p;
    }
    case ControlKind::Button:
      return desc.definePushButtonParam(c.name);
    case ControlKind::Group:
      break;
  }
  return nullptr;
}

}  // namespace

void describeControls(OFX::ImageEffectDescriptor& desc, OFX::PageParamDescriptor& page) {
  // Stays null until the first group row; a control before that gets no parent and sits directly
  // on the page.
  OFX::GroupParamDescriptor* group = nullptr;
  for (const Control& c : controlTable()) {
    if (c.kind == ControlKind::Group) {
      group = desc.defineGroupParam(c.name);
      group->setLabels(c.label, c.label, c.label);
      group->setOpen(c.open);
      page.addChild(*group);
      continue;
    }
    // Not null here: define returns null for group rows, which the branch above has already dealt
    // with.
    OFX::ParamDescriptor* p = define(desc, c);
    p->setLabels(c.label, c.label, c.label);
    if (c.hint) p->setHint(c.hint);
    if (group) p->setParent(*group);
    page.addChild(*p);
  }
}

}  // namespace mv
