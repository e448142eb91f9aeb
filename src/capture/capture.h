// Monitors and pictures of the host's screen.
//
// Displays() lists the monitors, primary first; Open() starts a picture
// source on one of them. A Source hands out pictures in top-down BGRA rows
// with alpha forced to 255 and rows packed (Stride == Width * 4). It owns one
// Frame and overwrites it on every successful Next: the caller may use the
// returned picture only until its next call on the same source. A source is
// used by one thread at a time.
//
// Next(timeout) waits up to `timeout` for a change of the monitor and returns
// kScreenUnchanged when there is none — a normal outcome, not a failure. Any
// other error ends the caller's loop over this source; the caller then closes
// it and opens a new one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace tazu::capture {

inline constexpr ErrorTag kScreenUnchanged{"capture: screen unchanged"};
inline constexpr std::string_view kNoDisplay = "capture: no display";

// One monitor of the host.
struct Display {
  std::string ID;    // "id": the monitor's name, the key by which it is chosen
  std::string Name;  // "name": "Screen %d" by enumeration position (1-based)
  int X = 0;         // "x": left edge in screen pixels (may be negative)
  int Y = 0;         // "y"
  int Width = 0;     // "width"
  int Height = 0;    // "height"
  bool Primary = false;  // "primary"
  bool operator==(const Display&) const = default;
};

// All keys always present, in this order: id, name, x, y, width, height, primary.
Json toJson(const Display& d);
Result<Display> displayFromJson(const Json& j);

// One captured picture.
struct Frame {
  int Width = 0;
  int Height = 0;
  int Stride = 0;             // always Width * 4
  std::vector<uint8_t> Pix;   // Height rows of B, G, R, A (A = 255)
  Instant Time;               // when the pixels were copied
};

class Source {
 public:
  virtual ~Source() = default;
  // The next picture, or kScreenUnchanged after `timeout` without a change.
  virtual Result<const Frame*> Next(Duration timeout) = 0;
  virtual void Close() = 0;
};

// The monitors, primary first (the monitors before it move one place back);
// "capture: no display" when there is none. Names number the monitors by
// position, left to right then top to bottom, before the primary moves, so
// the primary may be "Screen 2" and stand first.
Result<std::vector<Display>> Displays();

// `list` with its first primary monitor moved to the front and the others
// kept in order; "capture: no display" for an empty list.
Result<std::vector<Display>> primaryFirst(std::vector<Display> list);

// A picture source on `d`, change-driven where the system allows it, else
// paced at 30 pictures a second. The monitor is looked up by its ID; its
// current geometry counts, not the one in `d`. An ID that names no monitor
// fails with "capture: no monitor " + the quoted ID — the same error that
// Next returns once the monitor has been removed.
Result<std::unique_ptr<Source>> Open(const Display& d);

// How Open makes a source.
struct OpenOptions {
  // Pictures a second of the paced source (which takes a picture whether or
  // not the screen changed); must be positive.
  int fps = 30;
  // False: the paced source even where changes can be watched.
  bool changeDriven = true;
  // The paced source's waits and every Frame::Time; null is Clock::real().
  // The change-driven source waits on the display connection in real time
  // and reads only its time-out's deadline from this clock.
  Clock* clock = nullptr;
};
Result<std::unique_ptr<Source>> Open(const Display& d, const OpenOptions& opts);

}  // namespace tazu::capture
