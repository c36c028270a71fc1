// Page addresses, the web window's grant, and download names: the pure rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "src/desktop/downloads.hpp"
#include "src/desktop/openers.hpp"
#include "src/desktop/web_window.hpp"

namespace desktop_test {
namespace {

using namespace ostrel::desktop;
namespace fs = std::filesystem;

TEST(UrlEncode, KeepsLettersDigitsAndSlashesEncodesTheRestBytewise) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a b/é~", "a%20b/%C3%A9%7E"},
      {"/files/?view=mirror", "/files/%3Fview%3Dmirror"},
      {"/files/", "/files/"},
      {"AZaz09-._/", "AZaz09-._/"},
      {"?&=%+", "%3F%26%3D%25%2B"},
      {"/files/?path=a%20b", "/files/%3Fpath%3Da%2520b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(url_encode(in), out) << in;
}

TEST(WebGrant, IdentifierPatternWindowAndTheEightCommands) {
  for (const std::string server : {"https://srv.example:8443/ostrel", "https://srv.example:8443/ostrel//"}) {
    auto g = web_grant(server);
    EXPECT_EQ(g.identifier, "web-remote-https://srv.example:8443/ostrel");
    EXPECT_EQ(g.remote_urls, std::vector<std::string>{"https://srv.example:8443/ostrel/*"});
    EXPECT_EQ(g.windows, std::vector<std::string>{"web"});
    EXPECT_FALSE(g.local);
    EXPECT_EQ(g.description, "");
    EXPECT_EQ(g.permissions, (std::vector<std::string>{"allow-mirror-list", "allow-set-synced", "allow-sync-folders",
                                                       "allow-reveal-local", "allow-sync-now", "allow-remove-exclude",
                                                       "allow-show-ignored", "allow-set-theme"}));
  }
}

TEST(WebPages, HandOffAddressAndFolderPages) {
  EXPECT_EQ(handoff_address("https://h", "c0de", "/files/?view=mirror"),
            "https://h/auth/handoff?code=c0de&next=/files/%3Fview%3Dmirror");
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {"docs/2024/report.pdf", false, "/files/?path=docs/2024"},
      {"/docs/2024/", true, "/files/?path=docs/2024"},
      {"report.pdf", false, "/files/?path="},
      {"a b", true, "/files/?path=a%20b"},
      {"//", true, "/files/?path="},
  };
  for (const auto& [path, dir, page] : cases) EXPECT_EQ(remote_folder_page(path, dir), page) << path;
  EXPECT_EQ(server_page_address("https://h/sub/", "/files/?path=a"), "https://h/sub/files/?path=a");
}

TEST(DownloadNames, FromTheProposalOrTheAddress) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"rapport.pdf", "https://h/x", "rapport.pdf"},
      {"/tmp/dl/mon%20fichier.txt", "https://h/x", "mon fichier.txt"},
      {"100%.txt", "", "100%.txt"},
      {"50%zz.txt", "", "50%zz.txt"},
      {"", "https://h/api/files/dossier/", "ostrel-telechargement"},
      {"", "https://h/api/files/a%20b.txt?download=1#x", "a b.txt"},
      {"", "data:text/plain,hello", "ostrel-telechargement"},
      {"", "blob:https://h/1234", "ostrel-telechargement"},
      {"..%5Cx.exe", "", "x.exe"},
      {"C%3Ax.exe", "", "x.exe"},
      {"..", "", "ostrel-telechargement"},
      {"%2E%2E", "", "ostrel-telechargement"},
      {"a%2F..", "", "ostrel-telechargement"},
      {"\xff.txt", "", "\xEF\xBF\xBD.txt"},
      // A decoded control character makes the name unusable, like an empty one.
      {"%00x.txt", "", "ostrel-telechargement"},
      {"a%00b.txt", "", "ostrel-telechargement"},
      {"b%00.txt", "", "ostrel-telechargement"},
      {"", "https://h/api/files/%00x.txt", "ostrel-telechargement"},
      {"tab%09.txt", "", "ostrel-telechargement"},
      {"del%7F.txt", "", "ostrel-telechargement"},
      {"c1%C2%85.txt", "", "ostrel-telechargement"},
  };
  for (const auto& [proposed, url, name] : cases) EXPECT_EQ(download_name(proposed, url), name) << proposed << " " << url;
}

struct Folder {
  fs::path path = fs::temp_directory_path() / ("ostrel-dl-" + std::to_string(::getpid()));
  Folder() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() { fs::remove_all(path); }
  void touch(const std::string& name) const { std::ofstream(path / name) << "x"; }
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(DownloadNames, FreeNamesTakeNothingAlreadyThere) {
  Folder f;
  for (const char* n : {"rapport.pdf", "rapport (2).pdf", "archive.tar.gz", ".env", "notes"}) f.touch(n);
  fs::create_directory(f.path / "dossier");
  // A dangling link is an entry of that name: it is never written through.
  fs::create_symlink(f.path / "nowhere", f.path / "lien.txt");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rapport.pdf", "rapport (3).pdf"}, {"archive.tar.gz", "archive.tar (2).gz"}, {".env", ".env (2)"},
      {"notes", "notes (2)"},             {"dossier", "dossier (2)"},            {"lien.txt", "lien (2).txt"},
      {"neuf.txt", "neuf.txt"},
  };
  for (const auto& [name, free] : cases) {
    auto got = reserve_download_path(f.path, name);
    ASSERT_TRUE(got.ok()) << name;
    EXPECT_EQ(got->path, f.path / free) << name;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(got->path))) << name;
    EXPECT_EQ(fs::file_size(got->path), 0u) << name;
  }
  EXPECT_FALSE(fs::exists(f.path / "nowhere"));
  for (const char* n : {"rapport.pdf", "rapport (2).pdf", "archive.tar.gz", ".env", "notes"}) EXPECT_EQ(read_all(f.path / n), "x");
}

// Every numbered name up to 9999 is taken: the search goes on past it, and
// each reservation of the same name gets a name of its own.
TEST(DownloadNames, TheSearchHasNoFixedEnd) {
  Folder f;
  f.touch("w.txt");
  for (int n = 2; n <= 9999; ++n) f.touch("w (" + std::to_string(n) + ").txt");
  auto first = reserve_download_path(f.path, "w.txt");
  auto second = reserve_download_path(f.path, "w.txt");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->path, f.path / "w (10000).txt");
  EXPECT_EQ(second->path, f.path / "w (10001).txt");
  EXPECT_EQ(read_all(f.path / "w (9999).txt"), "x");
}

// A name holding a NUL byte reaches the system cut short: with the part before
// it present ("a", or the folder itself), every numbered candidate names an
// existing entry. The hook answers with the default name, and the search for a
// free name fails rather than running on.
TEST(DownloadNames, ANameWithANulNeverHoldsTheSearch) {
  Folder f;
  f.touch("a");
  for (const char* proposed : {"%00x.txt", "a%00b.txt", "b%00.txt"}) {
    auto got = reserve_download_path(f.path, download_name(proposed, ""));
    ASSERT_TRUE(got.ok()) << proposed;
    EXPECT_EQ(got->path.parent_path(), f.path) << proposed;
    EXPECT_EQ(got->path.filename().string().rfind("ostrel-telechargement", 0), 0u) << proposed;
  }
  auto cut = reserve_download_path(f.path, std::string("a\0b.txt", 7));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), kNoFreeDownloadName);
  EXPECT_FALSE(reserve_download_path(f.path, std::string("\0x.txt", 6)).ok());  // the folder itself
  EXPECT_EQ(read_all(f.path / "a"), "x");
}

// Names over 255 bytes, or whose numbered form would be: the stem is cut on a
// character boundary, the number and the extension kept.
TEST(DownloadNames, LongNamesFitWithTheirExtension) {
  const std::string e_acute = "\xC3\xA9";
  std::string accented;
  for (int i = 0; i < 200; ++i) accented += e_acute;  // 400 bytes
  struct Case {
    std::string name;
    unsigned long n;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::string(300, 'a') + ".pdf", 1, std::string(251, 'a') + ".pdf"},
      {std::string(251, 'a') + ".pdf", 1, std::string(251, 'a') + ".pdf"},
      {std::string(251, 'a') + ".pdf", 2, std::string(247, 'a') + " (2).pdf"},
      {std::string(251, 'a') + ".pdf", 10000, std::string(243, 'a') + " (10000).pdf"},
      // 255 - 4 = 251 bytes for the stem: 125 accents (250 bytes), not half of one.
      {accented + ".pdf", 1, accented.substr(0, 250) + ".pdf"},
      {"x" + accented + ".pdf", 1, "x" + accented.substr(0, 250) + ".pdf"},
      // An extension leaving no room: the whole name is the stem.
      {"a." + std::string(300, 'b'), 2, ("a." + std::string(300, 'b')).substr(0, 251) + " (2)"},
      {"court.txt", 3, "court (3).txt"},
  };
  for (const auto& c : cases) {
    const std::string got = numbered_name(c.name, c.n);
    EXPECT_EQ(got, c.want) << c.name.size() << " " << c.n;
    EXPECT_LE(got.size(), 255u);
  }
  Folder f;
  auto made = reserve_download_path(f.path, std::string(300, 'a') + ".pdf");
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(made->path.filename().string(), std::string(251, 'a') + ".pdf");
  auto again = reserve_download_path(f.path, std::string(300, 'a') + ".pdf");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->path.filename().string(), std::string(247, 'a') + " (2).pdf");
}

// A failed download removes its own file, and nothing that took its place.
TEST(DownloadNames, ReleaseRemovesOnlyTheReservedFile) {
  Folder f;
  auto mine = reserve_download_path(f.path, "r.txt");
  ASSERT_TRUE(mine.ok());
  release_download_path(*mine);
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.path / "r.txt")));
  auto again = reserve_download_path(f.path, "r.txt");
  ASSERT_TRUE(again.ok());
  fs::remove(again->path);
  f.touch("r.txt");  // someone else's file under that name now
  release_download_path(*again);
  EXPECT_EQ(read_all(f.path / "r.txt"), "x");
}

}  // namespace
}  // namespace desktop_test
