#pragma once

// Colours the mail application's message list: each time the list is about to show a row, the
// rules are evaluated again (in display mode) for the row's messages, and when they yield a
// highlight colour a narrow strip in that colour is put at the left edge of the row's cell. On
// the older generation of the platform a flagged message's row also gets the flag picture of
// the settings bundle. Before a cell is reused for another row, what was added is taken away.
//
// Threads: the main thread, where the application prepares and reuses its list cells. The rule
// set is taken under the rule-set lock; evaluation runs with no lock held.

#include <cstdint>
#include <memory>

#include "mail/host/hook_points.h"

namespace platform {
class HostObject;
class Image;
}  // namespace platform

namespace highlighting {

// The tag that marks the strip: the letters "rule" read as one big-endian 32-bit number.
inline constexpr std::int64_t kHighlightStripTag = 1920298085;
inline constexpr double kHighlightStripWidth = 7.0;
// The flag picture, as a stored platform path.
inline constexpr const char* kFlagPicturePath =
    "/Library/PreferenceBundles/QuillsortSettings.bundle/Flag.png";

// Prepares the cell of a row about to be shown: the flag picture (older generation only), then
// the highlight strip. A failure is logged as "Quillsort: Error while attempting to customise
// cell %@: %@: %@"; what was added before it stays.
void customiseCell(platform::HostObject& controller, platform::HostObject& tableView,
                   platform::HostObject& cell, const mailhost::hook_points::IndexPath& indexPath);

// Before reuse: removes the cell's image view picture and the first highlight strip.
void cleanUpCellForReuse(platform::HostObject& cell);

// Gives every object (the root class) a do-nothing tableView:willDisplayCell:forRowAtIndexPath:,
// unless the root class already has one.
void addDefaultWillDisplayCell();

// The flag picture, loaded on first need and kept; null while it cannot be loaded (the next
// need tries again).
[[nodiscard]] std::shared_ptr<const platform::Image> flagPicture();

}  // namespace highlighting
