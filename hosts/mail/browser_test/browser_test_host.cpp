// The host the browser test drives: a mail host of the older platform generation (flag pictures
// and the notification delegate's operations are hooked there) over one Maildir account, with
// the Quillsort plug-in loaded and the web view started. It writes the rules the test needs,
// reports what lies in the inbox's new/ as one batch once the main loop runs, and prints
//   URL <opening URL>        when the view is ready
//   BATCH <count>            when the batch has been reported
// on standard output. Each line read from standard input is a request:
//   deliver                  reports what lies in new/ now as another batch (prints BATCH)
//   relevant                 prints "RELEVANT <subject>" of the relevant message, or
//                            "RELEVANT -" when there is none
//   foreground               prints "FOREGROUND yes" or "FOREGROUND no"
//   quit                     ends the host
//
// Usage: browser_test_host <maildir> <pages folder> <plug-in> <preference bundles folder>

#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hosts/mail/mailbox_list.h"
#include "hosts/mail/maildir_library.h"
#include "hosts/mail/web_view.h"
#include "mail/host/hook_points.h"
#include "mail/host/hosted_store.h"
#include "model/product.h"
#include "model/rule_set.h"
#include "model/rules_file.h"
#include "platform/application.h"
#include "platform/extension_loader.h"
#include "platform/hook_runtime.h"
#include "platform/message_centre.h"
#include "platform/paths.h"
#include "platform/run_loop.h"
#include "platform/system_sounds.h"
#include "testing/rule_builders.h"

namespace {

namespace hp = mailhost::hook_points;
using HostedStore = mailhost::HostedStore<maildir::MaildirStore>;
using platform::HostClass;
using platform::HostObject;

class OlderGeneration final : public platform::Application {
 public:
  [[nodiscard]] bool answersUserInterfaceLayoutDirection() const override { return false; }
};

std::mutex outputMutex;
void say(const std::string& line) {
  std::lock_guard lock(outputMutex);
  std::cout << line << std::endl;
}

// Urgent subjects are highlighted in red and alerted; "Quiet" ones in blue; "Call back" ones
// vibrate, and go on vibrating every second until the application becomes active.
void writeRules() {
  using namespace testing_support;
  auto red = actionOf("Highlight");
  red->setColour("FF0000");
  auto blue = actionOf("Highlight");
  blue->setColour("2060FF");
  auto everySecond = actionOf("Repeat");
  everySecond->setRepeatSeconds("1");
  const auto rules = ruleSetWith({
      ruleWith("Urgent", {textCondition("Subject", "contains", "Urgent")},
               {red, actionOf("Display a notification")}),
      ruleWith("Quiet", {textCondition("Subject", "contains", "Quiet")}, {blue}),
      ruleWith("Call back", {textCondition("Subject", "contains", "Call back")},
               {actionOf("Vibrate"), everySecond}),
  });
  (void)writeRulesIfChanged(*rules, rulesFilePath());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: browser_test_host <maildir> <pages> <plug-in> <preference bundles>\n";
    return 2;
  }
  platform::setSoundServerEnabled(false);
  platform::PathMapping mapping;
  mapping.preferenceBundles = argv[4];
  (void)platform::setPathMapping(mapping);
  (void)platform::setApplication(std::make_shared<OlderGeneration>());
  writeRules();

  maildir::MaildirConfig config;
  maildir::AccountConfig account;
  account.name = "test";
  account.path = argv[1];
  account.displayName = "Test";
  config.accounts.push_back(account);
  config.indexPath = std::filesystem::path(argv[1]).parent_path() / "index.sqlite";
  const auto library = std::make_shared<maildir::MaildirLibrary>(config);
  (void)mailhost::setMailLibrary(library);

  // The host's classes, then the plug-in, which hooks what it finds.
  webview::registerListClasses();
  auto& storeClass = platform::runtime::registerClass(hp::kLibraryStore);
  (void)storeClass.addInstanceOperation<hp::MessagesWereAddedSince>(
      hp::kMessagesWereAddedSince,
      [](HostObject&, const mailhost::Batch&, bool, std::optional<platform::Clock::TimePoint>) {});
  HostedStore store(storeClass, library->store());
  auto& delegateClass = platform::runtime::registerClass(hp::kMailAppController);
  (void)delegateClass.addInstanceOperation<hp::DidFinishLaunchingWithOptions>(
      hp::kDidFinishLaunchingWithOptions,
      [](HostObject&, platform::Application&, const platform::LaunchOptions&) { return true; });
  HostObject delegate(delegateClass);
  if (!platform::loadExtension(argv[3])) return 1;

  webview::WebViewOptions options;
  options.pagesFolder = argv[2];
  options.applicationDelegate = &delegate;
  const auto view = webview::startWebView(library, options);

  // A batch runs on a library thread, as the library reports it, once the main loop runs.
  const auto deliver = [&] {
    platform::RunLoop::main().post([&] {
      platform::performOnNewThread([&] {
        const auto inbox = library->allMailboxUids().front();
        auto batch = std::make_shared<mailhost::MessageList>();
        for (const auto& message : library->newMessages(*inbox)) {
          library->takeNewMessage(*message);
          batch->push_back(message);
        }
        platform::runtime::call<hp::MessagesWereAddedSince>(store, hp::kMessagesWereAddedSince,
                                                            batch, false, std::nullopt);
        platform::performOnMainThread([] {}, true);
        say("BATCH " + std::to_string(batch->size()));
      });
    });
  };
  deliver();

  std::thread requests([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "deliver") {
        deliver();
      } else if (line == "relevant") {
        const platform::MessageCentreClient client{std::string(product::kProductIdentifier)};
        const auto answer = client.sendMessageAndReceiveReply(
            product::kFieldsForRelevantMsg, std::nullopt, std::chrono::seconds(5));
        std::string subject = "-";
        if (answer.reply) {
          const auto found = answer.reply->find("Subject");
          if (found != answer.reply->end() && found->second.asString()) {
            subject = *found->second.asString();
          }
        }
        say("RELEVANT " + subject);
      } else if (line == "foreground") {
        say(std::string("FOREGROUND ") + (platform::application().isForeground() ? "yes" : "no"));
      } else if (line == "quit") {
        break;
      }
    }
    platform::RunLoop::main().stop();
  });

  say("URL " + view->openingURL());
  platform::RunLoop::main().run();
  requests.join();
  return 0;
}
