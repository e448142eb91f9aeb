// A private Xvfb for benchmarks (the test fixtures need GoogleTest, which
// benchmark builds leave out). Starts on a free display, points $DISPLAY at
// it, and stops it on destruction.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tazu::bench {

class XServer {
 public:
  // Starts `Xvfb -screen 0 WxHx24`; throws std::runtime_error when it won't.
  XServer(int width, int height, const std::vector<std::string>& extraArgs = {});
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace tazu::bench
