// The faults a test asks of tests/support/faults.cc, linked into the test program, for as
// long as the object lives.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

class Faults {
 public:
  Faults(const std::string& file, std::vector<std::pair<const char*, std::string>> faults)
      : faults_(std::move(faults)) {
    setenv("FAULT_FILE", file.c_str(), 1);
    for (const auto& [name, value] : faults_) setenv(name, value.c_str(), 1);
  }
  ~Faults() {
    unsetenv("FAULT_FILE");
    for (const auto& [name, value] : faults_) unsetenv(name);
  }
  Faults(const Faults&) = delete;
  Faults& operator=(const Faults&) = delete;

 private:
  std::vector<std::pair<const char*, std::string>> faults_;
};
