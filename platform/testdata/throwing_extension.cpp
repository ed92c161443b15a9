// A plug-in for the extension loader's tests whose entry installs an operation and then fails.

#include "platform/exception.h"
#include "platform/extension_entry.h"
#include "platform/hook_runtime.h"

extern "C" void QuillsortExtensionEntry() {
  platform::HostClass* host = platform::runtime::lookUpClass("ExtensionLoaderTestHost");
  if (host) host->addClassOperation<bool()>("throwingExtensionWasHere", [] { return true; });
  throw platform::Exception("TestFailure", "the entry gave up");
}
