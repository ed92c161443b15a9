/* The physical floor of Maildir filtering: what any filter must do for each message in an
 * inbox's new/, and nothing more. It reads the message's header block, decides with a trivial
 * equivalent of the benchmark rules (ASCII case ignored, header text as it stands, no decoding),
 * and renames the file into cur/ of its destination folder (the inbox for messages no move
 * rule takes) with the Maildir flag letters the rules set.
 *
 * Usage: floor [--sync none|each|batch] RULES MAILDIR
 *   none   renames only; the names may still be lost in a crash
 *   each   after each rename, flushes the folders that lost and gained the name (each move is
 *          on disk before the next message is taken)
 *   batch  flushes every folder once, after the last rename
 * RULES is the table written by make_rules.py (kind, comparison, header, value, action, folder,
 * separated by tabs). Prints the number of messages and the folder each went to.
 */
#define _GNU_SOURCE
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kMaxRules = 64, kMaxFolders = 16, kMaxHeaders = 64, kChunk = 8192 };
enum Kind { Subject, Sender, Recipient, Header };
enum Action { Flag, Read, Move };

struct Rule {
  enum Kind kind;
  int equals;
  char header[64];
  char value[256];
  enum Action action;
  int folder; /* index into folders */
};

static struct Rule rules[kMaxRules];
static int ruleCount;
static char folderNames[kMaxFolders][64];
static int folderFds[kMaxFolders + 1]; /* cur/ of each folder; the last is the inbox's cur/ */
static int folderCount;
static long perFolder[kMaxFolders + 1];

static void die(const char* what, const char* path) {
  fprintf(stderr, "floor: %s %s: %s\n", what, path, strerror(errno));
  exit(1);
}

static void lower(char* text) {
  for (; *text; ++text) *text = (char)tolower((unsigned char)*text);
}

static int folderIndex(const char* name) {
  for (int i = 0; i < folderCount; ++i)
    if (strcmp(folderNames[i], name) == 0) return i;
  snprintf(folderNames[folderCount], sizeof folderNames[0], "%s", name);
  return folderCount++;
}

static void readRules(const char* path) {
  FILE* in = fopen(path, "r");
  if (!in) die("open", path);
  char line[1024];
  while (fgets(line, sizeof line, in) && ruleCount < kMaxRules) {
    line[strcspn(line, "\n")] = 0;
    char* fields[6];
    char* rest = line;
    for (int i = 0; i < 6; ++i) fields[i] = strsep(&rest, "\t");
    if (!fields[5]) continue;
    struct Rule* rule = &rules[ruleCount++];
    rule->kind = !strcmp(fields[0], "subject")  ? Subject
                 : !strcmp(fields[0], "sender") ? Sender
                 : !strcmp(fields[0], "recipient") ? Recipient
                                                   : Header;
    rule->equals = !strcmp(fields[1], "equals");
    snprintf(rule->header, sizeof rule->header, "%s", fields[2]);
    snprintf(rule->value, sizeof rule->value, "%s", fields[3]);
    lower(rule->value);
    rule->action = !strcmp(fields[4], "flag") ? Flag : !strcmp(fields[4], "read") ? Read : Move;
    rule->folder = rule->action == Move ? folderIndex(fields[5]) : -1;
  }
  fclose(in);
}

/* One message's header fields, unfolded and lower-cased, pointing into `block`. */
struct Fields {
  int count;
  const char* names[kMaxHeaders];
  char* values[kMaxHeaders];
};

static void parseHeaders(char* block, struct Fields* fields) {
  fields->count = 0;
  char* line = block;
  while (*line && *line != '\n' && fields->count < kMaxHeaders) {
    char* end = line;
    /* Unfold: continuation lines start with a blank. */
    for (;;) {
      end = strchr(end, '\n');
      if (!end) { end = line + strlen(line); break; }
      if (end[1] == ' ' || end[1] == '\t') { *end = ' '; continue; }
      break;
    }
    char* next = *end ? end + 1 : end;
    *end = 0;
    char* colon = strchr(line, ':');
    if (colon) {
      *colon = 0;
      char* value = colon + 1;
      while (*value == ' ' || *value == '\t') ++value;
      char* tail = value + strlen(value);
      while (tail > value && (tail[-1] == ' ' || tail[-1] == '\t' || tail[-1] == '\r')) *--tail = 0;
      lower(value);
      fields->names[fields->count] = line;
      fields->values[fields->count] = value;
      ++fields->count;
    }
    line = next;
  }
}

static const char* field(const struct Fields* fields, const char* name) {
  for (int i = 0; i < fields->count; ++i)
    if (strcasecmp(fields->names[i], name) == 0) return fields->values[i];
  return NULL;
}

static int textMatches(const char* value, const struct Rule* rule) {
  if (!value) return 0;
  return rule->equals ? strcmp(value, rule->value) == 0 : strstr(value, rule->value) != NULL;
}

/* The sender's address: the text in the last angle brackets, or the whole value. */
static int senderMatches(const char* from, const struct Rule* rule) {
  if (!from) return 0;
  const char* open = strrchr(from, '<');
  if (!open) return textMatches(from, rule);
  const char* close = strchr(open, '>');
  size_t length = close ? (size_t)(close - open - 1) : strlen(open + 1);
  if (!rule->equals) return memmem(open + 1, length, rule->value, strlen(rule->value)) != NULL;
  return length == strlen(rule->value) && memcmp(open + 1, rule->value, length) == 0;
}

static int ruleMatches(const struct Rule* rule, const struct Fields* fields) {
  switch (rule->kind) {
    case Subject: return textMatches(field(fields, "subject"), rule);
    case Sender: return senderMatches(field(fields, "from"), rule);
    case Recipient: return textMatches(field(fields, "to"), rule) || textMatches(field(fields, "cc"), rule);
    case Header: return textMatches(field(fields, rule->header), rule);
  }
  return 0;
}

/* Reads the header block of the open file `fd` into `buffer` (grown as needed). */
static char* readHeaderBlock(int fd, char** buffer, size_t* capacity) {
  size_t used = 0;
  for (;;) {
    if (used + kChunk + 1 > *capacity) {
      *capacity = (used + kChunk + 1) * 2;
      *buffer = realloc(*buffer, *capacity);
    }
    ssize_t got = read(fd, *buffer + used, kChunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    (*buffer)[used + (size_t)got] = 0;
    char* blank = strstr(*buffer + (used > 1 ? used - 1 : 0), "\n\n");
    used += (size_t)got;
    if (blank) { blank[1] = 0; return *buffer; }
  }
  (*buffer)[used] = 0;
  return *buffer;
}

int main(int argc, char** argv) {
  const char* sync = "none";
  int arg = 1;
  if (argc > 2 && strcmp(argv[1], "--sync") == 0) { sync = argv[2]; arg = 3; }
  if (argc - arg != 2) {
    fprintf(stderr, "usage: floor [--sync none|each|batch] RULES MAILDIR\n");
    return 2;
  }
  const int syncEach = strcmp(sync, "each") == 0, syncBatch = strcmp(sync, "batch") == 0;
  readRules(argv[arg]);
  const char* maildir = argv[arg + 1];
  char path[4096];
  for (int i = 0; i < folderCount; ++i) {
    snprintf(path, sizeof path, "%s/.%s", maildir, folderNames[i]);
    mkdir(path, 0700);
    for (const char* sub = "cur\0new\0tmp\0"; *sub; sub += 4) {
      snprintf(path, sizeof path, "%s/.%s/%s", maildir, folderNames[i], sub);
      mkdir(path, 0700);
    }
    snprintf(path, sizeof path, "%s/.%s/cur", maildir, folderNames[i]);
    if ((folderFds[i] = open(path, O_RDONLY | O_DIRECTORY)) < 0) die("open", path);
  }
  snprintf(path, sizeof path, "%s/cur", maildir);
  if ((folderFds[folderCount] = open(path, O_RDONLY | O_DIRECTORY)) < 0) die("open", path);
  snprintf(path, sizeof path, "%s/new", maildir);
  const int newFd = open(path, O_RDONLY | O_DIRECTORY);
  DIR* listing = newFd >= 0 ? fdopendir(dup(newFd)) : NULL;
  if (!listing) die("open", path);

  char* buffer = NULL;
  size_t capacity = 0;
  long count = 0;
  struct Fields fields;
  struct dirent* entry;
  while ((entry = readdir(listing))) {
    if (entry->d_name[0] == '.') continue;
    const int fd = openat(newFd, entry->d_name, O_RDONLY);
    if (fd < 0) continue;
    parseHeaders(readHeaderBlock(fd, &buffer, &capacity), &fields);
    close(fd);
    int flagged = 0, seen = 0, folder = folderCount;
    for (int i = 0; i < ruleCount; ++i) {
      if (!ruleMatches(&rules[i], &fields)) continue;
      if (rules[i].action == Flag) flagged = 1;
      else if (rules[i].action == Read) seen = 1;
      else { folder = rules[i].folder; break; }
    }
    char target[512];
    snprintf(target, sizeof target, "%s:2,%s%s", entry->d_name, flagged ? "F" : "", seen ? "S" : "");
    if (renameat2(newFd, entry->d_name, folderFds[folder], target, RENAME_NOREPLACE) != 0)
      die("rename", entry->d_name);
    if (syncEach && (fsync(folderFds[folder]) != 0 || fsync(newFd) != 0)) die("flush", maildir);
    ++perFolder[folder];
    ++count;
  }
  closedir(listing);
  if (syncBatch) {
    for (int i = 0; i <= folderCount; ++i)
      if (fsync(folderFds[i]) != 0) die("flush", maildir);
    if (fsync(newFd) != 0) die("flush", maildir);
  }
  printf("%ld messages:", count);
  for (int i = 0; i <= folderCount; ++i)
    printf(" %s=%ld", i < folderCount ? folderNames[i] : "INBOX", perFolder[i]);
  printf("\n");
  free(buffer);
  return 0;
}
