// A fresh temporary directory holding the two roots of the built-in file
// stores, removed with everything in it when the object goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velkor::test_support {

class TempRoots {
 public:
  TempRoots() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velkor-stores-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    base_ = pattern;
  }
  ~TempRoots() {
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }
  TempRoots(const TempRoots&) = delete;
  TempRoots& operator=(const TempRoots&) = delete;

  std::string mls() const { return (base_ / "mls").string(); }
  std::string state() const { return (base_ / "state").string(); }
  const std::filesystem::path& base() const { return base_; }

 private:
  std::filesystem::path base_;
};

}  // namespace velkor::test_support
