// The control table's own checks: the docs generated from it are the committed
// ones, and every plain control writes a place of its own in the snapshot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/control_table.h"
#include "host/controls_doc.h"

namespace {

TEST(ControlTable, DocsControlsMdIsCurrent) {
  const std::string path = std::string(MV_SOURCE_DIR) + "/docs/controls.md";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream committed;
  committed << in.rdbuf();
  const std::string expected = mv::controlsMarkdown();
  if (committed.str() == expected) return;

  // The first line that differs, to show what changed.
  std::istringstream a(committed.str()), b(expected);
  std::string lineA, lineB;
  int line = 0;
  while (true) {
    ++line;
    const bool moreA = static_cast<bool>(std::getline(a, lineA));
    const bool moreB = static_cast<bool>(std::getline(b, lineB));
    if (!moreA) lineA = "(end of file)";
    if (!moreB) lineB = "(end of file)";
    // The second condition ends the loop when the texts differ only in a final newline: getline
    // yields the same lines for both, and both then end together.
    if (lineA != lineB || (!moreA && !moreB)) break;
  }
  ADD_FAILURE() << path << " is stale: it does not match the control table.\n"
                << "First difference at line " << line << ":\n  committed: " << lineA << "\n  generated: " << lineB
                << "\nRefresh it with:\n  cmake --build " << MV_BUILD_DIR << " --target controls_doc";
}

// The bytes of a Settings object one plain control's slot writes.
std::pair<std::size_t, std::size_t> slotBytes(const mv::Control& c, mv::Settings& s) {
  // The result is a half-open byte range within s: a color slot at offset 40 gives {40, 52} with
  // 4-byte floats. At least one accessor must be set, as the offset is taken from the pointer it
  // returns.
  const auto* base = reinterpret_cast<const char*>(&s);
  const mv::Slot& slot = c.slot;
  const char* at = nullptr;
  std::size_t size = 0;
  if (slot.number) at = reinterpret_cast<const char*>(slot.number(s)), size = sizeof(float);
  if (slot.color) at = reinterpret_cast<const char*>(slot.color(s)), size = 3 * sizeof(float);
  if (slot.index) at = reinterpret_cast<const char*>(slot.index(s)), size = sizeof(int);
  if (slot.toggle) at = reinterpret_cast<const char*>(slot.toggle(s)), size = sizeof(bool);
  return {static_cast<std::size_t>(at - base), static_cast<std::size_t>(at - base) + size};
}

TEST(ControlTable, EveryPlainControlWritesAPlaceOfItsOwn) {
  mv::Settings s;
  std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::string>> places;
  for (const mv::Control& c : mv::controlTable()) {
    // Controls that are not plain are left out, so nothing here checks where they write.
    if (!c.plain()) continue;
    places.push_back({slotBytes(c, s), c.name});
    EXPECT_LE(places.back().first.second, sizeof(mv::Settings)) << c.name;
  }
  // Once sorted by start, comparing neighbours is enough, since any overlap shows up in some
  // adjacent pair. Touching ranges pass: {0, 4} and {4, 8} are fine, but {0, 12} and {8, 12} fail
  // because 12 is above 8.
  std::sort(places.begin(), places.end());
  for (std::size_t i = 1; i < places.size(); ++i)
    EXPECT_LE(places[i - 1].first.second, places[i].first.first)
        << places[i - 1].second << " and " << places[i].second << " write the same snapshot member";
}

// Names are unique, and each default lies in the range or menu the host is given.
TEST(ControlTable, RowsAreConsistent) {
  std::vector<std::string> names;
  for (const mv::Control& c : mv::controlTable()) {
    SCOPED_TRACE(c.name);
    names.push_back(c.name);
    switch (c.kind) {
      case mv::ControlKind::Number:
      case mv::ControlKind::Integer:
        EXPECT_LE(c.min, c.defaults[0]);
        EXPECT_LE(c.defaults[0], c.max);
        // The displayed range must lie inside the accepted one.
        EXPECT_LE(c.min, c.displayMin);
        EXPECT_LE(c.displayMax, c.max);
        break;
      case mv::ControlKind::Choice:
        // ASSERT leaves the test here, before the next line would call a null options.
        ASSERT_NE(c.options, nullptr);
        // The default is an index into the menu, so three options allow 0 to 2.
        EXPECT_LT(c.defaults[0], static_cast<double>(c.options().size()));
        EXPECT_GE(c.defaults[0], 0);
        break;
      default:
        break;
    }
    // Compares addresses, so the lookup must return this very row and not one that merely looks
    // the same.
    EXPECT_EQ(mv::findControl(c.name), &c);
  }
  std::sort(names.begin(), names.end());
  // Sorting puts equal names side by side, where adjacent_find can see them.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a name is used twice";
}

}  // namespace
