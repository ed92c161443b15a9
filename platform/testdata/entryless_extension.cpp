// A library for the extension loader's tests that lacks the load-time entry.

extern "C" __attribute__((visibility("default"))) int QuillsortEntrylessMarker();

extern "C" int QuillsortEntrylessMarker() { return 1; }
