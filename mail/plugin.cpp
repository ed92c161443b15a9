// The Quillsort plug-in's load-time entry, run by the host's extension loader.
#include "mail/integration.h"
#include "platform/extension_entry.h"

extern "C" void QuillsortExtensionEntry() { (void)integration::runLoadTimeSequence(); }
