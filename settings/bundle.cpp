// The settings bundle's load-time entry, run by the settings host when it loads the bundle.
#include "platform/extension_entry.h"

extern "C" void QuillsortExtensionEntry() {}
