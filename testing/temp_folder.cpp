/*
 * Creates the folder with mkdtemp, which fills in the pattern's X characters in place.
 */
#include "testing/temp_folder.h"

#include <filesystem>
#include <stdexcept>

#include <stdlib.h>

namespace testing_support {

TempFolder::TempFolder() {
  std::string pattern = "/tmp/qs-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

TempFolder::~TempFolder() {
  // Passing an error code keeps filesystem errors from throwing.
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

}  // namespace testing_support
