// docs/controls.md, written from the control table: every group and control with
// its label, name, kind, range or options, default and hint.
#ifndef MV_HOST_CONTROLS_DOC_H
#define MV_HOST_CONTROLS_DOC_H

#include <string>

namespace mv {

// The text of docs/controls.md (Markdown, '\n' line ends).
std::string controlsMarkdown();

// The command that writes docs/controls.md again from a build folder.
inline constexpr const char* kControlsDocRefresh = "cmake --build build --target controls_doc";

}  // namespace mv

#endif
