/*
 * Stores the message table in SQLite and answers lookups through statements that are compiled once
 * and kept in m_statements. Each use of a cached statement is wrapped in a Statement, which binds,
 * steps and finally resets it, so two live Statements must not share the same SQL literal. SQLite
 * failures surface as exceptions through fail. Writes run on their own or inside inTransaction,
 * which nested calls join, so relocate can be called alone or as part of a larger batch.
 */
#include "hosts/mail/library_index.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include <sqlite3.h>

#include "platform/exception.h"

namespace maildir {

namespace {

constexpr const char* kFailureName = "MaildirIndexError";

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  throw platform::Exception(kFailureName, std::string(what) + ": " +
                                              (db != nullptr ? sqlite3_errmsg(db) : "no database"));
}

void execute(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, sql);
}

// One use of a prepared statement of the index's cache: reset when it ends, ready for the next.
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* statement) : m_db(db), m_statement(statement) {}
  // The reset ends the statement's read or write, and clearing the bindings keeps one use's values
  // from reaching the next. The compiled statement itself stays with the index.
  ~Statement() {
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's view need not outlive this
    // call.
    if (sqlite3_bind_text(m_statement, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
      fail(m_db, "bind");
    }
    return *this;
  }
  Statement& bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(m_statement, index, value) != SQLITE_OK) fail(m_db, "bind");
    return *this;
  }
  // Whether a row came.
  bool step() {
    const int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(m_db, "step");
  }
  [[nodiscard]] std::int64_t integer(int column) const {
    return sqlite3_column_int64(m_statement, column);
  }
  [[nodiscard]] std::string text(int column) const {
    const auto* value = sqlite3_column_text(m_statement, column);
    return value != nullptr ? std::string(reinterpret_cast<const char*>(value)) : std::string();
  }
  // Valid until the next step or reset.
  [[nodiscard]] std::string_view textView(int column) const {
    const auto* value = sqlite3_column_text(m_statement, column);
    if (value == nullptr) return {};
    return {reinterpret_cast<const char*>(value),
            static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column))};
  }

 private:
  sqlite3* m_db;
  sqlite3_stmt* m_statement;
};

// SQLite row IDs have 64 bits but library IDs have 32; a value outside 1 to 4294967295 throws
// instead of being cut down to another message's ID.
std::uint32_t checkedID(std::int64_t id) {
  if (id <= 0 || id > std::numeric_limits<std::uint32_t>::max()) {
    throw platform::Exception(kFailureName, "library IDs are used up");
  }
  return static_cast<std::uint32_t>(id);
}

}  // namespace

LibraryIndex::LibraryIndex(const std::filesystem::path& file) {
  std::error_code error;
  // A failure here is not reported by itself: if the folder is still missing, opening the file
  // fails and gives the reason.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), error);
  if (sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // The message is read from the handle, so it must be built before the close. SQLite hands out
    // a handle even when opening fails, and it has to be closed.
    const std::string reason = "cannot open " + file.string() + ": " + sqlite3_errmsg(m_db);
    sqlite3_close(m_db);
    throw platform::Exception(kFailureName, reason);
  }
  try {
    // Set before the first statement, so that the set-up below already waits for other processes.
    sqlite3_busy_timeout(m_db, 2000);
    execute(m_db, "PRAGMA journal_mode=WAL");
    execute(m_db, "PRAGMA synchronous=NORMAL");
    // AUTOINCREMENT: an ID once given is never given again, even after its message is gone.
    execute(m_db,
            "CREATE TABLE IF NOT EXISTS messages ("
            " id INTEGER PRIMARY KEY AUTOINCREMENT,"
            " mailbox TEXT NOT NULL,"
            " key TEXT NOT NULL,"
            " file TEXT NOT NULL,"
            " UNIQUE (mailbox, key))");
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the handle is closed
    // here.
    sqlite3_close(m_db);
    throw;
  }
}

LibraryIndex::~LibraryIndex() {
  // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
  // ones.
  for (const auto& [sql, statement] : m_statements) sqlite3_finalize(statement);
  sqlite3_close(m_db);
}

// The cache compares the pointer, not the text, so `sql` must be a string literal; a temporary
// buffer's address could later hold other SQL and fetch the wrong statement.
sqlite3_stmt* LibraryIndex::prepared(const char* sql) const {
  // Each statement is compiled once: compiling costs more than running these small ones.
  auto [it, added] = m_statements.try_emplace(sql, nullptr);
  if (added && sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &it->second, nullptr) !=
                   SQLITE_OK) {
    // Without this the null entry would stay, and the next call would return it as if it were
    // compiled.
    m_statements.erase(it);
    fail(m_db, sql);
  }
  return it->second;
}

std::uint32_t LibraryIndex::idFor(std::string_view mailbox, std::string_view key,
                                  std::string_view file) {
  {
    Statement find(m_db, prepared("SELECT id, file FROM messages WHERE mailbox = ?1 AND key = ?2"));
    find.bind(1, mailbox).bind(2, key);
    if (find.step()) {
      const std::uint32_t id = checkedID(find.integer(0));
      // Same message under another file name, as after a flag change: only the file is updated and
      // the ID stays.
      if (find.textView(1) != file) {
        Statement update(m_db, prepared("UPDATE messages SET file = ?1 WHERE id = ?2"));
        update.bind(1, file).bind(2, static_cast<std::int64_t>(id)).step();
      }
      return id;
    }
  }
  Statement insert(m_db, prepared("INSERT INTO messages (mailbox, key, file) VALUES (?1, ?2, ?3)"));
  insert.bind(1, mailbox).bind(2, key).bind(3, file).step();
  return checkedID(sqlite3_last_insert_rowid(m_db));
}

std::vector<std::uint32_t> LibraryIndex::idsFor(std::string_view mailbox,
                                                const std::vector<Place>& places) {
  std::vector<std::uint32_t> ids;
  if (places.empty()) return ids;
  ids.reserve(places.size());
  // string_view compares bytes as unsigned values, as SQLite's default text order does, so these
  // two keys bound every place in the BETWEEN below.
  const auto [lowest, highest] = std::minmax_element(
      places.begin(), places.end(), [](const Place& a, const Place& b) { return a.key < b.key; });
  struct Known {
    std::uint32_t id;
    std::string file;
  };
  std::unordered_map<std::string, Known> known;
  {
    // The range may also return keys that are not in `places`; they are loaded but not used. The
    // block ends the scan before the loop below starts writing.
    Statement range(m_db, prepared("SELECT key, id, file FROM messages"
                                   " WHERE mailbox = ?1 AND key BETWEEN ?2 AND ?3"));
    range.bind(1, mailbox).bind(2, lowest->key).bind(3, highest->key);
    while (range.step()) {
      known.try_emplace(range.text(0), Known{checkedID(range.integer(1)), range.text(2)});
    }
  }
  for (const Place& place : places) {
    const auto it = known.find(std::string(place.key));
    if (it == known.end()) {
      // New (or added by another process since the scan): idFor gives it its ID.
      ids.push_back(idFor(mailbox, place.key, place.file));
      continue;
    }
    if (it->second.file != place.file) {
      Statement update(m_db, prepared("UPDATE messages SET file = ?1 WHERE id = ?2"));
      update.bind(1, place.file).bind(2, static_cast<std::int64_t>(it->second.id)).step();
      // Keeps the map in step with the table, so a key listed twice is compared with the file just
      // written, not with the old one.
      it->second.file = place.file;
    }
    ids.push_back(it->second.id);
  }
  return ids;
}

std::optional<LibraryIndex::Entry> LibraryIndex::entry(std::uint32_t id) const {
  Statement find(m_db, prepared("SELECT mailbox, key, file FROM messages WHERE id = ?1"));
  find.bind(1, static_cast<std::int64_t>(id));
  if (!find.step()) return std::nullopt;
  return Entry{id, find.text(0), find.text(1), find.text(2)};
}

void LibraryIndex::relocate(std::uint32_t id, std::string_view mailbox, std::string_view key,
                            std::string_view file) {
  inTransaction([&] {
    // The old holder of the place must go first, or UNIQUE (mailbox, key) would make the update
    // fail. `id <> ?3` spares the message's own row when only its file changes.
    Statement drop(m_db,
                   prepared("DELETE FROM messages WHERE mailbox = ?1 AND key = ?2 AND id <> ?3"));
    drop.bind(1, mailbox).bind(2, key).bind(3, static_cast<std::int64_t>(id)).step();
    Statement update(
        m_db, prepared("UPDATE messages SET mailbox = ?1, key = ?2, file = ?3 WHERE id = ?4"));
    update.bind(1, mailbox).bind(2, key).bind(3, file).bind(4, static_cast<std::int64_t>(id));
    update.step();
    // An UPDATE counts each row it matches, even when the values stay the same, so zero means that
    // no row has this ID. The row is then created with the ID the caller gave.
    if (sqlite3_changes(m_db) == 0) {
      Statement insert(
          m_db, prepared("INSERT INTO messages (id, mailbox, key, file) VALUES (?1, ?2, ?3, ?4)"));
      insert.bind(1, static_cast<std::int64_t>(id)).bind(2, mailbox).bind(3, key).bind(4, file);
      insert.step();
    }
  });
}

void LibraryIndex::inTransaction(const std::function<void()>& work) {
  // Nested use (relocate inside a caller's transaction) joins the outer transaction.
  if (sqlite3_get_autocommit(m_db) == 0) {
    work();
    return;
  }
  // IMMEDIATE takes the write lock at the start, so waiting for another process happens here and
  // not halfway through `work`, where a read would have to turn into a write.
  Statement(m_db, prepared("BEGIN IMMEDIATE")).step();
  try {
    work();
  } catch (...) {
    // Called directly and with its result ignored, because a throw from execute would replace the
    // exception being passed on.
    sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  try {
    Statement(m_db, prepared("COMMIT")).step();
  } catch (const platform::Exception&) {
    // A transaction left open would swallow every later one (they would join it) and keep the
    // file locked for the other processes.
    if (sqlite3_get_autocommit(m_db) == 0) {
      sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    throw;
  }
}

}  // namespace maildir
