# The terminal tools: `quillsort check`, `quillsort apply` and `quillsort journal`, and the
# activity journal that the mail host also writes.
find_package(nlohmann_json REQUIRED)

# The journal: a library of its own, so the mail host can install it with one call.
add_library(quillsort_journal STATIC journal.cpp)
target_link_libraries(quillsort_journal
  PUBLIC quillsort_platform
  PRIVATE quillsort_options nlohmann_json::nlohmann_json)

# check and apply explain and run the rules in-process, so they link the engine's code.
target_sources(quillsort PRIVATE tools_commands.cpp check_library.cpp check_command.cpp
                                 apply_command.cpp journal_command.cpp effects_text.cpp)
target_link_libraries(quillsort PRIVATE quillsort_mail quillsort_journal fmt::fmt)

quillsort_add_test(hosts_check_command_tests SOURCES check_command_test.cpp LIBS quillsort_testing)
add_dependencies(hosts_check_command_tests quillsort)
quillsort_add_test(hosts_apply_command_tests SOURCES apply_command_test.cpp LIBS quillsort_testing)
add_dependencies(hosts_apply_command_tests quillsort)
quillsort_add_test(hosts_journal_tests SOURCES journal_test.cpp
                   LIBS quillsort_journal quillsort_testing nlohmann_json::nlohmann_json)
add_dependencies(hosts_journal_tests quillsort)
