# The web mail view is part of the mail host's library (its sources match mail_host_pattern).
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(quillsort_mail_host PRIVATE PkgConfig::HTTPLIB nlohmann_json::nlohmann_json)
# The server's tests talk to it with the library's client, which must be built as the library
# was (its definitions change the client's layout).
if(TARGET mail_host_tests)
  target_link_libraries(mail_host_tests PRIVATE PkgConfig::HTTPLIB nlohmann_json::nlohmann_json)
endif()

# The browser test: the test host serves a small Maildir through the view, and a node script
# drives it in headless Chromium. Without node or chromium the test reports itself skipped.
add_executable(browser_test_host browser_test/browser_test_host.cpp)
target_link_libraries(browser_test_host PRIVATE quillsort_options quillsort_mail_host
                      quillsort_model quillsort_testing)
add_dependencies(browser_test_host Quillsort)
find_program(QUILLSORT_NODE node)
find_program(QUILLSORT_CHROMIUM NAMES chromium chromium-browser)
set(web_view_screenshots ${PROJECT_BINARY_DIR}/web-view-screenshots)
if(QUILLSORT_NODE AND QUILLSORT_CHROMIUM)
  add_test(NAME WebViewBrowser
           COMMAND ${QUILLSORT_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/browser_test/web_view_browser.mjs
                   $<TARGET_FILE:browser_test_host> ${CMAKE_CURRENT_SOURCE_DIR}/web
                   $<TARGET_FILE:Quillsort> ${mail_host_share}/PreferenceBundles
                   ${web_view_screenshots})
else()
  add_test(NAME WebViewBrowser
           COMMAND ${CMAKE_COMMAND} -E echo "SKIPPED: the browser test needs node and chromium")
  set_tests_properties(WebViewBrowser PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED")
endif()
set_tests_properties(WebViewBrowser PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
