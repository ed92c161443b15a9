#pragma once

// The load-time entry every extension library exports. The host's extension loader looks the
// symbol up by this name after loading the library and calls it once, on the loading thread.
#define QUILLSORT_EXTENSION_ENTRY_NAME "QuillsortExtensionEntry"

extern "C" __attribute__((visibility("default"))) void QuillsortExtensionEntry();
