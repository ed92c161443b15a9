#include "platform/extension_loader.h"

#include <exception>
#include <map>
#include <mutex>

#include <dlfcn.h>

#include "platform/exception.h"
#include "platform/extension_entry.h"
#include "platform/log.h"

namespace platform {

namespace {

using Entry = void (*)();

// The libraries whose entry has run, each with whether it returned normally. Guarded by
// loadMutex(), which is also held while an entry runs, so two threads loading the same library
// never run its entry twice.
std::map<void*, bool>& loadedHandles() {
  static auto* const handles = new std::map<void*, bool>();
  return *handles;
}

std::recursive_mutex& loadMutex() {
  // Recursive: an entry may itself load further libraries.
  static auto* const mutex = new std::recursive_mutex();
  return *mutex;
}

void logFailure(const std::string& path, const std::string& what) {
  logf("Extension loader: {}: {}", path, what);
}

}  // namespace

bool loadExtension(const std::string& path) {
  if (path.find('/') == std::string::npos) {
    logFailure(path, "not a path to a library");
    return false;
  }
  std::lock_guard lock(loadMutex());
  void* const handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = dlerror();
    logFailure(path, error ? error : "cannot be loaded");
    return false;
  }
  if (const auto loaded = loadedHandles().find(handle); loaded != loadedHandles().end()) {
    // dlopen counted one more reference; the library stays loaded either way.
    dlclose(handle);
    return loaded->second;
  }
  dlerror();
  void* const symbol = dlsym(handle, QUILLSORT_EXTENSION_ENTRY_NAME);
  if (!symbol) {
    logFailure(path, "no entry " QUILLSORT_EXTENSION_ENTRY_NAME);
    dlclose(handle);
    return false;
  }
  bool& succeeded = loadedHandles()[handle];
  const auto entry = reinterpret_cast<Entry>(symbol);
  // The one boundary between the host and an extension's start-up: whatever the entry throws
  // stops that extension only.
  try {
    entry();
    succeeded = true;
    return true;
  } catch (const Exception& exception) {
    logFailure(path, "entry failed: " + exception.name() + ": " + exception.reason());
  } catch (const std::exception& exception) {
    logFailure(path, std::string("entry failed: ") + exception.what());
  } catch (...) {
    logFailure(path, "entry failed with an unknown exception");
  }
  return false;
}

std::size_t loadExtensions(const std::vector<std::string>& paths) {
  std::size_t loaded = 0;
  for (const auto& path : paths) {
    if (loadExtension(path)) ++loaded;
  }
  return loaded;
}

}  // namespace platform
