// `corvane-managerctl report` on a real store: two replicas claim the same
// exclusive resource, the daemon's `--inspect-store` describes r1's store,
// and the report of that document names the conflict. When a Chromium is
// installed, the page is also rendered headless: it must draw, and the text
// it shows must hold the subjects, the conflict and a hostile value as text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "durable/request.h"
#include "durable/response.h"
#include "durable/store.h"
#include "group_fixture.h"
#include "lib/configuration.h"

namespace corvane_tests {
namespace {

namespace durable = corvane_manager_ha_lab::durable;
using corvane_manager_resident_lab::Configuration;

// Reads the whole file as raw bytes; a file that cannot be opened leaves the stream failed, so the
// result is an empty string.
std::string read_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// The first of the names found as an executable on PATH.
std::optional<std::string> on_path(const std::vector<std::string>& names) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    // find returns npos for the last entry, and the min clamps it to the rest's size. For
    // "/usr/bin:/bin", colon is 8 and the directory is "/usr/bin"; next, colon is 4 and the
    // directory is "/bin".
    const std::size_t colon = std::min(rest.find(':'), rest.size());
    const std::string directory(rest.substr(0, colon));
    // On the last entry colon + 1 is one past the end, so the min keeps remove_prefix within
    // bounds and empties rest, which ends the loop.
    rest.remove_prefix(std::min(colon + 1, rest.size()));
    for (const std::string& name : names) {
      const std::string candidate = directory + "/" + name;
      // Empty PATH entries are skipped rather than read as the current directory. The search
      // follows PATH order first, then the order of names within each directory.
      if (!directory.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return std::nullopt;
}

// active_claim is true exactly when a resource is given, so every claim made here names its
// resource.
durable::Request observe(std::string id, std::string scope, std::string subject, std::string value,
                         std::optional<std::string> resource = std::nullopt) {
  return durable::Request{durable::Request::Observe{.operation_id = std::move(id),
                                                    .scope = std::move(scope),
                                                    .subject = std::move(subject),
                                                    .exclusive_resource = resource,
                                                    .active_claim = resource.has_value(),
                                                    .value = std::move(value)}};
}

// Stored as the door's second value; the report must show it as escaped text and never as markup.
constexpr std::string_view HOSTILE = "<b id=planted>bold</b>";

class Report : public ::testing::Test {
 protected:
  // r1's store, written where init-group put it: a door with two
  // revisions, a claim on "gpu" and r2's competing claim, imported.
  void SetUp() override {
    // Each replica gets its own fresh loopback port and one scope of its own.
    const std::string description = R"({"logical_manager_id":"demo-manager","replicas":[)"
                                    R"({"replica_id":"r1","host_id":"host-1","address":")" +
                                    endpoint(free_port()) + R"(","scopes":["site/r1"]},)" +
                                    R"({"replica_id":"r2","host_id":"host-2","address":")" +
                                    endpoint(free_port()) + R"(","scopes":["site/r2"]}]})";
    write_file(dir_.path() + "/group.json", description);
    // init-group writes a directory per replica under group_; only r1's config.json is read back.
    const Outcome written = run_binary(
        CTL_BINARY, {"init-group", "--input", dir_.path() + "/group.json", "--out", group_});
    ASSERT_EQ(written.status, 0) << written.err;
    auto configuration = Configuration::read(read_text(group_ + "/r1/config.json"));
    ASSERT_TRUE(configuration.has_value()) << configuration.error();
    const durable::Configuration manager = configuration->network.manager;

    // r2's store is a separate file opened with the same manager configuration. It claims "gpu" in
    // its own scope and exports a snapshot for r1 to import.
    auto r2 = durable::Store::open(dir_.path() + "/r2.sqlite3", manager, "r2");
    ASSERT_TRUE(r2.has_value()) << r2.error().text();
    ASSERT_TRUE(r2->execute(observe("lease-2", "site/r2", "lease", "mine too", "gpu")));
    auto exported = r2->execute(durable::Request{durable::Request::Export{}});
    ASSERT_TRUE(exported.has_value());
    const durable::Snapshot snapshot =
        std::get<durable::Response::Snapshot>(exported->value).snapshot;

    // r1's store sits at the path its config names, so the daemon's --inspect-store later reads
    // these facts. r1 claims "gpu" before importing r2's competing claim, which gives two active
    // claims on one resource.
    auto r1 = durable::Store::open(configuration->network.database_path, manager, "r1");
    ASSERT_TRUE(r1.has_value()) << r1.error().text();
    ASSERT_TRUE(r1->execute(observe("door-1", "site/r1", "door", "open")));
    ASSERT_TRUE(r1->execute(observe("door-2", "site/r1", "door", std::string(HOSTILE))));
    ASSERT_TRUE(r1->execute(observe("lease-1", "site/r1", "lease", "mine", "gpu")));
    ASSERT_TRUE(r1->execute(durable::Request{
        durable::Request::Import{.operation_id = "from-r2", .snapshot = snapshot}}));
  }

  // The daemon's inspection of r1's store, and its report.
  std::string report() {
    // The daemon writes the inspection document to stdout, and it is saved as the report's input.
    const Outcome inspected =
        run_binary(BINARY, {"--config", group_ + "/r1/config.json", "--state-dir",
                            group_ + "/r1/state", "--inspect-store"});
    EXPECT_EQ(inspected.status, 0) << inspected.err;
    write_file(document_, inspected.out);
    // With --out the page goes to the file and stdout must stay empty.
    const Outcome reported = run_binary(CTL_BINARY, {"report", document_, "--out", page_});
    EXPECT_EQ(reported.status, 0) << reported.err;
    EXPECT_EQ(reported.out, "");
    return read_text(page_);
  }

  TempDir dir_;
  const std::string group_ = dir_.path() + "/group";
  const std::string document_ = dir_.path() + "/r1.json";
  const std::string page_ = dir_.path() + "/r1.html";
};

TEST_F(Report, NamesTheConflictOfARealStore) {
  const std::string page = report();
  // The conflict row must name the resource kind and "gpu".
  EXPECT_NE(page.find("<tr class=\"conflict\"><td>ExclusiveResource</td><td><code>gpu</code>"),
            std::string::npos);
  EXPECT_NE(page.find("badge bad\">blocked</span> <code>gpu</code>"), std::string::npos);
  EXPECT_NE(page.find("<code>site/r1</code> / <code>door</code>"), std::string::npos);
  EXPECT_NE(page.find("<code>site/r2</code> / <code>lease</code>"), std::string::npos);
  // The import's operation id must appear with a warning badge.
  EXPECT_NE(page.find("<code>from-r2</code> <span class=\"badge warn\">no import audit"),
            std::string::npos);
  // The raw markup must appear nowhere in the page; only an escaped form may.
  EXPECT_EQ(page.find(HOSTILE), std::string::npos);
  // The same page from standard input.
  const Outcome piped =
      run_binary("/bin/sh", {"-c", "'" + CTL_BINARY + "' report < '" + document_ + "'"});
  // Without --out the report reads the document from standard input and writes the page to stdout.
  // It must match the file byte for byte.
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, page);
}

TEST_F(Report, DrawsInAHeadlessBrowser) {
  // The test is skipped, not failed, when neither browser name is an executable on PATH.
  const auto chromium = on_path({"chromium", "chromium-headless-shell"});
  if (!chromium) GTEST_SKIP() << "no chromium or chromium-headless-shell on PATH";
  report();
  const std::string shot = dir_.path() + "/r1.png";
  // The profile is named by argument count: the screenshot passes two arguments (profile-2) and
  // the DOM dump passes one (profile-1), so the two runs never share a profile.
  auto browse = [&](std::vector<std::string> what) {
    // A fresh profile each run, so no earlier state is read.
    const std::string profile = dir_.path() + "/profile-" + std::to_string(what.size());
    std::vector<std::string> arguments = {"--headless",
                                          "--no-sandbox",
                                          "--disable-gpu",
                                          "--disable-quic",
                                          "--no-first-run",
                                          "--disable-background-networking",
                                          "--disable-component-update",
                                          "--disable-sync",
                                          "--user-data-dir=" + profile};
    arguments.insert(arguments.end(), what.begin(), what.end());
    // The page URL comes last, after all the options.
    arguments.push_back("file://" + page_);
    return run_binary(*chromium, arguments);
  };
  const Outcome drawn = browse({"--screenshot=" + shot, "--window-size=1280,2000"});
  ASSERT_EQ(drawn.status, 0) << drawn.err;
  const std::string png = read_text(shot);
  // A file of more than 1000 bytes rules out an empty or truncated shot.
  ASSERT_GT(png.size(), 1000u);
  // These are the eight bytes of the standard PNG signature.
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");

  const Outcome dom = browse({"--dump-dom"});
  ASSERT_EQ(dom.status, 0) << dom.err;
  // The dumped DOM serialises text nodes escaped, so finding the entity form shows the hostile
  // value became text.
  for (const std::string_view shown :
       {"ExclusiveResource", "<code>gpu</code>", "<code>door</code>", "<code>lease</code>",
        "&lt;b id=planted&gt;bold&lt;/b&gt;"}) {
    EXPECT_NE(dom.out.find(shown), std::string::npos) << shown;
  }
  // A parsed element would be serialised with its attribute quoted, so this form must be absent.
  EXPECT_EQ(dom.out.find("id=\"planted\""), std::string::npos);
}

}  // namespace
}  // namespace corvane_tests
