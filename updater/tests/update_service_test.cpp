// The update service against a loopback HTTPS server with a test CA, and packages signed
// at test time by Debian's minisign.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "quillmar/records/base64.h"
#include "quillmar/testsupport/temp_dir.h"
#include "quillmar/testsupport/update_keys.h"
#include "quillmar/updater/http_get.h"
#include "quillmar/updater/minisign.h"
#include "quillmar/updater/updater.h"

namespace quillmar::updater {
namespace {

using quillmar::testing::fake_debian_package;
using quillmar::testing::read_file;
using quillmar::testing::TempDir;
using quillmar::testing::UpdateKeys;
using quillmar::testing::write_file;

// ASSERT_EQ needs a function that returns void, and a failure leaves only this function: the
// failed command is reported, but the caller goes on.
void run(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Holds a test CA, a server certificate issued by it and the signing keys. ca.pem goes to the
// client as its trust anchor, while srv.pem and srv.key go to the server.
class Fixture {
 public:
  Fixture() {
    const std::string d = dir.str();
    // -nodes leaves the key unencrypted, so openssl asks for no passphrase. CA:TRUE and
    // keyCertSign mark the certificate as one that may issue others, which a verifier looks for in
    // the server's issuer.
    run("cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key"
        " -out ca.pem -subj /CN=TestCA -days 2 -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign");
    write_file(dir / "san.ext", "subjectAltName=IP:127.0.0.1\n");
    run("cd " + d +
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key"
        " -out srv.csr -subj /CN=127.0.0.1 && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key"
        " -CAcreateserial -out srv.pem -days 2 -extfile san.ext");
    key_a = keys.public_key("a");
  }

  // Signed as a release of 0.2.0, the version every offer below makes.
  std::string sign(const std::string& content, const std::string& who, bool legacy = false) {
    // Wherever a download follows, this comment has to agree with the version given to offer_of,
    // or the package is refused in spite of a good signature.
    return keys.sign(content, who, "version:0.2.0", legacy);
  }

  TempDir dir;
  UpdateKeys keys;
  std::string key_a;
};

// Built on the first call and kept for the whole run, so the openssl commands run once and the
// signature tests share their keys with the server tests.
Fixture& fx() {
  static Fixture* f = new Fixture();
  return *f;
}

// Covers signatures over bytes held in memory, in both the hashed and the legacy form, and then
// one kind of damage at a time: another key, changed data, cut data, unreadable text and a changed
// comment.
TEST(Minisign, VerifiesAndRefuses) {
  auto& f = fx();
  const std::string data = "some installer bytes";
  const std::string sig = f.sign(data, "a");
  EXPECT_TRUE(verify_minisign(bytes_of(data), sig, f.key_a).ok());
  EXPECT_TRUE(verify_minisign(bytes_of(data), f.sign(data, "a", true), f.key_a).ok());

  // The data and the signature belong together and only the signer differs. The message must say
  // so, because a reader would otherwise look for a damaged package.
  auto other = verify_minisign(bytes_of(data), f.sign(data, "b"), f.key_a);
  EXPECT_NE(other.message().find("another key"), std::string::npos) << other.message();

  std::string flipped = data;
  flipped[3] ^= 1;
  EXPECT_TRUE(verify_minisign(bytes_of(flipped), sig, f.key_a).IsCorruption());
  EXPECT_TRUE(verify_minisign(bytes_of(data.substr(0, 5)), sig, f.key_a).IsCorruption());

  auto bad = verify_minisign(bytes_of(data), "not*base64", f.key_a);
  EXPECT_NE(bad.message().find("\"not*base64\""), std::string::npos) << bad.message();

  // A changed trusted comment breaks the global signature.
  auto text = decode_base64(sig);
  ASSERT_TRUE(text.ok());
  std::string s(text->begin(), text->end());
  // Both strings have 24 characters and differ only in the last one, "n" against "5", so the text
  // keeps its layout and only the signed comment is altered.
  s.replace(s.find("trusted comment: version"), 24, "trusted comment: versio5");
  EXPECT_NE(verify_minisign(bytes_of(data), encode_base64(s), f.key_a).message().find("trusted comment"),
            std::string::npos);
}

TEST(HttpGet, AddressRules) {
  EXPECT_TRUE(check_address("https://example.org/x", false).ok());
  EXPECT_FALSE(check_address("http://example.org/x", false).ok());
  EXPECT_FALSE(check_address("http://127.0.0.1:9/x", false).ok());
  EXPECT_TRUE(check_address("http://127.0.0.1:9/x", true).ok());
  EXPECT_FALSE(check_address("http://localhost:9/x", true).ok());
  EXPECT_FALSE(check_address("file:///etc/passwd", true).ok());
}

// Runs an HTTPS server whose answers come from status, manifest and package, and which records
// what the client sent in the seen_ fields. A test sets the first group before it calls the
// updater and reads the second after the call has returned.
class UpdateService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& f = fx();
    // The server takes its certificate and key paths at construction, so it can be made only after
    // fx() has written them.
    server = std::make_unique<httplib::SSLServer>((f.dir / "srv.pem").c_str(), (f.dir / "srv.key").c_str());
    server->Get("/updates/latest.json", [this](const httplib::Request& req, httplib::Response& res) {
      seen_accept = req.get_header_value("Accept");
      seen_agent = req.get_header_value("User-Agent");
      // target is the path together with its query, as sent, so the test can compare the whole
      // expanded endpoint.
      seen_query = req.target;
      res.status = status;
      if (status == 200) res.set_content(manifest, "application/json");
    });
    server->Get("/pkg.deb", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package, "application/vnd.debian.binary-package");
    });
    // The port has to be known before a test calls settings() or offer_of(), since both write it
    // into their addresses.
    port = server->bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    server->stop();
    thread.join();
  }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port); }

  UpdaterSettings settings() {
    UpdaterSettings s;
    // The endpoint mixes plain placeholders with one whose braces are percent-encoded:
    // %7B%7Btarget%7D%7D stands for {{target}}. Both spellings must be filled in, giving
    // "v=0.1.13&t=linux" at the start of the query.
    s.endpoint =
        base() + "/updates/latest.json?v={{current_version}}&t=%7B%7Btarget%7D%7D&a={{arch}}&k={{bundle_type}}";
    s.public_key = fx().key_a;
    // The test CA is made for this run and is in no system store, so without this file the
    // server's certificate would be refused.
    s.ca_file = (fx().dir / "ca.pem").string();
    s.current_version = "0.1.13";
    s.user_agent = "Quillmar/0.1.13";
    s.download_dir = (spool.path() / "updates").string();
    // These two lists frame the install command: the prefix comes before the package path, the
    // restart arguments after a "--".
    s.helper_prefix = {"/opt/quillmar/quillmar", "--install-update"};
    s.restart_args = {"/opt/quillmar/quillmar", "--flag"};
    return s;
  }

  // The arguments are pasted into the JSON unescaped, so they must hold no quote or backslash.
  std::string offer_of(const std::string& version, const std::string& sig) {
    return R"({"version":")" + version + R"(","notes":"fixes","platforms":{"linux-x86_64-deb":{"url":")" + base() +
           R"(/pkg.deb","signature":")" + sig + R"("}}})";
  }

  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  int status = 200;
  std::string manifest, package;
  std::string seen_accept, seen_agent, seen_query;
  TempDir spool;
};

// Follows the answers in turn: 204 gives a null offer, 500 an error, and with 200 the offered
// version is compared with the current one.
TEST_F(UpdateService, CheckAnswersByStatusAndVersion) {
  Updater u(settings());
  status = 204;
  auto none = u.check({});
  ASSERT_TRUE(none.ok()) << none.status().message();
  EXPECT_TRUE(none->is_null());
  EXPECT_EQ(seen_accept, "application/json");
  EXPECT_EQ(seen_agent, "Quillmar/0.1.13");
  EXPECT_EQ(seen_query, "/updates/latest.json?v=0.1.13&t=linux&a=x86_64&k=deb");

  status = 500;
  auto failed = u.check({});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().message(), "Could not fetch a valid release JSON from the remote");

  status = 200;
  // None of these is newer than 0.1.13. "0.1.13+1" differs only in its build text, which does not
  // count, and "0.1.13-rc.1" ranks below its release. The signature "s" does no harm, as check()
  // does not verify it.
  for (const char* v : {"0.1.12", "0.1.13", "0.1.13+1", "0.1.13-rc.1"}) {
    manifest = offer_of(v, "s");
    auto r = u.check({});
    ASSERT_TRUE(r.ok()) << v;
    EXPECT_TRUE(r->is_null()) << v;
  }
  manifest = offer_of("0.1.14", "s");
  // The caller's accept header takes the place of the default application/json seen above.
  auto offer = u.check({{{"accept", "application/x-custom"}}, 5000, "", false});
  ASSERT_TRUE(offer.ok()) << offer.status().message();
  EXPECT_EQ(seen_accept, "application/x-custom");
  EXPECT_EQ((*offer)["currentVersion"], "0.1.13");
  EXPECT_EQ((*offer)["version"], "0.1.14");
  EXPECT_EQ((*offer)["body"], "fixes");
  // offer_of writes no pub_date, so the date comes out as null.
  EXPECT_TRUE((*offer)["date"].is_null());
  EXPECT_EQ((*offer)["rawJson"]["platforms"]["linux-x86_64-deb"]["signature"], "s");

  manifest = offer_of("0.1.12", "s");
  // With the last field set, an older version counts as an offer too: 0.1.12 is returned although
  // 0.1.13 is running.
  auto down = u.check({{}, std::nullopt, "", true});
  ASSERT_TRUE(down.ok());
  EXPECT_FALSE(down->is_null());
}

TEST_F(UpdateService, RefusesAnUntrustedServer) {
  auto s = settings();
  // The file holds a private key and no certificate, so nothing in it can vouch for the server.
  s.ca_file = (fx().dir / "srv.key").string();  // no CA that signed the server
  Updater u(s);
  EXPECT_FALSE(u.check({}).ok());
}

// Each body or signature has one thing wrong, and the message must name that reason. The
// executable is signed with the right key, so only the check for a Debian package can refuse it.
TEST_F(UpdateService, DownloadVerifiesBeforeInstall) {
  Updater u(settings());
  const std::string deb = fake_debian_package();
  struct Case {
    std::string body;
    std::string signature;
    const char* error;
  } cases[] = {
      {deb, fx().sign(deb, "b"), "another key"},
      {deb.substr(0, deb.size() - 3), fx().sign(deb, "a"), "does not match"},
      {[&] {
         // One bit changes while the length stays the same, so comparing sizes would not catch it.
         auto d = deb;
         d[20] ^= 1;
         return d;
       }(),
       fx().sign(deb, "a"), "does not match"},
      {deb, "@@@", "\"@@@\""},
      {"MZ\x90\x00 an executable", fx().sign("MZ\x90\x00 an executable", "a"), "no Debian package"},
  };
  for (const auto& c : cases) {
    manifest = offer_of("0.2.0", c.signature);
    package = c.body;
    auto offer = u.check({});
    ASSERT_TRUE(offer.ok()) << offer.status().message();
    std::uint64_t rid = (*offer)["rid"];
    Status st = u.download(rid, 5000);
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_NE(st.message().find(c.error), std::string::npos) << st.message();
    EXPECT_FALSE(u.install(rid, nullptr, [](const auto&) { return Status::Ok(); }).ok());
    // A failed download does not use up the offer: its handle is still open here, and closing it
    // answers true.
    EXPECT_TRUE(u.close(rid));
  }
  EXPECT_FALSE(std::filesystem::exists(spool.path() / "updates"));
}

TEST_F(UpdateService, InstallHandsThePackageToTheHelper) {
  Updater u(settings());
  package = fake_debian_package();
  manifest = offer_of("0.2.0", fx().sign(package, "a"));
  auto offer = u.check({});
  ASSERT_TRUE(offer.ok());
  std::uint64_t rid = (*offer)["rid"];
  // The transfer reports its announced size, pieces adding up to it, and one end.
  std::vector<std::string> reports;
  std::size_t received = 0;
  // The sum of the pieces goes into the "end" line, so one comparison below checks the total, the
  // order and that each end is reported once. A missing length would show as "start ?".
  DownloadProgress progress{
      [&](std::optional<std::uint64_t> n) { reports.push_back("start " + (n ? std::to_string(*n) : "?")); },
      [&](std::size_t n) { received += n; }, [&] { reports.push_back("end " + std::to_string(received)); }};
  ASSERT_TRUE(u.download(rid, std::nullopt, &progress).ok());
  const std::string size = std::to_string(package.size());
  EXPECT_EQ(reports, (std::vector<std::string>{"start " + size, "end " + size}));
  std::vector<std::string> started;
  bool hook_ran = false;
  auto argv = u.install(
      rid, [&] { hook_ran = true; },
      [&](const std::vector<std::string>& a) {
        // The hook must have run before the helper is started, so the check sits inside the
        // starter, where the order can still be seen.
        EXPECT_TRUE(hook_ran);
        started = a;
        return Status::Ok();
      });
  ASSERT_TRUE(argv.ok()) << argv.status().message();
  // Six arguments: two from the helper prefix, the package path, "--" and two to restart with.
  ASSERT_EQ(started.size(), 6u);
  EXPECT_EQ(started[0], "/opt/quillmar/quillmar");
  EXPECT_EQ(started[1], "--install-update");
  EXPECT_EQ(started[3], "--");
  EXPECT_EQ(started[4], "/opt/quillmar/quillmar");
  EXPECT_EQ(started[5], "--flag");
  // The package must still be on disk after install() returns, because the helper gets only its
  // path.
  EXPECT_EQ(read_file(started[2]), package);
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(started[2]).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(spool.path() / "updates").permissions(), fs::perms::owner_all);
  // A handle that was not given out answers false and closes nothing.
  EXPECT_FALSE(u.close(rid + 100));
}

}  // namespace
}  // namespace quillmar::updater
