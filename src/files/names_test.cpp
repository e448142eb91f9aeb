// Safe names, free names and folder listings, on real folders.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "files/transfer.h"
#include "support/tempdir.h"

namespace tazu::files {
namespace {

using test::slurp;
using test::spit;
using test::TempDir;

// Both kinds of slash separate, and a name with nothing left becomes "file". "COM0", "COM10" and
// "console.txt" mark where the device check stops; accented and Japanese letters pass unchanged.
TEST(SafeName, MakesOneHarmlessElement) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"photo.jpg", "photo.jpg"},
      {"../../evil.exe", "evil.exe"},
      {"..\\..\\evil.exe", "evil.exe"},
      {"/etc/passwd", "passwd"},
      {"C:\\Windows\\system32\\evil.dll", "evil.dll"},
      {"\\\\server\\share\\doc.txt", "doc.txt"},
      {"dir/", "file"},
      {"", "file"},
      {".", "file"},
      {"..", "file"},
      {". . .", "file"},
      {" .. ", "file"},
      {"name. . ", "name"},
      {".bashrc", "bashrc"},
      {"a<b>c:d\"e|f?g*h", "a_b_c_d_e_f_g_h"},
      {std::string("tab\there\nnl\x7f", 12), "tab_here_nl_"},
      {"CON.txt", "_CON.txt"},
      {"con", "_con"},
      {"nul .tar.gz", "_nul .tar.gz"},
      {"Com1.log", "_Com1.log"},
      {"LPT9", "_LPT9"},
      {"COM0.txt", "COM0.txt"},
      {"COM10", "COM10"},
      {"CONIN$", "_CONIN$"},
      {"conout$.x", "_conout$.x"},
      {"console.txt", "console.txt"},
      {"report\xE2\x80\xAEtxt.exe", "reporttxt.exe"},        // right-to-left override
      {"in\xE2\x80\x8Bvisible\xC2\xAD.txt", "invisible.txt"},  // zero-width space, soft hyphen
      {"\xEF\xBB\xBF" "bom.txt", "bom.txt"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt"},
      {"bad\xFF\xFEutf8.txt", "badutf8.txt"},
  };
  for (auto& c : cases) EXPECT_EQ(safeName(c.in), c.want) << "name: " << c.in;
}

// The name is 404 bytes long. safeName keeps the 4 of ".pdf" and 236 of the stem, which are 118
// whole letters, so the result has exactly 240 bytes.
TEST(SafeName, LongNamesKeepTheirExtensionAndStayWhole) {
  std::string stem;
  for (int i = 0; i < 200; ++i) stem += "\xC3\xA9";  // 400 bytes of two-byte letters
  std::string got = safeName(stem + ".pdf");
  EXPECT_LE(got.size(), 240u);
  EXPECT_TRUE(got.ends_with("\xC3\xA9.pdf")) << got;
  // A second pass would drop the bytes of a broken letter, and the two results would differ.
  EXPECT_EQ(safeName(got), got);  // still valid UTF-8, nothing cut in half
}

TEST(FreeName, NumbersUntilNothingIsThere) {
  TempDir d;
  EXPECT_EQ(freeName(d.path(), "photo.jpg").value(), d / "photo.jpg");
  spit(d / "photo.jpg", "1");
  EXPECT_EQ(freeName(d.path(), "photo.jpg").value(), d / "photo (2).jpg");
  spit(d / "photo (2).jpg", "2");
  EXPECT_EQ(freeName(d.path(), "photo.jpg").value(), d / "photo (3).jpg");

  spit(d / "README", "x");
  // Without a dot the number goes at the end; "a.tar.gz" below is split at its last dot only.
  EXPECT_EQ(freeName(d.path(), "README").value(), d / "README (2)");
  spit(d / "a.tar.gz", "x");
  EXPECT_EQ(freeName(d.path(), "a.tar.gz").value(), d / "a.tar (2).gz");

  // A link, even a broken one, is something: never written through.
  ASSERT_EQ(::symlink("/nonexistent/target", (d / "link.txt").c_str()), 0);
  // lstat finds the link itself. Following it would give ENOENT and offer the link's own name as
  // free.
  EXPECT_EQ(freeName(d.path(), "link.txt").value(), d / "link (2).txt");
  // A folder too.
  std::filesystem::create_directory(d / "sub");
  EXPECT_EQ(freeName(d.path(), "sub").value(), d / "sub (2)");
}

// lstat gives ENOTDIR here, and freeName takes only ENOENT as free, so it goes through all 10000
// candidates before it fails.
TEST(FreeName, CandidatesThatCannotBeLookedAtAreNotFree) {
  TempDir d;
  spit(d / "plain", "x");
  // Every candidate under a file fails with "not a folder": none is free,
  // and the search ends.
  auto r = freeName(d / "plain", "x.txt");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("no free name"), std::string::npos);
}

// The link to z counts as a folder because listFolder looks at its target; the broken link is
// looked at as itself and stands among the files.
TEST(ListFolder, FoldersFirstThenByLowerCaseName) {
  TempDir d;
  spit(d / "b.txt", "12345");
  spit(d / "A.txt", "");
  spit(d / "C.txt", "");
  std::filesystem::create_directory(d / "z");
  std::filesystem::create_directory(d / "Y");
  ASSERT_EQ(::symlink((d / "z").c_str(), (d / "linkdir").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", (d / "broken").c_str()), 0);

  auto got = listFolder(d.path().string()).value();
  std::vector<std::string> names;
  for (auto& e : got) names.push_back(e.Name);
  // Lower-case forms are compared, so Y falls between linkdir and z. '.' sorts before 'r', which
  // puts b.txt ahead of broken.
  EXPECT_EQ(names, (std::vector<std::string>{"linkdir", "Y", "z", "A.txt", "b.txt", "broken", "C.txt"}));
  const Entry& b = got[4];
  EXPECT_EQ(b.Path, (d / "b.txt").string());
  EXPECT_FALSE(b.Dir);
  EXPECT_EQ(b.Size, 5);
  // A wrong unit or epoch in wallOf would miss by far more than five minutes, in one direction or
  // the other.
  auto age = std::chrono::system_clock::now() - b.Modified;
  EXPECT_LT(age, std::chrono::minutes(5));
  EXPECT_GT(age, -std::chrono::minutes(5));
  EXPECT_TRUE(got[0].Dir);
}

TEST(ListFolder, AtMostFiveThousandOfTheFirstNames) {
  TempDir d;
  // Names sort files f* before folders g*: the first 5000 names are 3000
  // files and 2000 folders, shown folders first.
  for (int i = 0; i < 3000; ++i) {
    char n[16];
    std::snprintf(n, sizeof n, "f%04d", i);
    spit(d / n, "");
    std::snprintf(n, sizeof n, "g%04d", i);
    std::filesystem::create_directory(d / n);
  }
  auto got = listFolder(d.path().string()).value();
  // Of 6000 names the cut drops g2000 to g2999. Cutting after the folders-first sort would keep
  // all 3000 folders, and index 2000 would hold g2000.
  ASSERT_EQ(got.size(), 5000u);
  EXPECT_EQ(got.front().Name, "g0000");
  EXPECT_EQ(got[1999].Name, "g1999");
  EXPECT_TRUE(got[1999].Dir);
  EXPECT_EQ(got[2000].Name, "f0000");
  EXPECT_EQ(got.back().Name, "f2999");
}

// Without HOME the password database may still name a home folder, so only the last entry, "/", is
// certain.
TEST(ListFolder, StartingPointsAndFailures) {
  auto roots = listFolder("").value();
  ASSERT_GE(roots.size(), 1u);
  EXPECT_EQ(roots.back().Path, "/");
  EXPECT_TRUE(roots.back().Dir);
  if (const char* home = std::getenv("HOME"); home && *home) {
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_EQ(roots[0].Path, home);
    EXPECT_EQ(roots[0].Name, std::filesystem::path(home).filename().string());
  }

  TempDir d;
  spit(d / "file", "x");
  // A missing folder, a file in place of a folder, and a relative path, which is refused before
  // anything is opened.
  for (std::string bad : {(d / "missing").string(), (d / "file").string(), std::string("relative/path")}) {
    auto r = listFolder(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), kCantOpen);
  }
}

TEST(Json, EventsAndEntries) {
  // The last two fields are path and error; empty here, they are absent from the JSON until set
  // below.
  Event e{7, "a.txt", true, false, 10, 4, "going", "", ""};
  EXPECT_EQ(dumpCompact(toJson(e)),
            R"({"id":7,"name":"a.txt","out":true,"print":false,"size":10,"done":4,"state":"going"})");
  e.State = "failed";
  e.Error = "boom";
  e.Path = "/x/a.txt";
  EXPECT_EQ(toJson(e)["path"], "/x/a.txt");
  EXPECT_EQ(toJson(e)["error"], "boom");

  // An unset time is written as year 1, and entryFromJson leaves a time starting with "0001-"
  // unset, so the entry comes back equal.
  Entry unknown{"n", "/n", false, 0, {}};
  EXPECT_EQ(dumpCompact(toJson(unknown)),
            R"({"dir":false,"modified":"0001-01-01T00:00:00Z","name":"n","path":"/n","size":0})");
  EXPECT_EQ(entryFromJson(toJson(unknown)).value(), unknown);
  Entry known{"m", "/m", true, 3, WallTime(std::chrono::seconds(1700000000))};
  EXPECT_EQ(entryFromJson(toJson(known)).value(), known);
}

// The extension is the same throughout, so only the content decides. b.pdf has 4 bytes, one too
// few, and a missing file gives false, not an error.
TEST(IsPDF, LooksAtTheFirstFiveBytes) {
  TempDir d;
  spit(d / "a.pdf", "%PDF-1.7\n");
  spit(d / "b.pdf", "%PDF");
  spit(d / "c.pdf", "hello");
  EXPECT_TRUE(IsPDF(d / "a.pdf"));
  EXPECT_FALSE(IsPDF(d / "b.pdf"));
  EXPECT_FALSE(IsPDF(d / "c.pdf"));
  EXPECT_FALSE(IsPDF(d / "missing.pdf"));
}

// Part files left by a program that ended mid-transfer go; those a running
// program writes, and every file that is not one, stay.
TEST(RemoveStaleParts, OnlyPartsNobodyHolds) {
  TempDir d;
  // held keeps its descriptor open, and with it the lock. flock belongs to the open file and not
  // to the process, so the sweep below is turned away although it runs in the same process.
  auto held = createPart(d.path(), "held.bin", 0600);
  ASSERT_TRUE(held) << held.error().text();
  auto left = createPart(d.path(), "left.bin", 0600);
  ASSERT_TRUE(left);
  ::close(left->fd);  // its writer is gone
  // isPartName must recognise what createPart names, or leftovers would never be swept.
  for (auto* p : {&*held, &*left}) EXPECT_TRUE(isPartName(p->path.filename().string())) << p->path;

  const std::string stale = ".photo.jpg.0123456789ab.part";
  spit(d / stale, "half a photo");
  spit(d / "outside.txt", "keep");
  const std::vector<std::string> others = {
      "photo.jpg.part",                  // another program's
      ".photo.jpg.part",                 // no random part
      "photo.jpg.0123456789ab.part",     // not hidden
      ".photo.jpg.0123456789AB.part",    // upper-case digits
      ".photo.jpg.0123456789a.part",     // one digit short
      ".photo.jpg0123456789ab.part",     // no dot before the digits
      "..0123456789ab.part",             // no name
      ".photo.jpg.0123456789ab.part.txt",
      ".photo.jpg.0123456789ab.partial",
  };
  for (auto& n : others) {
    EXPECT_FALSE(isPartName(n)) << n;
    spit(d / n, "other");
  }
  // This name and the link's both pass isPartName; the sweep spares them for their type, read
  // without following the link.
  ASSERT_EQ(::mkdir((d / ".dir.0123456789ab.part").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("outside.txt", (d / ".link.0123456789ab.part").c_str()), 0);

  // The two are the stale file, which was never locked, and left, whose lock went with its
  // descriptor.
  EXPECT_EQ(RemoveStaleParts(d.path()), 2u);
  EXPECT_FALSE(std::filesystem::exists(d / stale));
  EXPECT_FALSE(std::filesystem::exists(left->path));
  EXPECT_TRUE(std::filesystem::exists(held->path));
  for (auto& n : others) EXPECT_EQ(slurp(d / n), "other") << n;
  EXPECT_TRUE(std::filesystem::is_directory(d / ".dir.0123456789ab.part"));
  EXPECT_TRUE(std::filesystem::is_symlink(d / ".link.0123456789ab.part"));
  EXPECT_EQ(slurp(d / "outside.txt"), "keep");

  ::close(held->fd);
  EXPECT_EQ(RemoveStaleParts(d.path()), 1u);
  EXPECT_EQ(RemoveStaleParts(d / "missing"), 0u);
}

// A writer killed with SIGKILL leaves its part unlocked.
TEST(RemoveStaleParts, APartOfAKilledWriterGoes) {
  TempDir d;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The part is made after the fork, so the parent has no copy of its descriptor that could keep
  // the lock alive.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto p = createPart(d.path(), "big.bin", 0600);
    // Sent only once createPart has returned, so the parent's first sweep meets a lock already
    // held.
    char c = p ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    // The child must stay here: going on, it would run the parent's half of the test as well.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // The parent has closed its write end, so a child that dies early makes this read return 0
  // instead of waiting for ever.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(RemoveStaleParts(d.path()), 0u);  // its writer still runs
  ASSERT_EQ(std::distance(std::filesystem::directory_iterator(d.path()), {}), 1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // waitpid has returned, so the child's descriptors are closed and its lock is gone.
  EXPECT_EQ(RemoveStaleParts(d.path()), 1u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path()), {}), 0);
}

}  // namespace
}  // namespace tazu::files
