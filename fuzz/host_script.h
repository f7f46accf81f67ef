// Host-action scripts played through the runner against the built bundle, as a host
// (and its user) would drive the effect: instances made, copied and destroyed,
// controls set to any value of their type, stored project texts, renders of any
// size, window, scale, time, field, depth and thread count, aborts, and button
// presses whose file choosers answer from a list of fixtures.
//
// A script is bytes. Each action is one operation byte (Op, modulo kOpCount), the
// instance slot it acts on, and the operation's own bytes; a script that runs out
// reads zeros. After every action the player checks what a host can see:
//  - no exception escaped the plug-in and every fetched image was released;
//  - a render the host set up correctly succeeds; one it did not (a depth or layout
//    the effect refuses, a missing image) fails;
//  - a successful render leaves pixels outside the window alone, makes pixels the
//    source does not cover transparent black, copies alpha, and gives finite colour
//    wherever the source pixel is finite and the look is one the controls' ranges
//    allow;
//  - on a sample of renders, a fresh instance given the same control values renders
//    the same frame bit for bit (no state leaks between frames or actions);
//  - a button press that cannot do its job posts an error message and one that does
//    its job posts none, and leaves the control values that show it.
// A broken invariant prints what broke and aborts the process (libFuzzer keeps the
// input). Sanitizers report the rest.
//
// The player is thread-safe: several threads may play scripts at once (each its own
// instances). Button presses take turns, since the file chooser answers from one
// file.
#ifndef MV_FUZZ_HOST_SCRIPT_H
#define MV_FUZZ_HOST_SCRIPT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mvhost {

enum Op : std::uint8_t {
  kCreate,           // slot: a new instance (an old one in the slot is destroyed)
  kDestroy,          // slot: destroy the instance
  kClone,            // slot, from: a new instance in slot with from's values (copy/paste)
  kSet,              // slot, control, value: set without an event (a project load)
  kUserSet,          // slot, control, value: a user edit (value, then the change events)
  kSetKey,           // slot, double control, time, value: a key
  kDeleteKeys,       // slot, double control
  kStored,           // slot, which, text: a saved project's matchProfile / referenceFile / lutFile
  kRender,           // slot, render plan
  kPress,            // slot, button, chooser answer, frame bound or not
  kBeginSequence,    // slot, frame range, scale
  kEndSequence,      // slot, frame range, scale
  kSyncPrivateData,  // slot
  kPurgeCaches,      // slot
  kThreads,          // CPU count the multi-thread suite reports (1..8)
  kChanged,          // slot, control, reason, time: a change event without a new value
  kClipFormat,       // slot, clip, depth, components
  kOpCount
};

// Loads the bundle (once per process), writes the fixtures into a fresh folder under
// TMPDIR (removed at exit) and points MV_FILE_CHOOSER at the scripted chooser.
// verbose: print each action as it plays (for replaying one input).
void setUp(bool verbose = false);

// Plays one script. Instances it made are destroyed at its end.
void play(const std::uint8_t* data, std::size_t size);

// "host-script: N scripts, N actions (N renders, N bit-for-bit checks, N presses)".
std::string statsLine();

// Builds scripts byte by byte, for the seed corpus and tests of the player.
class ScriptWriter {
 public:
  ScriptWriter& op(Op o, int slot) { return byte(o).byte(slot); }
  ScriptWriter& byte(int b) {
    bytes_.push_back(static_cast<std::uint8_t>(b));
    return *this;
  }
  ScriptWriter& u16(int v) { return byte(v & 0xff).byte((v >> 8) & 0xff); }
  ScriptWriter& text(const std::string& s) {
    u16(static_cast<int>(s.size()));
    for (char c : s) byte(static_cast<unsigned char>(c));
    return *this;
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Seed scripts that between them reach every operation and every kind of value,
// fixture, chooser answer and render plan: name and bytes.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> seedScripts();
// Writes seedScripts() into dir, one file each (needs setUp first).
void writeSeeds(const std::string& dir);

}  // namespace mvhost

#endif
