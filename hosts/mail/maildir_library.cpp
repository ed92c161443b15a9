#include "hosts/mail/maildir_library.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hosts/mail/durable_files.h"
#include "hosts/mail/folder_name.h"
#include "hosts/mail/library_index.h"
#include "hosts/mail/maildir_name.h"
#include "hosts/mail/message_summary.h"
#include "hosts/mail/summary_prefetcher.h"
#include "platform/exception.h"

namespace maildir {

namespace fs = std::filesystem;

namespace detail {

struct FolderRef {
  std::size_t account = 0;
  // Relative to the account's root; empty for the inbox.
  std::string disk;
  // One per level, as UTF-8 text; empty for the inbox.
  std::vector<std::string> names;
  std::string url;
};

}  // namespace detail

namespace {

using detail::FolderRef;

constexpr const char* kInvalidArgument = "NSInvalidArgumentException";
// How many messages keep their parsed header fields in memory.
constexpr std::size_t kSummaryCacheSize = 512;
// How many threads read the header blocks of taken arrivals ahead of their batch, and how many
// messages they may hold: more than the watcher's batches, so that a whole batch is read ahead.
constexpr std::size_t kPrefetchThreads = 2;
constexpr std::size_t kPrefetchLimit = 1024;
// How deep plain subdirectory folders are looked for.
constexpr int kMaxFolderDepth = 8;

[[noreturn]] void fail(const char* name, std::string reason) {
  throw platform::Exception(name, std::move(reason));
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    };
    return lower(x) == lower(y);
  });
}

// The suffix of a cross-file-system move's journal in the destination's tmp/. Our unique names
// never hold a ",", so it cannot end one of them. Stored: a journal may outlive the process.
constexpr const char* kMoveJournalSuffix = ",move";

// When this process started (as the time its statics were made), to tell the leftovers of an
// earlier process that had the same ID from our own files.
const std::time_t kProcessStartSeconds = std::time(nullptr);

// Whether `unique` is a name newUniqueName gave on this machine to a process that has ended:
// "<seconds>.M<microseconds>P<pid>Q<count>R<random>.<host>" with our host. Such a file in tmp/
// is no longer being written. A process that is still running (or that we may not signal) may be
// writing it, and another program's file is never ours to remove.
bool isLeftOfGoneWriter(std::string_view unique) {
  static const std::string ourHost = [] {
    const std::string sample = newUniqueName();
    return sample.substr(sample.find('.', sample.find('R')) + 1);
  }();
  long long seconds = 0;
  long long micros = 0;
  long long pid = 0;
  unsigned long long count = 0;
  int consumed = 0;
  const std::string text(unique);
  if (std::sscanf(text.c_str(), "%lld.M%lldP%lldQ%lluR%*16[0-9a-f].%n", &seconds, &micros, &pid,
                  &count, &consumed) != 4 ||
      consumed == 0 || text.substr(static_cast<std::size_t>(consumed)) != ourHost || pid <= 0) {
    return false;
  }
  if (pid == ::getpid()) return seconds < kProcessStartSeconds;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

bool isDirectory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

bool isMaildir(const fs::path& folder) {
  return isDirectory(folder / "cur") && isDirectory(folder / "new");
}

std::string folderURL(const std::string& accountURL, const std::vector<std::string>& names) {
  if (names.empty()) return accountURL + "/INBOX";
  std::string url = accountURL;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string component = percentEncodeComponent(names[i]);
    // A top-level folder that is itself called INBOX must not take the inbox's URL text.
    if (i == 0 && equalsIgnoringAsciiCase(names[i], "INBOX")) {
      component =
          fmt::format("%{:02X}", static_cast<unsigned char>(component[0])) + component.substr(1);
    }
    url += "/" + component;
  }
  return url;
}

// A name on disk as text: its modified UTF-7 reading when it is well-formed, else its bytes.
std::string nameFromDisk(std::string_view name) {
  if (name.find('&') != std::string_view::npos) {
    if (auto decoded = decodeModifiedUtf7(name)) return *decoded;
  }
  return validUtf8(name);
}

// Whether `file` names a file directly in cur/ or new/ (the index is a file on disk too, and
// what it says must not lead outside the folder).
bool isMessageFile(std::string_view file) {
  if (!file.starts_with("cur/") && !file.starts_with("new/")) return false;
  const std::string_view name = file.substr(4);
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string fileNameOf(std::string_view file) {
  const std::size_t slash = file.find('/');
  return std::string(slash == std::string_view::npos ? file : file.substr(slash + 1));
}

void makeDirectory(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && !(errno == EEXIST && isDirectory(path))) {
    fail("MaildirWriteError", "make folder: " + path.string() + ": " + std::strerror(errno));
  }
}

// The entries of `folder` that pass `keep`, sorted; none when it cannot be read.
template <typename Keep>
std::vector<std::string> entriesOf(const fs::path& folder, Keep keep) {
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    std::string name = it->path().filename().string();
    if (keep(name, *it)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A lock taken in the order it was asked for. A listing takes the library's lock once per chunk;
// with a plain mutex it would take it straight back each time, ahead of a batch that waits.
class FairMutex {
 public:
  void lock() {
    std::unique_lock guard(m_state);
    const std::uint64_t ticket = m_next++;
    m_turn.wait(guard, [&] { return m_serving == ticket; });
  }
  void unlock() {
    {
      std::lock_guard guard(m_state);
      ++m_serving;
    }
    m_turn.notify_all();
  }

 private:
  std::mutex m_state;
  std::condition_variable m_turn;
  std::uint64_t m_next = 0;
  std::uint64_t m_serving = 0;
};

// How many files of a listing are looked up per hold of the library's lock.
constexpr std::size_t kListChunk = 256;
// How old a directory's time must be before a listing of it is kept: more than the coarsest
// time stamps of the usual file systems.
constexpr std::int64_t kSettledNanoseconds = 2'000'000'000;

std::int64_t nanosecondsOf(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

std::int64_t nowNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanosecondsOf(now);
}

// The directories of a folder's listing as they were: any file added, removed or renamed in
// them changes their modification time (or, for a replaced directory, its inode).
struct FolderStamp {
  bool known = false;
  std::uint64_t curInode = 0;
  std::int64_t curTime = 0;
  std::uint64_t newInode = 0;
  std::int64_t newTime = 0;

  [[nodiscard]] std::int64_t newest() const { return std::max(curTime, newTime); }
  bool operator==(const FolderStamp&) const = default;
};

FolderStamp stampOf(const fs::path& folder, bool newOnly) {
  FolderStamp stamp;
  struct stat status {};
  if (!newOnly) {
    if (::stat((folder / "cur").c_str(), &status) != 0) return stamp;
    stamp.curInode = status.st_ino;
    stamp.curTime = nanosecondsOf(status.st_mtim);
  }
  if (::stat((folder / "new").c_str(), &status) != 0) return stamp;
  stamp.newInode = status.st_ino;
  stamp.newTime = nanosecondsOf(status.st_mtim);
  stamp.known = true;
  return stamp;
}

// The regular files of `folder` (following links) whose names do not start with ".", unsorted;
// none when it cannot be read.
std::vector<std::string> regularFilesIn(const fs::path& folder) {
  std::vector<std::string> names;
  DIR* directory = ::opendir(folder.c_str());
  if (directory == nullptr) return names;
  const int fd = ::dirfd(directory);
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat status {};
      regular = ::fstatat(fd, entry->d_name, &status, 0) == 0 && S_ISREG(status.st_mode);
    }
    if (regular) names.emplace_back(entry->d_name);
  }
  ::closedir(directory);
  return names;
}

}  // namespace

namespace detail {

struct MessageRecord {
  FolderRef folder;
  // Relative to the folder: "cur/<name>" or "new/<name>".
  std::string file;
  std::string key;
  std::shared_ptr<const MessageSummary> summary;
};

// One file found by a listing's scan, with its ID once looked up (0 before, or when it went).
struct ListedFile {
  std::string name;
  const char* sub;
  // "cur/<name>" or "new/<name>".
  std::string relative;
  std::string key;
  std::uint32_t id;
};

// Listings are ordered by file name, then cur/ before new/.
constexpr auto listingOrder = [](const ListedFile& a, const ListedFile& b) {
  return std::pair<std::string_view, std::string_view>(a.name, a.sub) <
         std::pair<std::string_view, std::string_view>(b.name, b.sub);
};

// The last listing of a folder, and what the folder was like when it was made.
struct Listing {
  std::string disk;
  FolderStamp stamp;
  std::uint64_t changes = 0;
  std::vector<std::uint32_t> ids;
};

struct AccountState {
  AccountConfig config;
  std::string url;
};

// The library's shared state. Accounts are constant after construction; everything else is
// guarded by `m_mutex`, which every public operation takes (and which no private *Locked helper
// takes again).
class LibraryCore : public std::enable_shared_from_this<LibraryCore> {
 public:
  explicit LibraryCore(MaildirConfig config) : m_index(config.indexPath) {
    for (AccountConfig& account : config.accounts) {
      std::string url = "maildir://" + account.name;
      m_accounts.push_back({std::move(account), std::move(url)});
    }
    // Not shared yet: no lock.
    for (std::size_t account = 0; account < m_accounts.size(); ++account) {
      for (const FolderRef& folder : folders(account)) {
        try {
          recoverFolder(folder);
        } catch (const platform::Exception&) {
          // Recovery is best effort (a folder may be read-only or vanish meanwhile); what is
          // left stays for the next start and is never shown as a message.
        }
      }
    }
  }

  ~LibraryCore() {
    try {
      flushChanges();
    } catch (const platform::Exception&) {
      // Nobody is left to tell; what was not flushed is as a crash would leave it.
    }
  }
  LibraryCore(const LibraryCore&) = delete;
  LibraryCore& operator=(const LibraryCore&) = delete;

  // Constant after construction: no lock.
  [[nodiscard]] std::size_t accountCount() const { return m_accounts.size(); }
  [[nodiscard]] const AccountState& account(std::size_t index) const { return m_accounts[index]; }
  [[nodiscard]] std::optional<std::size_t> accountWithURL(std::string_view url) const {
    for (std::size_t i = 0; i < m_accounts.size(); ++i) {
      if (m_accounts[i].url == url) return i;
    }
    return std::nullopt;
  }
  [[nodiscard]] fs::path folderPath(const FolderRef& folder) const {
    const fs::path& root = m_accounts[folder.account].config.path;
    return folder.disk.empty() ? root : root / folder.disk;
  }
  [[nodiscard]] FolderRef inboxOf(std::size_t account) const {
    return {account, "", {}, folderURL(m_accounts[account].url, {})};
  }

  // The account's mailboxes as they are on disk now: the inbox when the root is a Maildir, then
  // the folders by their names on disk. Reads only the file system: no lock.
  [[nodiscard]] std::vector<FolderRef> folders(std::size_t account) const {
    const AccountState& state = m_accounts[account];
    const fs::path& root = state.config.path;
    std::vector<FolderRef> out;
    if (isMaildir(root)) out.push_back(inboxOf(account));
    std::vector<FolderRef> found;
    if (state.config.layout != FolderLayout::Subdirectories) {
      const auto dotted = entriesOf(root, [&](const std::string& name, const auto&) {
        return name.size() > 1 && name.starts_with(".") && name != ".." && isMaildir(root / name);
      });
      for (const std::string& disk : dotted) {
        if (auto folder = dottedFolder(account, disk)) found.push_back(std::move(*folder));
      }
    }
    if (state.config.layout != FolderLayout::MaildirPlusPlus) {
      addSubdirectoryFolders(account, "", {}, 1, found);
    }
    std::sort(found.begin(), found.end(),
              [](const FolderRef& a, const FolderRef& b) { return a.disk < b.disk; });
    out.insert(out.end(), found.begin(), found.end());
    return out;
  }

  [[nodiscard]] std::optional<FolderRef> folderWithURL(std::size_t account,
                                                       std::string_view url) const {
    // Most lookups (a rule's destination, for each message) find the folder where the library
    // itself would put it, without listing the account.
    const std::string_view prefix = m_accounts[account].url;
    if (url.size() > prefix.size() + 1 && url.starts_with(prefix) && url[prefix.size()] == '/') {
      std::vector<std::string> names;
      std::string_view rest = url.substr(prefix.size() + 1);
      bool decoded = rest != "INBOX";
      while (decoded) {
        const std::size_t slash = rest.find('/');
        auto name = percentDecodeComponent(rest.substr(0, slash));
        decoded = name.has_value();
        if (decoded) names.push_back(std::move(*name));
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
      }
      if (decoded) {
        if (auto folder = folderAtUsualPlace(account, names); folder && folder->url == url) {
          return folder;
        }
      }
    }
    for (FolderRef& folder : folders(account)) {
      if (folder.url == url) return std::move(folder);
    }
    return std::nullopt;
  }

  // The account's mailbox whose URL text is `url`, whichever account that is.
  [[nodiscard]] std::optional<FolderRef> folderWithURL(std::string_view url) const {
    for (std::size_t i = 0; i < m_accounts.size(); ++i) {
      if (url.starts_with(m_accounts[i].url + "/")) return folderWithURL(i, url);
    }
    return std::nullopt;
  }

  // The scan and most lookups run without the lock, so that a long listing does not hold up the
  // batches: the directories are read unlocked, then the IDs are looked up in short locked
  // chunks. A listing of a folder that has not changed since (its cur/ and new/ as they were, and
  // none of our own renames in it) is answered from the last one.
  [[nodiscard]] std::vector<std::uint32_t> listMessages(const FolderRef& folder, bool newOnly) {
    const fs::path path = folderPath(folder);
    const std::string cacheKey = (newOnly ? "new " : "all ") + folder.url;
    const FolderStamp stamp = stampOf(path, newOnly);
    std::uint64_t changesAtScan = 0;
    {
      std::lock_guard lock(m_mutex);
      changesAtScan = m_folderChanges[folder.url];
      if (const auto it = m_listings.find(cacheKey); it != m_listings.end()) {
        const Listing& last = it->second;
        if (stamp.known && last.disk == folder.disk && last.stamp == stamp &&
            last.changes == changesAtScan) {
          return last.ids;
        }
      }
    }
    const std::int64_t scanStart = nowNanoseconds();
    std::vector<ListedFile> files;
    for (const char* sub : {"cur", "new"}) {
      if (newOnly && std::string_view(sub) == "cur") continue;
      for (std::string& name : regularFilesIn(path / sub)) {
        std::string key = indexKey(parseFileName(name).unique);
        std::string relative = std::string(sub) + "/" + name;
        files.push_back({std::move(name), sub, std::move(relative), std::move(key), 0});
      }
    }
    std::sort(files.begin(), files.end(), listingOrder);

    bool changedMeanwhile = false;
    for (std::size_t begin = 0; begin < files.size() || begin == 0; begin += kListChunk) {
      std::lock_guard lock(m_mutex);
      // Our own renames since the scan may have taken a scanned name away (a take, a flag change,
      // a move out): only names that are still there are given IDs, so that a message moved
      // away does not come back under a new ID. Those renamed within the folder are added below.
      changedMeanwhile = m_folderChanges[folder.url] != changesAtScan;
      const std::size_t end = std::min(files.size(), begin + kListChunk);
      std::vector<std::size_t> here;
      std::vector<LibraryIndex::Place> places;
      for (std::size_t i = begin; i < end; ++i) {
        ListedFile& file = files[i];
        struct stat status {};
        if (changedMeanwhile && ::lstat((path / file.relative).c_str(), &status) != 0) continue;
        here.push_back(i);
        places.push_back({file.key, file.relative});
      }
      m_index.inTransaction([&] {
        tellTakesLocked();
        const std::vector<std::uint32_t> found = m_index.idsFor(folder.url, places);
        for (std::size_t j = 0; j < here.size(); ++j) {
          ListedFile& file = files[here[j]];
          file.id = found[j];
          keepRecord(file.id, folder, file.relative, file.key);
        }
      });
    }
    std::erase_if(files, [](const ListedFile& file) { return file.id == 0; });

    std::lock_guard lock(m_mutex);
    const bool changedSinceScan = m_folderChanges[folder.url] != changesAtScan;
    if (changedSinceScan) {
      // Our own renames during the scan may have hidden a message from it (a directory read
      // while a name in it changes may pass over both names) or taken a scanned name away: each
      // message we know to be here now is listed, under the name it has now.
      std::unordered_set<std::uint32_t> listedIDs;
      for (const ListedFile& file : files) listedIDs.insert(file.id);
      for (const auto& [id, message] : m_records) {
        if (message.folder.url != folder.url || listedIDs.contains(id)) continue;
        if (newOnly && !message.file.starts_with("new/")) continue;
        struct stat status {};
        if (::lstat((path / message.file).c_str(), &status) != 0) continue;
        files.push_back({fileNameOf(message.file), message.file.starts_with("new/") ? "new" : "cur",
                         message.file, message.key, id});
      }
      std::sort(files.begin(), files.end(), listingOrder);
    }
    std::vector<std::uint32_t> ids;
    ids.reserve(files.size());
    for (const ListedFile& file : files) ids.push_back(file.id);
    // Kept only when nothing changed since the scan began, and when the directories' times are
    // old enough that a later change would show in them: file systems stamp times coarsely, so
    // a file added just after the scan may leave a fresh directory's time as it was.
    const bool settled = stamp.known && stamp.newest() < scanStart - kSettledNanoseconds;
    if (settled && !changedSinceScan) {
      m_listings[cacheKey] = Listing{folder.disk, stamp, changesAtScan, ids};
    } else {
      m_listings.erase(cacheKey);
    }
    return ids;
  }

  // The message's folder. Every handle of this library has a record.
  [[nodiscard]] FolderRef folderOf(std::uint32_t id) {
    std::lock_guard lock(m_mutex);
    return record(id).folder;
  }

  [[nodiscard]] std::string fileOf(std::uint32_t id) {
    std::lock_guard lock(m_mutex);
    return record(id).file;
  }

  [[nodiscard]] std::optional<fs::path> locate(std::uint32_t id) {
    std::lock_guard lock(m_mutex);
    return locateLocked(id);
  }

  [[nodiscard]] std::shared_ptr<const MessageSummary> summary(std::uint32_t id) {
    std::lock_guard lock(m_mutex);
    MessageRecord& message = record(id);
    if (message.summary) return message.summary;
    // Read ahead when it was taken; a file renamed meanwhile (by another program) is read here.
    if (auto prefetched = m_prefetcher.take(id); prefetched && prefetched->readable) {
      keepSummary(id, prefetched);
      return prefetched;
    }
    const std::optional<fs::path> path = locateLocked(id);
    auto parsed =
        std::make_shared<const MessageSummary>(path ? readMessageSummary(*path) : MessageSummary{});
    // A file that could not be read now may be readable later: only what was read is kept.
    if (parsed->readable) keepSummary(id, parsed);
    return parsed;
  }

  // The ID of `message`. Throws NSInvalidArgumentException for a message of another library.
  [[nodiscard]] std::uint32_t idOf(const mailhost::Message& message) const {
    const auto* ours = dynamic_cast<const MaildirMessage*>(&message);
    if (ours == nullptr || ours->m_core.get() != this) {
      fail(kInvalidArgument, "not a message of this library: " + message.description());
    }
    return ours->m_id;
  }

  [[nodiscard]] std::vector<std::uint32_t> idsOf(const mailhost::MessageList& messages) const {
    std::vector<std::uint32_t> ids;
    ids.reserve(messages.size());
    for (const mailhost::MessagePtr& message : messages) {
      if (!message) fail(kInvalidArgument, "no message");
      ids.push_back(idOf(*message));
    }
    return ids;
  }

  [[nodiscard]] std::optional<std::uint32_t> find(std::uint32_t id) {
    std::lock_guard lock(m_mutex);
    if (!m_records.contains(id)) {
      const auto entry = m_index.entry(id);
      if (!entry || !isMessageFile(entry->file)) return std::nullopt;
      const auto folder = folderWithURL(entry->mailbox);
      if (!folder) return std::nullopt;
      m_records[id] = {*folder, entry->file, entry->key, nullptr};
    }
    if (!locateLocked(id)) return std::nullopt;
    return id;
  }

  void setFlags(const mailhost::FlagDictionary& flags, const std::vector<std::uint32_t>& ids) {
    std::lock_guard lock(m_mutex);
    inGroupLocked(ids, nullptr, [&](std::uint32_t id) { setFlagsLocked(flags, id); });
  }

  // Copies or moves; answers the IDs that failed when `collectFailures`, otherwise throws the
  // first failure after the rest were done.
  std::vector<std::uint32_t> copy(const std::vector<std::uint32_t>& ids, const FolderRef& to,
                                  bool markAsRead, bool move, bool collectFailures) {
    std::lock_guard lock(m_mutex);
    if (!isMaildir(folderPath(to))) {
      fail("MaildirFolderMissing", "no Maildir folder at " + folderPath(to).string());
    }
    std::vector<std::uint32_t> failed;
    inGroupLocked(ids, collectFailures ? &failed : nullptr, [&](std::uint32_t id) {
      requireFile(id);  // The letters of the file as it is named now.
      std::string letters = flagLetters(fileNameOf(record(id).file));
      if (markAsRead) letters = lettersWith(letters, kSeenLetter, true);
      if (move) {
        moveLocked(id, to, letters);
      } else {
        copyLocked(id, to, letters);
      }
    });
    return failed;
  }

  // The rename from new/ to cur/ is flushed with the next group (or flushChanges): lost in a
  // crash before that, it leaves the message in new/, to be taken again. The index learns the
  // new name with the next transaction too.
  void take(std::uint32_t id) {
    std::lock_guard lock(m_mutex);
    requireFile(id);
    MessageRecord& message = record(id);
    if (!message.file.starts_with("new/")) return;
    const std::string name = fileNameOf(message.file);
    const FileName parsed = parseFileName(name);
    const std::string file = "cur/" + (parsed.info ? name : curFileName(parsed.unique, ""));
    if (!renameFileLocked(id, file)) return;
    m_untoldTakes.push_back(id);
    // An arrival is taken to be reported: its batch will read its headers soon.
    if (!message.summary) m_prefetcher.request(id, folderPath(message.folder) / message.file);
  }

  [[nodiscard]] FolderRef createFolder(std::size_t account, const std::vector<std::string>& names) {
    std::lock_guard lock(m_mutex);
    return createFolderLocked(account, names);
  }

  void flushChanges() {
    std::lock_guard lock(m_mutex);
    try {
      if (!m_untoldTakes.empty()) m_index.inTransaction([&] { tellTakesLocked(); });
    } catch (const platform::Exception&) {
      // Only hints were lost (a take keeps the mailbox and the key): the folders still matter.
      m_pending.flush();
      throw;
    }
    m_pending.flush();
  }

 private:
  MessageRecord& record(std::uint32_t id) { return m_records.at(id); }

  // The Maildir++ folder at `disk` (".Work.Archive") as folders() lists it, or nothing when the
  // name has an empty level. Does not look at the disk.
  [[nodiscard]] std::optional<FolderRef> dottedFolder(std::size_t account,
                                                      const std::string& disk) const {
    std::vector<std::string> names;
    std::string_view rest = std::string_view(disk).substr(1);
    for (;;) {
      const std::size_t dot = rest.find('.');
      const std::string_view level = rest.substr(0, dot);
      if (level.empty()) return std::nullopt;
      names.push_back(nameFromDisk(level));
      if (dot == std::string_view::npos) break;
      rest = rest.substr(dot + 1);
    }
    return FolderRef{account, disk, names, folderURL(m_accounts[account].url, names)};
  }

  // The folder `names` (not empty) of `account` when it is a Maildir under the name on disk the
  // library gives such a folder (the Maildir++ spelling, or plain subdirectories), as folders()
  // would list it. Nothing when it is not there, or when it is there in both layouts: then only
  // the full listing says which one counts.
  [[nodiscard]] std::optional<FolderRef> folderAtUsualPlace(
      std::size_t account, const std::vector<std::string>& names) const {
    // A name with a "/" would lead below the level, or out of the account: never a folder here.
    for (const std::string& name : names) {
      if (name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) return std::nullopt;
    }
    const AccountState& state = m_accounts[account];
    const fs::path& root = state.config.path;
    std::optional<FolderRef> found;
    if (state.config.layout != FolderLayout::Subdirectories) {
      std::string disk;
      for (const std::string& name : names) disk += "." + encodeModifiedUtf7(name);
      if (disk.size() > 1 && disk != ".." && isMaildir(root / disk)) {
        found = dottedFolder(account, disk);
      }
    }
    if (state.config.layout != FolderLayout::MaildirPlusPlus &&
        names.size() <= static_cast<std::size_t>(kMaxFolderDepth)) {
      std::string disk;
      std::vector<std::string> onDisk;
      for (const std::string& name : names) {
        // Levels that the listing of subdirectories passes over.
        if (name.empty() || name.starts_with(".") || name == "cur" || name == "new" ||
            name == "tmp") {
          disk.clear();
          break;
        }
        disk += (disk.empty() ? "" : "/") + name;
        onDisk.push_back(nameFromDisk(name));
      }
      if (!disk.empty() && isMaildir(root / disk)) {
        if (found) return std::nullopt;
        found = FolderRef{account, disk, onDisk, folderURL(state.url, onDisk)};
      }
    }
    if (!found || found->names != names) return std::nullopt;
    return found;
  }

  void addSubdirectoryFolders(std::size_t account, const std::string& disk,
                              const std::vector<std::string>& names, int depth,
                              std::vector<FolderRef>& out) const {
    if (depth > kMaxFolderDepth) return;
    const AccountState& state = m_accounts[account];
    const fs::path base = disk.empty() ? state.config.path : state.config.path / disk;
    const auto children = entriesOf(base, [](const std::string& name, const auto& entry) {
      std::error_code error;
      return !name.starts_with(".") && name != "cur" && name != "new" && name != "tmp" &&
             entry.is_directory(error);
    });
    for (const std::string& child : children) {
      const std::string childDisk = disk.empty() ? child : disk + "/" + child;
      std::vector<std::string> childNames = names;
      childNames.push_back(nameFromDisk(child));
      if (isMaildir(state.config.path / childDisk)) {
        out.push_back({account, childDisk, childNames, folderURL(state.url, childNames)});
      }
      addSubdirectoryFolders(account, childDisk, childNames, depth + 1, out);
    }
  }

  // The ID of the file `file` of `folder`, with its record brought up to date.
  std::uint32_t remember(const FolderRef& folder, const std::string& file) {
    const std::string key = indexKey(parseFileName(fileNameOf(file)).unique);
    const std::uint32_t id = m_index.idFor(folder.url, key, file);
    keepRecord(id, folder, file, key);
    return id;
  }

  // Brings the record of message `id` up to date: it is `file` of `folder`, with index key `key`.
  void keepRecord(std::uint32_t id, const FolderRef& folder, const std::string& file,
                  const std::string& key) {
    const auto it = m_records.find(id);
    if (it == m_records.end()) {
      m_records.emplace(id, MessageRecord{folder, file, key, nullptr});
      return;
    }
    MessageRecord& known = it->second;
    if (known.folder.url != folder.url || known.folder.disk != folder.disk) known.folder = folder;
    known.file = file;
    known.key = key;
  }

  // Notes that we changed the names in `folder`, so that a listing kept for it is not used.
  void changedFolderLocked(const FolderRef& folder) { ++m_folderChanges[folder.url]; }

  // The message's file, looked for again in its folder when another program renamed it.
  std::optional<fs::path> locateLocked(std::uint32_t id) {
    MessageRecord& message = record(id);
    const fs::path folder = folderPath(message.folder);
    struct stat status {};
    if (::lstat((folder / message.file).c_str(), &status) == 0) return folder / message.file;
    for (const char* sub : {"cur", "new"}) {
      const auto files = entriesOf(folder / sub, [&](const std::string& name, const auto&) {
        return indexKey(parseFileName(name).unique) == message.key;
      });
      if (!files.empty()) {
        message.file = std::string(sub) + "/" + files.front();
        m_index.relocate(id, message.folder.url, message.key, message.file);
        return folder / message.file;
      }
    }
    return std::nullopt;
  }

  fs::path requireFile(std::uint32_t id) {
    const std::optional<fs::path> path = locateLocked(id);
    if (!path)
      fail("MaildirMessageMissing", "the file of message " + std::to_string(id) + " is gone");
    return *path;
  }

  // Carries out `work` for each ID as one group: its index changes in one transaction, then every
  // folder whose names it changed (and those of earlier takes) flushed once. Failures as
  // eachCollectingFailure; the first is thrown once the group is flushed. A failed flush is
  // thrown before the rest, since it leaves the whole group at risk.
  template <typename Work>
  void inGroupLocked(const std::vector<std::uint32_t>& ids, std::vector<std::uint32_t>* failed,
                     Work work) {
    std::optional<platform::Exception> failure;
    try {
      m_index.inTransaction([&] {
        tellTakesLocked();
        failure = eachCollectingFailure(ids, failed, work);
      });
    } catch (const platform::Exception& error) {
      // The index could not take the group; what was renamed is renamed all the same (the
      // records in memory say where) and is flushed before the failure is raised.
      failure = error;
    }
    m_pending.flush();
    if (failure) throw *failure;
  }

  // Runs `work` for each ID; a platform::Exception is collected (into `failed`, or as the first
  // failure, answered with how many failed) and the next ID follows.
  template <typename Work>
  [[nodiscard]] std::optional<platform::Exception> eachCollectingFailure(
      const std::vector<std::uint32_t>& ids, std::vector<std::uint32_t>* failed, Work work) {
    std::optional<platform::Exception> first;
    std::size_t failures = 0;
    for (const std::uint32_t id : ids) {
      try {
        work(id);
      } catch (const platform::Exception& error) {
        // One message's failure must not keep the others from being done.
        ++failures;
        if (failed != nullptr) failed->push_back(id);
        if (!first) first = error;
      }
    }
    if (!first || failed != nullptr) return std::nullopt;
    if (failures == 1) return first;
    return platform::Exception(first->name(), fmt::format("{} ({} of {} messages failed)",
                                                          first->reason(), failures, ids.size()));
  }

  void setFlagsLocked(const mailhost::FlagDictionary& flags, std::uint32_t id) {
    requireFile(id);
    MessageRecord& message = record(id);
    std::string letters = flagLetters(fileNameOf(message.file));
    if (const auto it = flags.find("MessageIsRead"); it != flags.end()) {
      letters = lettersWith(letters, kSeenLetter, it->second);
    }
    if (const auto it = flags.find("MessageIsFlagged"); it != flags.end()) {
      letters = lettersWith(letters, kFlaggedLetter, it->second);
    }
    if (const auto it = flags.find("MessageIsDeleted"); it != flags.end()) {
      if (it->second) {
        const std::optional<FolderRef> trash = trashFolderLocked(message.folder.account);
        if (trash && trash->url != message.folder.url) {
          moveLocked(id, *trash, letters);
          return;
        }
      }
      letters = lettersWith(letters, kTrashedLetter, it->second);
    }
    renameInFolderLocked(
        id, "cur/" + curFileName(parseFileName(fileNameOf(message.file)).unique, letters));
  }

  // Gives the message the name `file` in its own folder (flag letters, or new/ to cur/).
  void renameInFolderLocked(std::uint32_t id, const std::string& file) {
    if (renameFileLocked(id, file)) {
      const MessageRecord& message = record(id);
      m_index.relocate(id, message.folder.url, message.key, message.file);
    }
  }

  // The rename of renameInFolderLocked without telling the index; answers whether the name
  // changed. Requires (as for moveLocked and copyLocked): requireFile(id) just before, so the
  // record names the file as it is now.
  bool renameFileLocked(std::uint32_t id, const std::string& file) {
    MessageRecord& message = record(id);
    if (file == message.file) return false;
    const fs::path folder = folderPath(message.folder);
    changedFolderLocked(message.folder);
    if (renameWithoutReplacing(folder / message.file, folder / file, m_pending) !=
        RenameOutcome::Renamed) {
      fail("MaildirWriteError", "cur/ and new/ of " + folder.string() + " are on different disks");
    }
    message.file = file;
    return true;
  }

  // Tells the index the file names that takes gave (see m_untoldTakes). Requires: a transaction.
  void tellTakesLocked() {
    for (const std::uint32_t id : std::exchange(m_untoldTakes, {})) {
      const MessageRecord& message = record(id);
      m_index.relocate(id, message.folder.url, message.key, message.file);
    }
  }

  void moveLocked(std::uint32_t id, const FolderRef& to, const std::string& letters) {
    MessageRecord& message = record(id);
    if (to.url == message.folder.url) {
      renameInFolderLocked(
          id, "cur/" + curFileName(parseFileName(fileNameOf(message.file)).unique, letters));
      return;
    }
    const fs::path source = folderPath(message.folder) / message.file;
    const std::string unique = newUniqueName();
    const std::string file = "cur/" + curFileName(unique, letters);
    const fs::path target = folderPath(to) / file;
    changedFolderLocked(message.folder);
    changedFolderLocked(to);
    if (renameWithoutReplacing(source, target, m_pending) == RenameOutcome::OtherFileSystem) {
      // The source's own earlier renames go to disk before the source is removed for good.
      m_pending.flush();
      moveAcrossFileSystemsLocked(id, source, to, unique, file);
    }
    message.folder = to;
    message.file = file;
    message.key = indexKey(unique);
    m_index.relocate(id, to.url, message.key, message.file);
  }

  // Moves message `id` from `source` to `file` of `to` on another file system:
  //  1. a journal "<unique>,move" in the destination's tmp/ names the source, the ID and `file`;
  //  2. the copy is written to tmp/<unique>, flushed and renamed to `file`;
  //  3. the source is removed and the index points at `file`;
  //  4. the journal is removed.
  // Stopped before 2 ends, the next start (recoverInterruptedMove) finds no `file` and removes
  // the partial copy: the message stays at the source. Stopped after, it finds `file` and removes
  // the source: the move completes. So a crash never leaves the message twice or nowhere. When
  // the source cannot be removed (a read-only folder), the copy is taken back and the move fails.
  void moveAcrossFileSystemsLocked(std::uint32_t id, const fs::path& source, const FolderRef& to,
                                   const std::string& unique, const std::string& file) {
    const fs::path tmp = folderPath(to) / "tmp";
    const fs::path target = folderPath(to) / file;
    const fs::path journal = tmp / (unique + kMoveJournalSuffix);
    writeFileDurably(journal, source.string() + '\0' + std::to_string(id) + '\0' + file + '\0');
    try {
      copyFileDurably(source, tmp / unique, target);
    } catch (const platform::Exception&) {
      ::unlink(journal.c_str());
      throw;
    }
    try {
      removeDurably(source);
    } catch (const platform::Exception&) {
      // Keeps the journal when the copy cannot be taken back either, so that a later start
      // finishes the move instead of leaving the message twice.
      std::error_code ignored;
      if (fs::remove(target, ignored)) ::unlink(journal.c_str());
      throw;
    }
    m_index.relocate(id, to.url, indexKey(unique), file);
    ::unlink(journal.c_str());
  }

  // Start-up recovery for one folder: what our own writers, now gone, left in tmp/. A journal of
  // an interrupted move is finished or undone (moveAcrossFileSystemsLocked); any other file is a
  // copy that never got its final name, and is removed. Files of other programs, and of our
  // writers that are still running, are left alone. Best effort: what cannot be read or removed
  // now stays for the next start.
  void recoverFolder(const FolderRef& folder) {
    const fs::path tmp = folderPath(folder) / "tmp";
    const auto leftovers = entriesOf(tmp, [](const std::string& name, const auto&) {
      const std::string_view unique = std::string_view(name).substr(
          0, name.ends_with(kMoveJournalSuffix) ? name.size() - std::strlen(kMoveJournalSuffix)
                                                : name.size());
      return isLeftOfGoneWriter(unique);
    });
    // Journals first: undoing a move removes its partial copy too.
    for (const std::string& name : leftovers) {
      if (name.ends_with(kMoveJournalSuffix)) recoverInterruptedMove(folder, tmp / name);
    }
    for (const std::string& name : leftovers) {
      if (!name.ends_with(kMoveJournalSuffix)) ::unlink((tmp / name).c_str());
    }
  }

  void recoverInterruptedMove(const FolderRef& to, const fs::path& journal) {
    std::vector<std::string> fields;
    {
      std::ifstream in(journal, std::ios::binary);
      for (std::string field; std::getline(in, field, '\0');) fields.push_back(field);
    }
    std::uint32_t id = 0;
    // A journal cut short was never acted on: the copy had not begun.
    if (fields.size() == 3 && isMessageFile(fields[2]) &&
        std::sscanf(fields[1].c_str(), "%u", &id) == 1) {
      const fs::path source = fields[0];
      const std::string unique = journal.filename().string().substr(
          0, journal.filename().string().size() - std::strlen(kMoveJournalSuffix));
      const fs::path folder = folderPath(to);
      if (const auto arrived = fileWithUnique(folder, unique)) {
        // The copy is complete (it is renamed into place only once flushed): the source goes,
        // found by its unique name in case its flags changed since.
        const fs::path sourceFolder = source.parent_path().parent_path();
        if (const auto left =
                fileWithUnique(sourceFolder, parseFileName(source.filename().string()).unique)) {
          if (::unlink((sourceFolder / *left).c_str()) != 0) return;  // Try again next start.
          syncFolder(sourceFolder / fs::path(*left).parent_path());
        }
        m_index.relocate(id, to.url, indexKey(unique), *arrived);
      } else {
        ::unlink((folder / "tmp" / unique).c_str());
      }
    }
    ::unlink(journal.c_str());
  }

  // The "cur/<name>" or "new/<name>" of `folder` whose unique name is `unique`.
  static std::optional<std::string> fileWithUnique(const fs::path& folder,
                                                   const std::string& unique) {
    for (const char* sub : {"cur", "new"}) {
      const auto files = entriesOf(folder / sub, [&](const std::string& name, const auto&) {
        return parseFileName(name).unique == unique;
      });
      if (!files.empty()) return std::string(sub) + "/" + files.front();
    }
    return std::nullopt;
  }

  void copyLocked(std::uint32_t id, const FolderRef& to, const std::string& letters) {
    const fs::path source = folderPath(record(id).folder) / record(id).file;
    const std::string unique = newUniqueName();
    const std::string file = "cur/" + curFileName(unique, letters);
    changedFolderLocked(to);
    copyFileDurably(source, folderPath(to) / "tmp" / unique, folderPath(to) / file, m_pending);
    const std::uint32_t copyID = remember(to, file);
    if (auto summary = record(id).summary) keepSummary(copyID, std::move(summary));
  }

  void keepSummary(std::uint32_t id, std::shared_ptr<const MessageSummary> summary) {
    MessageRecord& message = record(id);
    if (!message.summary) m_summaryOrder.push_back(id);
    message.summary = std::move(summary);
    if (m_summaryOrder.size() > kSummaryCacheSize) {
      m_records.at(m_summaryOrder.front()).summary.reset();
      m_summaryOrder.pop_front();
    }
  }

  std::optional<FolderRef> trashFolderLocked(std::size_t account) {
    const std::vector<std::string>& names = m_accounts[account].config.trash;
    if (names.empty()) return std::nullopt;
    return createFolderLocked(account, names);
  }

  bool makesMaildirPlusPlus(std::size_t account) const {
    const AccountState& state = m_accounts[account];
    if (state.config.layout != FolderLayout::Automatic) {
      return state.config.layout == FolderLayout::MaildirPlusPlus;
    }
    bool dotted = false;
    bool plain = false;
    for (const FolderRef& folder : folders(account)) {
      if (folder.disk.starts_with(".")) dotted = true;
      if (!folder.disk.empty() && !folder.disk.starts_with(".")) plain = true;
    }
    return dotted || !plain;
  }

  FolderRef createFolderLocked(std::size_t account, const std::vector<std::string>& names) {
    if (!names.empty()) {
      if (auto folder = folderAtUsualPlace(account, names)) return std::move(*folder);
    }
    for (FolderRef& folder : folders(account)) {
      if (folder.names == names && !names.empty()) return std::move(folder);
    }
    if (names.empty()) fail("MaildirFolderNameError", "a folder needs a name");
    const bool plusPlus = makesMaildirPlusPlus(account);
    for (const std::string& name : names) {
      if (const auto problem = folderComponentProblem(name, plusPlus)) {
        fail("MaildirFolderNameError", "\"" + validUtf8(name) + "\": " + *problem);
      }
    }
    const AccountState& state = m_accounts[account];
    const fs::path& root = state.config.path;
    if (!isMaildir(root)) {
      fail("MaildirAccountUnavailable", "no Maildir folder at " + root.string());
    }
    std::string disk;
    for (const std::string& name : names) {
      if (plusPlus) {
        disk += "." + encodeModifiedUtf7(name);
      } else {
        if (!disk.empty()) {
          makeDirectory(root / disk);
          disk += "/";
        }
        disk += name;
      }
    }
    if (plusPlus && disk.size() > 255)
      fail("MaildirFolderNameError", "the folder name is too long");
    const fs::path folder = root / disk;
    makeDirectory(folder);
    for (const char* sub : {"tmp", "new", "cur"}) makeDirectory(folder / sub);
    if (plusPlus) {
      const int fd =
          ::open((folder / "maildirfolder").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) {
        fail("MaildirWriteError",
             "make " + (folder / "maildirfolder").string() + ": " + std::strerror(errno));
      }
      ::close(fd);
    }
    syncFolder(folder);
    syncFolder(folder.parent_path());
    return {account, disk, names, folderURL(state.url, names)};
  }

  // Constant after construction.
  std::vector<AccountState> m_accounts;

  FairMutex m_mutex;
  LibraryIndex m_index;
  // The folders changed since the last group was flushed.
  FolderFlushes m_pending;
  // Messages taken since the last index transaction. A take keeps the message's mailbox and key,
  // so until the index is told it only has an old hint of the file's name, which locateLocked
  // follows up.
  std::vector<std::uint32_t> m_untoldTakes;
  // Reads ahead on threads of its own, which touch nothing else of the core.
  SummaryPrefetcher m_prefetcher{kPrefetchThreads, kPrefetchLimit};
  std::unordered_map<std::uint32_t, MessageRecord> m_records;
  std::deque<std::uint32_t> m_summaryOrder;
  // How often we changed the names in each folder (by URL text), and the last listing of each
  // folder (by "all " or "new " and its URL text).
  std::unordered_map<std::string, std::uint64_t> m_folderChanges;
  std::unordered_map<std::string, Listing> m_listings;
};

}  // namespace detail

namespace {

using detail::LibraryCore;

// The header values of one parsed message.
class SummaryHeaders final : public mailhost::MessageHeaders {
 public:
  explicit SummaryHeaders(std::shared_ptr<const MessageSummary> summary)
      : m_summary(std::move(summary)) {}

  [[nodiscard]] std::optional<std::vector<std::string>> headersForKey(
      std::string_view key) const override {
    std::vector<std::string> values = m_summary->valuesOf(key);
    if (values.empty()) return std::nullopt;
    return values;
  }

 private:
  std::shared_ptr<const MessageSummary> m_summary;
};

// `text` cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string shortened(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "…";
}

}  // namespace

// MaildirMailbox

MaildirMailbox::MaildirMailbox(std::shared_ptr<detail::LibraryCore> core,
                               const detail::FolderRef& folder)
    : m_core(std::move(core)), m_folder(std::make_unique<detail::FolderRef>(folder)) {}

MaildirMailbox::~MaildirMailbox() = default;

std::string MaildirMailbox::description() const { return "<mailbox " + m_folder->url + ">"; }

std::string MaildirMailbox::URLString() const { return m_folder->url; }

std::optional<std::string> MaildirMailbox::displayNameUsingSpecialNames() const {
  if (m_folder->names.empty()) return "Inbox";
  return m_folder->names.back();
}

std::shared_ptr<mailhost::MailAccount> MaildirMailbox::account() const {
  return std::make_shared<MaildirAccount>(m_core, m_folder->account);
}

bool MaildirMailbox::isOutgoingMailboxUid() const {
  return m_folder->names.size() == 1 && equalsIgnoringAsciiCase(m_folder->names[0], "Outbox");
}

bool MaildirMailbox::isEqual(const mailhost::MailboxUid& other) const {
  const auto* ours = dynamic_cast<const MaildirMailbox*>(&other);
  return ours != nullptr && ours->m_core == m_core && ours->m_folder->url == m_folder->url;
}

std::vector<std::string> MaildirMailbox::names() const { return m_folder->names; }

std::filesystem::path MaildirMailbox::folderPath() const { return m_core->folderPath(*m_folder); }

// MaildirAccount

MaildirAccount::MaildirAccount(std::shared_ptr<detail::LibraryCore> core, std::size_t index)
    : m_core(std::move(core)), m_index(index) {}

std::string MaildirAccount::description() const { return "<account " + URLString() + ">"; }

std::string MaildirAccount::URLString() const { return m_core->account(m_index).url; }

std::optional<std::string> MaildirAccount::displayName() const {
  const AccountConfig& config = m_core->account(m_index).config;
  return config.displayName.value_or(config.name);
}

bool MaildirAccount::isActive() const { return m_core->account(m_index).config.active; }

bool MaildirAccount::isEnabledForDataclass(std::string_view dataclass) const {
  return dataclass == mailhost::kMailDataclass;
}

std::shared_ptr<mailhost::MailboxUid> MaildirAccount::primaryMailboxUid() const {
  const fs::path& root = m_core->account(m_index).config.path;
  if (!isMaildir(root)) fail("MaildirAccountUnavailable", "no Maildir folder at " + root.string());
  return std::make_shared<MaildirMailbox>(m_core, m_core->inboxOf(m_index));
}

std::shared_ptr<mailhost::MailboxUid> MaildirAccount::mailboxUidForURL(std::string_view url) const {
  const auto folder = m_core->folderWithURL(m_index, url);
  if (!folder) return nullptr;
  return std::make_shared<MaildirMailbox>(m_core, *folder);
}

std::string MaildirAccount::name() const { return m_core->account(m_index).config.name; }

// MaildirMessage

MaildirMessage::MaildirMessage(std::shared_ptr<detail::LibraryCore> core, std::uint32_t id)
    : m_core(std::move(core)), m_id(id) {}

std::string MaildirMessage::description() const {
  const auto summary = m_core->summary(m_id);
  if (!summary->subject) return fmt::format("<message {}>", m_id);
  return fmt::format("<message {} \"{}\">", m_id, shortened(*summary->subject, 40));
}

std::shared_ptr<mailhost::MailboxUid> MaildirMessage::mailbox() const {
  return std::make_shared<MaildirMailbox>(m_core, m_core->folderOf(m_id));
}

std::shared_ptr<mailhost::MailAccount> MaildirMessage::account() const {
  return std::make_shared<MaildirAccount>(m_core, m_core->folderOf(m_id).account);
}

std::optional<std::string> MaildirMessage::subject() const {
  return m_core->summary(m_id)->subject;
}

std::optional<std::string> MaildirMessage::senderAddressComment() const {
  return m_core->summary(m_id)->senderName;
}

std::optional<std::string> MaildirMessage::messageID() const {
  return m_core->summary(m_id)->messageID;
}

bool MaildirMessage::answersSenders() const { return true; }

std::vector<std::string> MaildirMessage::senders() const { return m_core->summary(m_id)->senders; }

std::optional<std::string> MaildirMessage::sender() const {
  const auto summary = m_core->summary(m_id);
  if (summary->senders.empty()) return std::nullopt;
  return summary->senders.front();
}

mailhost::AddressField MaildirMessage::to() const { return m_core->summary(m_id)->to; }

mailhost::AddressField MaildirMessage::cc() const { return m_core->summary(m_id)->cc; }

std::shared_ptr<const mailhost::MessageHeaders> MaildirMessage::headers() const {
  auto summary = m_core->summary(m_id);
  if (!summary->readable) return nullptr;
  return std::make_shared<SummaryHeaders>(std::move(summary));
}

std::uint32_t MaildirMessage::messageFlags() const {
  return flagWord(flagLetters(fileNameOf(m_core->fileOf(m_id))));
}

std::uint32_t MaildirMessage::libraryID() const { return m_id; }

bool MaildirMessage::isEqual(const mailhost::Message& other) const {
  const auto* ours = dynamic_cast<const MaildirMessage*>(&other);
  return ours != nullptr && ours->m_core == m_core && ours->m_id == m_id;
}

std::size_t MaildirMessage::hash() const { return m_id; }

std::optional<std::filesystem::path> MaildirMessage::filePath() const {
  return m_core->locate(m_id);
}

// MaildirStore

MaildirStore::MaildirStore(std::shared_ptr<detail::LibraryCore> core) : m_core(std::move(core)) {}

std::string MaildirStore::description() const { return "<store maildir>"; }

void MaildirStore::setFlagsFromDictionary(const mailhost::FlagDictionary& flags,
                                          const mailhost::MessageList& messages) {
  m_core->setFlags(flags, m_core->idsOf(messages));
}

// MaildirLibrary

MaildirLibrary::MaildirLibrary(MaildirConfig config)
    : m_core(std::make_shared<detail::LibraryCore>(std::move(config))),
      m_store(std::make_shared<MaildirStore>(m_core)) {}

MaildirLibrary::~MaildirLibrary() = default;

std::vector<std::shared_ptr<mailhost::MailAccount>> MaildirLibrary::mailAccounts() const {
  std::vector<std::shared_ptr<mailhost::MailAccount>> accounts;
  for (std::size_t i = 0; i < m_core->accountCount(); ++i) {
    accounts.push_back(std::make_shared<MaildirAccount>(m_core, i));
  }
  return accounts;
}

std::shared_ptr<mailhost::MailAccount> MaildirLibrary::accountWithURLString(
    std::string_view url) const {
  const auto index = m_core->accountWithURL(url);
  if (!index) return nullptr;
  return std::make_shared<MaildirAccount>(m_core, *index);
}

std::vector<std::shared_ptr<mailhost::MailboxUid>> MaildirLibrary::allMailboxUids() const {
  std::vector<std::shared_ptr<mailhost::MailboxUid>> mailboxes;
  for (std::size_t i = 0; i < m_core->accountCount(); ++i) {
    for (const detail::FolderRef& folder : m_core->folders(i)) {
      mailboxes.push_back(std::make_shared<MaildirMailbox>(m_core, folder));
    }
  }
  return mailboxes;
}

bool MaildirLibrary::accountClassAnswersMailboxUidForURL() const { return false; }

std::shared_ptr<mailhost::MailboxUid> MaildirLibrary::classMailboxUidForURL(
    std::string_view url) const {
  fail(kInvalidArgument,
       "the account class has no mailboxUidForURL: (asked for " + std::string(url) + ")");
}

void MaildirLibrary::copyMessages(const mailhost::MessageList& messages,
                                  const mailhost::MailboxUid& mailbox, bool markAsRead,
                                  bool deleteOriginals, bool isDeletion,
                                  mailhost::MessageList* unsuccessfulOnes) {
  (void)isDeletion;
  const auto* destination = dynamic_cast<const MaildirMailbox*>(&mailbox);
  if (destination == nullptr || destination->m_core != m_core) {
    fail(kInvalidArgument, "not a mailbox of this library: " + mailbox.description());
  }
  const std::vector<std::uint32_t> ids = m_core->idsOf(messages);
  const std::vector<std::uint32_t> failed = m_core->copy(
      ids, *destination->m_folder, markAsRead, deleteOriginals, unsuccessfulOnes != nullptr);
  for (const std::uint32_t id : failed) {
    for (const mailhost::MessagePtr& message : messages) {
      if (message->libraryID() == id) {
        unsuccessfulOnes->push_back(message);
        break;
      }
    }
  }
}

std::shared_ptr<MaildirStore> MaildirLibrary::store() const { return m_store; }

std::vector<std::shared_ptr<MaildirMailbox>> MaildirLibrary::mailboxesOf(
    const mailhost::MailAccount& account) const {
  const auto* ours = dynamic_cast<const MaildirAccount*>(&account);
  if (ours == nullptr || ours->m_core != m_core) return {};
  std::vector<std::shared_ptr<MaildirMailbox>> mailboxes;
  for (const detail::FolderRef& folder : m_core->folders(ours->m_index)) {
    mailboxes.push_back(std::make_shared<MaildirMailbox>(m_core, folder));
  }
  return mailboxes;
}

std::shared_ptr<MaildirMailbox> MaildirLibrary::createMailbox(
    const mailhost::MailAccount& account, const std::vector<std::string>& names) {
  const auto* ours = dynamic_cast<const MaildirAccount*>(&account);
  if (ours == nullptr || ours->m_core != m_core) {
    fail(kInvalidArgument, "not an account of this library: " + account.description());
  }
  return std::make_shared<MaildirMailbox>(m_core, m_core->createFolder(ours->m_index, names));
}

namespace {

std::vector<std::shared_ptr<MaildirMessage>> handlesFor(
    const std::shared_ptr<detail::LibraryCore>& core, const std::vector<std::uint32_t>& ids) {
  std::vector<std::shared_ptr<MaildirMessage>> messages;
  messages.reserve(ids.size());
  for (const std::uint32_t id : ids) messages.push_back(std::make_shared<MaildirMessage>(core, id));
  return messages;
}

}  // namespace

std::vector<std::shared_ptr<MaildirMessage>> MaildirLibrary::messagesIn(
    const mailhost::MailboxUid& mailbox) const {
  const auto* ours = dynamic_cast<const MaildirMailbox*>(&mailbox);
  if (ours == nullptr || ours->m_core != m_core) return {};
  return handlesFor(m_core, m_core->listMessages(*ours->m_folder, false));
}

std::vector<std::shared_ptr<MaildirMessage>> MaildirLibrary::newMessages(
    const mailhost::MailboxUid& mailbox) const {
  const auto* ours = dynamic_cast<const MaildirMailbox*>(&mailbox);
  if (ours == nullptr || ours->m_core != m_core) return {};
  return handlesFor(m_core, m_core->listMessages(*ours->m_folder, true));
}

void MaildirLibrary::takeNewMessage(const mailhost::Message& message) {
  m_core->take(m_core->idOf(message));
}

void MaildirLibrary::flushChanges() { m_core->flushChanges(); }

std::shared_ptr<MaildirMessage> MaildirLibrary::messageWithLibraryID(std::uint32_t id) const {
  const auto found = m_core->find(id);
  if (!found) return nullptr;
  return std::make_shared<MaildirMessage>(m_core, *found);
}

}  // namespace maildir
