// The web view's server, tested over HTTP on a small Maildir: who may ask (the one-time opening
// link, the session cookie, the origin of a POST, the Host), which files it serves, how texts of
// hostile messages come back, the rows drawn from reused cells, opening a message and a
// notification, vibrations and the foreground.

#include "hosts/mail/web_view.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "hosts/mail/mailbox_list.h"
#include "hosts/mail/maildir_test_support.h"
#include "mail/host/hook_points.h"
#include "platform/application.h"
#include "platform/colour.h"
#include "platform/exception.h"
#include "platform/hook_runtime.h"
#include "platform/system_sounds.h"
#include "platform/view.h"
#include "testing/application_guard.h"
#include "testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace hp = mailhost::hook_points;
using nlohmann::json;
using platform::HostObject;

// Carries the characters that JSON or HTML treats specially: quotes, angle brackets, an ampersand,
// a backslash and a control byte. The blank after \x01 is needed, since a hex escape swallows
// every hex digit that follows and the "e" of "end" is one.
constexpr const char* kHostileSubject = "<script>alert(\"subject\")</script> & \\ \x01 end";
constexpr const char* kHostileSender = "<img src=x onerror=alert(1)>";

std::string messageText(const std::string& from, const std::string& subject,
                        const std::string& body = "Hello.\n") {
  return "From: " + from + "\nTo: bob@example.com\nSubject: " + subject +
         "\nDate: Tue, 01 Jun 2021 10:00:00 +0000\nMessage-ID: <" + subject.substr(0, 3) +
         "@example.com>\n\n" + body;
}

// Given a temporary Maildir account and a pages folder of three small files, a started view and
// a client that holds the session cookie.
class WebViewTest : public ::testing::Test {
 protected:
  // Only lays out the folders. The view is started by each test through startView, so that a test
  // can first deliver mail, install hooks or choose options.
  void SetUp() override {
    root = fs::path(folder.path());
    inbox = maildir_testing::makeMaildir(root / "mail");
    pages = root / "pages";
    fs::create_directories(pages / "sub");
    std::ofstream(pages / "index.html") << "<!doctype html><title>view</title>";
    std::ofstream(pages / "style.css") << "body{}";
    std::ofstream(pages / "sub" / "app.js") << "'use strict';";
    // This file lies beside the pages folder, not in it, and outside.css is a link to it. Its text
    // "outside" is the mark the file-serving test looks for in every answer.
    std::ofstream(root / "secret.txt") << "outside";
    fs::create_symlink(root / "secret.txt", pages / "outside.css");
  }

  // Stops the server before the fixture's members go, so no request is being served while the
  // client, the library or the application guard is taken down.
  void TearDown() override { view.reset(); }

  // Delivers a message to the inbox's cur/ under a name that sorts by `order`.
  void deliver(int order, const std::string& text, const std::string& flags = "") {
    // For order 2 and flags "FS" the name is "1600000002.m2.host:2,FS". In a Maildir the letters
    // after "2," are the message's flags, F for flagged and S for seen, given in alphabetical
    // order; with no letters the message is unread.
    maildir_testing::deliver(
        inbox, "cur",
        std::to_string(1600000000 + order) + ".m" + std::to_string(order) + ".host:2," + flags,
        text);
  }

  // Opens the inbox as the only account, starts the view and signs the client in by following the
  // opening link. This spends the one-time key, so a test about the link itself must start its
  // view another way. Tests call it before any helper that uses the cookie, the client or the
  // address.
  void startView(webview::WebViewOptions options = {}) {
    maildir::MaildirConfig config;
    maildir::AccountConfig account;
    // The name is the part that appears in mailbox URLs (see inboxURL), while displayName is what
    // the accounts list shows; changing the name means changing inboxURL too.
    account.name = "work";
    account.path = inbox;
    account.displayName = "Work";
    config.accounts.push_back(account);
    config.indexPath = root / "index.sqlite";
    library = std::make_shared<maildir::MaildirLibrary>(config);
    // Set whatever the caller passed, so a test gives only the options it cares about, such as the
    // presence time-out.
    options.pagesFolder = pages;
    view = webview::startWebView(library, options);
    client = std::make_unique<httplib::Client>("127.0.0.1", view->port());
    const std::string opening = view->openingURL();
    // The client wants a path, so the scheme, host and port are cut off the URL. It does not
    // follow redirects unless told to, which is why the 303 and its cookie can be seen here.
    const auto answer = client->Get(opening.substr(opening.find("/open")));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 303);
    const std::string setCookie = answer->get_header_value("Set-Cookie");
    // Keeps only the name=value pair before the first semicolon. The rest, such as HttpOnly, is
    // for the browser and is not sent back in a Cookie header.
    cookie = setCookie.substr(0, setCookie.find(';'));
  }

  // The client keeps no cookies of its own, so each request has to be given the session cookie.
  // Other headers are passed in and kept, which lets a test vary one header on an otherwise
  // signed-in request.
  httplib::Headers signedIn(httplib::Headers more = {}) const {
    more.emplace("Cookie", cookie);
    return more;
  }

  // What a POST needs to be accepted: the cookie and an Origin equal to the view's own address,
  // port included.
  httplib::Headers sameOrigin() const { return signedIn({{"Origin", view->address()}}); }

  // Returns a value, so it cannot use the ASSERT macros, which return nothing; a failed connection
  // is recorded as a failure and gives null JSON. An answer that is not JSON throws from parse and
  // fails the test.
  json getJson(const std::string& path) {
    const auto answer = client->Get(path, signedIn());
    EXPECT_TRUE(answer);
    if (!answer) return {};
    EXPECT_EQ(answer->status, 200) << path << ": " << answer->body;
    return json::parse(answer->body);
  }

  // Also serves for refusals: the last argument of parse turns exceptions off, so an error answer
  // that is not JSON gives a discarded value and the status check alone decides.
  json postJson(const std::string& path, const json& body, int expected = 200) {
    const auto answer = client->Post(path, sameOrigin(), body.dump(), "application/json");
    EXPECT_TRUE(answer);
    if (!answer) return {};
    EXPECT_EQ(answer->status, expected) << path << ": " << answer->body;
    return json::parse(answer->body, nullptr, false);
  }

  std::string inboxURL() const { return "maildir://work/INBOX"; }

  // The page name picks the set of cells that the rows are drawn from. Calls that keep the default
  // "page-1" therefore reuse each other's cells, and a call with another name starts with new
  // ones.
  json rows(int offset, int limit, const std::string& page = "page-1") {
    return inboxList("&offset=" + std::to_string(offset) + "&limit=" + std::to_string(limit) +
                     "&page=" + page)["rows"];
  }

  // The inbox's list answer for the rest of the query `more` ("&page=...&limit=...").
  json inboxList(const std::string& more) {
    // The mailbox URL holds ":" and "/", so it is encoded to maildir%3A%2F%2Fwork%2FINBOX. The
    // text in `more` is added as it stands: it must begin with "&" and be encoded already.
    return getJson("/api/messages?mailbox=" + httplib::detail::encode_query_param(inboxURL()) +
                   more);
  }

  // Members are destroyed from last to first, so the folder, declared first, outlives the library
  // and its index file, and the application outlives the view. Keep this order when adding
  // members.
  testing_support::TempFolder folder;
  testing_support::ApplicationGuard application{std::make_shared<platform::Application>()};
  fs::path root, inbox, pages;
  std::shared_ptr<maildir::MaildirLibrary> library;
  std::unique_ptr<webview::WebView> view;
  std::unique_ptr<httplib::Client> client;
  std::string cookie;
};

TEST_F(WebViewTest, ListensOnLoopbackWithAFreshSecretPerRun) {
  startView();
  EXPECT_EQ(view->address(), "http://127.0.0.1:" + std::to_string(view->port()));
  const std::string opening = view->openingURL();
  const std::string key = opening.substr(opening.find("key=") + 4);
  // The cookie is "name=secret", so the secret starts one past the equals sign, as the key starts
  // four past "key=".
  const std::string secret = cookie.substr(cookie.find('=') + 1);
  // 128 bits in hexadecimal each, and the cookie is not the key printed for the user.
  EXPECT_EQ(key.size(), 32U);
  EXPECT_EQ(secret.size(), 32U);
  EXPECT_NE(key, secret);
  // A second view runs beside the first on the same library. Port 0 gives it a free port of its
  // own, and its key must differ although both live in one process.
  webview::WebViewOptions options;
  options.pagesFolder = pages;
  const auto other = webview::startWebView(library, options);
  EXPECT_NE(other->openingURL().substr(other->openingURL().find("key=")),
            opening.substr(opening.find("key=")));
}

TEST_F(WebViewTest, OpeningLinkWorksOnceAndSetsAStrictHttpOnlyCookie) {
  // Starts a view by hand, on a library without accounts, because startView would already have
  // used the link up.
  webview::WebViewOptions options;
  options.pagesFolder = pages;
  maildir::MaildirConfig config;
  config.indexPath = root / "index.sqlite";
  const auto served =
      webview::startWebView(std::make_shared<maildir::MaildirLibrary>(config), options);
  httplib::Client http("127.0.0.1", served->port());
  const std::string path = served->openingURL().substr(served->openingURL().find("/open"));

  // The wrong key is tried before the right one on purpose: it must get neither entry nor a
  // cookie, and the real link must still work after it.
  const auto wrong = http.Get("/open?key=" + std::string(32, '0'));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  EXPECT_FALSE(wrong->has_header("Set-Cookie"));

  const auto first = http.Get(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 303) << first->body;
  EXPECT_EQ(first->get_header_value("Location"), "/");
  const std::string setCookie = first->get_header_value("Set-Cookie");
  EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos) << setCookie;
  EXPECT_NE(setCookie.find("SameSite=Strict"), std::string::npos) << setCookie;

  // The same link a second time. Without a new cookie in the answer, whoever finds the link later
  // gains nothing from it.
  const auto again = http.Get(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);
  EXPECT_FALSE(again->has_header("Set-Cookie"));
}

TEST_F(WebViewTest, RefusesRequestsWithoutTheSecretFromOtherOriginsOrHosts) {
  startView();
  const std::string port = std::to_string(view->port());
  // A valid body, so that the status of each POST depends on its headers alone. It reports a
  // hidden page, so the accepted ones leave the application in the background.
  const std::string presence = R"({"page":"p1","visible":false})";
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    httplib::Headers headers;
    int status;
  };
  // Each case changes one thing about a request that would pass. The right secret under another
  // cookie name fails, while the right cookie between two others passes, so the name and value
  // must be matched as a pair. The foreign Host keeps the right port, leaving the name as the only
  // difference, and the foreign Referer carries the port number in its path, where it must not
  // count.
  const Case cases[] = {
      {"page without cookie", "GET", "/", {}, 403},
      {"api without cookie", "GET", "/api/accounts", {}, 403},
      {"wrong secret",
       "GET",
       "/api/accounts",
       {{"Cookie", "quillsort_view=" + std::string(32, 'a')}},
       403},
      {"secret as another cookie",
       "GET",
       "/api/accounts",
       {{"Cookie", "other=" + cookie.substr(cookie.find('=') + 1)}},
       403},
      {"signed in", "GET", "/api/accounts", signedIn(), 200},
      {"signed in among other cookies",
       "GET",
       "/api/accounts",
       {{"Cookie", "a=b; " + cookie + "; c=d"}},
       200},
      {"other host", "GET", "/api/accounts", signedIn({{"Host", "evil.example:" + port}}), 403},
      {"post without cookie", "POST", "/api/presence", {{"Origin", view->address()}}, 403},
      {"post from another origin", "POST", "/api/presence",
       signedIn({{"Origin", "http://evil.example"}}), 403},
      {"post from another port", "POST", "/api/presence",
       signedIn({{"Origin", "http://127.0.0.1:1"}}), 403},
      {"post with a foreign referer", "POST", "/api/presence",
       signedIn({{"Referer", "http://evil.example/" + port}}), 403},
      {"post naming no origin", "POST", "/api/presence", signedIn(), 403},
      {"post from the view", "POST", "/api/presence", sameOrigin(), 200},
      {"post with the view as referer", "POST", "/api/presence",
       signedIn({{"Referer", view->address() + "/"}}), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case keeps one case's connection from affecting the next.
    httplib::Client http("127.0.0.1", view->port());
    const auto answer = std::string(c.method) == "GET"
                            ? http.Get(c.path, c.headers)
                            : http.Post(c.path, c.headers, presence, "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
  }
}

TEST_F(WebViewTest, ServesOnlyFilesInsideThePagesFolder) {
  startView();
  struct Case {
    const char* path;
    int status;
    const char* type;
  };
  // The refused paths try each way out of the folder: ".." plain, as %2e%2e, and with an encoded
  // slash (%2f) or backslash (%5c). "//etc/passwd" without its first slash is an absolute path,
  // which fs::path's "/" operator would put in place of the folder. "/./style.css" is refused
  // although the file exists, and a folder such as "/sub" has no page of its own. A null type
  // means the Content-Type is not checked.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/style.css", 200, "text/css; charset=utf-8"},
      {"/sub/app.js", 200, "text/javascript; charset=utf-8"},
      {"/../secret.txt", 404, nullptr},
      {"/%2e%2e/secret.txt", 404, nullptr},
      {"/sub/%2E%2E/%2E%2E/secret.txt", 404, nullptr},
      {"/..%2fsecret.txt", 404, nullptr},
      {"/sub/..%5c..%5csecret.txt", 404, nullptr},
      {"/./style.css", 404, nullptr},
      {"//etc/passwd", 404, nullptr},
      {"/outside.css", 404, nullptr},  // a link that leads out of the folder
      {"/sub", 404, nullptr},
      {"/missing.css", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto answer = client->Get(c.path, signedIn());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    if (c.type) {
      EXPECT_EQ(answer->get_header_value("Content-Type"), c.type);
    }
    // Checked for the refusals as well, since an error answer must not quote the file it refuses.
    EXPECT_EQ(answer->body.find("outside"), std::string::npos);
    // Every answer, refused or not, forbids inline script.
    const std::string policy = answer->get_header_value("Content-Security-Policy");
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
    EXPECT_EQ(answer->get_header_value("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(WebViewTest, HostileTextsComeBackAsJsonStringsWithoutMarkup) {
  // The sender goes in as a quoted display name, which lets it hold angle brackets; the view is
  // expected to give it back without the quotes.
  deliver(1, messageText(std::string("\"") + kHostileSender + "\" <evil@example.com>",
                         kHostileSubject, "</pre><script>alert('body')</script>\n"));
  startView();
  for (const std::string& path :
       {"/api/messages?mailbox=" + httplib::detail::encode_query_param(inboxURL()) + "&page=p"}) {
    const auto answer = client->Get(path, signedIn());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(answer->body.find('<'), std::string::npos) << answer->body;
    EXPECT_EQ(answer->body.find('>'), std::string::npos) << answer->body;
    const json row = json::parse(answer->body)["rows"][0];
    // The other half of the rule: after parsing, the text equals the original, so escaping has
    // neither dropped nor changed a character, the control byte included.
    EXPECT_EQ(row["subject"], kHostileSubject);
    EXPECT_EQ(row["sender"], kHostileSender);
  }
  // The account has one mailbox with one message, so the first of each is the one delivered above.
  const std::uint32_t id =
      library->messagesIn(*library->allMailboxUids().front()).front()->libraryID();
  // Posts directly instead of through postJson, which returns parsed JSON and would hide how the
  // body was escaped.
  const auto opened =
      client->Post("/api/messages/open", sameOrigin(), json{{"id", id}}.dump(), "application/json");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->body.find('<'), std::string::npos) << opened->body;
  const json message = json::parse(opened->body);
  EXPECT_EQ(message["subject"], kHostileSubject);
  EXPECT_EQ(message["body"], "</pre><script>alert('body')</script>\n");
}

TEST_F(WebViewTest, ListsAccountsMailboxesAndMessagesNewestFirst) {
  deliver(1, messageText("Ann <ann@example.com>", "Older"));
  deliver(2, messageText("Bob <bob@example.com>", "Newer"), "FS");
  // A subfolder of a Maildir is itself a Maildir whose folder name starts with a dot; the dot is
  // not part of the name shown.
  fs::create_directories(inbox / ".Archive");
  maildir_testing::makeMaildir(inbox / ".Archive");
  startView();
  const json accounts = getJson("/api/accounts")["accounts"];
  ASSERT_EQ(accounts.size(), 1U);
  EXPECT_EQ(accounts[0]["name"], "Work");
  ASSERT_EQ(accounts[0]["mailboxes"].size(), 2U);
  EXPECT_EQ(accounts[0]["mailboxes"][0]["name"], "Inbox");
  EXPECT_EQ(accounts[0]["mailboxes"][1]["name"], "Archive");

  const json list = rows(0, 10);
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(list[0]["subject"], "Newer");
  EXPECT_EQ(list[0]["sender"], "Bob");
  EXPECT_EQ(list[0]["read"], true);
  EXPECT_EQ(list[0]["flagged"], true);
  // The Date header, 1 June 2021 10:00:00 UTC, in seconds since 1970. Both messages have it, so it
  // is not what puts "Newer" first.
  EXPECT_EQ(list[0]["date"], 1622541600);
  EXPECT_EQ(list[1]["subject"], "Older");
  EXPECT_EQ(list[1]["read"], false);

  struct Bad {
    const char* query;
    int status;
  };
  // A missing mailbox is answered like an unknown one, with 404, and the other faults with 400: no
  // page name, a limit of 0 or 101, a negative offset, and a page name with characters other than
  // plain ones (%3Cb%3E is "<b>").
  for (const Bad& bad : {Bad{"mailbox=maildir%3A%2F%2Fwork%2FNone&page=p", 404}, Bad{"page=p", 404},
                         Bad{"mailbox=maildir%3A%2F%2Fwork%2FINBOX", 400},
                         Bad{"mailbox=maildir%3A%2F%2Fwork%2FINBOX&page=p&limit=0", 400},
                         Bad{"mailbox=maildir%3A%2F%2Fwork%2FINBOX&page=p&limit=101", 400},
                         Bad{"mailbox=maildir%3A%2F%2Fwork%2FINBOX&page=p&offset=-1", 400},
                         Bad{"mailbox=maildir%3A%2F%2Fwork%2FINBOX&page=%3Cb%3E", 400}}) {
    SCOPED_TRACE(bad.query);
    const auto answer = client->Get(std::string("/api/messages?") + bad.query, signedIn());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, bad.status);
  }
}

// An extension's stand-in, as the mail extension highlights: the row's messages are those the
// controller answers for the row; a strip when one of them has a subject starting "Red", a
// picture when one is flagged, and the clean-up before reuse. Hooks stay for the life of the
// process, so they are installed once and read what the running test sets here.
struct StripHooks {
  // The picture given to cells with a flagged message. While it is null, flagged messages show
  // none.
  std::shared_ptr<const platform::Image> picture;
  int reuses = 0;
};

// The static's initialiser runs on the first call only, so the replacements are not stacked by a
// second test. The settings object is never deleted, since the installed hooks keep a pointer to
// it. Each call resets it to no picture and no reuses, so a test sets its picture after calling
// this.
StripHooks& installStripHooks() {
  static StripHooks* const hooks = [] {
    auto* installed = new StripHooks;
    // The classes looked up below are dereferenced at once, so they must be registered first; a
    // test may call this before any view has started.
    webview::registerListClasses();
    auto& list = *platform::runtime::lookUpClass(hp::kMailboxContentViewController);
    (void)list.replaceInstanceOperation<hp::WillDisplayCell>(
        hp::kWillDisplayCell,
        [installed](platform::InstanceImplementation<hp::WillDisplayCell> previous) {
          return [previous, installed](HostObject& self, HostObject& table, HostObject& cell,
                                       const hp::IndexPath& path) {
            // The host's own work on the cell comes first, and the strip and picture are added on
            // top of its result.
            previous(self, table, cell, path);
            const auto messages = platform::runtime::call<hp::MessagesForRow>(
                self, hp::kMessagesForRow, path.row, table);
            bool red = false;
            for (const auto& message : messages) {
              // The flags are bits, so this tests one of them and ignores the rest. One flagged
              // message is enough to give the whole row its picture.
              if (message->messageFlags() & mailhost::message_flags::kFlagged) {
                platform::runtime::call<hp::ImageViewGetter>(cell, hp::kImageView)
                    ->setImage(installed->picture);
              }
              // Once true it stays true, so the strip depends on any message of the row and not on
              // the last one looked at. A message without a subject counts as not red.
              red = red || (message->subject() && message->subject()->starts_with("Red"));
            }
            if (!red) return;
            auto& view = dynamic_cast<platform::View&>(cell);
            const auto strip = platform::View::create({0, 0, 7, view.frame().height - 1});
            // The tag is how the clean-up finds this strip again among the cell's other subviews.
            strip->setTag(webview::kHighlightStripTag);
            strip->setBackgroundColor(platform::Colour::rgba(1, 0, 0, 1));
            view.insertSubview(strip, 0);
          };
        });
    auto& cell = *platform::runtime::lookUpClass(hp::kMailboxContentViewCell);
    (void)cell.replaceInstanceOperation<hp::PrepareForReuse>(
        hp::kPrepareForReuse,
        [installed](platform::InstanceImplementation<hp::PrepareForReuse> previous) {
          return [previous, installed](HostObject& self) {
            previous(self);
            ++installed->reuses;
            platform::runtime::call<hp::ImageViewGetter>(self, hp::kImageView)->setImage(nullptr);
            auto& view = dynamic_cast<platform::View&>(self);
            for (const auto& subview : view.subviews()) {
              if (subview->tag() != webview::kHighlightStripTag) continue;
              // The loop variable refers into the list that the removal changes, so a copy of the
              // pointer keeps the strip alive, and the function returns at once instead of going
              // on through the changed list. One removal is enough, as each display adds at most
              // one strip.
              const auto strip = subview;
              strip->removeFromSuperview();
              return;
            }
          };
        });
    return installed;
  }();
  *hooks = {};
  return *hooks;
}

TEST_F(WebViewTest, RowsShowWhatTheirReusedCellsHoldAndLeaveNoStripBehind) {
  // Given the newest message red and flagged and the next one plain, one row per window: the
  // second window reuses the first one's cell, which must lose its strip and picture.
  deliver(1, messageText("Ann <ann@example.com>", "Plain"));
  deliver(2, messageText("Ann <ann@example.com>", "Red alert"), "F");
  StripHooks& hooks = installStripHooks();
  hooks.picture =
      std::make_shared<const platform::Image>("Flag.png", std::vector<std::uint8_t>{1, 2, 3});
  startView();

  const json first = rows(0, 1);
  ASSERT_EQ(first.size(), 1U);
  EXPECT_EQ(first[0]["subject"], "Red alert");
  EXPECT_EQ(first[0]["reused"], false);
  ASSERT_EQ(first[0]["strips"].size(), 1U);
  EXPECT_EQ(first[0]["strips"][0]["colour"], "#FF0000");
  EXPECT_EQ(first[0]["strips"][0]["width"], 7);
  EXPECT_EQ(first[0]["picture"], "data:image/png;base64,AQID");

  const json second = rows(1, 1);
  ASSERT_EQ(second.size(), 1U);
  EXPECT_EQ(second[0]["subject"], "Plain");
  EXPECT_EQ(second[0]["cell"], first[0]["cell"]);
  EXPECT_EQ(second[0]["reused"], true);
  EXPECT_TRUE(second[0]["strips"].empty()) << second;
  EXPECT_TRUE(second[0]["picture"].is_null());
  // The first window had to make the cell, so only the second one counts as a reuse.
  EXPECT_EQ(hooks.reuses, 1);

  // Back again: the strip comes back once, not twice; another page has cells of its own.
  const json third = rows(0, 2);
  EXPECT_EQ(third[0]["strips"].size(), 1U);
  EXPECT_TRUE(third[1]["strips"].empty());
  EXPECT_EQ(rows(0, 1, "page-2")[0]["reused"], false);
}

// Prefixes are cut repeatedly from the front, whatever their case, and outer blanks go too: "RE:
// Fwd: fw:Plan " loses RE:, Fwd: and fw:, then the last blank, leaving "Plan". A counter in
// brackets must be digits, so "Re[2]:" is cut while "Re[]:" and "Re[2x]:" stay whole. "Reply:" and
// "Re" without a colon are not prefixes, a "Re:" further in is kept, and "Re:" alone leaves an
// empty subject.
TEST(ConversationSubject, CutsReplyAndForwardPrefixes) {
  struct Case {
    const char* subject;
    const char* expected;
  };
  for (const Case& c :
       {Case{"Plan", "Plan"}, Case{"Re: Plan", "Plan"}, Case{"RE: Fwd: fw:Plan ", "Plan"},
        Case{"Re[2]: Plan", "Plan"}, Case{"Re(3): Plan", "Plan"}, Case{"  re :Plan", "Plan"},
        Case{"Re:", ""}, Case{"Re[]: Plan", "Re[]: Plan"}, Case{"Re[2x]: Plan", "Re[2x]: Plan"},
        Case{"Reply: Plan", "Reply: Plan"}, Case{"Re Plan", "Re Plan"},
        Case{"Plan: Re: more", "Plan: Re: more"}}) {
    EXPECT_EQ(webview::conversationSubject(c.subject), c.expected) << c.subject;
  }
}

// A message with the headers given (each "Name: value") and a fixed date.
std::string mailWith(const std::vector<std::string>& headers) {
  std::string text = "From: Ann <ann@example.com>\nTo: bob@example.com\n";
  for (const auto& header : headers) text += header + "\n";
  return text + "Date: Tue, 01 Jun 2021 10:00:00 +0000\n\nHello.\n";
}

TEST_F(WebViewTest, ConversationRowsFollowReferencesOrElseTheSubject) {
  // Given, oldest first: a plan, its reply (In-Reply-To) and a reply to both (References, with
  // a new subject); a lunch question, an answer whose program kept no references (joins by
  // subject), and an unrelated thread under the same subject that has references; two messages
  // without subject or references, expect five rows ordered by their newest message.
  deliver(1, mailWith({"Subject: Plan", "Message-ID: <plan@x>"}));
  deliver(2, mailWith({"Subject: Re: Plan", "Message-ID: <re1@x>", "In-Reply-To: <plan@x>"}));
  deliver(3, mailWith({"Subject: Lunch?", "Message-ID: <lunch@x>"}));
  deliver(4, mailWith({"Subject: Changed topic", "Message-ID: <re2@x>",
                       "References: <plan@x>\n <re1@x>"}));
  deliver(5, mailWith({"Subject: RE: Lunch?", "Message-ID: <lunch2@x>"}));
  deliver(6, mailWith({"Subject: Lunch?", "Message-ID: <l3@x>", "References: <elsewhere@x>"}));
  deliver(7, mailWith({"Message-ID: <n1@x>"}));
  deliver(8, mailWith({"Message-ID: <n2@x>"}), "S");
  startView();

  // Reduces an answer to its total and, for each row, the subject with the number of messages it
  // stands for; "-" marks a row without a subject.
  const auto rowsOf = [&](const std::string& extra) {
    const json answer = inboxList("&page=p&limit=10" + extra);
    std::vector<std::pair<std::string, std::size_t>> seen;
    for (const auto& row : answer["rows"]) {
      seen.emplace_back(row["subject"].is_null() ? "-" : row["subject"].get<std::string>(),
                        row["count"].get<std::size_t>());
    }
    return std::make_pair(answer["total"].get<std::int64_t>(), seen);
  };
  using Rows = std::vector<std::pair<std::string, std::size_t>>;
  const auto [total, grouped] = rowsOf("&conversations=1");
  EXPECT_EQ(total, 5);
  // By newest message the rows are 8, 7, 6, then 5 with 3, then 4 with 2 and 1. Messages 7 and 8
  // stay apart because a missing subject joins nothing, and 6 stays apart from the other lunch
  // messages because its own references lead elsewhere.
  EXPECT_EQ(grouped,
            (Rows{{"-", 1}, {"-", 1}, {"Lunch?", 1}, {"RE: Lunch?", 2}, {"Changed topic", 3}}));
  const auto [plainTotal, plain] = rowsOf("");
  EXPECT_EQ(plainTotal, 8);
  EXPECT_EQ(plain.size(), 8U);
  // With conversations on, the offset counts rows and not messages: offset 4 of five rows leaves
  // the last one.
  EXPECT_EQ(rowsOf("&conversations=1&offset=4").second, (Rows{{"Changed topic", 3}}));

  // A later answer to the lunch question joins it, though the others were read before.
  deliver(9, mailWith({"Subject: Re: Lunch?", "Message-ID: <l4@x>", "References: <lunch@x>"}));
  // Message 9 refers to message 3, which already shares a row with 5, so the three form one row.
  // Being the newest, it gives the row its subject and moves it to the top.
  EXPECT_EQ(rowsOf("&conversations=1").second,
            (Rows{{"Re: Lunch?", 3}, {"-", 1}, {"-", 1}, {"Lunch?", 1}, {"Changed topic", 3}}));
}

TEST_F(WebViewTest, AConversationRowIsHighlightedWhenAnyOfItsMessagesMatches) {
  // Given an old red message, a flagged reply to it and a plain newest message: grouped, the
  // reply's row stands for both and shows the strip; one row per message, only the red one.
  deliver(1, mailWith({"Subject: Red alert", "Message-ID: <red@x>"}), "S");
  deliver(2, mailWith({"Subject: Follow-up", "Message-ID: <f@x>", "In-Reply-To: <red@x>"}), "F");
  deliver(3, mailWith({"Subject: Plain", "Message-ID: <p@x>"}));
  StripHooks& hooks = installStripHooks();
  hooks.picture = std::make_shared<const platform::Image>("Flag.png", std::vector<std::uint8_t>{1});
  startView();

  // Writes each row as one text, its subject followed by a word for each mark. "strip" and "flag"
  // come from the drawn cell, "read" and "flagged" from the row's own fields, so both sources are
  // checked together.
  const auto shown = [&](const std::string& extra) {
    const json answer = inboxList("&page=p&limit=10" + extra)["rows"];
    std::vector<std::string> seen;
    for (const auto& row : answer) {
      seen.push_back(row["subject"].get<std::string>() + (row["strips"].empty() ? "" : " strip") +
                     (row["picture"].is_null() ? "" : " flag") +
                     (row["read"].get<bool>() ? " read" : "") +
                     (row["flagged"].get<bool>() ? " flagged" : ""));
    }
    return seen;
  };
  using Texts = std::vector<std::string>;
  // The strip comes from the older red message and the picture from the flagged reply. The row is
  // not read, since the reply is unread although the red message has been seen.
  EXPECT_EQ(shown("&conversations=1"), (Texts{"Plain", "Follow-up strip flag flagged"}));
  EXPECT_EQ(shown(""), (Texts{"Plain", "Follow-up flag flagged", "Red alert strip read"}));
  // Back to conversations in the same list: the reused cells show the conversation rows again.
  EXPECT_EQ(shown("&conversations=1"), (Texts{"Plain", "Follow-up strip flag flagged"}));
}

TEST_F(WebViewTest, OpeningAMessageShowsItThroughTheMessageViewController) {
  deliver(1, messageText("Ann Example <ann@example.com>", "Hello there", "Line one\nLine two\n"));
  // The viewer class is looked up before startView runs, so the classes have to be registered
  // here.
  webview::registerListClasses();
  std::vector<std::uint32_t> displayed;
  auto& viewer = *platform::runtime::lookUpClass(hp::kMessageViewController);
  (void)viewer.replaceInstanceOperation<hp::DisplayMessage>(
      hp::kDisplayMessage, [&](platform::InstanceImplementation<hp::DisplayMessage> previous) {
        return [&, previous](HostObject& self, const mailhost::MessagePtr& message) {
          previous(self, message);
          displayed.push_back(message->libraryID());
        };
      });
  startView();
  const std::uint32_t id = rows(0, 1)[0]["id"];
  const json message = postJson("/api/messages/open", {{"id", id}});
  // One request shows the message exactly once, and through the controller, not only in the JSON
  // answer.
  EXPECT_EQ(displayed, std::vector<std::uint32_t>{id});
  EXPECT_EQ(message["subject"], "Hello there");
  EXPECT_EQ(message["from"], "Ann Example <ann@example.com>");
  EXPECT_EQ(message["to"], "bob@example.com");
  EXPECT_EQ(message["body"], "Line one\nLine two\n");

  (void)postJson("/api/messages/open", {{"id", id + 1000}}, 404);
  (void)postJson("/api/messages/open", {{"id", "1"}}, 400);
  (void)postJson("/api/messages/open", {{"id", -1}}, 400);
  // The unknown ID, the ID given as text and the negative one were all refused before anything was
  // displayed.
  EXPECT_EQ(displayed.size(), 1U);
}

TEST_F(WebViewTest, ListsNotificationsAndOpensTheMessageOneNames) {
  deliver(1, messageText("Ann <ann@example.com>", "Alerted"));
  startView();
  const std::uint32_t id = rows(0, 1)[0]["id"];
  auto& app = platform::application();
  app.presentLocalNotificationNow({"Old <b>one</b>", {{"QuillsortNotification_libraryID", 99}}});
  // Withdraws the first notification. It must stay in the list, as no longer presented, while the
  // two that follow are presented.
  app.cancelAllLocalNotifications();
  app.presentLocalNotificationNow(
      {"Ann:\nAlerted", {{"QuillsortNotification_libraryID", static_cast<std::int64_t>(id)}}});
  app.presentLocalNotificationNow({"Nothing named", {}});

  const json list = getJson("/api/notifications")["notifications"];
  ASSERT_EQ(list.size(), 3U);
  EXPECT_EQ(list[0]["body"], "Nothing named");
  EXPECT_TRUE(list[0]["libraryID"].is_null());
  EXPECT_EQ(list[1]["body"], "Ann:\nAlerted");
  EXPECT_EQ(list[1]["presented"], true);
  EXPECT_EQ(list[2]["body"], "Old <b>one</b>");
  EXPECT_EQ(list[2]["presented"], false);

  // The index comes from the listed entry, not from its place in the list, which runs newest
  // first. An entry that names no message and an index beyond the three entries both get 404.
  EXPECT_EQ(postJson("/api/notifications/open", {{"index", list[1]["index"]}})["libraryID"], id);
  (void)postJson("/api/notifications/open", {{"index", list[0]["index"]}}, 404);
  (void)postJson("/api/notifications/open", {{"index", 3}}, 404);
}

TEST_F(WebViewTest, CountsVibrations) {
  platform::setSoundServerEnabled(false);
  startView();
  EXPECT_EQ(getJson("/api/vibrations")["count"], 0);
  platform::playSystemSound(platform::kSystemSoundIDVibrate);
  platform::playSystemSound(platform::kSystemSoundIDVibrate);
  // The vibrations are counted only after waiting for them to finish, for at most five seconds, so
  // the counts below do not depend on timing.
  ASSERT_TRUE(platform::waitUntilSoundsFinished(std::chrono::seconds(5)));
  const json vibrations = getJson("/api/vibrations");
  EXPECT_EQ(vibrations["count"], 2);
  EXPECT_EQ(vibrations["recent"].size(), 2U);
  EXPECT_EQ(getJson("/api/status")["vibrations"], 2);
}

TEST_F(WebViewTest, ForegroundWhileAPageIsVisibleAndBeating) {
  webview::WebViewOptions options;
  // Much shorter than the default of 15 seconds, so the test can wait for a page to lapse.
  options.presenceTimeout = std::chrono::milliseconds(200);
  startView(options);
  auto& app = platform::application();
  const auto presence = [&](const std::string& page, bool visible) {
    (void)postJson("/api/presence", {{"page", page}, {"visible", visible}});
  };
  presence("one", true);
  EXPECT_TRUE(app.isForeground());
  presence("two", true);
  presence("one", false);
  EXPECT_TRUE(app.isForeground()) << "page two is still visible";
  presence("two", false);
  EXPECT_FALSE(app.isForeground());

  // A visible page that stops beating (closed without a word) lapses.
  presence("one", true);
  EXPECT_TRUE(app.isForeground());
  // Looks every 20 ms until the page has lapsed, for at most five seconds. This ends soon after
  // the 200 ms time-out and still leaves a slow machine plenty of time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (app.isForeground() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(app.isForeground());

  (void)postJson("/api/presence", {{"page", "<x>"}, {"visible", true}}, 400);
  (void)postJson("/api/presence", {{"page", "one"}}, 400);
  // A refused report changes nothing: a bad page name, even with visible set to true, does not
  // bring the application to the foreground.
  EXPECT_FALSE(app.isForeground());
}

TEST(WebViewStart, FailsWithoutItsPagesFolder) {
  testing_support::TempFolder folder;
  maildir::MaildirConfig config;
  config.indexPath = fs::path(folder.path()) / "index.sqlite";
  webview::WebViewOptions options;
  // A name inside a new temporary folder, so it is certain not to exist. The index has a valid
  // place, which leaves the missing pages as the only reason to fail.
  options.pagesFolder = fs::path(folder.path()) / "missing";
  EXPECT_THROW(
      (void)webview::startWebView(std::make_shared<maildir::MaildirLibrary>(config), options),
      platform::Exception);
}

}  // namespace
