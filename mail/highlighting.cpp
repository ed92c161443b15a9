/*
 * Decorates message-list cells as their rows are shown and undoes it before reuse. customiseCell
 * finds the row's messages, sets the flag picture on the older platform, then evaluates the
 * current rules and adds a strip if they yield a colour. It does not look for an existing strip,
 * so cleanUpCellForReuse has to run before a highlighted cell is customised again. The flag
 * picture is one shared image behind its own mutex.
 */
#include "mail/highlighting.h"

#include <mutex>
#include <string>

#include "mail/driver.h"
#include "mail/prepared_rules.h"
#include "mail/rule_results.h"
#include "model/helpers.h"
#include "model/hex_colour.h"
#include "model/rule_set.h"
#include "platform/exception.h"
#include "platform/hook_runtime.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/view.h"

namespace highlighting {

namespace {

namespace hp = mailhost::hook_points;

// Names the object for the log: its own description if it has one, else its class in angle
// brackets, such as "<TestMailboxCell>".
std::string describe(const platform::HostObject& object) {
  if (const auto* described = dynamic_cast<const mailhost::Described*>(&object)) {
    return described->description();
  }
  return "<" + object.className() + ">";
}

// Null stands both for a cell without the operation and for one that returns no image view, so
// callers need a single check.
platform::ImageView* imageViewOf(platform::HostObject& cell) {
  if (!cell.answers(hp::kImageView)) return nullptr;
  return platform::runtime::call<hp::ImageViewGetter>(cell, hp::kImageView);
}

// The messages the row stands for; empty when neither the controller nor the cell can say.
mailhost::MessageList messagesOfRow(platform::HostObject& controller,
                                    platform::HostObject& tableView, platform::HostObject& cell,
                                    const hp::IndexPath& indexPath) {
  // The controller is asked first because it can name several messages for a conversation row,
  // while the cell yields at most one. If it answers, its list is final, even when empty.
  if (controller.answers(hp::kMessagesForRow)) {
    return platform::runtime::call<hp::MessagesForRow>(controller, hp::kMessagesForRow,
                                                       indexPath.row, tableView);
  }
  if (cell.answers(hp::kMessage)) {
    if (auto message = platform::runtime::call<hp::MessageGetter>(cell, hp::kMessage)) {
      return {std::move(message)};
    }
  }
  return {};
}

void showFlagPicture(platform::HostObject& cell, const mailhost::MessageList& messages) {
  platform::ImageView* imageView = imageViewOf(cell);
  // A picture already in the view is left alone, so the host's own image is not replaced.
  if (!imageView || imageView->image()) return;
  for (const auto& message : messages) {
    // The first flagged message settles it: the loop ends there even if the picture could not be
    // loaded.
    if ((message->messageFlags() & mailhost::message_flags::kFlagged) == 0) continue;
    if (auto picture = flagPicture()) imageView->setImage(std::move(picture));
    return;
  }
}

// The strip is one unit shorter than the cell: a cell 44 high gets a strip 7 wide and 43 high.
void addStrip(platform::View& cellView, const std::string& colour) {
  const auto strip =
      platform::View::create({0, 0, kHighlightStripWidth, cellView.frame().height - 1.0});
  strip->setBackgroundColor(QuillsortHexColour::colorWithHex(colour));
  // cleanUpCellForReuse finds the strip by this tag alone.
  strip->setTag(kHighlightStripTag);
  cellView.insertSubview(strip, 0);
  cellView.sendSubviewToBack(strip);
}

}  // namespace

void customiseCell(platform::HostObject& controller, platform::HostObject& tableView,
                   platform::HostObject& cell, const hp::IndexPath& indexPath) {
  try {
    const auto messages = messagesOfRow(controller, tableView, cell, indexPath);
    if (messages.empty()) return;
    // Comes before the rule checks, so flagged rows get their picture even when the rules are
    // switched off.
    if (!is5()) showFlagPicture(cell, messages);
    // The local pointer makes the enabled test and the preparation use the same rule set, even if
    // another is installed in between.
    const auto rules = driverState().currentRules();
    if (!rules || !rules->enabled()) return;
    const auto prepared = driverState().preparedRules(rules);
    const auto results = resultsForMessages(*prepared, messages, /*forDisplay=*/true,
                                            /*storeFields=*/false);
    if (!results->colour()) return;
    auto* cellView = dynamic_cast<platform::View*>(&cell);
    if (!cellView) {
      // Caught below, so the failure is logged and the row is shown without a strip.
      throw platform::Exception("NSInvalidArgumentException", "the cell is not a view");
    }
    addStrip(*cellView, *results->colour());
  } catch (const platform::Exception& failure) {
    platform::logf("Quillsort: Error while attempting to customise cell {}: {}: {}", describe(cell),
                   failure.name(), failure.reason());
  }
}

void cleanUpCellForReuse(platform::HostObject& cell) {
  if (platform::ImageView* imageView = imageViewOf(cell)) imageView->setImage(nullptr);
  auto* cellView = dynamic_cast<platform::View*>(&cell);
  if (!cellView) return;
  for (const auto& subview : cellView->subviews()) {
    if (subview->tag() != kHighlightStripTag) continue;
    // Removing changes the list being walked, so it ends the walk.
    const auto strip = subview;
    // The copied pointer keeps the view alive while the cell gives up its own reference.
    strip->removeFromSuperview();
    return;
  }
}

void addDefaultWillDisplayCell() {
  (void)platform::runtime::rootClass().addInstanceOperation<hp::WillDisplayCell>(
      hp::kWillDisplayCell,
      [](platform::HostObject&, platform::HostObject&, platform::HostObject&,
         const hp::IndexPath&) {},
      std::string(hp::kWillDisplayCellTypes));
}

std::shared_ptr<const platform::Image> flagPicture() {
  static std::mutex mutex;
  static std::shared_ptr<const platform::Image> picture;
  // Held during the load as well, so two callers cannot both find the picture null and load it
  // twice.
  std::lock_guard lock(mutex);
  if (!picture) {
    picture = platform::Image::imageWithContentsOfFile(platform::resolvePath(kFlagPicturePath));
  }
  return picture;
}

}  // namespace highlighting
