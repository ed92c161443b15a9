# `quillsort demo`, and the sample command its rules run, shipped in the data folder's commands/
# (what "/usr/share/quillsort/commands/" stands for, see hosts/mail/install_layout.h).
target_sources(quillsort PRIVATE demo_command.cpp demo_samples.cpp)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/commands/log-message
               ${PROJECT_BINARY_DIR}/share/quillsort/commands/log-message COPYONLY)

# Runs the built command on sandboxes of its own and reads them back with Python's Maildir reader.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
quillsort_add_test(hosts_demo_command_tests SOURCES demo_command_test.cpp
                   LIBS quillsort_testing nlohmann_json::nlohmann_json)
add_dependencies(hosts_demo_command_tests quillsort Quillsort quillsort_maps)
target_compile_definitions(hosts_demo_command_tests PRIVATE QUILLSORT_PYTHON3="${Python3_EXECUTABLE}")
