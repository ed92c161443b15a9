# The web mail view is part of the mail host's library (its sources match mail_host_pattern).
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(quillsort_mail_host PRIVATE PkgConfig::HTTPLIB nlohmann_json::nlohmann_json)
# The server's tests talk to it with the library's client, which must be built as the library
# was (its definitions change the client's layout).
if(TARGET mail_host_tests)
  target_link_libraries(mail_host_tests PRIVATE PkgConfig::HTTPLIB nlohmann_json::nlohmann_json)
endif()
