/*
 * Turns a mailbox's messages into rows, shows a window of rows in reusable cells, and reports what
 * each cell holds once the replaceable operations have run. conversationsOf or rowPerMessage
 * builds the rows. MailboxList::display then hands them to the controller, runs the cell
 * operations through the runtime row by row, and reads strips and picture back from the cell.
 * registerListClasses has to come first, because the constructors of MailboxList and MessageView
 * look their classes up and throw when one is absent.
 */
#include "hosts/mail/mailbox_list.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <unordered_map>

#include "mail/host/hook_points.h"
#include "platform/exception.h"
#include "platform/log.h"

namespace webview {

// A list's controller: it knows the rows it shows, so that an extension can ask which messages
// a row stands for. Main thread only, like the list.
class ListController final : public platform::HostObject {
 public:
  explicit ListController(const platform::HostClass& cls) : HostObject(cls) {}

  void setRows(const ListRows& rows, std::int64_t firstRow) {
    m_rows = rows;
    m_firstRow = firstRow;
  }

  // Rows are numbered from the top of the whole list, not of the window: with m_firstRow 20 and
  // five rows held, 20 to 24 answer and 19 or 25 gives an empty list.
  [[nodiscard]] mailhost::MessageList messagesForRow(std::int64_t row) const {
    if (row < m_firstRow || row - m_firstRow >= static_cast<std::int64_t>(m_rows.size())) {
      return {};
    }
    return m_rows[static_cast<std::size_t>(row - m_firstRow)];
  }

 private:
  ListRows m_rows;
  std::int64_t m_firstRow = 0;
};

namespace {

namespace hp = mailhost::hook_points;
using platform::HostClass;
using platform::HostObject;

constexpr std::string_view kTableViewClass = "MailboxTableView";

// MailboxList's constructor calls this as well, so this class is registered on demand, while the
// others are looked up with registeredClass.
HostClass& tableViewClass() { return platform::runtime::registerClass(kTableViewClass); }

// The mail host's own operations of each class (mail_host.cpp gives its classes the same).
// addInstanceOperation keeps what the class defines already.
void registerCellClass() {
  HostClass& cls = platform::runtime::registerClass(hp::kMailboxContentViewCell);
  // A cell forgets its row; the message is set again for the next one.
  (void)cls.addInstanceOperation<hp::PrepareForReuse>(hp::kPrepareForReuse, [](HostObject& self) {
    // An object that is not a MessageListCell is left alone; the getters below answer null for
    // one.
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
  (void)cls.addInstanceOperation<hp::MessagesForRow>(
      hp::kMessagesForRow, [](HostObject& self, std::int64_t row, HostObject&) {
        const auto* controller = dynamic_cast<const ListController*>(&self);
        return controller ? controller->messagesForRow(row) : mailhost::MessageList{};
      });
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

// Only the nearest ancestors count; a hostile References line naming thousands stays cheap.
constexpr std::size_t kMaxReferencesPerMessage = 50;

// The IDs between angle brackets in `value`, without the brackets.
void addBracketedIDs(std::string_view value, std::vector<std::string>& ids) {
  // Appends to `ids`, so several header values can collect into one list. "<a1> <> <b2" adds only
  // "a1": an empty pair is skipped, and a bracket that is not closed ends the scan.
  std::size_t at = 0;
  while ((at = value.find('<', at)) != std::string_view::npos) {
    const std::size_t end = value.find('>', at + 1);
    if (end == std::string_view::npos) return;
    if (end > at + 1) ids.emplace_back(value.substr(at + 1, end - at - 1));
    at = end + 1;
  }
}

// The keys of `message`, or nothing when its headers cannot be read (it is then a conversation
// of its own).
std::optional<ConversationKeys> readConversationKeys(const mailhost::Message& message) {
  ConversationKeys keys;
  try {
    const auto headers = message.headers();
    // Nothing, as opposed to empty keys, tells ConversationMemory not to keep the result.
    if (!headers) return std::nullopt;
    std::vector<std::string> named;
    for (const char* header : {"References", "In-Reply-To"}) {
      const auto values = headers->headersForKey(header);
      if (!values) continue;
      for (const auto& value : *values) addBracketedIDs(value, named);
    }
    // The last 50 stay: of 60 names the first 10 go. References lists the oldest ancestor first,
    // and In-Reply-To was read after it, so the direct parent is among those kept.
    if (named.size() > kMaxReferencesPerMessage) {
      named.erase(named.begin(), named.end() - kMaxReferencesPerMessage);
    }
    // The message's own ID is added after the cut, so it is not counted in the limit and cannot be
    // pushed out by a long References line.
    if (const auto id = message.messageID(); id && !id->empty()) keys.ids.push_back(*id);
    // The subject is a key only when no ID was named. A subject that is empty once cut, such as
    // "Re:", is left unset; otherwise all messages without a subject would fall into one
    // conversation.
    if (named.empty()) {
      const auto subject = conversationSubject(message.subject().value_or(""));
      if (!subject.empty()) keys.subject = subject;
    }
    keys.ids.insert(keys.ids.end(), named.begin(), named.end());
  } catch (const platform::Exception& failure) {
    // A message that cannot be read stays a conversation of its own; the list goes on.
    platform::logf("Quillsort web view: Unable to read {}: {}: {}", message.description(),
                   failure.name(), failure.reason());
    return std::nullopt;
  }
  return keys;
}

// Disjoint sets of the messages' positions; a set is known by its smallest position, which is
// its newest message.
class Conversations {
 public:
  explicit Conversations(std::size_t count) : m_parent(count) {
    std::iota(m_parent.begin(), m_parent.end(), std::size_t{0});
  }
  // Climbs to the root and points each position it visits at its grandparent, which shortens later
  // walks. With parents 3 to 2 to 1 to 0, find(3) links 3 to 1 and returns 0. `at` must be below
  // the count given to the constructor.
  std::size_t find(std::size_t at) {
    while (m_parent[at] != at) at = m_parent[at] = m_parent[m_parent[at]];
    return at;
  }
  void join(std::size_t a, std::size_t b) {
    a = find(a);
    b = find(b);
    // The smaller root becomes the parent, which keeps a set's root its smallest position whatever
    // the order of the arguments.
    if (a != b) m_parent[std::max(a, b)] = std::min(a, b);
  }

 private:
  std::vector<std::size_t> m_parent;
};

bool isReplyPrefix(std::string_view word) {
  // A counted prefix ("Re[2]", "Re(2)") is the same prefix.
  if (const std::size_t open = word.find_first_of("[("); open != std::string_view::npos) {
    const char close = word[open] == '[' ? ']' : ')';
    const std::string_view count = word.substr(open + 1);
    // The count needs at least one character before its closing bracket, so "Re[" and "Re[]" are
    // no prefixes.
    if (count.size() < 2 || count.back() != close) return false;
    if (!std::all_of(count.begin(), count.end() - 1,
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return false;
    }
    word = word.substr(0, open);
  }
  std::string lower(word);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "re" || lower == "fwd" || lower == "fw";
}

// The result is a view into the caller's text and lives no longer than that text.
std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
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
  // With two components the first gives all three channels, and the second is not read as green.
  const bool grey = colour.numberOfComponents() == 2;
  const auto byte = [](float component) {
    // Clamping keeps each channel within two hex digits; a NaN becomes 0, since fmax returns its
    // other argument. A component of 0.5 gives 127.5, rounded to 128, written "80".
    const float clamped = std::fmin(1.0F, std::fmax(0.0F, component));
    return static_cast<unsigned>(std::lround(clamped * 255.0F));
  };
  // Holds "#", six digits and the terminating null exactly.
  char text[8];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", byte(c[0]), byte(grey ? c[0] : c[1]),
                byte(grey ? c[0] : c[2]));
  return text;
}

std::string conversationSubject(std::string_view subject) {
  subject = trimmed(subject);
  // Each pass cuts at least the colon, so the loop ends. "Re: Fwd[2]: Plan: B" loses "Re", then
  // "Fwd[2]", and stops at "Plan", giving "Plan: B". The case of what remains is kept, so "Plan"
  // and "plan" are different subjects.
  for (;;) {
    const std::size_t colon = subject.find(':');
    if (colon == std::string_view::npos || !isReplyPrefix(trimmed(subject.substr(0, colon)))) {
      break;
    }
    subject = trimmed(subject.substr(colon + 1));
  }
  return std::string(subject);
}

ListRows rowPerMessage(const mailhost::MessageList& messages) {
  ListRows rows;
  rows.reserve(messages.size());
  for (const auto& message : messages) rows.push_back({message});
  return rows;
}

struct ConversationMemory::Impl {
  // Guards `keys`, which several threads may read and fill.
  std::mutex mutex;
  std::unordered_map<std::uint32_t, ConversationKeys> keys;
};

ConversationMemory::ConversationMemory() : m_impl(std::make_unique<Impl>()) {}
ConversationMemory::~ConversationMemory() = default;

ConversationKeys ConversationMemory::keysOf(const mailhost::Message& message) {
  const std::uint32_t id = message.libraryID();
  {
    std::lock_guard lock(m_impl->mutex);
    const auto found = m_impl->keys.find(id);
    // The keys are copied out while the lock is held, because another thread may clear the map as
    // soon as it is released.
    if (found != m_impl->keys.end()) return found->second;
  }
  // Read without the lock: other windows need not wait for this one's files.
  auto keys = readConversationKeys(message);
  if (!keys) return {};
  std::lock_guard lock(m_impl->mutex);
  // The whole map is dropped rather than its oldest entries, so no order of use has to be tracked;
  // the cost is reading those messages again.
  if (m_impl->keys.size() >= kMaxRemembered) m_impl->keys.clear();
  // Another thread may have read the same message meanwhile; emplace then keeps its entry. The map
  // gets a copy, so the keys can still be moved out to the caller below.
  m_impl->keys.emplace(id, *keys);
  return std::move(*keys);
}

ListRows conversationsOf(const mailhost::MessageList& newestFirst, ConversationMemory* memory) {
  Conversations conversations(newestFirst.size());
  // Maps an ID to the first position that carries or names it. If message 0 names "a1" and message
  // 2 has "a1" as its own ID, the entry holds 0 and message 2 joins it. Two replies to a message
  // absent from the list meet in the same way.
  std::unordered_map<std::string, std::size_t> firstWithID;
  std::unordered_map<std::string, std::size_t> firstWithSubject;
  const auto joinBy = [&](std::unordered_map<std::string, std::size_t>& first,
                          const std::string& key, std::size_t at) {
    const auto [found, added] = first.emplace(key, at);
    if (!added) conversations.join(found->second, at);
  };
  for (std::size_t at = 0; at < newestFirst.size(); ++at) {
    // The list must hold no null pointers.
    const mailhost::Message& message = *newestFirst[at];
    const ConversationKeys keys = memory
                                      ? memory->keysOf(message)
                                      : readConversationKeys(message).value_or(ConversationKeys{});
    for (const auto& id : keys.ids) joinBy(firstWithID, id, at);
    // Subjects have their own map, so one that reads like an ID joins nothing by accident. A
    // message that names no other can have both its own ID and a subject, and so ties its replies
    // to the messages sharing that subject.
    if (keys.subject) joinBy(firstWithSubject, *keys.subject, at);
  }
  ListRows rows;
  // Rows are built only after all the joins, since a later message can still merge two earlier
  // sets. Going through the list in order meets each set at its newest message first, which puts
  // both the rows and their messages newest first.
  std::unordered_map<std::size_t, std::size_t> rowOfSet;
  for (std::size_t at = 0; at < newestFirst.size(); ++at) {
    const auto [found, added] = rowOfSet.emplace(conversations.find(at), rows.size());
    if (added) rows.emplace_back();
    rows[found->second].push_back(newestFirst[at]);
  }
  return rows;
}

MailboxList::MailboxList()
    : m_controller(
          std::make_unique<ListController>(registeredClass(hp::kMailboxContentViewController))),
      m_tableView(std::make_unique<HostObject>(tableViewClass())) {}

MailboxList::~MailboxList() = default;

// Takes the next cell by moving an index and leaves the queue itself intact, so display can tell
// afterwards which cells were not needed. A new cell gets the next number, from 0, and keeps it
// through every reuse.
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

std::vector<DisplayedRow> MailboxList::display(const ListRows& window, std::int64_t firstRow) {
  // Every cell of the last window goes back to the queue, in the order it was used, so a row
  // of the new window takes the cell that the row at its place had.
  m_reuseQueue = std::move(m_visible);
  m_visible.clear();
  m_nextQueued = 0;

  // Set before any cell is displayed, so that a replaced operation can already ask for the
  // messages of any row in the window.
  m_controller->setRows(window, firstRow);

  std::vector<DisplayedRow> rows;
  rows.reserve(window.size());
  for (std::size_t i = 0; i < window.size(); ++i) {
    assert(!window[i].empty());
    DisplayedRow row;
    row.messages = window[i];
    row.message = window[i].front();
    bool reused = false;
    const auto [cell, number] = dequeueCell(reused);
    // Recorded before the operations run, so a row that fails still returns its cell to the queue
    // next time.
    m_visible.push_back({cell, number});
    row.cellNumber = number;
    row.reusedCell = reused;
    // One row's failure leaves the others alone; the row shows what its cell holds.
    try {
      // Runs before the message is set, because the host's own operation clears it. If it throws,
      // the two steps after it are skipped for this row.
      if (reused) platform::runtime::call<hp::PrepareForReuse>(*cell, hp::kPrepareForReuse);
      cell->message = row.message;
      // The index path carries the number that messagesForRow expects: with firstRow 40, the third
      // row is 42.
      const hp::IndexPath indexPath{0, firstRow + static_cast<std::int64_t>(i)};
      platform::runtime::call<hp::WillDisplayCell>(*m_controller, hp::kWillDisplayCell,
                                                   *m_tableView, *cell, indexPath);
    } catch (const platform::Exception& failure) {
      platform::logf("Quillsort web view: Unable to display row {} in cell {}: {}: {}",
                     firstRow + static_cast<std::int64_t>(i), describe(*cell), failure.name(),
                     failure.reason());
    }
    // Read outside the try block, so a row whose operations failed still reports what its cell
    // has.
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

// Reads the viewer's own state, so if a replaced displayMessage: does not set the message, the
// earlier one is still returned.
mailhost::MessagePtr MessageView::shownMessage() const { return m_controller->currentMessage(); }

}  // namespace webview
