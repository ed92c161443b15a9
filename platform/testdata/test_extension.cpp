// A plug-in for the extension loader's tests: its entry hooks the test host's "title" operation
// and adds a class operation that tells how often the entry ran.

#include <string>

#include "platform/extension_entry.h"
#include "platform/hook_runtime.h"

namespace {

int entryRuns = 0;

}  // namespace

extern "C" void QuillsortExtensionEntry() {
  ++entryRuns;
  platform::HostClass* host = platform::runtime::lookUpClass("ExtensionLoaderTestHost");
  if (!host) return;
  host->replaceInstanceOperation<std::string()>("title", [](auto previous) {
    return [previous](platform::HostObject& self) { return previous(self) + " (extended)"; };
  });
  host->addClassOperation<int()>(
      "extensionEntryRuns", [] { return entryRuns; }, "i@:");
}
