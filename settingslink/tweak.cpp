// The settings link's load-time entry, run by the host's extension loader.
#include "platform/extension_entry.h"

extern "C" void QuillsortExtensionEntry() {}
