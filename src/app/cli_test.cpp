// The command line: which start does what, and how the headless commands
// read their arguments.
#include "app/cli.h"

#include <gtest/gtest.h>

#include "app/snapshot.h"

namespace tazu::app {
namespace {

using Args = std::vector<std::string>;

// A row that leaves out arg expects an empty Command::arg, because the loop compares arg for every
// row whose action matches.
struct DispatchCase {
  Args args;
  Action action;
  std::string arg = {};
};

// The rows also fix which rule wins. "--background" beats a one-shot command's words wherever it
// stands, and "--help" after a command names that command in arg. After "--" a word is plain text,
// so "name -- --help" sets the name "--help". The word after "service" is passed on unchecked at
// this stage: "restart" still gives Action::Service.
TEST(CommandLine, Dispatch) {
  const std::vector<DispatchCase> cases = {
      {{}, Action::Window},
      {{"--background"}, Action::Background},
      {{"x", "--background"}, Action::Background},
      {{"x", "y", "--background"}, Action::Background},
      {{"company-import", "/tmp/c.json"}, Action::CompanyImport, "/tmp/c.json"},
      {{"company-import", "a", "--background"}, Action::Background},
      {{"uninstall"}, Action::Uninstall},
      {{"service", "install"}, Action::Service, "install"},
      {{"service", "restart"}, Action::Service, "restart"},
      {{"printer", "add"}, Action::Printer, "add"},
      {{"printer", "remove"}, Action::Printer, "remove"},
      {{"printer", "add", "--help"}, Action::Help, "printer"},
      {{"service", "run", "--background"}, Action::Background},
      {{"id"}, Action::Id},
      {{"name", "Front desk"}, Action::Name, "Front desk"},
      {{"name", "--", "-odd-"}, Action::Name, "-odd-"},
      {{"unattended", "off"}, Action::UnattendedOff},
      {{"unattended", "set"}, Action::UnattendedSet},
      {{"--automation"}, Action::Window},
      {{"--version"}, Action::Version},
      {{"--help"}, Action::Help, ""},
      {{"-h"}, Action::Help, ""},
      {{"snapshot", "--help"}, Action::Help, "snapshot"},
      {{"unattended", "set", "-h"}, Action::Help, "unattended"},
      {{"company-import", "--help"}, Action::Help, "company-import"},
      {{"service", "--help"}, Action::Help, "service"},
      {{"name", "--", "--help"}, Action::Name, "--help"},
  };
  for (const auto& c : cases) {
    // Brackets mark where each argument begins and ends, so a failure on {"name", "Front desk"}
    // shows [name][Front desk] and an empty argument is still visible as [].
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    const Command got = parseCommandLine(c.args);
    EXPECT_EQ(got.action, c.action) << shown;
    // What arg means depends on the action (for Usage it is the complaint), so comparing it after
    // a wrong action would only add a second, misleading failure.
    if (got.action == c.action) {
      EXPECT_EQ(got.arg, c.arg) << shown;
    }
  }
}

// Automation is a flag on the window action, not an action of its own, so both have to be checked.
// With "--background" as well, the background instance wins.
TEST(CommandLine, AutomationOpensTheWindowForADriver) {
  EXPECT_TRUE(parseCommandLine({"--automation"}).automation);
  EXPECT_EQ(parseCommandLine({"--automation"}).action, Action::Window);
  EXPECT_FALSE(parseCommandLine({}).automation);
  EXPECT_EQ(parseCommandLine({"--automation", "--background"}).action, Action::Background);
}

// Options take their value as the next word or after "=", and may stand before or after the ID.
// The ID is kept as typed, spaces included.
TEST(CommandLine, SnapshotOptions) {
  Command c = parseCommandLine({"snapshot", "123 456 789", "--out", "a.png", "--display=RIGHT",
                                "--codec", "vp8", "--accept-changed-key", "--settle", "1.5"});
  ASSERT_EQ(c.action, Action::Snapshot);
  EXPECT_EQ(c.id, "123 456 789");
  EXPECT_EQ(c.out, "a.png");
  EXPECT_EQ(c.display, "RIGHT");
  EXPECT_EQ(c.codec, "vp8");
  EXPECT_TRUE(c.acceptChangedKey);
  // Fractions of a second are kept: "1.5" becomes 1500 ms, not one or two whole seconds.
  EXPECT_EQ(c.settle, std::chrono::milliseconds(1500));

  // 600 is the largest settle time accepted; UsageErrors holds the other side of the limit, where
  // 601 is refused.
  c = parseCommandLine({"snapshot", "--out=b.png", "123456789", "--settle=600"});
  ASSERT_EQ(c.action, Action::Snapshot);
  EXPECT_EQ(c.settle, std::chrono::seconds(600));

  // Options left out keep the defaults of Command: an empty codec and a settle time of zero. The
  // command is still valid, since only the ID and --out are demanded.
  c = parseCommandLine({"snapshot", "--out=b.png", "123456789"});
  ASSERT_EQ(c.action, Action::Snapshot);
  EXPECT_EQ(c.out, "b.png");
  EXPECT_EQ(c.codec, "");
  EXPECT_FALSE(c.acceptChangedKey);
  EXPECT_EQ(c.settle, Duration::zero());
}

TEST(CommandLine, WatchOptions) {
  Command c = parseCommandLine({"watch", "123 456 789", "--seconds", "3", "--sound", "out.wav"});
  // If parsing failed, arg holds the complaint, so printing it tells why the action is not Watch.
  ASSERT_EQ(c.action, Action::Watch) << c.arg;
  EXPECT_EQ(c.id, "123 456 789");
  EXPECT_EQ(c.seconds, 3);
  EXPECT_EQ(c.sound, "out.wav");

  // The file may be named like an option, after "=" or "--".
  c = parseCommandLine({"watch", "--sound=-odd.wav", "123456789"});
  ASSERT_EQ(c.action, Action::Watch) << c.arg;
  EXPECT_EQ(c.sound, "-odd.wav");
  EXPECT_EQ(c.seconds, 0);  // until interrupted

  // An empty sound can only mean that the option was absent, because UsageErrors has "--sound="
  // and "--sound" with an empty word refused.
  c = parseCommandLine({"watch", "123456789"});
  ASSERT_EQ(c.action, Action::Watch);
  EXPECT_EQ(c.sound, "");
  EXPECT_NE(helpText("watch").find("--sound FILE.wav"), std::string::npos);
}

// The optional in Command::rights separates two cases that must not be mixed up: "--rights=" is
// present and grants nothing, while no --rights at all leaves the optional empty and keeps the
// configured rights.
TEST(CommandLine, UnattendedRights) {
  Command c = parseCommandLine({"unattended", "set", "--rights", "control, sound,restart"});
  ASSERT_EQ(c.action, Action::UnattendedSet);
  // The assertion has to stop the test here, since reading an empty optional on the next line
  // would be undefined.
  ASSERT_TRUE(c.rights);
  // The values follow the order control, files, clipboard, sound, print, restart. "control,
  // sound,restart" therefore sets the first, fourth and sixth, and the blank after the comma does
  // not count as part of the name.
  EXPECT_EQ(*c.rights, (session::Rights{true, false, false, true, false, true}));

  c = parseCommandLine({"unattended", "set", "--rights="});
  ASSERT_EQ(c.action, Action::UnattendedSet);
  ASSERT_TRUE(c.rights);
  EXPECT_EQ(*c.rights, session::Rights::None());

  c = parseCommandLine({"unattended", "set"});
  ASSERT_EQ(c.action, Action::UnattendedSet);
  EXPECT_FALSE(c.rights);  // keep what is configured
  EXPECT_FALSE(c.noService);

  // --no-service leaves the background service alone, on and off.
  for (const Args& args : {Args{"unattended", "set", "--no-service", "--rights", "sound"},
                           Args{"unattended", "off", "--no-service"}}) {
    c = parseCommandLine(args);
    EXPECT_NE(c.action, Action::Help) << args.front();
    EXPECT_TRUE(c.noService) << args[1];
  }
  // --no-service takes no value, so the --rights behind it must still be read as an option: only
  // the fourth right, sound, is on.
  EXPECT_EQ(parseCommandLine({"unattended", "set", "--no-service", "--rights", "sound"}).rights,
            (session::Rights{false, false, false, true, false, false}));
}

// The topic is the command whose help the user is sent to, empty when no command was recognised.
// Only a fragment of the complaint is compared, so the rest of its wording can change without
// touching the table.
struct UsageCase {
  Args args;
  std::string topic;
  std::string says;  // part of the complaint
};

// Several rows guard a boundary. "nan" compares false with both 0 and 600, so a plain "below or
// above" test would let it through. "--seconds 0" is refused although Command::seconds uses 0 for
// "until interrupted"; that is asked for by leaving the option out. A stray word after the ID may
// be a password typed in the wrong place, so the complaint points to standard input.
TEST(CommandLine, UsageErrors) {
  const std::vector<UsageCase> cases = {
      {{"id", "x"}, "id", "takes no arguments"},
      {{"name"}, "name", "give the NAME"},
      {{"name", "a", "b"}, "name", "in quotes"},
      {{"name", "--bold"}, "name", "unknown option --bold"},
      {{"unattended"}, "unattended", "\"set\" or \"off\""},
      {{"unattended", "on"}, "unattended", "\"set\" or \"off\""},
      {{"unattended", "off", "now"}, "unattended", "takes only --no-service"},
      {{"unattended", "set", "--rights", "control,admin"}, "unattended", "no right \"admin\""},
      {{"unattended", "set", "--rights"}, "unattended", "--rights needs a value"},
      {{"unattended", "set", "s3cret-pass"}, "unattended", "standard input"},
      {{"snapshot", "--out", "a.png"}, "snapshot", "give the ID"},
      {{"snapshot", "123456789"}, "snapshot", "--out FILE.png"},
      {{"snapshot", "123456789", "--out"}, "snapshot", "--out needs a value"},
      {{"snapshot", "123456789", "hunter22", "--out", "a.png"}, "snapshot", "standard input"},
      {{"snapshot", "123456789", "--out", "a.png", "--codec", "av1"}, "snapshot", "tiles, vp8, h264"},
      {{"snapshot", "123456789", "--out", "a.png", "--background"}, "snapshot", "unknown option"},
      {{"snapshot", "123456789", "--out", "a.png", "--settle"}, "snapshot", "--settle needs a value"},
      {{"snapshot", "123456789", "--out", "a.png", "--settle", "-1"}, "snapshot", "from 0 to 600"},
      {{"snapshot", "123456789", "--out", "a.png", "--settle", "601"}, "snapshot", "from 0 to 600"},
      {{"snapshot", "123456789", "--out", "a.png", "--settle", "2s"}, "snapshot", "from 0 to 600"},
      {{"snapshot", "123456789", "--out", "a.png", "--settle", "nan"}, "snapshot", "from 0 to 600"},
      {{"snapshot", "123456789", "--out", "a.png", "--settle="}, "snapshot", "from 0 to 600"},
      {{"watch"}, "watch", "give the ID"},
      {{"watch", "123456789", "hunter22"}, "watch", "standard input"},
      {{"watch", "123456789", "--seconds", "0"}, "watch", "at least 1"},
      {{"watch", "123456789", "--seconds", "1.5"}, "watch", "at least 1"},
      {{"watch", "123456789", "--sound"}, "watch", "--sound needs a value"},
      {{"watch", "123456789", "--sound="}, "watch", "--sound needs a file name"},
      {{"watch", "123456789", "--sound", ""}, "watch", "--sound needs a file name"},
      {{"watch", "123456789", "--sound", "a.wav", "--sound=b.wav"}, "watch", "give --sound once"},
      {{"watch", "123456789", "--sound", "a.wav", "--sound", "a.wav"}, "watch", "give --sound once"},
      {{"send", "123456789", "f.txt", "--sound", "a.wav"}, "send", "unknown option --sound"},
      // Words no command takes; matching is exact and case-sensitive.
      {{"conect", "123456789"}, "", "there is no command \"conect\""},
      {{"ID"}, "", "there is no command \"ID\""},
      {{"--Background"}, "", "unknown option --Background"},
      {{"--Automation"}, "", "unknown option --Automation"},
      {{"--automation", "--verbose"}, "", "unknown option --verbose"},
      {{"--automation", "x"}, "", "there is no command \"x\""},
      {{"-v"}, "", "unknown option -v"},
      {{"--version=2"}, "", "unknown option --version=2"},
      // The one-shot commands in forms they don't take.
      {{"company-import"}, "company-import", "give the company FILE"},
      {{"company-import", "a", "b"}, "company-import", "give one FILE"},
      {{"uninstall", "now"}, "uninstall", "takes no arguments"},
      {{"service"}, "service", "\"install\", \"remove\" or \"run\""},
      {{"service", "install", "now"}, "service", "\"install\", \"remove\" or \"run\""},
      {{"printer"}, "printer", "\"add\" or \"remove\""},
      {{"printer", "add", "now"}, "printer", "\"add\" or \"remove\""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    const Command got = parseCommandLine(c.args);
    // This ends the whole test at the first row that is not a usage error, because topic and arg
    // would then mean something else; the rows after it are not run.
    ASSERT_EQ(got.action, Action::Usage) << shown;
    EXPECT_EQ(got.topic, c.topic) << shown;
    EXPECT_NE(got.arg.find(c.says), std::string::npos) << shown << ": " << got.arg;
    // A word that may be a password is never repeated back.
    EXPECT_EQ(got.arg.find("s3cret"), std::string::npos) << shown;
    // The rule does not cover a misspelt command or option, which the complaint does quote, as in
    // the "conect" row.
    EXPECT_EQ(got.arg.find("hunter22"), std::string::npos) << shown;
  }
}

// What a start that is not understood, or asks for the version, prints.
TEST(CommandLine, Program) {
  // The full text of both streams is compared, so a row also fails when output lands on the wrong
  // one: the version belongs on standard output with status 0, complaints on standard error with
  // status 2.
  struct Case {
    Args args;
    int code;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, std::string("tazu-remote ") + TAZU_VERSION + "\n", ""},
      {{"frobnicate"}, 2, "",
       "tazu-remote: there is no command \"frobnicate\"\nRun \"tazu-remote --help\" for the commands.\n"},
      {{"--no-such-option"}, 2, "",
       "tazu-remote: unknown option --no-such-option\nRun \"tazu-remote --help\" for the commands.\n"},
      {{"company-import"}, 2, "",
       "tazu-remote company-import: give the company FILE\nRun \"tazu-remote company-import --help\" for its "
       "options.\n"},
  };
  for (const auto& c : cases) {
    bool opened = false;
    // Capturing spans only the call of runProgram. Both streams are collected before the first
    // expectation, so that a failure message of the test itself is not swallowed.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The window function only records that it was called. Its status 0 differs from the 2
    // expected of the bad starts, so opening the window by mistake shows in both the code and the
    // flag.
    const int code = runProgram(c.args, [&](const Command&) {
      opened = true;
      return 0;
    });
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code) << c.args.front();
    EXPECT_EQ(out, c.out) << c.args.front();
    EXPECT_EQ(err, c.err) << c.args.front();
    EXPECT_FALSE(opened) << c.args.front();
  }
  EXPECT_NE(helpText("").find("--version"), std::string::npos);
}

TEST(CommandLine, HelpNamesEveryCommand) {
  const std::string all = helpText("");
  for (const char* word : {"--background", "id", "name NAME", "unattended set", "unattended off",
                           "snapshot ID", "company-import FILE", "service install|remove|run", "printer add|remove",
                           "uninstall", "TAZU_REMOTE_SIGNAL", "TAZU_REMOTE_LOOPBACK"})
    EXPECT_NE(all.find(word), std::string::npos) << word;
  // The comparison with the overview catches a topic that gets the general text instead of its
  // own.
  for (const char* topic : {"id", "name", "unattended", "snapshot", "company-import", "service", "printer", "uninstall"}) {
    const std::string t = helpText(topic);
    EXPECT_NE(t, all) << topic;
    EXPECT_NE(t.find(std::string("tazu-remote ") + topic), std::string::npos) << topic;
  }
}

// ------------------------------------------------------------------ media records

Bytes record(uint8_t kind, const Bytes& payload) {
  // A record is one kind byte, the payload length as four bytes with the highest first, then the
  // payload. For 3840 bytes the length is 00 00 0f 00. Each cast keeps the low eight bits, and the
  // braces would reject the narrowing without it.
  Bytes b{kind, static_cast<uint8_t>(payload.size() >> 24), static_cast<uint8_t>(payload.size() >> 16),
          static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// The reader has to keep an unfinished record between calls of feed, whether the cut falls inside
// the length, right behind it or inside the payload.
TEST(MediaRecords, WholeRecordsHoweverTheBytesAreCut) {
  // A 1920x1080 VP8 key frame, a sound block and an empty tile frame.
  const Bytes video{2, 1, 0x07, 0x80, 0x04, 0x38, 0xaa, 0xbb, 0xcc};
  const Bytes sound(3840, 0x11);
  // Only the six header bytes, with no picture data behind them: the shortest payload that
  // videoFromRecord accepts.
  const Bytes empty{1, 0, 0, 16, 0, 9};
  Bytes stream = record(1, video);
  for (const Bytes& r : {record(2, sound), record(1, empty)}) stream.insert(stream.end(), r.begin(), r.end());

  // The three records take 14, 3845 and 11 bytes, 3870 together. A cut of 2 splits the first
  // length, 5 ends exactly behind the first record's header, 1000 splits the sound block, and the
  // last size delivers everything in one piece.
  for (size_t cut : {size_t{1}, size_t{2}, size_t{5}, size_t{7}, size_t{1000}, stream.size()}) {
    RecordReader reader;
    std::vector<RecordReader::Record> got;
    for (size_t i = 0; i < stream.size(); i += cut) {
      // The last piece may be shorter: with a cut of 1000 the fourth holds 870 bytes. One piece
      // can also complete several records, so next() is called until it returns nothing.
      reader.feed({stream.data() + i, std::min(cut, stream.size() - i)});
      while (auto r = reader.next()) got.push_back(std::move(*r));
    }
    // The lines below index got up to 2, so a wrong count must stop the test here.
    ASSERT_EQ(got.size(), 3u) << "cut " << cut;
    EXPECT_EQ(got[0].kind, 1);
    EXPECT_EQ(got[0].payload, video);
    EXPECT_EQ(got[1].kind, 2);
    EXPECT_EQ(got[1].payload.size(), 3840u);
    EXPECT_EQ(got[2].payload, empty);
    EXPECT_EQ(reader.pending(), 0u);
    EXPECT_FALSE(reader.bad());
  }

  // The header is the codec, the key flag, then width and height as two bytes each, highest first:
  // 07 80 is 1920 and 04 38 is 1080. What follows is the frame's data.
  auto f = videoFromRecord(video);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->codec, codec::Codec::VP8);
  EXPECT_TRUE(f->Key);
  EXPECT_EQ(f->Width, 1920);
  EXPECT_EQ(f->Height, 1080);
  EXPECT_EQ(f->Data, (Bytes{0xaa, 0xbb, 0xcc}));
  f = videoFromRecord(empty);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->Key);
  EXPECT_EQ(f->Width, 16);
}

TEST(MediaRecords, MalformedInput) {
  RecordReader reader;
  // The length reads as 4294967295. The reader must refuse it from the header alone instead of
  // waiting for that many bytes, and bad() is what tells this apart from a record that is merely
  // incomplete.
  reader.feed(Bytes{1, 0xff, 0xff, 0xff, 0xff});
  EXPECT_FALSE(reader.next());
  EXPECT_TRUE(reader.bad());

  EXPECT_FALSE(videoFromRecord(Bytes{1, 1, 0, 1, 0}));          // shorter than its header
  // Sound samples are little-endian; a trailing odd byte is no sample.
  EXPECT_EQ(soundFromRecord(Bytes{0x00, 0x80, 0xff, 0x7f, 0x01, 0x00, 0xfe, 0xff, 0x05}),
            (std::vector<int16_t>{-32768, 32767, 1, -2}));
  // The six header bytes are all there, so it is the codec number 9 alone that makes this record
  // fail.
  EXPECT_FALSE(videoFromRecord(Bytes{9, 1, 0, 1, 0, 1, 0xff}));  // no such codec
}

}  // namespace
}  // namespace tazu::app
