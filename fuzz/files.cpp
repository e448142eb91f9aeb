// Messages of the "files" channel handed to one file-transfer engine, on
// the host or on the viewer, the way the channel's thread hands them over.
// The engine answers on a channel of our own that checks every message it
// sends; every report must name a stored file only inside the folder it
// belongs in. The viewer has a listing and a fetch waiting, so that
// listing answers and the offer of a fetched file are taken.
//
// Input: the first byte picks the side (bit 0: host) and whether a viewer
// refuses incoming files (bit 1); then messages back to back, each a 2-byte
// big-endian length and that many bytes. "$DIR" in a message is the folder
// the engine may be asked about (a file "a.txt" and a folder "sub" with
// "b.bin" in it); a fetch or listing of anything else, or with "..", is not
// passed on, so that the run never reads the rest of this computer.
#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/json.h"
#include "file_input.h"
#include "files/transfer.h"
#include "lines.h"
#include "peer/channel.h"

namespace {

namespace fs = std::filesystem;

struct Folders {
  fs::path src, dl, print;
};

const Folders& folders() {
  static const Folders f = [] {
    Folders f{tazu::fuzz::scratchDir() / "src", tazu::fuzz::scratchDir() / "dl",
              tazu::fuzz::scratchDir() / "print"};
    fs::create_directories(f.src / "sub");
    std::ofstream(f.src / "a.txt") << "a small file\n";
    std::ofstream(f.src / "sub" / "b.bin") << std::string(70000, 'b');
    return f;
  }();
  return f;
}

// Whether `p` is `dir` or lies inside it, by its elements.
bool inside(const fs::path& p, const fs::path& dir) {
  auto [d, q] = std::mismatch(dir.begin(), dir.end(), p.begin(), p.end());
  return d == dir.end();
}

// Every message the engine sends must be one it may send: a known kind,
// JSON for all but data, data for a known id.
void checkSent(std::span<const uint8_t> m) {
  if (m.empty() || m.size() > tazu::peer::kMaxMessage) __builtin_trap();
  const char kind = static_cast<char>(m[0]);
  if (kind == 'D') {
    if (m.size() < 5 || m.size() > 5 + tazu::files::kPiece) __builtin_trap();
    return;
  }
  if (std::string_view("OEXCLlGA").find(kind) == std::string_view::npos) __builtin_trap();
  auto j = tazu::parseWireJson(tazu::asText(m.subspan(1)));
  if (!j || !j->is_object()) __builtin_trap();
}

class Channel final : public tazu::peer::Channel {
 public:
  const std::string& label() const override { return label_; }
  bool isOpen() const override { return true; }
  tazu::Status send(std::span<const uint8_t> data, bool) override {
    checkSent(data);
    std::lock_guard g(mu_);
    sent_.push_back(static_cast<char>(data[0]));
    cv_.notify_all();
    return tazu::ok();
  }
  uint64_t bufferedAmount() const override { return 0; }
  // Nothing is ever buffered: the transport takes every message at once.
  bool waitBuffered(uint64_t, tazu::Instant, std::stop_token, tazu::Clock&) override { return true; }
  tazu::Status onMessage(Hook) override { return tazu::ok(); }
  Inbox inboxForTesting() const override { return {}; }
  void closeForTesting() override {}
  // Waits until a message of `kind` has been sent.
  void waitFor(char kind) {
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return sent_.find(kind) != std::string::npos; });
  }

 private:
  const std::string label_ = "files";
  std::mutex mu_;
  std::condition_variable cv_;
  std::string sent_;
};

void replaceAll(std::string& s, std::string_view from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Whether a fetch or listing may be handed on (see the header).
bool mayPass(const std::string& msg) {
  if (msg.empty() || (msg[0] != 'G' && msg[0] != 'L')) return true;
  auto j = tazu::parseWireJson(std::string_view(msg).substr(1));
  if (!j || !j->is_object()) return true;  // refused by the engine as it is
  auto it = j->find("path");
  if (it == j->end() || !it->is_string()) return true;
  const std::string& path = it->get_ref<const std::string&>();
  if (path.empty() || path.front() != '/') return msg[0] == 'G';  // "" lists the home folder and "/"
  return path.find("..") == std::string::npos && inside(fs::path(path), folders().src);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)folders();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Folders& f = folders();
  const bool host = data[0] & 1;
  tazu::files::Options o{.Downloads = f.dl,
                         .PrintDir = host ? fs::path() : f.print,
                         .Host = host,
                         .Files = true,
                         .Print = true,
                         .NoIncoming = !host && (data[0] & 2)};
  Channel ch;
  tazu::FakeClock clock;
  {
    tazu::files::Transfer t(
        ch, o,
        [&](const tazu::files::Event& e) {
          if (e.Path.empty()) return;
          const fs::path p(e.Path);
          if (!inside(p, e.Print ? f.print : f.dl) || p.filename().string().starts_with("."))
            __builtin_trap();
        },
        clock);
    std::jthread waiting;
    if (!host) {
      // Id 2: the viewer's first; the fetch's name "a.txt" is then expected.
      waiting = std::jthread([&](std::stop_token stop) { (void)t.List((f.src / "sub").string(), stop); });
      ch.waitFor('L');
      (void)t.Get((f.src / "a.txt").string());
    }
    tazu::fuzz::eachFramed(std::span<const uint8_t>(data + 1, size - 1), [&](std::span<const uint8_t> m) {
      std::string msg(reinterpret_cast<const char*>(m.data()), m.size());
      replaceAll(msg, "$DIR", f.src.string());
      if (!mayPass(msg)) return;
      t.Handle(tazu::asBytes(msg));
      clock.advance(std::chrono::milliseconds(50));
    });
    if (waiting.joinable()) {
      waiting.request_stop();
      waiting.join();
    }
  }
  // Nothing was written beside the two folders, nor into what was offered.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tazu::fuzz::scratchDir())) {
    const fs::path& p = e.path();
    if (p != f.src && p != f.dl && p != f.print) __builtin_trap();
  }
  size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(f.src); it != fs::recursive_directory_iterator(); ++it) ++n;
  if (n != 3) __builtin_trap();
  // Nothing stays behind for the next run.
  fs::remove_all(f.dl, ec);
  fs::remove_all(f.print, ec);
  return 0;
}
