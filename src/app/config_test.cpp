#include "app/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/host.h"
#include "support/tempdir.h"

namespace tazu::app {
namespace {

using session::Fixed;
using session::Rights;
using test::slurp;
using test::spit;
using test::TempDir;

// A fixed password record as HashFixed makes it: 16-byte salt, 32-byte hash.
const Fixed kFixed{b64url(Bytes(16, 0x11)), b64url(Bytes(32, 0x22))};

TEST(LoadConfig, MissingFileGivesDefaultsAndWritesNothing) {
  TempDir t;
  auto c = loadConfig(t.path());
  ASSERT_TRUE(c) << c.error().text();
  ConfigValues v = (*c)->get();
  // With no file the name stays empty, and loadValues() fills an empty or blank name with the host
  // name.
  EXPECT_EQ(v.Name, hostName());
  EXPECT_FALSE(v.Fixed);
  EXPECT_EQ(v.Rights, Rights::Defaults());
  EXPECT_FALSE(v.Rights.Print);
  EXPECT_FALSE(v.Rights.Restart);
  EXPECT_EQ((*c)->viewer(), (session::ViewerPrefs{true, true}));
  // Loading must leave the directory untouched; the file first appears when update() writes it.
  EXPECT_FALSE(std::filesystem::exists(t / "settings.json"));
  EXPECT_EQ((*c)->path(), t / "settings.json");
}

TEST(LoadConfig, ReadsOverTheDefaults) {
  Rights printToo = Rights::Defaults();
  printToo.Print = true;
  Rights noControl = Rights::Defaults();
  noControl.Control = false;
  struct Case {
    const char* file;
    std::string name;  // "" stands for the host name
    bool fixed;
    Rights rights;
    bool noClipboard, noFilesIn;
  } cases[] = {
      {"{}", "", false, Rights::Defaults(), false, false},
      {R"({"name": "   "})", "", false, Rights::Defaults(), false, false},
      {R"({"name": "\u00a0\t"})", "", false, Rights::Defaults(), false, false},
      {R"({"name": " Desk "})", " Desk ", false, Rights::Defaults(), false, false},
      {R"({"rights": {"print": true}})", "", false, printToo, false, false},
      {R"({"rights": {"control": false}, "viewer_no_clipboard": true})", "", false, noControl,
       true, false},
      {R"({"rights": null, "fixed": null, "viewer_no_files_in": true})", "", false,
       Rights::Defaults(), false, true},
      {R"({"Name": "x", "future_key": [1, {"a": 2}], "name": "Kim"})", "Kim", false,
       Rights::Defaults(), false, false},
  };
  for (const auto& c : cases) {
    TempDir t;
    spit(t / "settings.json", c.file);
    auto cfg = loadConfig(t.path());
    ASSERT_TRUE(cfg) << c.file << ": " << cfg.error().text();
    ConfigValues v = (*cfg)->get();
    EXPECT_EQ(v.Name, c.name.empty() ? hostName() : c.name) << c.file;
    EXPECT_EQ(bool(v.Fixed), c.fixed) << c.file;
    EXPECT_EQ(v.Rights, c.rights) << c.file;
    EXPECT_EQ(v.NoClipboard, c.noClipboard) << c.file;
    EXPECT_EQ(v.NoFilesIn, c.noFilesIn) << c.file;
    EXPECT_EQ(v.Viewer(), (session::ViewerPrefs{!c.noClipboard, !c.noFilesIn})) << c.file;
    EXPECT_EQ(v.MaxSessions, 10) << c.file;
  }
}

TEST(LoadConfig, TheSessionLimitIsAWholeNumberInRange) {
  struct Case {
    const char* file;
    int max;  // 0: refused
  } cases[] = {
      {R"({"max_sessions": 1})", 1},
      {R"({"max_sessions": 100})", 100},
      {R"({"max_sessions": null})", 10},
      {R"({"max_sessions": 0})", 0},
      {R"({"max_sessions": -3})", 0},
      {R"({"max_sessions": 101})", 0},
      {R"({"max_sessions": 99999999999999999999})", 0},
      {R"({"max_sessions": 2.5})", 0},
      {R"({"max_sessions": "4"})", 0},
  };
  for (const auto& c : cases) {
    TempDir t;
    spit(t / "settings.json", c.file);
    auto cfg = loadConfig(t.path());
    if (c.max == 0) {
      ASSERT_FALSE(cfg) << c.file;
      EXPECT_TRUE(cfg.error().text().starts_with((t / "settings.json").string() + ": max_sessions"))
          << cfg.error().text();
      EXPECT_EQ(slurp(t / "settings.json"), c.file);
      continue;
    }
    ASSERT_TRUE(cfg) << c.file << ": " << cfg.error().text();
    EXPECT_EQ((*cfg)->get().MaxSessions, c.max) << c.file;
  }
}

TEST(LoadConfig, DamagedFilesFailNamingTheFileAndAreKept) {
  // Stops inside the hash string with its quote still open, so one case can append a character and
  // another can cut one off before closing the JSON. Either way the hash no longer decodes to
  // exactly 32 bytes, and fixedWellFormed() refuses it.
  std::string fixedJson = R"({"fixed": {"salt": ")" + kFixed.Salt + R"(", "hash": ")" + kFixed.Hash;
  struct Case {
    std::string file;
    std::string error;  // after "<path>: "
  } cases[] = {
      {"", "invalid JSON"},
      {"{\"name\": \"Desk\",", "invalid JSON"},  // truncated
      {"\xff\xfe{}", "invalid JSON"},
      {"[]", "not a JSON object"},
      {"null", "not a JSON object"},
      {R"({"name": 5})", "name is not a string"},
      {R"({"rights": []})", "rights is not an object"},
      {R"({"rights": {"sound": "yes"}})", "sound is not a boolean"},
      {R"({"viewer_no_files_in": 1})", "viewer_no_files_in is not a boolean"},
      {R"({"fixed": "secret"})", "fixed is not an object"},
      {R"({"fixed": {}})", "the fixed password is damaged"},
      {R"({"fixed": {"salt": "", "hash": ""}})", "the fixed password is damaged"},
      {fixedJson + R"(x"}})", "the fixed password is damaged"},
      {fixedJson.substr(0, fixedJson.size() - 1) + R"("}})", "the fixed password is damaged"},
      {std::string(2u << 20, ' ') + "{}", "file too large"},
  };
  // The last case is valid JSON behind 2 MiB of spaces, so only the 1 MiB read limit can reject
  // it. The failure messages print just the first 80 characters because of that case.
  for (const auto& c : cases) {
    TempDir t;
    spit(t / "settings.json", c.file);
    auto cfg = loadConfig(t.path());
    ASSERT_FALSE(cfg) << c.file.substr(0, 80);
    // Comparing the whole text also proves that the path appears once and that fileError() removed
    // the "json: " prefix.
    EXPECT_EQ(cfg.error().text(), (t / "settings.json").string() + ": " + c.error)
        << c.file.substr(0, 80);
    EXPECT_EQ(slurp(t / "settings.json"), c.file);
  }
}

TEST(LoadConfig, UnreadableFileIsAnError) {
  TempDir t;
  // A directory in the file's place exists but can't be read as a file, even by root. The error is
  // therefore not kNotExist, and loading must fail instead of falling back to the defaults.
  std::filesystem::create_directory(t / "settings.json");
  auto cfg = loadConfig(t.path());
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().text().find((t / "settings.json").string()), std::string::npos);
}

TEST(ConfigFile, ExactBytes) {
  TempDir t;
  auto cfg = loadConfig(t.path());
  ASSERT_TRUE(cfg);
  Config& c = **cfg;

  ASSERT_TRUE(c.update([](ConfigValues& v) {
    v.Name = "Büro \"2\"";
    v.Fixed = std::make_shared<const Fixed>(kFixed);
    v.Rights.Restart = true;
    v.NoClipboard = true;
    v.NoFilesIn = true;
    v.MaxSessions = 3;
  }));
  EXPECT_EQ(slurp(t / "settings.json"),
            "{\n"
            "  \"name\": \"Büro \\\"2\\\"\",\n"
            "  \"fixed\": {\n"
            "    \"salt\": \"" + kFixed.Salt + "\",\n"
            "    \"hash\": \"" + kFixed.Hash + "\"\n"
            "  },\n"
            "  \"rights\": {\n"
            "    \"control\": true,\n"
            "    \"files\": true,\n"
            "    \"clipboard\": true,\n"
            "    \"sound\": true,\n"
            "    \"print\": false,\n"
            "    \"restart\": true\n"
            "  },\n"
            "  \"viewer_no_clipboard\": true,\n"
            "  \"viewer_no_files_in\": true,\n"
            "  \"max_sessions\": 3\n"
            "}");
  struct stat st{};
  ASSERT_EQ(::stat((t / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Unattended access removed, both viewer preferences on again.
  ASSERT_TRUE(c.update([](ConfigValues& v) {
    v.Fixed.reset();
    v.NoClipboard = false;
    v.NoFilesIn = false;
    v.MaxSessions = 10;
  }));
  EXPECT_EQ(slurp(t / "settings.json"),
            "{\n"
            "  \"name\": \"Büro \\\"2\\\"\",\n"
            "  \"rights\": {\n"
            "    \"control\": true,\n"
            "    \"files\": true,\n"
            "    \"clipboard\": true,\n"
            "    \"sound\": true,\n"
            "    \"print\": false,\n"
            "    \"restart\": true\n"
            "  }\n"
            "}");
}

TEST(ConfigFile, WhatUpdateWritesLoadsBackAlike) {
  TempDir t;
  auto cfg = loadConfig(t.path());
  ASSERT_TRUE(cfg);
  ASSERT_TRUE((*cfg)->update([](ConfigValues& v) {
    v.Name = "Laptop";
    v.Fixed = std::make_shared<const Fixed>(kFixed);
    // All rights are off here, so each false has to be written out: a right missing from the file
    // would come back with its default, which is true for control, for example.
    v.Rights = Rights::None();
    v.NoFilesIn = true;
  }));
  auto again = loadConfig(t.path());
  ASSERT_TRUE(again) << again.error().text();
  ConfigValues a = (*cfg)->get(), b = (*again)->get();
  EXPECT_EQ(b.Name, "Laptop");
  ASSERT_TRUE(b.Fixed);
  // Compares the records, not the pointers: each Config holds its own object, so the pointers
  // differ even when the contents match.
  EXPECT_EQ(*b.Fixed, kFixed);
  EXPECT_EQ(b.Rights, Rights::None());
  EXPECT_FALSE(b.NoClipboard);
  EXPECT_TRUE(b.NoFilesIn);
  EXPECT_EQ(encodeConfig(a), encodeConfig(b));
}

TEST(ConfigFile, SnapshotsKeepTheirFixedRecord) {
  TempDir t;
  auto cfg = loadConfig(t.path());
  ASSERT_TRUE(cfg);
  ASSERT_TRUE((*cfg)->update([](ConfigValues& v) { v.Fixed = std::make_shared<const Fixed>(kFixed); }));
  // Shares ownership of the record. The next update() replaces and then clears the Config's own
  // pointer, which must neither free nor alter what is held here.
  auto held = (*cfg)->get().Fixed;
  ASSERT_TRUE((*cfg)->update([](ConfigValues& v) { v.Fixed.reset(); }));
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, kFixed);
  EXPECT_FALSE((*cfg)->get().Fixed);
}

TEST(ConfigFile, InterruptedWriteKeepsTheOldFile) {
  TempDir t;
  auto cfg = loadConfig(t.path());
  ASSERT_TRUE(cfg);
  Config& c = **cfg;
  ASSERT_TRUE(c.update([](ConfigValues& v) { v.Name = "old"; }));

  // A crash after writing ".new" but before the rename: the old file is what loads.
  spit(t / "settings.json.new", "{\"name\": \"half");
  // Loading opens only settings.json, so the half-written neighbour is never parsed.
  auto reloaded = loadConfig(t.path());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->get().Name, "old");

  // The next update overwrites the stale ".new".
  ASSERT_TRUE(c.update([](ConfigValues& v) { v.Name = "new"; }));
  // The rename moves the temporary file away, so its absence shows that the write went through to
  // the end.
  EXPECT_FALSE(std::filesystem::exists(t / "settings.json.new"));
  EXPECT_NE(slurp(t / "settings.json").find("\"new\""), std::string::npos);

  // A write that cannot happen: the error comes back, the old file stays,
  // and the edit stays in memory.
  const std::string before = slurp(t / "settings.json");
  // A directory under the temporary name makes the write fail before the rename, so settings.json
  // is never touched.
  std::filesystem::create_directory(t / "settings.json.new");
  auto st = c.update([](ConfigValues& v) { v.Name = "unsaved"; });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("settings.json.new"), std::string::npos);
  EXPECT_EQ(slurp(t / "settings.json"), before);
  EXPECT_EQ(c.get().Name, "unsaved");
}

TEST(ConfigReload, TakesNewValuesAndKeepsOldOnesWhenDamaged) {
  TempDir t;
  spit(t / "settings.json", R"({"name": "first"})");
  auto cfg = loadConfig(t.path());
  ASSERT_TRUE(cfg);
  Config& c = **cfg;

  // Another instance rewrote the file.
  spit(t / "settings.json",
       R"({"name": "second", "rights": {"restart": true}, "viewer_no_clipboard": true})");
  ASSERT_TRUE(c.reload());
  ConfigValues v = c.get();
  EXPECT_EQ(v.Name, "second");
  EXPECT_TRUE(v.Rights.Restart);
  EXPECT_TRUE(v.NoClipboard);

  spit(t / "settings.json", R"({"name": 7})");
  auto st = c.reload();
  // reload() parses into a separate record and swaps it in only on success, so the bad name costs
  // none of the values loaded before.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), (t / "settings.json").string() + ": name is not a string");
  EXPECT_EQ(c.get().Name, "second");
  EXPECT_TRUE(c.get().Rights.Restart);

  // A removed file means the defaults again.
  std::filesystem::remove(t / "settings.json");
  // No edit is pending at this point, so nothing is replayed over the defaults.
  ASSERT_TRUE(c.reload());
  EXPECT_EQ(c.get().Name, hostName());
  EXPECT_EQ(c.get().Rights, Rights::Defaults());
}

// Threads of two Configs on one folder (two processes, as far as the file
// is concerned) append to one field: every append must survive.
TEST(ConfigUpdate, ConcurrentUpdatesOfTwoConfigsAllReachTheFile) {
  TempDir t;
  auto one = loadConfig(t.path());
  ASSERT_TRUE(one);
  // Gives the name a known one-character start in place of the host name, whose length and letters
  // would upset the counts below.
  ASSERT_TRUE((*one)->update([](ConfigValues& v) { v.Name = "-"; }));
  auto two = loadConfig(t.path());
  ASSERT_TRUE(two);
  Config* configs[] = {one->get(), two->get()};
  constexpr int kThreads = 6, kEach = 15;
  {
    // The inner scope matters: leaving it destroys the jthreads, which joins them, so all updates
    // have finished before the file is read back.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&configs, i] {
        // Even threads share one Config and odd threads the other. Within a Config the mutex
        // orders the updates; between the two only the file lock does.
        Config& c = *configs[i % 2];
        for (int k = 0; k < kEach; ++k)
          ASSERT_TRUE(c.update([i](ConfigValues& v) { v.Name.push_back(char('a' + i)); }));
      });
  }
  auto back = loadConfig(t.path());
  ASSERT_TRUE(back) << back.error().text();
  std::string name = (*back)->get().Name;
  // 6 threads with 15 appends each, plus the initial "-", make 91 characters. A lost update would
  // leave the name shorter.
  ASSERT_EQ(name.size(), size_t(kThreads * kEach + 1));
  for (int i = 0; i < kThreads; ++i)
    EXPECT_EQ(std::count(name.begin(), name.end(), char('a' + i)), kEach);
}

TEST(ConfigUpdate, ChangesBuildOnWhatAnotherProcessWrote) {
  TempDir t;
  auto a = loadConfig(t.path());
  // Loaded before anything is written, so b still has the host name in memory when a stores
  // "Office".
  auto b = loadConfig(t.path());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->update([](ConfigValues& v) { v.Name = "Office"; }));
  // Had b written its own stale record, "Office" would be lost; it reads the file first and
  // changes only its flag.
  ASSERT_TRUE((*b)->update([](ConfigValues& v) { v.NoClipboard = true; }));
  EXPECT_EQ((*b)->get().Name, "Office");
  ASSERT_TRUE((*a)->update([](ConfigValues& v) { v.NoFilesIn = true; }));
  auto back = loadConfig(t.path());
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->get().Name, "Office");
  EXPECT_TRUE((*back)->get().NoClipboard);
  EXPECT_TRUE((*back)->get().NoFilesIn);

  // A file damaged meanwhile is left for the user: the change stays in memory.
  spit(t / "settings.json", "{\"name\": ");
  // The read fails, so update() applies the change in memory, queues it as pending and returns the
  // read error without writing.
  auto st = (*a)->update([](ConfigValues& v) { v.Name = "Home"; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), (t / "settings.json").string() + ": invalid JSON");
  EXPECT_EQ(slurp(t / "settings.json"), "{\"name\": ");
  EXPECT_EQ((*a)->get().Name, "Home");

  // Once the file is whole again, the next update takes the edit along.
  spit(t / "settings.json", "{\"viewer_no_clipboard\": true}");
  // The file now supplies only the clipboard flag. Replaying the pending edit restores just the
  // field it changed, the name from "Office" to "Home", and then this change sets NoFilesIn, which
  // the file no longer holds. The single write stores all three.
  ASSERT_TRUE((*a)->update([](ConfigValues& v) { v.NoFilesIn = true; }));
  auto whole = loadConfig(t.path());
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)->get().Name, "Home");
  EXPECT_TRUE((*whole)->get().NoClipboard);
  EXPECT_TRUE((*whole)->get().NoFilesIn);
}

}  // namespace
}  // namespace tazu::app
