#pragma once
// Points HOME at a directory of the test for one scope and puts the old value back after, since
// the tests of one binary share the process environment.

#include <cstdlib>
#include <optional>
#include <string>

namespace fanrun::test {

class HomeEnv {
 public:
  // nullopt unsets HOME.
  explicit HomeEnv(const std::optional<std::string>& home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (home) {
      ::setenv("HOME", home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~HomeEnv() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  HomeEnv(const HomeEnv&) = delete;
  HomeEnv& operator=(const HomeEnv&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace fanrun::test
