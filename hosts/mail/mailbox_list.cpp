#include "hosts/mail/mailbox_list.h"

#include <cmath>
#include <cstdio>

#include "mail/host/hook_points.h"
#include "platform/exception.h"
#include "platform/log.h"

namespace webview {

namespace {

namespace hp = mailhost::hook_points;
using platform::HostClass;
using platform::HostObject;

constexpr std::string_view kTableViewClass = "MailboxTableView";

HostClass& tableViewClass() { return platform::runtime::registerClass(kTableViewClass); }

// The mail host's own operations of each class (mail_host.cpp gives its classes the same).
// addInstanceOperation keeps what the class defines already.
void registerCellClass() {
  HostClass& cls = platform::runtime::registerClass(hp::kMailboxContentViewCell);
  // A cell forgets its row; the message is set again for the next one.
  (void)cls.addInstanceOperation<hp::PrepareForReuse>(hp::kPrepareForReuse, [](HostObject& self) {
    if (auto* cell = dynamic_cast<mail_host::MessageListCell*>(&self)) cell->message = nullptr;
  });
  (void)cls.addInstanceOperation<hp::ImageViewGetter>(
      hp::kImageView, [](HostObject& self) -> platform::ImageView* {
        auto* cell = dynamic_cast<mail_host::MessageListCell*>(&self);
        return cell ? cell->imageView.get() : nullptr;
      });
  (void)cls.addInstanceOperation<hp::MessageGetter>(
      hp::kMessage, [](HostObject& self) -> mailhost::MessagePtr {
        auto* cell = dynamic_cast<mail_host::MessageListCell*>(&self);
        return cell ? cell->message : nullptr;
      });
}

void registerControllerClass() {
  HostClass& cls = platform::runtime::registerClass(hp::kMailboxContentViewController);
  // The host draws nothing of its own beyond what the cell holds.
  (void)cls.addInstanceOperation<hp::WillDisplayCell>(
      hp::kWillDisplayCell, [](HostObject&, HostObject&, HostObject&, const hp::IndexPath&) {},
      std::string(hp::kWillDisplayCellTypes));
}

void registerMessageViewClass() {
  HostClass& cls = platform::runtime::registerClass(hp::kMessageViewController);
  (void)cls.addInstanceOperation<hp::DisplayMessage>(
      hp::kDisplayMessage, [](HostObject& self, const mailhost::MessagePtr& message) {
        if (auto* viewer = dynamic_cast<mail_host::MessageViewer*>(&self)) {
          viewer->setCurrentMessage(message);
        }
      });
}

std::string describe(const HostObject& object) {
  if (const auto* described = dynamic_cast<const mailhost::Described*>(&object)) {
    return described->description();
  }
  return "<" + object.className() + ">";
}

const HostClass& registeredClass(std::string_view name) {
  const HostClass* cls = platform::runtime::lookUpClass(name);
  if (!cls) {
    throw platform::Exception("NSInternalInconsistencyException",
                              std::string(name) + " is not registered");
  }
  return *cls;
}

}  // namespace

void registerListClasses() {
  registerCellClass();
  registerControllerClass();
  registerMessageViewClass();
  (void)tableViewClass();
}

std::string cssColour(const platform::Colour& colour) {
  const float* c = colour.components();
  const bool grey = colour.numberOfComponents() == 2;
  const auto byte = [](float component) {
    const float clamped = std::fmin(1.0F, std::fmax(0.0F, component));
    return static_cast<unsigned>(std::lround(clamped * 255.0F));
  };
  char text[8];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", byte(c[0]), byte(grey ? c[0] : c[1]),
                byte(grey ? c[0] : c[2]));
  return text;
}

MailboxList::MailboxList()
    : m_controller(
          std::make_unique<HostObject>(registeredClass(hp::kMailboxContentViewController))),
      m_tableView(std::make_unique<HostObject>(tableViewClass())) {}

MailboxList::Cell MailboxList::dequeueCell(bool& reused) {
  if (m_nextQueued < m_reuseQueue.size()) {
    reused = true;
    return m_reuseQueue[m_nextQueued++];
  }
  reused = false;
  const auto cell = std::make_shared<mail_host::MessageListCell>(
      registeredClass(hp::kMailboxContentViewCell), kCellFrame);
  return {cell, m_cellCount++};
}

std::vector<DisplayedRow> MailboxList::display(const mailhost::MessageList& messages,
                                               std::int64_t firstRow) {
  // Every cell of the last window goes back to the queue, in the order it was used, so a row
  // of the new window takes the cell that the row at its place had.
  m_reuseQueue = std::move(m_visible);
  m_visible.clear();
  m_nextQueued = 0;

  std::vector<DisplayedRow> rows;
  rows.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    DisplayedRow row;
    row.message = messages[i];
    bool reused = false;
    const auto [cell, number] = dequeueCell(reused);
    m_visible.push_back({cell, number});
    row.cellNumber = number;
    row.reusedCell = reused;
    // One row's failure leaves the others alone; the row shows what its cell holds.
    try {
      if (reused) platform::runtime::call<hp::PrepareForReuse>(*cell, hp::kPrepareForReuse);
      cell->message = messages[i];
      const hp::IndexPath indexPath{0, firstRow + static_cast<std::int64_t>(i)};
      platform::runtime::call<hp::WillDisplayCell>(*m_controller, hp::kWillDisplayCell,
                                                   *m_tableView, *cell, indexPath);
    } catch (const platform::Exception& failure) {
      platform::logf("Quillsort web view: Unable to display row {} in cell {}: {}: {}",
                     firstRow + static_cast<std::int64_t>(i), describe(*cell), failure.name(),
                     failure.reason());
    }
    for (const auto& subview : cell->subviews()) {
      if (subview->tag() != kHighlightStripTag || !subview->backgroundColor()) continue;
      row.strips.push_back({cssColour(*subview->backgroundColor()), subview->frame().width});
    }
    row.picture = cell->imageView ? cell->imageView->image() : nullptr;
    rows.push_back(std::move(row));
  }
  // Cells left in the queue stay there for a later, longer window.
  for (std::size_t i = m_nextQueued; i < m_reuseQueue.size(); ++i) {
    m_visible.push_back(m_reuseQueue[i]);
  }
  return rows;
}

MessageView::MessageView()
    : m_controller(
          std::make_unique<mail_host::MessageViewer>(registeredClass(hp::kMessageViewController))) {
}

void MessageView::showMessage(const mailhost::MessagePtr& message) {
  platform::runtime::call<hp::DisplayMessage>(*m_controller, hp::kDisplayMessage, message);
}

mailhost::MessagePtr MessageView::shownMessage() const { return m_controller->currentMessage(); }

}  // namespace webview
