// The operating system's open and save choosers. Both block the caller until the
// user confirms or cancels, and return the chosen path as UTF-8 text, or the empty
// text when the user cancels or no chooser can be shown. Neither reports errors.
//
// macOS (file_chooser_mac.mm): the AppKit open and save panels, always run on the
// application's main thread; a caller on another thread waits for the panel there.
//
// Linux (file_chooser_linux.cpp): the chooser is a separate program, zenity or, when
// zenity is not on PATH, kdialog. It is started directly with an argument vector
// (never through a shell), so the user's texts reach it verbatim as single
// arguments. Its standard output's first line is the chosen path; a non-zero exit
// status means cancel. Its standard input and error are /dev/null and it inherits
// no other descriptors of ours. It is waited for before the call returns. Since the
// dialog lives in its own process, the functions need no main thread and may be
// called from any thread, several at once.
//
// Batch and test seam: when the environment variable MV_FILE_CHOOSER is set and not
// empty, the program it names (a path, or a name looked up on PATH) is run in place
// of zenity, with the same zenity-style argument vector, whether or not a display
// exists. It answers on its standard output's first line; a non-zero exit means
// cancel. If that program does not exist, the result is the empty text. The
// argument vectors are:
//
//   open: --file-selection --title=<title> [--file-filter=<description> | <patterns>]
//   save: --file-selection --save --confirm-overwrite --title=<title>
//         --filename=<proposed name> [--file-filter=<description> | <patterns>]
//
// where <patterns> is "*.<type>" for each type, each followed by "*.<TYPE>" when the
// upper-case form differs (GTK's filter patterns are case-sensitive), separated by
// spaces; the filter is left out when there are no types.
//
// Without MV_FILE_CHOOSER, and with neither DISPLAY nor WAYLAND_DISPLAY set, nothing
// can be shown: the result is the empty text and no program is started.
//
// Like the AppKit save panel, the Linux save chooser adds "." + type to a chosen
// name that lacks that extension (compared ignoring case), unless a file of that
// extended name already exists; then it returns the name exactly as chosen,
// because the user only confirmed overwriting that name.
#ifndef MV_FILE_CHOOSER_H
#define MV_FILE_CHOOSER_H

#include <string>
#include <vector>

namespace mv {

// Chooses one existing file. types are extensions without the dot; typeDescription
// labels the type filter on choosers that show one.
__attribute__((visibility("default"))) std::string chooseFileToOpen(const std::string& title,
                                                                    const std::string& typeDescription,
                                                                    const std::vector<std::string>& types);

// Chooses a file name to write, offering proposedName; type is the one allowed
// extension without the dot.
__attribute__((visibility("default"))) std::string chooseFileToSave(const std::string& title,
                                                                    const std::string& typeDescription,
                                                                    const std::string& type,
                                                                    const std::string& proposedName);

}  // namespace mv

#endif
