#pragma once

// A fresh, empty folder under /tmp for one test, removed with everything in it when the object
// ends. Its path is short, so socket paths inside it fit a socket address.

#include <string>

namespace testing_support {

class TempFolder {
 public:
  // Throws std::runtime_error when no folder can be made.
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  [[nodiscard]] const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

}  // namespace testing_support
