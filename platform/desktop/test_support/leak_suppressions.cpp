// The leak checker's suppressions for the desktop tests. sdbus-c++ 1.2 does not free the bus
// object it made when connecting to an address fails, which the tests of an unreachable bus do
// on purpose; our own connections are objects of sdbus-c++, so a leak of one of them is still
// reported through its own allocation.

extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions() { return "leak:sd_bus_new\n"; }
