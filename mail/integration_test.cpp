// The integration, tested as the mail application meets it: a child process builds a host out of
// the in-memory mail library and host classes registered in the hooking runtime, loads the built
// Quillsort plug-in through the extension loader, drives the host's own operations and reports
// what happened. Each host runs in a process of its own, since a plug-in loads once per process
// and installed operations stay for the life of it.

#include "mail/integration.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "mail/driver.h"
#include "mail/highlighting.h"
#include "mail/host/hook_points.h"
#include "mail/host/hosted_store.h"
#include "model/product.h"
#include "model/rule_set.h"
#include "model/rules_file.h"
#include "platform/application.h"
#include "platform/extension_loader.h"
#include "platform/hook_runtime.h"
#include "platform/message_centre.h"
#include "platform/notification_centre.h"
#include "platform/notification_centre_local.h"
#include "platform/property_list.h"
#include "platform/runtime_folder.h"
#include "platform/view.h"
#include "testing/child_process.h"
#include "testing/env_guard.h"
#include "testing/fake_mail_library.h"
#include "testing/log_capture.h"
#include "testing/main_loop_thread.h"
#include "testing/rule_builders.h"
#include "testing/temp_folder.h"

namespace {

namespace hp = mailhost::hook_points;
using platform::HostClass;
using platform::HostObject;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing_support::batchOf;
using testing_support::ChildProcess;
using testing_support::FakeMailLibrary;
using testing_support::reportToParent;

constexpr auto kWait = std::chrono::seconds(10);

// What a host has: its generation, which store report it answers, which sounds controller
// class it registers, whether its delegate has the notification receipt operation, whether its
// store asks for the new-mail sound on each batch as the application does, and the action of
// the rules it starts with.
struct HostShape {
  bool newerGeneration = true;
  bool threeArgumentStore = true;
  bool twoArgumentStore = true;
  bool soundController = true;
  bool mfSoundController = true;
  bool delegateReceivesNotifications = false;
  bool storeRequestsSound = false;
  std::string ruleAction = "Mark as read";

  static HostShape parse(const std::vector<std::string>& words) {
    HostShape shape;
    for (const auto& word : words) {
      if (word == "older") shape.newerGeneration = false;
      if (word == "no-three") shape.threeArgumentStore = false;
      if (word == "no-two") shape.twoArgumentStore = false;
      if (word == "no-SoundController") shape.soundController = false;
      if (word == "no-MFSoundController") shape.mfSoundController = false;
      if (word == "receives") shape.delegateReceivesNotifications = true;
      if (word == "store-sounds") shape.storeRequestsSound = true;
      if (word.starts_with("rule=")) shape.ruleAction = word.substr(5);
    }
    return shape;
  }
};

class HostApplication final : public platform::Application {
 public:
  explicit HostApplication(bool newer) : m_newer(newer) {}
  [[nodiscard]] bool answersUserInterfaceLayoutDirection() const override { return m_newer; }

 private:
  const bool m_newer;
};

using HostedStore = mailhost::HostedStore<testing_support::FakeLibraryStore>;

// A cell of the host's message list: a view that answers `message`.
class HostedCell final : public HostObject, public platform::View {
 public:
  explicit HostedCell(const HostClass& cls) : HostObject(cls), View({0, 0, 320, 44}) {}
  mailhost::MessagePtr message;
};

// A test host: the in-memory library, the application and the host classes of `shape`. Its own
// operations report what they did.
class TestHost {
 public:
  explicit TestHost(const HostShape& shape) : m_library(std::make_shared<FakeMailLibrary>()) {
    platform::setApplication(std::make_shared<HostApplication>(shape.newerGeneration));
    (void)mailhost::setMailLibrary(m_library);
    m_account = m_library->addAccount("imap://a", "Work");

    auto& store = platform::runtime::registerClass(hp::kLibraryStore);
    if (shape.threeArgumentStore) {
      store.addInstanceOperation<hp::MessagesWereAddedSince>(
          hp::kMessagesWereAddedSince,
          [this, sounds = shape.storeRequestsSound](HostObject&, const mailhost::Batch&, bool,
                                                    std::optional<platform::Clock::TimePoint>) {
            reportToParent("own three");
            if (!sounds) return;
            const int before = m_played;
            requestNewMailSound();
            reportToParent(m_played > before ? "sound at once" : "sound waits");
          });
    }
    if (shape.twoArgumentStore) {
      store.addInstanceOperation<hp::MessagesWereAdded>(
          hp::kMessagesWereAdded,
          [](HostObject&, const mailhost::Batch&, bool) { reportToParent("own two"); });
    }
    m_store = std::make_unique<HostedStore>(store, m_library->store());

    for (const auto& [present, name] :
         {std::pair{shape.soundController, hp::kSoundController},
          std::pair{shape.mfSoundController, hp::kMFSoundController}}) {
      if (!present) continue;
      platform::runtime::registerClass(name).addClassOperation<hp::PlayNewMailSound>(
          hp::kPlayNewMailSound, [this] { ++m_played; });
    }

    auto& viewer = platform::runtime::registerClass(hp::kMessageViewController);
    viewer.addInstanceOperation<hp::DisplayMessage>(
        hp::kDisplayMessage, [](HostObject&, const mailhost::MessagePtr&) {});
    m_viewer = std::make_unique<HostObject>(viewer);

    auto& delegate = platform::runtime::registerClass(hp::kMailAppController);
    delegate.addInstanceOperation<hp::DidFinishLaunchingWithOptions>(
        hp::kDidFinishLaunchingWithOptions,
        [](HostObject&, platform::Application&, const platform::LaunchOptions&) { return true; });
    if (shape.delegateReceivesNotifications) {
      delegate.addInstanceOperation<hp::DidReceiveLocalNotification>(
          hp::kDidReceiveLocalNotification,
          [](HostObject&, platform::Application&, const platform::LocalNotification&) {
            reportToParent("own receipt");
          },
          "v@:@@");
    }
    m_delegate = std::make_unique<HostObject>(delegate);

    auto& list = platform::runtime::registerClass(hp::kMailboxContentViewController);
    list.addInstanceOperation<hp::WillDisplayCell>(
        hp::kWillDisplayCell,
        [](HostObject&, HostObject&, HostObject&, const hp::IndexPath&) {
          reportToParent("own willDisplay");
        },
        std::string(hp::kWillDisplayCellTypes));
    m_list = std::make_unique<HostObject>(list);
    m_tableView = std::make_unique<HostObject>(platform::runtime::registerClass("MailTableView"));
    auto& cell = platform::runtime::registerClass(hp::kMailboxContentViewCell);
    cell.addInstanceOperation<hp::PrepareForReuse>(
        hp::kPrepareForReuse, [](HostObject&) { reportToParent("own reuse"); });
    cell.addInstanceOperation<hp::MessageGetter>(
        hp::kMessage, [](HostObject& self) { return static_cast<HostedCell&>(self).message; });
    m_cell = std::make_shared<HostedCell>(cell);
  }

  FakeMailLibrary& library() { return *m_library; }
  HostObject& store() { return *m_store; }
  HostObject& viewer() { return *m_viewer; }
  HostObject& delegate() { return *m_delegate; }
  HostObject& list() { return *m_list; }
  HostObject& tableView() { return *m_tableView; }
  HostedCell& cell() { return *m_cell; }
  // How often the host's own new-mail sound played.
  std::atomic<int>& played() { return m_played; }

  // The application's own request for the new-mail sound.
  static void requestNewMailSound() {
    platform::runtime::lookUpClass(hp::kSoundController)
        ->callClass<hp::PlayNewMailSound>(hp::kPlayNewMailSound);
  }

  std::shared_ptr<testing_support::FakeMessage> addMessage(std::string subject) {
    return m_library->addMessage({.account = m_account,
                                  .subject = std::move(subject),
                                  .senders = {"Ann <ann@x.org>"},
                                  .to = {"Bob <bob@x.org>"}});
  }

 private:
  std::shared_ptr<FakeMailLibrary> m_library;
  std::shared_ptr<testing_support::FakeMailAccount> m_account;
  std::unique_ptr<HostedStore> m_store;
  std::unique_ptr<HostObject> m_viewer;
  std::unique_ptr<HostObject> m_delegate;
  std::unique_ptr<HostObject> m_list;
  std::unique_ptr<HostObject> m_tableView;
  std::shared_ptr<HostedCell> m_cell;
  std::atomic<int> m_played{0};
};

// Rules that mark messages whose subject contains "hello" with `action` (a highlight in red).
void writeRules(const std::string& action) {
  using namespace testing_support;
  auto performed = actionOf(action);
  if (action == "Highlight") performed->setColour("FF0000");
  const auto rules = ruleSetWith(
      {ruleWith("Hello", {textCondition("Subject", "contains", "hello")}, {performed})});
  (void)writeRulesIfChanged(*rules, rulesFilePath());
}

void reportChanges(FakeMailLibrary& library) {
  for (const auto& line : library.changes()) reportToParent(line);
  library.clearCalls();
}

// Sends each store report the host answers a batch of one "hello" message, then reports what
// the host's own operation and the rules did.
void driveStore(TestHost& host, const HostShape& shape) {
  if (shape.threeArgumentStore) {
    reportToParent("three:");
    platform::runtime::call<hp::MessagesWereAddedSince>(host.store(), hp::kMessagesWereAddedSince,
                                                        batchOf({host.addMessage("hello")}), false,
                                                        std::nullopt);
    reportChanges(host.library());
  }
  if (shape.twoArgumentStore) {
    reportToParent("two:");
    platform::runtime::call<hp::MessagesWereAdded>(host.store(), hp::kMessagesWereAdded,
                                                   batchOf({host.addMessage("hello")}), false);
    reportChanges(host.library());
  }
}

// Asks each sounds controller class for the new-mail sound: the host's own operation plays at
// once unless the plug-in defers it.
void driveSound(TestHost& host, testing_support::MainLoopThread& mainLoop) {
  for (const auto name : {hp::kSoundController, hp::kMFSoundController}) {
    const HostClass* cls = platform::runtime::lookUpClass(name);
    if (!cls) continue;
    host.played() = 0;
    bool atOnce = false;
    mainLoop.runOnMain([&] {
      cls->callClass<hp::PlayNewMailSound>(hp::kPlayNewMailSound);
      atOnce = host.played() > 0;
    });
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (host.played() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      mainLoop.drain();
    }
    reportToParent(std::string(name) + (atOnce ? " played at once" : " deferred, then played"));
  }
}

// The delegate rows and the launch observer: how many observe becoming active, what the receipt
// operation is, and whether a launch from a notification opens its message on activation.
void driveDelegate(TestHost& host) {
  const auto& centre = platform::LocalNotificationCentre::defaultCentre();
  reportToParent("active observers " + std::to_string(centre.observerCount(
                                           platform::kUIApplicationDidBecomeActiveNotification)));
  const auto types =
      host.delegate().hostClass().instanceTypeEncoding(hp::kDidReceiveLocalNotification);
  reportToParent("receipt " + (types ? "'" + *types + "'" : std::string("none")));
  platform::LaunchOptions options;
  options.localNotification =
      platform::LocalNotification{"", {{"QuillsortNotification_libraryID", std::int64_t{7}}}};
  (void)platform::runtime::call<hp::DidFinishLaunchingWithOptions>(
      host.delegate(), hp::kDidFinishLaunchingWithOptions, platform::application(), options);
  platform::application().setForeground(true);
  for (const auto& url : platform::application().openedURLs()) reportToParent("opened " + url);
}

std::string fieldsText() {
  const platform::MessageCentreClient client(std::string(product::kProductIdentifier));
  const auto result = client.sendMessageAndReceiveReply(product::kFieldsForRelevantMsg,
                                                        std::nullopt, std::chrono::seconds(5));
  if (result.outcome != platform::MessageOutcome::Replied) return "no answer";
  if (!result.reply) return "no fields";
  std::string text;
  for (const auto& [key, value] : *result.reply) {
    text += key + "=" + (value.asString() ? *value.asString() : "?") + ";";
  }
  return text;
}

// A shown message becomes the relevant one; then a batch's last inbox message replaces it.
void driveRelevant(TestHost& host) {
  platform::runtime::call<hp::DisplayMessage>(host.viewer(), hp::kDisplayMessage,
                                              host.addMessage("Shown"));
  reportToParent("shown " + fieldsText());
  platform::runtime::call<hp::MessagesWereAddedSince>(
      host.store(), hp::kMessagesWereAddedSince,
      batchOf({host.addMessage("first"), host.addMessage("last")}), false, std::nullopt);
  reportToParent("batch " + fieldsText());
}

// Sends batches of one "hello" message until one is flagged, and reports that.
void reportOnceBatchesFlag(TestHost& host) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    platform::runtime::call<hp::MessagesWereAddedSince>(host.store(), hp::kMessagesWereAddedSince,
                                                        batchOf({host.addMessage("hello")}), false,
                                                        std::nullopt);
    const auto changes = host.library().changes();
    host.library().clearCalls();
    if (!changes.empty() && changes.back().find("MessageIsFlagged") != std::string::npos) {
      reportToParent("reloaded: " + changes.back());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reportToParent("not reloaded");
}

// After the rules change and the notification is posted, later batches use the new rules.
void driveReload(TestHost& host) {
  driveStore(host, {.twoArgumentStore = false});
  writeRules("Mark as flagged");
  platform::SystemNotificationCentre::defaultCentre().post(product::kRulesChangedNotification);
  reportOnceBatchesFlag(host);
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Shows a message and reports "ready" for the settings side; once the rules file was
// rewritten, batches go on until the new rules flag one.
void driveRemote(TestHost& host) {
  const std::string before = fileText(rulesFilePath());
  platform::runtime::call<hp::DisplayMessage>(host.viewer(), hp::kDisplayMessage,
                                              host.addMessage("Shown"));
  reportToParent("ready");
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (fileText(rulesFilePath()) == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reportOnceBatchesFlag(host);
}

// The store asks for the new-mail sound during a batch of one "hello" message, then once more
// outside any batch. Each request decides on a thread of its own; once one has played, the
// other gets a moment to follow.
void driveBatchSound(TestHost& host, testing_support::MainLoopThread& mainLoop) {
  platform::runtime::call<hp::MessagesWereAddedSince>(host.store(), hp::kMessagesWereAddedSince,
                                                      batchOf({host.addMessage("hello")}), false,
                                                      std::nullopt);
  TestHost::requestNewMailSound();
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  std::optional<std::chrono::steady_clock::time_point> firstPlayed;
  while (host.played() < 2 && std::chrono::steady_clock::now() < deadline) {
    if (!firstPlayed && host.played() > 0) firstPlayed = std::chrono::steady_clock::now();
    if (firstPlayed &&
        std::chrono::steady_clock::now() - *firstPlayed > std::chrono::milliseconds(300)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    mainLoop.drain();
  }
  reportToParent("played " + std::to_string(host.played()));
}

// The highlight strips of the host's cell, each as its red, green and blue.
void reportStrips(HostedCell& cell) {
  std::string text = "strips:";
  for (const auto& view : cell.subviews()) {
    if (view->tag() != highlighting::kHighlightStripTag) continue;
    const auto& colour = view->backgroundColor();
    text += colour ? " " + std::to_string(int(colour->components()[0])) +
                         std::to_string(int(colour->components()[1])) +
                         std::to_string(int(colour->components()[2]))
                   : std::string(" none");
  }
  reportToParent(text);
}

// The list shows a row of a "hello" message through its own operation, then reuses the cell.
void driveHighlight(TestHost& host) {
  host.cell().message = host.addMessage("hello");
  platform::runtime::call<hp::WillDisplayCell>(host.list(), hp::kWillDisplayCell, host.tableView(),
                                               host.cell(), hp::IndexPath{0, 0});
  reportStrips(host.cell());
  platform::runtime::call<hp::PrepareForReuse>(host.cell(), hp::kPrepareForReuse);
  reportStrips(host.cell());
}

// Arguments: the scenario, the folder to live in, then the words of the host's shape.
QUILLSORT_CHILD_ROLE(mail_host, [](const std::vector<std::string>& arguments) {
  const std::string scenario = arguments.at(0);
  const std::string folder = arguments.at(1);
  const HostShape shape =
      HostShape::parse(std::vector<std::string>(arguments.begin() + 2, arguments.end()));
  ::setenv("HOME", folder.c_str(), 1);
  const std::string runtime = folder + "/run";
  ::mkdir(runtime.c_str(), 0700);
  platform::setRuntimeFolder(runtime);
  writeRules(shape.ruleAction);

  testing_support::MainLoopThread mainLoop;
  TestHost host(shape);
  if (!platform::loadExtension(QUILLSORT_PLUGIN)) return 2;
  reportToParent("loaded");
  if (scenario == "store") driveStore(host, shape);
  if (scenario == "sound") driveSound(host, mainLoop);
  if (scenario == "delegate") mainLoop.runOnMain([&] { driveDelegate(host); });
  if (scenario == "relevant") driveRelevant(host);
  if (scenario == "reload") driveReload(host);
  if (scenario == "remote") driveRemote(host);
  if (scenario == "batch-sound") driveBatchSound(host, mainLoop);
  if (scenario == "highlight") mainLoop.runOnMain([&] { driveHighlight(host); });
  reportToParent("end");
  return 0;
});

// The settings side, in a process of its own: asks for the relevant message's fields, then
// rewrites the rules to flag "hello" messages and posts that they changed. Argument: the folder
// the host lives in.
QUILLSORT_CHILD_ROLE(settings_side, [](const std::vector<std::string>& arguments) {
  const std::string& folder = arguments.at(0);
  ::setenv("HOME", folder.c_str(), 1);
  platform::setRuntimeFolder(folder + "/run");
  reportToParent("asked " + fieldsText());
  writeRules("Mark as flagged");
  platform::SystemNotificationCentre::defaultCentre().post(product::kRulesChangedNotification);
  return 0;
});

// The lines a child reports up to "end" or its exit.
void readLines(ChildProcess& child, std::vector<std::string>& lines,
               const std::function<void(const std::string&)>& onLine = nullptr) {
  while (auto line = child.readLine(std::chrono::seconds(20))) {
    if (*line == "end") break;
    lines.push_back(*line);
    if (onLine) onLine(*line);
  }
}

// The lines a host reports for a scenario, up to "end". When it reports "ready", the settings
// side runs and its lines join the host's.
std::vector<std::string> runHost(const std::string& scenario, std::vector<std::string> shape) {
  testing_support::TempFolder folder;
  std::vector<std::string> arguments{scenario, folder.path()};
  arguments.insert(arguments.end(), shape.begin(), shape.end());
  ChildProcess child("mail_host", arguments);
  std::vector<std::string> lines;
  readLines(child, lines, [&](const std::string& line) {
    if (line != "ready") return;
    ChildProcess settings("settings_side", {folder.path()});
    readLines(settings, lines);
    EXPECT_EQ(settings.waitForExit(std::chrono::seconds(20)), 0) << "settings side";
  });
  EXPECT_EQ(child.waitForExit(std::chrono::seconds(20)), 0) << scenario;
  return lines;
}

const std::string kMarkedRead = "setFlags {MessageIsRead=1} for [1]";

TEST(Integration, OnlyTheStoreReportTheHostAnswersBestIsReplaced) {
  struct Case {
    const char* name;
    std::vector<std::string> shape;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"both: the three-argument one only",
       {},
       {"loaded", "three:", "own three", "setFlags {MessageIsRead=1} for [1]", "two:", "own two"}},
      {"only the two-argument one", {"no-three"}, {"loaded", "two:", "own two", kMarkedRead}},
  };
  for (const auto& testCase : cases) {
    EXPECT_THAT(runHost("store", testCase.shape), ElementsAreArray(testCase.expected))
        << testCase.name;
  }
}

TEST(Integration, NewMailSoundOfSoundControllerOrElseMFSoundControllerIsDeferred) {
  EXPECT_THAT(runHost("sound", {}), ElementsAre("loaded", "SoundController deferred, then played",
                                                "MFSoundController played at once"));
  EXPECT_THAT(runHost("sound", {"no-SoundController"}),
              ElementsAre("loaded", "MFSoundController deferred, then played"));
}

TEST(Integration, OlderGenerationGetsTheDelegateRowsAndTheLaunchObserver) {
  struct Case {
    const char* name;
    std::vector<std::string> shape;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"newer: neither rows 4 and 5 nor the observer",
       {},
       {"loaded", "active observers 1", "receipt none"}},
      {"older without a receipt operation: added",
       {"older"},
       {"loaded", "active observers 2", "receipt 'v@:@@'", "opened message:7"}},
      {"older with a receipt operation: replaced",
       {"older", "receives"},
       {"loaded", "active observers 2", "receipt 'v@:@@'", "opened message:7"}},
  };
  for (const auto& testCase : cases) {
    EXPECT_THAT(runHost("delegate", testCase.shape), ElementsAreArray(testCase.expected))
        << testCase.name;
  }
}

TEST(Integration, FieldsOfTheShownMessageThenOfTheBatchesLastInboxMessage) {
  EXPECT_THAT(runHost("relevant", {}),
              ElementsAre("loaded",
                          "shown Account=imap://a;Folder=imap://a/INBOX;Recipient=Bob "
                          "<bob@x.org>;Sender=Ann <ann@x.org>;Subject=Shown;",
                          "own three",
                          "batch Account=imap://a;Folder=imap://a/INBOX;Recipient=Bob "
                          "<bob@x.org>;Sender=Ann <ann@x.org>;Subject=last;"));
}

TEST(Integration, RulesChangedNotificationMakesLaterBatchesUseTheNewRules) {
  const auto lines = runHost("reload", {});
  ASSERT_GE(lines.size(), 4U);
  EXPECT_EQ(lines[3], kMarkedRead);
  EXPECT_EQ(lines.back().rfind("reloaded: setFlags {MessageIsFlagged=1}", 0), 0U) << lines.back();
}

// The host's own new-mail sound, asked for during a batch, waits for the rules: played when they
// leave it alone, swallowed when they suppress it or play a sound of their own. A later request
// outside any batch plays.
TEST(Integration, NewMailSoundDuringABatchWaitsAndIsSwallowedOnlyWhenTheRulesSaySo) {
  struct Case {
    const char* rule;
    const char* played;
  };
  const Case cases[] = {
      {"Mark as flagged", "played 2"},
      {"Suppress new mail sound", "played 1"},
      {"Play a sound", "played 1"},
  };
  for (const auto& testCase : cases) {
    EXPECT_THAT(runHost("batch-sound", {"store-sounds", std::string("rule=") + testCase.rule}),
                ElementsAre("loaded", "own three", "sound waits", testCase.played))
        << testCase.rule;
  }
}

// Another process reads the fields of the shown message, then rewrites the rules and posts that
// they changed: the host's next batches use the new rules.
TEST(Integration, SettingsSideReadsTheShownMessageAndReloadsTheRules) {
  const auto lines = runHost("remote", {});
  ASSERT_GE(lines.size(), 3U);
  EXPECT_EQ(lines[1], "ready");
  EXPECT_EQ(lines[2],
            "asked Account=imap://a;Folder=imap://a/INBOX;Recipient=Bob <bob@x.org>;Sender=Ann "
            "<ann@x.org>;Subject=Shown;");
  EXPECT_EQ(lines.back().rfind("reloaded: setFlags {MessageIsFlagged=1}", 0), 0U) << lines.back();
}

// The list's own row operation and the cell's own reuse run, with the strip added, then gone.
TEST(Integration, HookedListRowGetsTheStripAndLosesItOnReuse) {
  EXPECT_THAT(runHost("highlight", {"rule=Highlight"}),
              ElementsAre("loaded", "own willDisplay", "strips: 100", "own reuse", "strips:"));
}

// The relevant fields end at the first missing value; reading them may fail as a whole.
TEST(RelevantFields, EndAtTheFirstMissingValueOrAreNothingOnFailure) {
  auto library = std::make_shared<FakeMailLibrary>();
  testing_support::MailLibraryGuard installed(library);
  const auto account = library->addAccount("imap://a", "Work");
  struct Case {
    const char* name;
    testing_support::MessageSpec spec;
    std::optional<platform::PlistDictionary> fields;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"no subject: empty",
       {.account = account, .senders = {"Ann <a@x>"}},
       platform::PlistDictionary{},
       {}},
      {"everything",
       {.account = account, .subject = "Hi", .senders = {"Ann <a@x>"}, .to = {"b@x"}},
       platform::PlistDictionary{{"Subject", "Hi"},
                                 {"Sender", "Ann <a@x>"},
                                 {"Recipient", "b@x"},
                                 {"Account", "imap://a"},
                                 {"Folder", "imap://a/INBOX"}},
       {}},
      {"no recipients: nothing, logged",
       {.account = account, .subject = "Hi", .senders = {"Ann <a@x>"}, .libraryID = 40},
       std::nullopt,
       {"Quillsort: Error while attempting to store fields for msg <message 40 \"Hi\">: "
        "NSRangeException: no recipient: index 0 beyond bounds of an empty list"}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    integration::storeFieldsForMessage(library->addMessage(
        {.account = account, .subject = "Before", .senders = {"x"}, .to = {"y"}}));
    testing_support::LogCapture log;
    integration::storeFieldsForMessage(library->addMessage(testCase.spec));
    EXPECT_EQ(integration::fieldsForRelevantMsg(), testCase.fields);
    EXPECT_EQ(log.lines(), testCase.logged);
    integration::storeFieldsForMessage(nullptr);
    EXPECT_EQ(integration::fieldsForRelevantMsg(), testCase.fields) << "null changes nothing";
  }
}

// A rules file of the wrong shape loads as a switched-off, empty rule set and leaves the lock
// free for the next load.
TEST(LoadRules, BrokenFileGivesSwitchedOffRulesAndReleasesTheLock) {
  testing_support::TempFolder home;
  testing_support::EnvVarGuard pinnedHome("HOME", home.path());
  writeRules("Mark as read");
  integration::loadRules();
  ASSERT_TRUE(driverState().currentRules()->enabled());
  platform::PlistDictionary wrongTypes{{"enabled", std::string("yes")},
                                       {"rules", std::string("not a list")}};
  std::filesystem::create_directories(std::filesystem::path(rulesFilePath()).parent_path());
  platform::writePlistFile(rulesFilePath(), platform::PlistValue(wrongTypes),
                           platform::PlistFormat::Xml);
  integration::loadRules();
  const auto rules = driverState().currentRules();
  EXPECT_FALSE(rules->enabled());
  EXPECT_TRUE(rules->rules()->empty());
  std::filesystem::remove(rulesFilePath());
  integration::loadRules();
  EXPECT_FALSE(driverState().currentRules()->enabled());
  driverState().setCurrentRules(nullptr);
}

}  // namespace
