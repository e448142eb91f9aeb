// The tests' Wayland client (wlclient.py beside this file): a full-screen
// GTK window painting four known quadrants and reporting the keys, buttons,
// wheel turns and clipboard texts that reach it, one JSON object a line.
// Works on any compositor with xdg-shell (headless sway, headless mutter).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/process.h"

namespace tazu::test {

// The quadrants' colours (0xRRGGBB): top left, top right, bottom left,
// bottom right.
inline constexpr uint32_t kWlQuadrants[4] = {0xe02020, 0x20c040, 0x2040c0, 0xf0e040};

class WlClient {
 public:
  // Starts the client with `env` (WAYLAND_DISPLAY, XDG_RUNTIME_DIR, ...)
  // added to the test's environment; `motion` also reports pointer motion.
  explicit WlClient(const std::map<std::string, std::string>& env, bool motion = false);
  ~WlClient();
  WlClient(const WlClient&) = delete;
  WlClient& operator=(const WlClient&) = delete;

  // Every report so far, in order.
  std::vector<Json> reports() const;
  // Waits for the first report from index `from` on that `match` accepts;
  // returns it, or null JSON after `limit`. `*at`, when given, gets its index.
  Json waitFor(const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit,
               size_t from = 0, size_t* at = nullptr) const;
  // Waits until the window is drawn at width x height.
  bool waitDrawn(int width, int height, std::chrono::milliseconds limit) const;
  // Asks the client to put `text` on the clipboard.
  void copy(const std::string& text);
  // Paints `rgb` (0xRRGGBB) over window rectangle (x, y, w, h).
  void fill(uint32_t rgb, int x, int y, int w, int h);
  // Back to the bare quadrants.
  void clear();
  // The client's standard error, for failure messages.
  std::string err() const { return proc_->err(); }

 private:
  void send(const Json& command);

  std::unique_ptr<Process> proc_;
  int commands_ = -1;  // our end of the client's command pipe
};

}  // namespace tazu::test
