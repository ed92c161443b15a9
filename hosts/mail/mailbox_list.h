#pragma once

// The mail host's message list as the web view draws it: the host classes of the list
// (MailboxContentViewController, MailboxContentViewCell) and of the message view
// (MessageViewController), registered in the hooking runtime so that an extension can replace
// their operations, and a table of reusable cells that lays out one window of rows at a time.
//
// A row stands for one message or for a conversation of several (conversationsOf groups a
// mailbox's messages so). The list's controller answers messagesForRow:inTableView: with the
// messages of each row it shows, newest first; the row's cell holds the newest of them.
//
// Displaying a window works as a table view reloads: the cells of the last window go back to
// the reuse queue; each row then takes a cell from the queue (its prepareForReuse runs through
// the runtime first) or a new one when the queue is empty, gets its message, and the
// controller's tableView:willDisplayCell:forRowAtIndexPath: runs through the runtime. What the
// cell then holds (its subviews, its image view's picture) is what the row shows.
//
// Threads: cells are views and belong to the main thread; every member of MailboxList runs
// there. registerListClasses may run on any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/mail/mail_host.h"
#include "mail/host/mail_library.h"
#include "platform/hook_runtime.h"
#include "platform/view.h"

namespace webview {

// The list cell's frame: a phone-width row.
inline constexpr platform::Rect kCellFrame{0, 0, 390, 64};

// Registers MailboxContentViewController (tableView:willDisplayCell:forRowAtIndexPath:, and
// messagesForRow:inTableView:, which answers the rows of a MailboxList's controller and nothing
// for any other object), MailboxContentViewCell (prepareForReuse, imageView, message, on
// mail_host::MessageListCell) and MessageViewController (displayMessage:, on
// mail_host::MessageViewer) with the same own operations the mail host gives them, for a process
// that has not registered them (the mail host does so itself). A class or operation registered
// before is kept as it is. Must run before an extension is loaded, so that the extension finds the
// classes to hook.
void registerListClasses();

// The rows of a list: each the messages it stands for, newest first; never empty.
using ListRows = std::vector<mailhost::MessageList>;

// One row per message, in the given order.
[[nodiscard]] ListRows rowPerMessage(const mailhost::MessageList& messages);

// What groups a message into a conversation: the message IDs it is known by or names (its own
// Message-ID, then those of its References and In-Reply-To, without angle brackets), and, when
// it names none, its subject as conversationSubject cuts it.
struct ConversationKeys {
  std::vector<std::string> ids;
  std::optional<std::string> subject;
};

// The keys of messages, kept by library ID between groupings so that a large mailbox is not read
// again for each window: a message's file never changes but for its flags. A message whose
// headers cannot be read is not kept, so it is read again next time. Thread-safe.
class ConversationMemory final {
 public:
  // Past this many messages the memory starts afresh.
  static constexpr std::size_t kMaxRemembered = 100000;

  ConversationMemory();
  ~ConversationMemory();
  ConversationMemory(const ConversationMemory&) = delete;
  ConversationMemory& operator=(const ConversationMemory&) = delete;

  // The keys of `message` (none when its headers cannot be read).
  [[nodiscard]] ConversationKeys keysOf(const mailhost::Message& message);

 private:
  struct Impl;
  const std::unique_ptr<Impl> m_impl;
};

// Groups `newestFirst` (a mailbox's messages, newest first) into conversations, ordered by their
// newest message, each newest first. Two messages are of one conversation when one names the
// other's Message-ID in its References or In-Reply-To, or both name the same one; a message that
// names none (its mail program kept no references) joins the messages without references whose
// subject is the same once conversationSubject has cut it. A message without a subject and
// without references, or whose headers cannot be read, is a conversation of its own. The keys
// come from `memory` when given.
[[nodiscard]] ListRows conversationsOf(const mailhost::MessageList& newestFirst,
                                       ConversationMemory* memory = nullptr);

// `subject` without the reply and forward prefixes ("Re:", "Fwd:", "Fw:", also "RE[2]:", any
// number of them) and without surrounding blanks.
[[nodiscard]] std::string conversationSubject(std::string_view subject);

// What one displayed row shows.
struct DisplayedRow {
  // The message the row's cell holds: the newest of `messages`.
  mailhost::MessagePtr message;
  mailhost::MessageList messages;
  std::size_t cellNumber = 0;
  // Whether the row's cell had shown another row before (and so was prepared for reuse).
  bool reusedCell = false;
  // The highlight strips among the cell's subviews, back to front: "#RRGGBB" and the width.
  struct Strip {
    std::string colour;
    double width = 0;
  };
  std::vector<Strip> strips;
  // The picture in the cell's image view, or null.
  std::shared_ptr<const platform::Image> picture;
};

// The tag by which a highlight strip is known among a cell's subviews.
inline constexpr std::int64_t kHighlightStripTag = 1920298085;

// A colour as "#RRGGBB" (a grey one as its three equal components).
[[nodiscard]] std::string cssColour(const platform::Colour& colour);

// One list: a controller, its table view and its cells.
class ListController;

class MailboxList final {
 public:
  // Requires: registerListClasses() has run.
  MailboxList();
  ~MailboxList();
  MailboxList(const MailboxList&) = delete;
  MailboxList& operator=(const MailboxList&) = delete;

  // Displays `rows` as the rows `firstRow`, `firstRow` + 1, ... and answers what each shows.
  // Until the next display, the controller answers messagesForRow:inTableView: with these rows.
  // A failure of an operation of the runtime is the row's own: the row is shown as the cell
  // holds it then. Requires: no row of `rows` is empty.
  [[nodiscard]] std::vector<DisplayedRow> display(const ListRows& rows, std::int64_t firstRow);

  // How many cells the table has made so far.
  [[nodiscard]] std::size_t cellCount() const { return m_cellCount; }

 private:
  struct Cell {
    std::shared_ptr<mail_host::MessageListCell> cell;
    std::size_t number = 0;
  };
  Cell dequeueCell(bool& reused);

  const std::unique_ptr<ListController> m_controller;
  const std::unique_ptr<platform::HostObject> m_tableView;
  std::size_t m_cellCount = 0;
  // Cells free for the next row, in the order they were used.
  std::vector<Cell> m_reuseQueue;
  std::size_t m_nextQueued = 0;
  std::vector<Cell> m_visible;
};

// The host's message view: a MessageViewController object. showMessage calls its displayMessage:
// through the runtime, so an extension's replacement sees the message.
class MessageView final {
 public:
  // Requires: registerListClasses() has run.
  MessageView();
  MessageView(const MessageView&) = delete;
  MessageView& operator=(const MessageView&) = delete;

  // Throws what the operation throws.
  void showMessage(const mailhost::MessagePtr& message);
  // The message shown last, or null.
  [[nodiscard]] mailhost::MessagePtr shownMessage() const;

 private:
  const std::unique_ptr<mail_host::MessageViewer> m_controller;
};

}  // namespace webview
