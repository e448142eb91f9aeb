// Files through the real window: a file picked in the window's own open
// dialog goes to the host's Downloads, and one fetched through the host's
// folder browser lands in the viewer's Downloads, both with the same bytes
// and with the transfers table following them to "Done".
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "base/json.h"
#include "support/tempdir.h"
#include "window/e2e.h"

namespace tazu::window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kFixed = "fixed-pass-42";

// Keeps every distinct state of each row of the transfers table in
// window.__rows, as [name, progress, state label, cancel button shown], in
// the order the page rendered them.
constexpr const char* kRecordRows = R"(
  window.__rows = [];
  const last = new Map();
  const look = () => {
    for (const tr of document.querySelectorAll('[data-testid="transfer-table"] tr')) {
      const row = [tr.querySelector('.transfer-name').textContent.trim(), tr.querySelector('td.num').textContent,
                   tr.querySelector('.transfer-state').textContent, !!tr.querySelector('td.actions button')];
      const key = JSON.stringify(row);
      if (last.get(row[0]) !== key) {
        last.set(row[0], key);
        window.__rows.push(row);
      }
    }
  };
  new MutationObserver(look).observe(document.body, {subtree: true, childList: true, characterData: true});
  look();
  return true;
)";

// Marks the button of the folder table's row named arguments[0] with
// data-e2e="target": its name link ("open") or its "Get files" button
// ("get"); false while there is no such row or the button is disabled.
constexpr const char* kMarkEntry = R"(
  const [name, what] = arguments;
  for (const tr of document.querySelectorAll('[data-testid="folder-table"] tr')) {
    if (tr.querySelector('td.grow').textContent.trim() !== name) continue;
    const b = tr.querySelector(what === 'open' ? 'td.grow button' : 'td.actions button');
    if (!b || b.disabled) return false;
    document.querySelectorAll('[data-e2e]').forEach(e => e.removeAttribute('data-e2e'));
    b.setAttribute('data-e2e', 'target');
    return true;
  }
  return false;
)";

std::string sha256(const std::string& data) {
  uint8_t sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(sum, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (uint8_t b : sum) s += {hex[b >> 4], hex[b & 15]};
  return s;
}

// Bytes that no two files of a test share, and no compression shortens.
std::string noise(size_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t v = rng();
    for (size_t k = 0; k < 8 && i + k < size; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::haveProgram("WebKitWebDriver") || !test::haveProgram("Xvfb") ||
        !test::haveProgram("xdotool"))
      GTEST_SKIP() << "WebKitWebDriver, Xvfb or xdotool is missing";
    server = std::make_unique<test::IdServer>();
    viewerX = std::make_unique<test::Xvfb>(1280, 900);
    hostX = std::make_unique<test::Xvfb>(800, 600);
    viewer = std::make_unique<e2e::Computer>(*viewerX, *server);
    host = std::make_unique<e2e::Computer>(*hostX, *server);
  }

  // The visible window titled `title` on the viewer's display; "" when none.
  std::string visibleWindow(const std::string& title) {
    std::string out;
    if (viewerX->runWith({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, &out) != 0) return "";
    out = out.substr(0, out.find('\n'));
    return !out.empty() && out.find_first_not_of("0123456789") == std::string::npos ? out : "";
  }

  // Answers the window's open dialog titled `title` as a person would, on
  // the keyboard, and waits until it has closed. "~" opens the dialog's
  // location field; Ctrl+A selects what it holds, and the file's path below
  // the home folder ("~/…") and Enter follow. Without a window manager the
  // dialog gets the keyboard by being given the input focus. The path is
  // typed from the home folder because the field completes what is typed:
  // where the folders of a path share a beginning with others (the test
  // folders in /tmp do), it opens a list of choices that swallows the keys
  // typed after it. On a busy machine the field, as it opens, may still
  // swallow a key: a dialog still open a while after Enter is answered again.
  void chooseFile(const std::string& title, const fs::path& file) {
    const fs::path below = file.lexically_relative(viewer->home());
    ASSERT_FALSE(below.empty() || *below.begin() == "..") << file << " is not in the viewer's home folder";
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    std::string window;
    while ((window = visibleWindow(title)).empty()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no dialog titled \"" << title << "\" showed";
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    std::string out;
    for (bool again = false;; again = true) {
      ASSERT_EQ(viewerX->runWith({"xdotool", "windowfocus", "--sync", window}, &out), 0) << out;
      if (!again) {
        ASSERT_EQ(viewerX->runWith({"xdotool", "type", "~"}, &out), 0) << out;
      }
      ASSERT_EQ(viewerX->runWith({"xdotool", "key", "ctrl+a"}, &out), 0) << out;
      ASSERT_EQ(viewerX->runWith({"xdotool", "type", "--delay", "20", "~/" + below.string()}, &out), 0) << out;
      ASSERT_EQ(viewerX->runWith({"xdotool", "key", "Return"}, &out), 0) << out;
      const auto retry = std::chrono::steady_clock::now() + 20s;
      while (visibleWindow(title) == window && std::chrono::steady_clock::now() < retry)
        std::this_thread::sleep_for(100ms);
      if (visibleWindow(title) != window) return;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the dialog titled \"" << title << "\" did not take " << file;
        return;
      }
    }
  }

  // Waits until `w` has clicked the folder table's row `name` (see kMarkEntry).
  void clickEntry(e2e::Window& w, const std::string& name, const std::string& what) {
    w.until(kMarkEntry, "\"" + name + "\" in the folder table", {name, what});
    w.page().click(w.page().find("[data-e2e=\"target\"]"));
  }

  std::unique_ptr<test::IdServer> server;
  std::unique_ptr<test::Xvfb> viewerX, hostX;
  std::unique_ptr<e2e::Computer> viewer, host;
};

// One session, both ways. Sending: the "Send files" button opens the open
// dialog, the chosen file goes to the host, and the table shows it done
// (and, if it took long enough for a progress report, being sent first). Fetching: the starting points, the home folder, a folder
// in it, "Get files" on a file there; the table shows it being received,
// then done, and nothing but the file is left in Downloads.
TEST_F(FilesTest, SendAndFetchThroughTheFilesPage) {
  const std::string outgoing = noise(8 << 20, 1), fetched = noise(4 << 20, 2);
  const fs::path toSend = viewer->home() / "outbox" / "report.bin";
  test::spit(toSend, outgoing);
  test::spit(host->home() / "reports" / "big.bin", fetched);
  test::spit(host->home() / "reports" / "small.txt", "a few bytes\n");

  const std::string id = host->startBackground(kFixed);
  ASSERT_FALSE(id.empty());
  e2e::Window w(*viewer);
  w.connect(id, kFixed);
  const Json info = w.until(R"(
      return window.webkit.messageHandlers.tazu.postMessage({method: "Sessions", args: []})
        .then(l => l.length > 0 && l[0].state === "connected" ? l[0] : null);)",
                            "the session to connect");
  ASSERT_EQ(info["rights"]["files"], true) << info;
  w.until("return !!document.querySelector('[data-testid=\"session-files\"]')", "the session's Files button");
  w.click("session-files");
  w.until("return !!document.querySelector('[data-testid=\"send-files\"]')", "the file-transfer page");
  ASSERT_EQ(w.execute(kRecordRows), true);

  {
    SCOPED_TRACE("sending");
    w.click("send-files");
    chooseFile("Send files", toSend);
    const Json rows = w.until(R"(const r = window.__rows.filter(r => r[0] === arguments[0]);
                                 return r.length && r[r.length - 1][2] !== 'Sending' ? r : null;)",
                              "the sent file to end", {"report.bin"});
    ASSERT_TRUE(rows.is_array() && !rows.empty()) << rows;
    EXPECT_EQ(rows.back(), Json::parse(R"(["report.bin", "8.0 MB / 8.0 MB", "Done", false])")) << rows;
    // A sender reports progress only once it has been sending for 200 ms,
    // which a fast computer may never reach: whatever row showed on the way
    // was a part sent, with a Cancel button.
    for (size_t i = 0; i + 1 < rows.size(); ++i) {
      EXPECT_EQ(rows[i][2], "Sending") << rows;
      EXPECT_EQ(rows[i][3], true) << rows;
      EXPECT_NE(rows[i][1], "8.0 MB / 8.0 MB") << rows;
    }
    // The sender is done once the host has stored the file whole.
    EXPECT_EQ(namesIn(host->home() / "Downloads"), std::vector<std::string>{"report.bin"});
    EXPECT_EQ(sha256(test::slurp(host->home() / "Downloads" / "report.bin")), sha256(outgoing));
  }

  {
    SCOPED_TRACE("fetching");
    clickEntry(w, host->home().filename().string(), "open");
    clickEntry(w, "reports", "open");
    // Files show their size; the file's own link is not a way in.
    EXPECT_EQ(w.until(R"(const tr = [...document.querySelectorAll('[data-testid="folder-table"] tr')]
                           .find(tr => tr.querySelector('td.grow').textContent.trim() === 'big.bin');
                         return tr && [tr.querySelector('td.num').textContent, tr.querySelector('td.grow button').disabled];)",
                      "big.bin's row"),
              Json::parse(R"(["4.0 MB", true])"));
    clickEntry(w, "big.bin", "get");
    const Json rows = w.until(R"(const r = window.__rows.filter(r => r[0] === arguments[0]);
                                 return r.length && r[r.length - 1][2] !== 'Receiving' ? r : null;)",
                              "the fetched file to end", {"big.bin"});
    ASSERT_TRUE(rows.is_array() && !rows.empty()) << rows;
    // Accepted (nothing received yet, cancellable), then stored.
    EXPECT_EQ(rows.front(), Json::parse(R"(["big.bin", "0 B / 4.0 MB", "Receiving", true])")) << rows;
    EXPECT_EQ(rows.back(), Json::parse(R"(["big.bin", "4.0 MB / 4.0 MB", "Done", false])")) << rows;
    EXPECT_EQ(namesIn(viewer->home() / "Downloads"), std::vector<std::string>{"big.bin"});
    EXPECT_EQ(sha256(test::slurp(viewer->home() / "Downloads" / "big.bin")), sha256(fetched));
  }
  // Ended transfers stay in the table: both rows are there.
  EXPECT_EQ(w.execute(R"(return [...document.querySelectorAll('[data-testid="transfer-table"] .transfer-name')]
                           .map(n => n.textContent.trim()).sort();)"),
            Json::parse(R"(["big.bin", "report.bin"])"));
}

}  // namespace
}  // namespace tazu::window
